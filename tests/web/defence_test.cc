// The local web interface against other programs on the same PC: requests
// from other origins, oversized or slow requests, and failures that must not
// leak their details.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "fixture.h"
#include "orvanta/common/file.h"
#include "orvanta/testsupport/raw_client.h"
#include "orvanta/web/http_server.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds raw requests that carry an accepted Host and the key cookie, so that a refusal in these
// tests comes from the rule under test and not from a missing login or a foreign host name.
class DefenceTest : public ServerTest {
 protected:
  // `Start()` fills `Hosts` once the port is known, so this may only be called after it: before
  // that there is no element 0 to read.
  std::string Host() const { return server_.Hosts[0]; }
  // Leaves the head open: the blank line that ends it must come from `extra`. `Head("GET /
  // HTTP/1.1", "\r\n")` is a complete request, while `extra` with further fields has to end in
  // "\r\n\r\n" before the body, if there is one.
  std::string Head(const std::string& firstLine, const std::string& extra = "") const {
    return firstLine + "\r\nHost: " + Host() + "\r\nCookie: orvanta=" + kKey + "\r\n" + extra;
  }
};

// Sends two changes for each way a browser can name where a request came from. The status of
// `/fetch` shows the decision, and the number of houses shows whether `/house/new` took effect.
TEST_F(DefenceTest, ChangesOnlyFromTheProgramsOwnPages) {
  Start();
  // With the port included, this is the exact origin of the program's pages. The case `own +
  // ".evil.example/"` begins with the same characters but names another host, so comparing the
  // Referer by prefix alone would let it through.
  const std::string own = "http://" + Host();
  const struct {
    std::string header, value;
    int status;
  } cases[] = {
      {"Sec-Fetch-Site", "same-site", 403},
      {"Sec-Fetch-Site", "cross-site", 403},
      {"Origin", "http://127.0.0.1:1", 403},
      {"Origin", "null", 403},
      {"Referer", "http://127.0.0.1:1/house/new", 403},
      {"Referer", own + ".evil.example/", 403},
      {"Sec-Fetch-Site", "same-origin", 303},
      {"Sec-Fetch-Site", "none", 303},
      {"Origin", own, 303},
      {"Referer", own + "/", 303},
      {"", "", 303},  // a command-line client names no origin
  };
  // Houses created so far. The six refused cases come first and must leave it at 0; the five
  // accepted ones then raise it to 5, although they all ask for the same name.
  std::size_t made = 0;
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", http_.Port());
    auto headers = Cookie();
    // An empty header name stands for a request without any of these fields.
    if (!c.header.empty()) headers.emplace(c.header, c.value);
    const auto res = client.Post("/fetch", headers, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.header << ": " << c.value;
    const auto created = client.Post("/house/new", headers, "name=Haus", "application/x-www-form-urlencoded");
    // For accepted cases the answer to the creation is not looked at; the count of houses below
    // proves that it worked.
    if (c.status == 403) {
      EXPECT_EQ(created->status, 403);
      EXPECT_EQ(created->body, "Abgelehnt: Die Anfrage kam nicht von einer Seite des orvanta.");
    } else {
      ++made;
    }
    EXPECT_EQ(server_.Houses().size(), made) << c.header << ": " << c.value;
  }
  // Reading stays open to every page of the program, whatever it names.
  httplib::Client client("127.0.0.1", http_.Port());
  // The same field value that got a 403 on a POST above must not stop a GET.
  auto headers = Cookie();
  headers.emplace("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(client.Get("/", headers)->status, 200);
}

// The token of a multipart form arrives as a part of the body and not as a URL-encoded field, so
// `requireCSRF` must find it there as well. A probe route records what the handler saw of the
// file.
TEST_F(DefenceTest, MultipartFormsCarryTheirToken) {
  Start();
  ASSERT_EQ(Post("/house/new", "name=x")->status, 303);
  std::string received;
  // Routes of a house's own app are registered under "/operator/...", while clients reach them as
  // "/house/x/...". The probe must therefore be added to the app of house x and is requested below
  // by its outer path.
  server_.app(server_.house("x"))->Routes().Handle("POST /operator/readings/probe", [&](Request& req, Response& res) {
    auto session = server_.app(server_.house("x"))->session();
    if (!requireCSRF(&session, req)) return Text(res, 403, "Sitzung abgelaufen");
    const FormFile* file = req.File("file");
    // File name and content are joined so that one comparison checks both; "no file" would mean
    // that the token was accepted but the file part was lost.
    received = file != nullptr ? file->FileName + ":" + file->Content : "no file";
    Text(res, 200, "ok");
  });
  httplib::Client client("127.0.0.1", http_.Port());
  const auto upload = [&](const std::string& token) {
    // The members of an item are name, content, file name and content type. The token has no file
    // name, which makes it a plain field, while the second item is a file upload.
    httplib::MultipartFormDataItems items = {{"csrf_token", token, "", ""},
                                             {"file", "telegramme", "archiv.json", "application/json"}};
    return client.Post("/house/x/readings/probe", Cookie(), items);
  };
  // As long as the real token, so a check of the length alone would not refuse it.
  auto res = upload(std::string(64, 'd'));
  EXPECT_EQ(res->status, 403);
  // Still empty: the handler returned at the token check and never came to the file.
  EXPECT_EQ(received, "");
  res = upload(kCSRF);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(received, "archiv.json:telegramme");

  // A multipart form to a path without a route is not found, not a crash.
  httplib::MultipartFormDataItems items = {{"csrf_token", kCSRF, "", ""}};
  res = client.Post("/house/x/nowhere", Cookie(), items);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
}

// Multipart bodies mangled at random, to the route that writes its files to
// disk as they arrive and to one that holds them: every one is answered, none
// with a server error, and no spooled file stays behind.
TEST_F(DefenceTest, MangledMultipartBodiesAreAnsweredAndLeaveNothingBehind) {
  Start();
  ASSERT_EQ(Post("/house/new", "name=x")->status, 303);
  // A well-formed form with the token and one file part, as the starting point of each mangled
  // body. Starting from a valid body lets many variants get past the token and into the file
  // handling.
  const std::string valid = "--b\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + kCSRF +
                            "\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.db\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\nSQLite format 3\r\n--b--\r\n";
  // Fragments that mean something to a multipart parser. Inserted at random places they open
  // parts, end the form early, leave quotes open or announce a part of nearly 10 GB.
  const char* const pieces[] = {"--b", "\r\n", "--b--", "\r\n\r\n", "Content-Disposition: form-data; name=\"file\"",
                                "; filename=\"", "\"", "\0", "Content-Length: 9999999999\r\n"};
  // Counts the spool files by their name prefix. The dash after the process ID matters: without
  // it, process 12 would also count the files of process 123.
  const auto spooled = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(OwnTempFolder().value())) {
      // Only this process's: other tests may spool at the same time.
      n += e.path().filename().string().starts_with("orvanta-upload-" + std::to_string(::getpid()) + "-");
    }
    return n;
  };
  // Compared with the count at the end instead of expecting zero, so files that were there before
  // do not matter.
  const int before = spooled();
  // The fixed seed gives the same 300 bodies on each run, so a failure can be repeated.
  std::mt19937 random(20261216);
  httplib::Client client("127.0.0.1", http_.Port());
  for (int i = 0; i < 300; ++i) {
    std::string body = valid;
    // One to four changes per body, each applied to the result of the one before.
    for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
      // The `+ 1` allows a position just past the end, where `insert` appends and `erase` does
      // nothing. It also keeps the divisor above zero once a truncation has left the body empty.
      // Overwriting a byte needs an existing position and so has its own check.
      const std::size_t at = random() % (body.size() + 1);
      switch (random() % 4) {
        case 0: body.erase(at, 1 + random() % 16); break;
        case 1: body.insert(at, pieces[random() % std::size(pieces)]); break;
        case 2: if (at < body.size()) body[at] = static_cast<char>(random()); break;
        default: body.resize(at);
      }
    }
    // The two routes take turns, which gives each of them 150 bodies.
    const char* path = i % 2 == 0 ? "/house/x/archive/import" : "/house/x/import";
    // The client sends the Content-Length of the mangled body, so the HTTP framing stays valid and
    // only the multipart structure inside it is damaged.
    const auto res = client.Post(path, Cookie(), body, "multipart/form-data; boundary=b");
    ASSERT_TRUE(res) << "no answer to body " << i << ": " << ::testing::PrintToString(body);
    // Redirects and refusals both pass, since some changes leave a form that can still be read.
    EXPECT_LT(res->status, 500) << ::testing::PrintToString(body);
  }
  EXPECT_EQ(client.Get("/", Cookie())->status, 200);
  EXPECT_EQ(spooled(), before);
}

