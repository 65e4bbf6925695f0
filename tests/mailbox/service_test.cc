// The mailbox service as someone on the internet meets it: what creates a
// mailbox, what each limit refuses, slow clients, and the viewer's sandbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <set>
#include <poll.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "orvanta/mailbox/client.h"
#include "orvanta/testsupport/local_server.h"
#include "orvanta/testsupport/raw_client.h"
#include "service.h"

namespace orvanta::mailbox {
namespace {

constexpr char kSecret[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";
// The same alphabet and length as kSecret, so it is a valid secret that leads to another token.
constexpr char kOther[] = "QRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTABCDEFGHIJKLMNOP";

// Runs the real service on a folder and a local port. Start begins with an empty folder, Serve
// puts a new service on whatever the folder holds, and the tests speak to it through the mailbox
// client, plain HTTP or raw bytes on a socket.
class HardenedServiceTest : public ::testing::Test {
 protected:
  void Start(tools::MailboxLimits limits = {}) {
    // The process id in the name keeps test processes that run side by side apart. What an earlier
    // run left under the same id is removed first.
    dir_ = std::filesystem::temp_directory_path() / ("orvanta-mbx-hard-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    Serve(limits);
  }
  // A service on what the folder holds: a restart.
  void Serve(const tools::MailboxLimits& limits) {
    // The old server has the old service's handlers registered, so it must stop before the next
    // line destroys that service.
    if (server_) server_->Stop();
    service_ = std::make_unique<tools::MailboxService>(dir_, 0, limits);
    // The limits go to both objects: the service and the HTTP server each refuse some requests on
    // their own. The reference is taken before the move, as Register and WidenBacklog need the
    // concrete server type afterwards.
    auto server = std::make_unique<tools::MailboxServer>(limits);
    tools::MailboxServer& http = *server;
    server_ = std::make_unique<LocalServer>(std::move(server));
    service_->Register(http, "/v1");
    // WidenBacklog belongs between Bind and Listen, when the port is taken but no request is
    // served yet.
    server_->Bind();
    http.WidenBacklog();
    server_->Listen();
  }
  void TearDown() override {
    // Stopping comes first, so that no request still writes into the folder while it is removed.
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
  }
  httplib::Result Put(const Keys& keys, const std::string& what, const std::string& body,
                      const httplib::Headers& extra = {}) {
    httplib::Client http("127.0.0.1", server_->Port());
    httplib::Headers headers = {{"Authorization", "Bearer " + keys.TokenHex()}};
    // Headers is a multimap: extra entries are added beside the Authorization line and do not
    // replace it.
    headers.insert(extra.begin(), extra.end());
    return http.Put("/v1/mailbox/" + keys.IDHex() + what, headers, body, "application/octet-stream");
  }
  std::string Envelope(const Keys& keys, Kind kind, std::size_t plain = 1) {
    // The result is 56 bytes longer than the content: 40 of header and 16 of tag. The size limits
    // in the tests are worked out from this.
    Bytes env = SealNew(keys.Key, kind, 1765000000, 3, Bytes(plain, 7)).value();
    return std::string(env.begin(), env.end());
  }
  // Mailbox n of the secret's family: its own identifier, the same token.
  static Keys Box(int n) {
    Keys k = Derive(kSecret).value();
    // Only the first byte of the identifier changes, so n has to stay within 0 to 255 for the
    // mailboxes to differ.
    k.ID[0] = static_cast<std::uint8_t>(n);
    return k;
  }
  // The outcome as a number: 200, 404 or 401, and 0 for every other failure, a lost connection
  // included.
  int StatusOf(const Keys& keys) {
    auto status = Client(server_->Base("/v1")).Status(keys);
    if (status) return 200;
    return IsNotFound(status.error()) ? 404 : status.error().Is(ErrUnauthorized) ? 401 : 0;
  }

  std::filesystem::path dir_;
  std::unique_ptr<tools::MailboxService> service_;
  // Declared after service_ and therefore destroyed before it, which keeps the handlers' target
  // alive as long as the server.
  std::unique_ptr<LocalServer> server_;
  Keys keys_ = Derive(kSecret).value();
  Keys squatter_ = [] {
    Keys k = Derive(kOther).value();
    k.ID = Derive(kSecret)->ID;  // the same mailbox, another token
    return k;
  }();
};

TEST_F(HardenedServiceTest, OnlyAWellFormedDataEnvelopeCreatesAMailbox) {
  Start();
  std::string newer = Envelope(squatter_, KindData);
  newer[4] = 2;  // version
  // In turn: far too short, long enough but without the magic bytes, the wrong kind for this
  // route, version 2, and 55 bytes, one less than the smallest envelope.
  for (const std::string& body : {std::string("x"), std::string(100, '\0'), Envelope(squatter_, KindConfig), newer,
                                  Envelope(squatter_, KindData).substr(0, 55)}) {
    auto res = Put(squatter_, "/data", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body.size();
    // Asked with the rightful token. Had one of the bodies created the mailbox under the other
    // token, the answer would be 401 and not 404.
    EXPECT_EQ(StatusOf(keys_), 404) << "nothing created or bound";
  }
  // A valid config envelope does not create a mailbox either; it needs one that exists.
  EXPECT_EQ(Put(squatter_, "/config", Envelope(squatter_, KindConfig))->status, 404);
  // The collector comes afterwards and its token is the one bound.
  EXPECT_EQ(Put(keys_, "/data", Envelope(keys_, KindData))->status, 201);
  EXPECT_EQ(StatusOf(keys_), 200);
  // Now the token is bound by the first valid upload, and the other one is turned away although
  // its envelope is well formed.
  EXPECT_EQ(Put(squatter_, "/data", Envelope(squatter_, KindData))->status, 401);
}

TEST_F(HardenedServiceTest, EachLimitRefusesWithItsStatusAndStoresNothing) {
  tools::MailboxLimits limits;
  limits.DataBytes = 300;
  limits.ConfigBytes = 200;
  limits.NotifyBytes = 100;
  limits.PageBytes = 250;
  limits.PagesPerBox = 3;
  limits.BoxBytes = 800;
  Start(limits);
  // 10 bytes of content make 66 stored bytes, the starting point for the sums below.
  ASSERT_EQ(Put(keys_, "/data", Envelope(keys_, KindData, 10))->status, 201);
  Client client(server_->Base("/v1"));
  const auto stored = client.Data(keys_, "").value();

  struct Case {
    std::string what, body;
    int status;
  };
  // The envelopes come to 356 and 256 bytes against limits of 300 and 200, and the page is one
  // byte over its 250. The notify cases answered with 400 are small enough and fail on their
  // content: no @, no dot in the domain, no label field, a space in the address.
  const std::vector<Case> cases = {
      {"/data", Envelope(keys_, KindData, 300), 413},
      {"/config", Envelope(keys_, KindConfig, 200), 413},
      {"/notify", R"({"email":")" + std::string(90, 'a') + R"(@example.org","label":""})", 413},
      {"/notify", R"({"email":"kein-at.example.org","label":""})", 400},
      {"/notify", R"({"email":"a@b","label":""})", 400},
      {"/notify", R"({"email":"a@example.org"})", 400},
      {"/notify", R"({"email":"a b@example.org","label":""})", 400},
      {"/pages/01", std::string(251, 'p'), 413},
  };
  for (const Case& c : cases) {
    auto res = Put(keys_, c.what, c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << " " << c.body.size();
  }
  // The tag from before still counts as current, so the refused data upload replaced nothing.
  EXPECT_EQ(client.Data(keys_, stored.ETag)->Unchanged, true);
  EXPECT_FALSE(client.Status(keys_)->Config);
  EXPECT_FALSE(client.Status(keys_)->Notify);

  // Pages: three fit, a fourth does not, replacing one does; then the bytes.
  for (const char* page : {"01", "02", "03"}) EXPECT_EQ(Put(keys_, std::string("/pages/") + page, "p")->status, 204);
  EXPECT_EQ(Put(keys_, "/pages/04", "p")->status, 507);
  // The mailbox holds 66 + 3 = 69 bytes. This replacement brings it to 318 and the next to 567; a
  // third would make 816, which is over 800.
  EXPECT_EQ(Put(keys_, "/pages/03", std::string(250, 'q'))->status, 204);
  EXPECT_EQ(Put(keys_, "/pages/02", std::string(250, 'q'))->status, 204);
  EXPECT_EQ(Put(keys_, "/pages/01", std::string(250, 'q'))->status, 507);  // 3 × 250 + 66 of data > 800
  httplib::Client tenant("127.0.0.1", server_->Port());
  // A refused replacement leaves the former page in place. Pages are read without a token.
  EXPECT_EQ(tenant.Get("/v1/mailbox/" + keys_.IDHex() + "/pages/01")->body, "p");
  EXPECT_EQ(tenant.Get("/v1/mailbox/" + keys_.IDHex() + "/pages/04")->status, 404);

  // A deleted page makes room for one more, and its bytes for a larger one.
  const httplib::Headers token = {{"Authorization", "Bearer " + keys_.TokenHex()}};
  // Frees 250 bytes and one place: 317 bytes in two pages. Page 04 brings that to 318 in three,
  // page 05 fails on the number of pages, and the larger page 01 fits with 567 bytes.
  EXPECT_EQ(tenant.Delete("/v1/mailbox/" + keys_.IDHex() + "/pages/02", token)->status, 204);
  EXPECT_EQ(Put(keys_, "/pages/04", "p")->status, 204);
  EXPECT_EQ(Put(keys_, "/pages/05", "p")->status, 507);
  EXPECT_EQ(Put(keys_, "/pages/01", std::string(250, 'q'))->status, 204);
}

TEST_F(HardenedServiceTest, TheWholeServiceHasItsCapsAlsoAfterARestart) {
  tools::MailboxLimits limits;
  // One mailbox and 600 bytes for the whole service, so each cap can be reached with a few
  // requests.
  limits.ServiceBoxes = 1;
  limits.ServiceBytes = 600;
  Start(limits);
  const std::string data = Envelope(Box(1), KindData, 10);
  ASSERT_EQ(Put(Box(1), "/data", data)->status, 201);
  // Two envelopes of 66 bytes would fit into 600, so only the number of mailboxes can be the
  // reason.
  auto second = Put(Box(2), "/data", Envelope(Box(2), KindData, 10));
  EXPECT_EQ(second->status, 507);
  EXPECT_EQ(second->body, "service full: no room for another mailbox\n");
  // 600 - 66 = 534. The page that fills the service to the last byte is still accepted; one byte
  // more is not.
  const std::size_t room = 600 - data.size();
  EXPECT_EQ(Put(Box(1), "/pages/01", std::string(room, 'p'))->status, 204);
  auto full = Put(Box(1), "/pages/02", "p");
  EXPECT_EQ(full->status, 507);
  EXPECT_EQ(full->body, "service full: no room for more bytes\n");
  EXPECT_EQ(Put(Box(1), "/pages/01", std::string(room - 1, 'p'))->status, 204);  // a replaced page frees its bytes

  // A restarted service counts what is stored.
  Serve(limits);
  // 599 bytes are stored and one is free, so a page of two bytes tells a correct count from one
  // that began at zero after the restart.
  EXPECT_EQ(Put(Box(1), "/pages/02", "pp")->status, 507);
  EXPECT_EQ(Put(Box(2), "/data", Envelope(Box(2), KindData, 10))->status, 507);
  httplib::Client owner("127.0.0.1", server_->Port());
  const httplib::Headers token = {{"Authorization", "Bearer " + Box(1).TokenHex()}};
  // Deleting the mailbox returns its place as well as its bytes, and the upload refused twice
  // before now succeeds.
  EXPECT_EQ(owner.Delete("/v1/mailbox/" + Box(1).IDHex(), token)->status, 204);
  EXPECT_EQ(Put(Box(2), "/data", Envelope(Box(2), KindData, 10))->status, 201);
}

TEST_F(HardenedServiceTest, NewMailboxesAndRequestsPerClientAddress) {
  tools::MailboxLimits limits;
  limits.NewBoxesPerHour = 2;
  limits.RequestsPerSecond = 0.001;  // nothing refills during the test
  limits.RequestBurst = 6;
  // Makes the service take the client's address from X-Forwarded-For. Without it, all requests
  // here would count for 127.0.0.1.
  limits.TrustProxy = true;
  Start(limits);
  // Whichever of the two entries is used, it differs from the single address of the second client
  // below.
  const httplib::Headers first = {{"X-Forwarded-For", "198.51.100.7, 203.0.113.1"}};
  EXPECT_EQ(Put(Box(1), "/data", Envelope(Box(1), KindData), first)->status, 201);
  EXPECT_EQ(Put(Box(2), "/data", Envelope(Box(2), KindData), first)->status, 201);
  // The third new mailbox within the hour is over the limit of 2. Its request still counts towards
  // the burst.
  auto third = Put(Box(3), "/data", Envelope(Box(3), KindData), first);
  EXPECT_EQ(third->status, 429);
  EXPECT_FALSE(third->get_header_value("Retry-After").empty());
  // Another address behind the same proxy is counted on its own.
  const httplib::Headers second = {{"X-Forwarded-For", "203.0.113.2"}};
  EXPECT_EQ(Put(Box(3), "/data", Envelope(Box(3), KindData), second)->status, 201);

  // Requests: the first address has used 3 of its 6.
  httplib::Client http("127.0.0.1", server_->Port());
  // Three uploads and three reads use up the burst of 6, so the seventh request is refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http.Get("/v1/frame", first)->status, 200);
  auto refused = http.Get("/v1/frame", first);
  EXPECT_EQ(refused->status, 429);
  // At 0.001 requests a second, one new request takes 1000 seconds to become available.
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1000");
  EXPECT_EQ(http.Get("/v1/frame", second)->status, 200);
}

TEST_F(HardenedServiceTest, ARefusedBodyIsNeverRunAsARequest) {
  tools::MailboxLimits limits;
  limits.RequestsPerSecond = 0.001;  // nothing refills during the test
  limits.RequestBurst = 1;
  limits.TrustProxy = true;
  Start(limits);
  // A request that would create a mailbox under an address of its own
  // choosing, sent as the body of a request the limit refuses.
  const std::string envelope = Envelope(keys_, KindData);
  // Complete and valid in itself, with a token, an envelope and an address that has its whole
  // budget left. If the server ever parsed these bytes as a request, it would create the mailbox,
  // and the last check would find it.
  const std::string smuggled = "PUT /v1/mailbox/" + keys_.IDHex() + "/data HTTP/1.1\r\nHost: x\r\n" +
                               "Authorization: Bearer " + keys_.TokenHex() + "\r\nX-Forwarded-For: 192.0.2.99\r\n" +
                               "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
  RawClient raw(server_->Port());
  const std::string frame = "GET /v1/frame HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1\r\n\r\n";
  const std::string refused = "PUT /v1/mailbox/" + squatter_.IDHex() +
                              "/config HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1\r\nContent-Length: " +
                              std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  // Both requests go out in one write on one connection. The first uses up the burst of 1, so the
  // second is refused while its body is already on the way.
  ASSERT_TRUE(raw.Send(frame + refused));
  EXPECT_EQ(StatusLine(raw.ReadAnswer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(raw.ReadAnswer()), "HTTP/1.1 429 Too Many Requests");
  // The next request on the connection is one the client sent as such.
  ASSERT_TRUE(raw.Send("GET /v1/frame HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.2\r\n\r\n"));
  // This address has its own budget, so 200 is expected. Had the body stayed in the stream, the
  // next answer would belong to the request inside it.
  EXPECT_EQ(StatusLine(raw.ReadAnswer()), "HTTP/1.1 200 OK");
  EXPECT_FALSE(std::filesystem::exists(dir_ / keys_.IDHex()));
}

TEST_F(HardenedServiceTest, AChunkedBodyIsRefusedAsItPassesTheRoutesLimit) {
  tools::MailboxLimits limits;
  limits.PageBytes = 64 << 10;
  Start(limits);
  ASSERT_EQ(Put(keys_, "/data", Envelope(keys_, KindData))->status, 201);
  RawClient raw(server_->Port());
  ASSERT_TRUE(raw.Send("PUT /v1/mailbox/" + keys_.IDHex() + "/pages/01 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       keys_.TokenHex() + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Five chunks of 16 KiB and no end: the answer comes as soon as the limit
  // is passed, without waiting for a body that would be held whole.
  const std::string chunk = "4000\r\n" + std::string(16 << 10, 'p') + "\r\n";
  // Hex 4000 is 16384 bytes. Four chunks reach the limit of 65536 exactly, and the fifth passes
  // it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(raw.Send(chunk));
  const std::string answer = raw.ReadAnswer();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 413 Payload Too Large");
  // The rest of the body was never read, so the connection cannot carry another request.
  EXPECT_THAT(answer, ::testing::HasSubstr("Connection: close"));
  httplib::Client tenant("127.0.0.1", server_->Port());
  EXPECT_EQ(tenant.Get("/v1/mailbox/" + keys_.IDHex() + "/pages/01")->status, 404);
}

TEST_F(HardenedServiceTest, TheGuardFramesAndProtectsAsInTheProgram) {
  Start();
  ASSERT_EQ(Put(keys_, "/data", Envelope(keys_, KindData))->status, 201);
  // Ends after the token line, without the blank line that closes the headers. Each case adds its
  // own way of stating the body's length.
  const std::string page = "PUT /v1/mailbox/" + keys_.IDHex() + "/pages/01 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                           keys_.TokenHex() + "\r\n";
  // No length at all, a chunk size after a space, one with a 0x prefix, a space before the colon,
  // bare line feeds as line ends, and a length over the page limit. The last must be refused on
  // the header alone, as no body has been sent by then.
  const std::string cases[][2] = {
      {page + "\r\n", "HTTP/1.1 411 Length Required"},
      {page + "Transfer-Encoding: chunked\r\n\r\n 10000000\r\n", "HTTP/1.1 400 Bad Request"},
      {page + "Transfer-Encoding: chunked\r\n\r\n0x10000000\r\n", "HTTP/1.1 400 Bad Request"},
      {page + "Content-Length : 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
      {page + "Content-Length: 5\n\nhello", "HTTP/1.1 400 Bad Request"},
      {page + "Content-Length: 4194304\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& [request, status] : cases) {
    // The last 30 characters are enough to tell the cases apart and leave the long common start
    // out of the message.
    SCOPED_TRACE(request.substr(request.size() - 30));
    RawClient raw(server_->Port());
    ASSERT_TRUE(raw.Send(request));
    std::size_t sent = 0;
    // Sends from a second thread, because the answer has to be read at the same time. The thread
    // writes sent, which is read only after the join.
    std::thread flood([&] { sent = raw.Flood(std::size_t{256} << 20); });
    const std::string answer = raw.ReadAll();
    flood.join();
    EXPECT_EQ(StatusLine(answer), status);
    // A server that went on reading after its refusal would take far more of the 256 MiB offered.
    EXPECT_LT(sent, std::size_t{32} << 20) << "read no further than the socket buffers";
    for (const char* header : {"X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
                               "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'"}) {
      EXPECT_THAT(answer, ::testing::HasSubstr(header));
    }
  }
  httplib::Client tenant("127.0.0.1", server_->Port());
  EXPECT_EQ(tenant.Get("/v1/mailbox/" + keys_.IDHex() + "/pages/01")->status, 404);

  // One connection per address here: the second is refused by the server
  // itself, with the same protection.
  tools::MailboxLimits limits;
  limits.ConnectionsPerClient = 1;
  // Serve and not Start: a new server with the new limit, on the same folder.
  Serve(limits);
  RawClient first(server_->Port());
  // No blank line follows, so the request stays unfinished and its connection stays open.
  ASSERT_TRUE(first.Send("GET /v1/frame HTTP/1.1\r\n"));
  // Time for the server to accept and count the first connection before the second arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawClient second(server_->Port());
  const std::string refused = second.ReadAll();
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 429 Too Many Requests");
  for (const char* header : {"X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
                             "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'"}) {
    EXPECT_THAT(refused, ::testing::HasSubstr(header));
  }
}

TEST_F(HardenedServiceTest, AnUploadThatDripsIsCutOffWhileASteadyOnePasses) {
  Start();  // the service's own pace: 10 s of grace, then 16 KiB a second
  ASSERT_EQ(Put(keys_, "/data", Envelope(keys_, KindData))->status, 201);
  const auto start = std::chrono::steady_clock::now();
  // Stays zero if the slow upload is never cut off, and then fails the lower bound at the end. It
  // is written by the other thread and read after the join.
  std::chrono::steady_clock::duration cutAfter{};
  std::thread drip([&] {
    RawClient slow(server_->Port());
    if (!slow.Send("PUT /v1/mailbox/" + keys_.IDHex() + "/data HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                   keys_.TokenHex() + "\r\nContent-Length: 4194304\r\n\r\n")) {
      return;
    }
    // Ends the loop after a minute, so that a server which never cuts off makes the test fail and
    // not hang.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      // Sends a byte and then waits up to two seconds for the server to close: about one byte
      // every two seconds against 16 KiB required in each.
      if (!slow.Send("d") || slow.ClosedWithin(std::chrono::seconds(2))) {
        cutAfter = std::chrono::steady_clock::now() - start;
        return;
      }
    }
  });
  // A page of 256 KiB at 64 KiB a second: four times the grace's worth of
  // time in all, yet always ahead of the pace.
  RawClient steady(server_->Port());
  const std::size_t size = 256 << 10;
  ASSERT_TRUE(steady.Send("PUT /v1/mailbox/" + keys_.IDHex() + "/pages/02 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          keys_.TokenHex() + "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  // 16 pieces of 16 KiB with a pause of 250 ms after each, so about 64 KiB a second and four
  // seconds in all. It runs beside the slow upload, which must not disturb it.
  for (std::size_t sent = 0; sent < size; sent += 16 << 10) {
    ASSERT_TRUE(steady.Send(std::string(16 << 10, 's')));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(StatusLine(steady.ReadAnswer()), "HTTP/1.1 204 No Content");
  drip.join();
  // Wide bounds around the 10 seconds of grace, to allow for the two-second steps and a busy
  // machine.
  EXPECT_GT(cutAfter, std::chrono::seconds(8)) << "the grace holds";
  EXPECT_LT(cutAfter, std::chrono::seconds(30));
}

TEST_F(HardenedServiceTest, IdleConnectionsDoNotHoldUpOthers) {
  const tools::MailboxLimits limits;
  Start(limits);
  // Another client (127.0.0.2) opens 50 connections and sends nothing.
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  httplib::Client http("127.0.0.1", server_->Port());
  // With one second to connect and one to read, a request held up behind the idle connections
  // fails and does not just take longer.
  http.set_connection_timeout(1);
  http.set_read_timeout(1);
  auto res = http.Get("/v1/frame");
  ASSERT_TRUE(res) << "a normal request waited more than a second";
  EXPECT_EQ(res->status, 200);

  // Beyond its share the other client's connections are refused at once.
  const std::size_t beyond = idle.size() - limits.ConnectionsPerClient;
  std::set<int> refused;
  // The refusals arrive over time: up to 50 rounds, 100 ms apart, so about five seconds at most.
  for (int round = 0; round < 50 && refused.size() < beyond; ++round) {
    for (const int fd : idle) {
      pollfd p{fd, POLLIN, 0};
      char head[16] = {};
      // The poll does not wait, and MSG_PEEK leaves the bytes in the socket, so a start of fewer
      // than 12 bytes can be looked at again in the next round. Sockets already counted are
      // skipped.
      if (!refused.contains(fd) && ::poll(&p, 1, 0) == 1 && ::recv(fd, head, 12, MSG_PEEK) == 12 &&
          std::string_view(head, 12) == "HTTP/1.1 429") {
        refused.insert(fd);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Equal and not just at least: more refusals would mean that connections within the share were
  // turned away too.
  EXPECT_EQ(refused.size(), beyond);
  for (int fd : idle) ::close(fd);
}

// The sha-256 source hash of the first inline script of a page, as a
// Content-Security-Policy names it.
std::string ScriptHash(const std::string& page) {
  // Needs a script tag without attributes, whose length is the 8 added here. The hash covers the
  // exact text between the tags, white space included, as the browser computes it.
  const auto open = page.find("<script>") + 8;
  const std::string source = page.substr(open, page.find("</script>") - open);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(source.data()), source.size());
  // 32 bytes become 44 characters and a closing NUL, so 64 is enough.
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

TEST_F(HardenedServiceTest, ViewerShowsThePageInASandboxAndEveryAnswerIsGuarded) {
  Start();
  httplib::Client http("127.0.0.1", server_->Port());
  // Neither request succeeds: one has no token and the other no route. Error answers must carry
  // the headers as well.
  for (const std::string& path : {"/v1/mailbox/" + keys_.IDHex() + "/status", std::string("/v1/nothing")}) {
    auto res = http.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << path;
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  }
  // No mailbox has been stored in this test, so the viewer page does not depend on one.
  auto viewer = http.Get("/v1/w/" + keys_.IDHex() + "/0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(viewer);
  const std::string policy = viewer->get_header_value("Content-Security-Policy");
  // The semicolon right after the hash shows that no further script source follows it. A changed
  // script without a changed hash fails here, as it would be blocked in a browser.
  EXPECT_NE(policy.find("script-src " + ScriptHash(viewer->body) + ";"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  // Rules out unsafe-inline and unsafe-eval in one go.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_NE(viewer->body.find("setAttribute('sandbox', 'allow-scripts allow-modals')"), std::string::npos);
  EXPECT_EQ(viewer->get_header_value("Referrer-Policy"), "no-referrer");

  auto frame = http.Get("/v1/frame");
  ASSERT_TRUE(frame);
  const std::string framePolicy = frame->get_header_value("Content-Security-Policy");
  // rfind from position 0 tests for the start of the string.
  EXPECT_EQ(framePolicy.rfind("sandbox allow-scripts allow-modals;", 0), 0u) << framePolicy;  // no same origin, even alone
  EXPECT_NE(framePolicy.find("default-src 'none'"), std::string::npos);
  // Without a connect-src of its own, the policy falls back to default-src 'none', so a page in
  // the frame cannot open connections.
  EXPECT_EQ(framePolicy.find("connect-src"), std::string::npos);
  // 'self' and not 'none' as on the other answers, since the viewer has to embed this one.
  EXPECT_NE(framePolicy.find("frame-ancestors 'self'"), std::string::npos);
}

TEST_F(HardenedServiceTest, AFailedWriteAnswers500AndKeepsTheOldContent) {
  Start();
  ASSERT_EQ(Put(keys_, "/data", Envelope(keys_, KindData, 5))->status, 201);
  Client client(server_->Base("/v1"));
  const auto before = client.Data(keys_, "").value();
  // A folder where the temporary file has to go: the write fails.
  std::filesystem::create_directories(dir_ / keys_.IDHex() / "data.bin.tmp" / "x");
  // The folder has an entry in it, so it can neither be opened as a file nor be removed by a plain
  // remove.
  EXPECT_EQ(Put(keys_, "/data", Envelope(keys_, KindData, 6))->status, 500);
  const auto after = client.Data(keys_, "").value();
  // Tag and bytes are compared separately: the failed upload must change neither.
  EXPECT_EQ(after.ETag, before.ETag);
  EXPECT_EQ(after.Envelope, before.Envelope);
}

}  // namespace
}  // namespace orvanta::mailbox