// The paths stand for different ways an answer comes about: a page, an unknown path, a static file
// and a page of a house.
TEST_F(DefenceTest, SecurityHeadersOnEveryAnswer) {
  Start();
  ASSERT_EQ(Post("/demo")->status, 303);
  httplib::Client client("127.0.0.1", http_.Port());
  for (const std::string path : {"/", "/nothing", "/static/style.css", "/house/Testhaus"}) {
    const auto res = client.Get(path, Cookie());
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    // Exactly one: a layer that added the field a second time would go unnoticed by the comparison
    // of its value.
    EXPECT_EQ(res->get_header_value_count("X-Content-Type-Options"), 1u) << path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << path;
    const std::string csp = res->get_header_value("Content-Security-Policy");
    for (const char* part : {"default-src 'self'", "frame-ancestors 'none'", "form-action 'self'", "base-uri 'none'"}) {
      EXPECT_THAT(csp, HasSubstr(part)) << path;
    }
    EXPECT_THAT(csp, Not(HasSubstr("unsafe-inline"))) << path;
  }
  auto headers = Cookie();
  // The client uses this Host instead of its own. Whatever the server answers to a foreign host
  // name must carry the header too.
  headers.emplace("Host", "evil.example");
  EXPECT_EQ(client.Get("/", headers)->get_header_value("X-Content-Type-Options"), "nosniff");
}

// Only blocks with text of their own get a hash. The script with a `src` adds none, since 'self'
// covers it, and `<scripted>` must not be taken for a script tag because of its first letters.
TEST(ContentSecurityPolicy, InlineBlocksAllowedByTheirHashes) {
  // The hashes as a browser computes them: base64 of SHA-256 of the text
  // between the tags (printf 'a()' | openssl sha256 -binary | base64).
  const std::string csp = ContentSecurityPolicy(
      "<style>p{}</style><script src=\"/x.js\"></script><script>a()</script><scripted>");
  EXPECT_EQ(csp,
            "default-src 'self'; img-src 'self' data:; script-src 'self' "
            "'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='; style-src 'self' "
            "'sha256-gG2yISYereRMiG2lMXrbiUgi0Ubw9p7QCeWcroOvy9Y='; frame-ancestors 'none'; form-action 'self'; "
            "base-uri 'none'");
}

TEST_F(DefenceTest, OversizedHeadsAreRefused) {
  Start();
  // 101 short fields, about 1 kB in all: too many by number, though far from too large.
  const std::string many = [] {
    std::string h;
    for (int i = 0; i < 101; ++i) h += "X-F" + std::to_string(i) + ": 1\r\n";
    return h;
  }();
  // Nine fields of some 8 kB each, about 72 kB together. Few in number and each shorter than the
  // 9000 characters of the single long field below, they are refused for their sum.
  const std::string big = [] {
    std::string h;
    for (int i = 0; i < 9; ++i) h += "X-Big" + std::to_string(i) + ": " + std::string(8000, 'b') + "\r\n";
    return h;
  }();
  // Besides size, the cases cover bodies where none belongs: a GET with five bytes is refused, one
  // with `Content-Length: 0` is served. The last POST sends no byte of its 9 MiB, so the 413 must
  // follow from the announced length alone.
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {Head("GET / HTTP/1.1", many + "\r\n"), "HTTP/1.1 431 Request Header Fields Too Large"},
      {Head("GET / HTTP/1.1", big + "\r\n"), "HTTP/1.1 431 Request Header Fields Too Large"},
      {Head("GET / HTTP/1.1", "X-Long: " + std::string(9000, 'l') + "\r\n\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {Head("GET / HTTP/1.1", "Content-Length: 5\r\n\r\nhello"), "HTTP/1.1 400 Bad Request"},
      {Head("HEAD / HTTP/1.1", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), "HTTP/1.1 400 Bad Request"},
      {Head("GET / HTTP/1.1", "Content-Length: 0\r\nConnection: close\r\n\r\n"), "HTTP/1.1 200 OK"},
      {Head("POST /house/new HTTP/1.1", "\r\nname=Haus"), "HTTP/1.1 411 Length Required"},
      {Head("POST /house/new HTTP/1.1", "Content-Length: " + std::to_string(9 << 20) + "\r\n\r\n"),
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    RawClient raw(http_.Port());
    ASSERT_TRUE(raw.Send(c.request));
    // Reads until the connection ends. The one accepted request asks for "Connection: close", as
    // the server would otherwise keep the connection open after its 200.
    const std::string answer = raw.ReadAll();
    EXPECT_EQ(StatusLine(answer), c.status) << c.request.substr(0, 60);
    // The guard's own answers are protected like the pages'.
    if (c.status == "HTTP/1.1 200 OK") continue;
    // A stricter policy than that of the pages: 'none' instead of 'self', as these short answers
    // load nothing.
    for (const char* header : {"X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
                               "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'"}) {
      EXPECT_THAT(answer, HasSubstr(header)) << c.status;
    }
  }
  // Neither of the two POSTs to `/house/new`, refused with 411 and 413, has created anything.
  EXPECT_TRUE(server_.Houses().empty());
}

// Announces 8 MiB, less than the 9 MiB refused outright above, and then sends about one byte a
// second. At that pace the body would take some 97 days, so the server has to give up on its own
// account.
TEST_F(DefenceTest, AFormThatDripsIsCutOffWhateverLengthItAnnounces) {
  Start();
  RawClient slow(http_.Port());
  ASSERT_TRUE(slow.Send(Head("POST /house/new HTTP/1.1", "Content-Length: " + std::to_string(8 << 20) + "\r\n\r\n")));
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
    // A failed send counts as cut off as well as a close seen within the second. The loop runs up
    // to 40 s, longer than the 30 s allowed, so a server that is too slow fails the test instead
    // of hanging it.
    cut = !slow.Send("n") || slow.ClosedWithin(std::chrono::seconds(1));
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(server_.Houses().empty());
}

TEST(HttpServer, SlowHeadsAreCutOff) {
  HeadLimits limits;
  // Shortened so that the cut comes after about six of the lines sent below.
  limits.HeadTime = std::chrono::milliseconds(300);
  LocalServer http(std::make_unique<HttpServer>(limits));
  http.Http().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  http.Start();

  RawClient slow(http.Port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  const auto start = std::chrono::steady_clock::now();
  // One header line every 50 ms would keep the connection forever if only
  // the pause between bytes counted.
  int sent = 0;
  // Ends when a send fails or after 3 s, so a server without the limit makes the time check below
  // fail and does not stall the test.
  while (sent < 100 && slow.Send("X-Drip: " + std::to_string(sent) + "\r\n")) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) break;
  }
  EXPECT_EQ(slow.ReadAll(), "");  // cut off without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A request that arrives in time is served on the same server.
  RawClient quick(http.Port());
  ASSERT_TRUE(quick.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(StatusLine(quick.ReadAll()), "HTTP/1.1 200 OK");
}

TEST_F(DefenceTest, FailuresNeverShowTheirDetails) {
  Start();
  ASSERT_EQ(Post("/demo")->status, 303);
  // Only the month decides here: December 1970 is not found while January 1971 is served, so the
  // boundary lies between the two.
  for (const std::string month : {"0000-01", "9999-12", "1970-12"}) {
    EXPECT_EQ(Get("/house/Testhaus?month=" + month)->status, 404) << month;
  }
  EXPECT_EQ(Get("/house/Testhaus?month=1971-01")->status, 200);

  // A route that fails with a text of its own, added to the app of the house and requested below
  // by its outer path.
  server_.app(server_.house("Testhaus"))->Routes().Handle("GET /operator/readings/probe", [](Request&, Response&) {
    throw std::runtime_error("secret detail");
  });
  const auto res = Get("/house/Testhaus/readings/probe");
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(res->body, HasSubstr("Interner Fehler"));
  // The text of an exception could travel in a header as well as in the body, so both are
  // searched.
  for (const auto& [name, value] : res->headers) {
    EXPECT_THAT(value, Not(HasSubstr("secret detail"))) << name;
  }
  EXPECT_THAT(res->body, Not(HasSubstr("secret detail")));
}


// A server whose guard refuses "/refused" before reading its body, and a
// route that counts the times it ran.
class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& http = server_.Http();
    // Small enough that the 2000 extra bytes in a case below exceed it.
    http.set_payload_max_length(1000);
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      // Unhandled passes the request on to the routes; Handled ends it here, with its body still
      // unread on the connection.
      if (req.path != "/refused") return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("no", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    http.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("got " + std::to_string(req.body.size()), "text/plain");
    });
    // `ran_` is atomic because the handler runs on a thread of the server while the test reads the
    // count.
    http.Get("/run", [this](const httplib::Request&, httplib::Response& res) {
      ++ran_;
      res.set_content("ran", "text/plain");
    });
    server_.Start();
  }
  // Adds the blank line after `fields`, so each field must bring its own line end and an empty
  // string means no further fields.
  static std::string Request(const std::string& line, const std::string& fields, const std::string& body) {
    return line + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
  }
  static std::string WithLength(const std::string& line, const std::string& body) {
    return Request(line, "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
  }
  // Sends the body as a single chunk with its size in hex: "chunked body" has 12 bytes and becomes
  // "c", the text, then the closing chunk "0". The body must not be empty, as a first chunk of
  // size 0 would already end it.
  static std::string Chunked(const std::string& line, const std::string& body) {
    return Request(line, "Transfer-Encoding: chunked\r\n",
                   fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body));
  }

  LocalServer server_{std::make_unique<HttpServer>()};
  std::atomic<int> ran_ = 0;
  // A complete request used as the content of bodies. If the server lost track of where a body
  // ends, it would run this as the next request and `ran_` would rise.
  const std::string smuggled_ = "GET /run HTTP/1.1\r\nHost: x\r\n\r\n";
};

// After a refusal the unread body is still on its way. The server may skip it exactly and go on,
// or close the connection; both are right, as long as no byte of it is read as a request.
TEST_F(FramingTest, ARefusedBodyIsNeverTakenForTheNextRequest) {
  const std::string large = smuggled_ + std::string(200 << 10, 'x');
  const struct {
    std::string request;
    std::string status;
    bool keeps;  // a small body is dropped and the connection serves on
  } cases[] = {
      {WithLength("POST /refused", smuggled_), "HTTP/1.1 403 Forbidden", true},
      {Chunked("POST /refused", smuggled_), "HTTP/1.1 403 Forbidden", true},
      {WithLength("POST /refused", large), "HTTP/1.1 403 Forbidden", false},
      {Chunked("POST /refused", large), "HTTP/1.1 403 Forbidden", false},
      {WithLength("POST /echo", smuggled_ + std::string(2000, 'x')), "HTTP/1.1 413 Payload Too Large", true},
      {Request("POST /echo", "Content-Length: 31\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled_),
       "HTTP/1.1 400 Bad Request", false},
      {Request("POST /echo", "Content-Length: 31\r\nContent-Length: 5\r\n", smuggled_), "HTTP/1.1 400 Bad Request",
       false},
      {Request("POST /echo", "Content-Length: +31\r\n", smuggled_), "HTTP/1.1 400 Bad Request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    RawClient raw(server_.Port());
    ASSERT_TRUE(raw.Send(c.request));
    const std::string answer = raw.ReadAnswer();
    EXPECT_EQ(StatusLine(answer), c.status);
    // The follow-up must get its own answer, "got 3". Had the rest of the refused body been read
    // as a request, "ran" or an error would come first.
    if (c.keeps) {
      ASSERT_TRUE(raw.Send(WithLength("POST /echo", "abc")));
      EXPECT_THAT(raw.ReadAnswer(), HasSubstr("got 3"));
    } else {
      EXPECT_THAT(answer, HasSubstr("Connection: close"));
      EXPECT_TRUE(raw.Closed());
    }
    EXPECT_EQ(ran_, 0);
  }
  // The server serves the next connection as ever.
  RawClient next(server_.Port());
  ASSERT_TRUE(next.Send(Request("GET /run", "", "")));
  EXPECT_EQ(StatusLine(next.ReadAnswer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(ran_, 1);
}

TEST_F(FramingTest, BodiesReadWholeKeepTheConnection) {
  RawClient raw(server_.Port());
  // Three requests in a single send, so the server finds the next one directly behind each body.
  // The answers must come back in the same order.
  ASSERT_TRUE(raw.Send(WithLength("POST /echo", "hello") + Chunked("POST /echo", "chunked body") +
                       Request("GET /run", "", "")));
  const std::string first = raw.ReadAnswer();
  EXPECT_THAT(first, HasSubstr("got 5"));
  EXPECT_THAT(first, Not(HasSubstr("Connection: close")));
  EXPECT_THAT(raw.ReadAnswer(), HasSubstr("got 12"));
  EXPECT_THAT(raw.ReadAnswer(), HasSubstr("ran"));
  EXPECT_EQ(ran_, 1);
}

TEST_F(FramingTest, HeadsAndChunksOtherParsersReadOtherwiseAreRefused) {
  // 3000 fields, far more than the 101 that are refused with a 431. They follow a bare line feed
  // in one of the cases, where the expected 400 shows that the line feed was decisive.
  const std::string fields = [] {
    std::string h;
    for (int i = 0; i < 3000; ++i) h += "X-F" + std::to_string(i) + ": 1\r\n";
    return h;
  }();
  // Puts the embedded request behind the chunks, where a parser that ended the body elsewhere
  // would run it.
  const auto chunks = [&](const std::string& body) {
    return Request("POST /echo", "Transfer-Encoding: chunked\r\n", body + smuggled_);
  };
  // Each head or chunk can be read in more than one way. With "Content-Length : 5", one reader
  // takes "hello" as the body, while another drops the field and takes "hello" for the start of
  // the next request. Refusing and closing avoids the choice.
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST /echo HTTP/1.1\nHost: x\nContent-Length: 0\n\n" + smuggled_, "400 Bad Request"},
      {"GET /run HTTP/1.1\r\nHost: x\r\n\n" + fields + "\r\n", "400 Bad Request"},
      {Request("POST /echo", "X-Bare: a\rb\r\nContent-Length: 0\r\n", smuggled_), "400 Bad Request"},
      {Request("POST /echo", "Content-Length : 5\r\n", "hello" + smuggled_), "400 Bad Request"},
      {Request("POST /echo", "Content-Length: 5\r\n X-Folded: 1\r\n", "hello" + smuggled_), "400 Bad Request"},
      {Request("POST /echo", "Content-Length: 5\r\nno colon\r\n", "hello" + smuggled_), "400 Bad Request"},
      {Request("POST /echo", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled_),
       "400 Bad Request"},
      {Request("POST /echo", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled_),
       "400 Bad Request"},
      {Request("POST /echo", "", smuggled_), "411 Length Required"},
      {chunks(" 5\r\nhello\r\n0\r\n\r\n"), "400 Bad Request"},
      {chunks("0x5\r\nhello\r\n0\r\n\r\n"), "400 Bad Request"},
      {chunks("5\nhello\r\n0\r\n\r\n"), "400 Bad Request"},
      {chunks("5\r\nhello\n0\r\n\r\n"), "400 Bad Request"},
      {chunks("5\r\nhelloXY0\r\n\r\n"), "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    RawClient raw(server_.Port());
    ASSERT_TRUE(raw.Send(c.request));
    const std::string answer = raw.ReadAnswer();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 " + c.status);
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    EXPECT_THAT(answer, HasSubstr("Content-Security-Policy: default-src 'none'"));
    EXPECT_TRUE(raw.Closed());
    EXPECT_EQ(ran_, 0);
  }
  // Chunk extensions after the size are still taken.
  RawClient raw(server_.Port());
  ASSERT_TRUE(raw.Send(Request("POST /echo", "Transfer-Encoding: chunked\r\n", "5;name=value\r\nhello\r\n0\r\n\r\n")));
  EXPECT_THAT(raw.ReadAnswer(), HasSubstr("got 5"));
}

TEST_F(FramingTest, AnEndlessBodyIsRefusedBeforeItIsRead) {
  // Both chunk sizes are hex for 256 MiB, just what is flooded below. The space and the "0x" make
  // them malformed, so the server must refuse on the size line instead of waiting for the data.
  const std::string cases[][2] = {
      {Request("POST /echo", "", ""), "HTTP/1.1 411 Length Required"},
      {Request("POST /echo", "Transfer-Encoding: chunked\r\n", " 10000000\r\n"), "HTTP/1.1 400 Bad Request"},
      {Request("POST /echo", "Transfer-Encoding: chunked\r\n", "0x10000000\r\n"), "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& [head, status] : cases) {
    SCOPED_TRACE(head.substr(0, 80));
    RawClient raw(server_.Port());
    ASSERT_TRUE(raw.Send(head));
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    // Sending runs beside the reading, as it could block for as long as the server takes data.
    // `sent` may be read only after the join. No ASSERT may stand in between: its early return
    // would destroy a running `std::thread`, which ends the program.
    std::thread flood([&] { sent = raw.Flood(std::size_t{256} << 20); });
    const std::string answer = raw.ReadAll();
    flood.join();
    EXPECT_EQ(StatusLine(answer), status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // What the connection took before it closed is bounded by the socket
    // buffers, not by what the client sends.
    EXPECT_LT(sent, std::size_t{32} << 20);
  }
}

TEST_F(DefenceTest, ACrossSiteBodyIsNeverRunAsARequest) {
  Start();
  // A full request with cookie and Host but no foreign origin, so it would create a house if it
  // were ever read on its own.
  const std::string create = Head("POST /house/new HTTP/1.1", "Content-Length: 9\r\n\r\nname=Haus");
  RawClient raw(http_.Port());
  ASSERT_TRUE(raw.Send(Head("POST /house/new HTTP/1.1", "Sec-Fetch-Site: cross-site\r\nContent-Length: " +
                                                            std::to_string(create.size()) + "\r\n\r\n" + create)));
  EXPECT_EQ(StatusLine(raw.ReadAnswer()), "HTTP/1.1 403 Forbidden");
  // The 200 on the same connection shows that the refused body was skipped to its exact end.
  ASSERT_TRUE(raw.Send(Head("GET / HTTP/1.1", "\r\n")));
  EXPECT_EQ(StatusLine(raw.ReadAnswer()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(server_.Houses().empty());
}

// A server that wants bodies and answers through within 0.3 s plus their
// length at `rate` bytes a second.
class PaceTest : public ::testing::Test {
 protected:
  // Each test sets its own rate, so the server is built here and not in a `SetUp`. The limits have
  // to be in place before `HttpServer` is created, and the routes before it starts.
  void Start(std::size_t rate) {
    HeadLimits limits;
    limits.TransferGrace = std::chrono::milliseconds(300);
    limits.MinTransferRate = rate;
    server_ = std::make_unique<LocalServer>(std::make_unique<HttpServer>(limits));
    // Runs only once the whole body has arrived, so `echoed_` stays 0 for bodies that were cut
    // off.
    server_->Http().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++echoed_;
      res.set_content(req.body, "text/plain");
    });
    server_->Http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(32 << 20, 'b'), "text/plain");
    });
    server_->Start();
  }
  std::unique_ptr<LocalServer> server_;
  std::atomic<int> echoed_ = 0;
};

TEST_F(PaceTest, ABodyThatDripsIsCutOffWhateverLengthItAnnounces) {
  Start(1000);
  // Judged by the announced length, 4 MiB at 1000 bytes a second would allow almost 70 minutes.
  // Both connections must end within 4 s, so what counts is the bytes that have arrived.
  for (const int announced : {100, 4 << 20}) {
    SCOPED_TRACE(announced);
    RawClient slow(server_->Port());
    ASSERT_TRUE(slow.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    // About 10 bytes a second, a hundredth of the wanted rate. Left alone, even the body of 100
    // bytes would need 10 s.
    for (int i = 0; i < 100 && slow.Send("x"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(4)) break;
    }
    EXPECT_EQ(slow.ReadAll(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
  EXPECT_EQ(echoed_, 0);
  RawClient quick(server_->Port());
  ASSERT_TRUE(quick.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_EQ(StatusLine(quick.ReadAnswer()), "HTTP/1.1 200 OK");
}

TEST_F(PaceTest, ABodyAtASoundRatePassesHoweverLongItTakes) {
  Start(1000);  // 3000 bytes at 2000 a second: 1.5 s, far beyond the grace
  RawClient steady(server_->Port());
  ASSERT_TRUE(steady.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n"));
  // At 1000 bytes a second, 3000 bytes may take 0.3 s + 3 s, so the 1.5 s leave room for a slow
  // machine.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(steady.Send(std::string(100, 's')));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string answer = steady.ReadAnswer();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.ends_with(std::string(3000, 's')));
}

TEST_F(PaceTest, AnAnswerNobodyReadsIsCutOff) {
  Start(16 << 20);  // 32 MiB: 2.3 s in all
  RawClient idle(server_->Port(), 64 << 10);
  ASSERT_TRUE(idle.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Longer than the 2.3 s the server allows, so the answer has to be given up before the first
  // byte is read.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string got = idle.ReadAll();
  EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK");
  // Only what had been sent before the cut may still arrive. All 32 MiB would mean that the server
  // had held the connection until the client began to read.
  EXPECT_LT(got.size(), std::size_t{32} << 20) << "the answer waited for its reader";
}

}  // namespace
}  // namespace orvanta::web
