/*
 * Checks mailbox::Client over HTTP against the real MailboxService for the daily change limit, and
 * against routes scripted in the test for repeated requests, unusual statuses and oversized
 * answers. Other tests cover a closed port, a base address that can't be parsed and the texts of
 * ServiceError. The requests use Keys derived from one fixed secret: the ID goes into the path,
 * the token into the Authorization header, and the key seals the envelope. Handlers run on the
 * server's threads and leave what they saw in variables of the test, which are read once the
 * client call has returned.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "orvanta/mailbox/client.h"
#include "orvanta/testsupport/local_server.h"
#include "service.h"

namespace orvanta::mailbox {
namespace {

// The 32 characters A to Z and 2 to 7, followed by the first 20 of them: 52 in all, a form that
// Derive accepts.
constexpr char kSecret[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";

// The local mailbox service on a free port, with its own folder.
class ServiceTest : public ::testing::Test {
 protected:
  void StartService(int dailyLimit = 0) {
    // The process id keeps test processes that run at the same time apart; the folder is emptied
    // first in case an earlier process had the same id.
    dir_ = std::filesystem::temp_directory_path() / ("orvanta-mbx-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    service_ = std::make_unique<tools::MailboxService>(dir_, dailyLimit);
    service_->Register(server_.Http(), "/v1");
    server_.Start();
  }
  void SetUp() override { StartService(); }
  void TearDown() override {
    // Stopped before the folder is deleted, so that no request writes into it meanwhile.
    server_.Stop();
    std::filesystem::remove_all(dir_);
  }

  // What the collector does: seal its upload and put it into its mailbox.
  int CollectorUpload(const Keys& keys, const Bytes& plain, std::uint16_t meters = 3) {
    Bytes env = SealNew(keys.Key, KindData, 1765000000, meters, plain).value();
    httplib::Client http("127.0.0.1", server_.Port());
    auto res = http.Put("/v1/mailbox/" + keys.IDHex() + "/data",
                        {{"Authorization", "Bearer " + keys.TokenHex()}},
                        std::string(env.begin(), env.end()), "application/octet-stream");
    return res ? res->status : -1;
  }
  Bytes CollectorConfig(const Keys& keys) {
    httplib::Client http("127.0.0.1", server_.Port());
    auto res = http.Get("/v1/mailbox/" + keys.IDHex() + "/config", {{"Authorization", "Bearer " + keys.TokenHex()}});
    if (!res || res->status != 200) return {};
    return Bytes(res->body.begin(), res->body.end());
  }

  std::filesystem::path dir_;
  std::unique_ptr<tools::MailboxService> service_;
  // Declared after service_ and so destroyed before it, because its routes call into the service.
  LocalServer server_;
  Keys keys_ = Derive(kSecret).value();
};

// The cases of the protocol on both stores are in stack_test.cc.

TEST_F(ServiceTest, DailyChangeLimit) {
  // The routes on server_ belong to the service that is replaced below, so that server stops
  // first. TearDown stops it again, so Stop has to bear a second call.
  server_.Stop();
  LocalServer limited;
  // Lies inside dir_, so TearDown removes it too.
  service_ = std::make_unique<tools::MailboxService>(dir_ / "limited", 2);
  service_->Register(limited.Http(), "/v1");
  limited.Start();
  Client client(limited.Base("/v1"));
  Bytes env = SealNew(keys_.Key, KindData, 1, 0, {}).value();
  httplib::Client http("127.0.0.1", limited.Port());
  auto res = http.Put("/v1/mailbox/" + keys_.IDHex() + "/data", {{"Authorization", "Bearer " + keys_.TokenHex()}},
                      std::string(env.begin(), env.end()), "application/octet-stream");
  // Uploads and reminders count together: this is change 1, the first PutNotify is change 2, and
  // the next one exceeds the limit of 2.
  ASSERT_EQ(res->status, 201);
  ASSERT_TRUE(client.PutNotify(keys_, "a@example.org", ""));
  auto third = client.PutNotify(keys_, "b@example.org", "");
  EXPECT_EQ(third.error().Text(), "Heute schon zu viele Änderungen, bitte morgen wieder.");
  EXPECT_TRUE(third.error().Is(ErrTooManyChanges));
}

// A scripted service for answers the real one does not give.
class ScriptedTest : public ::testing::Test {
 protected:
  void TearDown() override { server_.Stop(); }
  LocalServer server_;
  Keys keys_ = Derive(kSecret).value();
  std::string path_ = "/mailbox/" + Derive(kSecret)->IDHex();
};

TEST_F(ScriptedTest, A429ThatSaysWhenToComeBackIsWaitedForWithinTheRunsBudget) {
  std::atomic<int> calls = 0;
  server_.Http().Put(path_ + "/pages/(.*)", [&](const httplib::Request&, httplib::Response& res) {
    // Odd calls are refused and even ones accepted, so a page gets through exactly when its
    // request is repeated once.
    if (++calls % 2 == 1) {
      res.status = 429;
      res.set_header("Retry-After", "1");
      res.set_content("too many requests from this address\n", "text/plain");
      return;
    }
    res.status = 204;
  });
  server_.Start();
  const Client client(server_.Base(""));
  // Alone, a request names what was refused.
  auto alone = client.PutPage(keys_, "0a", Bytes{1});
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().Is(ErrTooManyRequests));
  EXPECT_EQ(alone.error().Text(), "Zu viele Anfragen auf einmal an die Mailbox; bitte in einer Minute noch einmal versuchen.");
  // In a run it waits the second it is asked to and goes on, while the
  // run's budget lasts.
  calls = 0;
  // The budget covers two waits of one second: "0a" and "0b" use one each, and nothing is left for
  // "0c", whose refusal is returned.
  const Client run = client.ForRun(std::chrono::seconds(2));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.PutPage(keys_, "0a", Bytes{1}));
  EXPECT_TRUE(run.PutPage(keys_, "0b", Bytes{1}));
  // Just a lower bound, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  auto spent = run.PutPage(keys_, "0c", Bytes{1});
  ASSERT_FALSE(spent);
  EXPECT_TRUE(spent.error().Is(ErrTooManyRequests));
}

TEST_F(ScriptedTest, RequestFormAndAnswers) {
  std::string seenAuth, seenEtag, seenType, seenBody;
  // Starts as true so that the check for false also proves that the handler ran.
  bool hadEtag = true;
  // The handler captures this by reference, so changing it later changes the size of the next
  // answer.
  std::size_t dataSize = 2 << 20;  // a collector's backup may be this large
  auto& http = server_.Http();
  http.Get(path_ + "/data", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Authorization");
    hadEtag = req.has_header("If-None-Match");
    seenEtag = req.get_header_value("If-None-Match");
    if (seenEtag == "\"v1\"") {
      res.status = 304;
      return;
    }
    res.set_header("ETag", "\"v1\"");
    res.set_content(std::string(dataSize, 'x'), "application/octet-stream");
  });
  http.Put(path_ + "/notify", [&](const httplib::Request& req, httplib::Response& res) {
    seenType = req.get_header_value("Content-Type");
    seenBody = req.body;
    res.status = 201;
  });
  http.Put(path_ + "/config", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  http.Get(path_ + "/status", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("  kaputt \n", "text/plain");
  });
  http.Delete(path_, [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  http.Delete(path_ + "/pages/ab", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.set_content(std::string(300, 'y'), "text/plain");
  });
  server_.Start();

  // The extra slashes have to be dropped, or the paths would not match the routes.
  Client client(server_.Base() + "///");
  auto big = client.Data(keys_, "").value();
  EXPECT_FALSE(hadEtag);
  EXPECT_EQ(seenAuth, "Bearer " + keys_.TokenHex());
  EXPECT_EQ(big.Envelope.size(), dataSize);
  EXPECT_EQ(big.ETag, "\"v1\"");
  // Beyond what a mailbox takes: said so, not left to fail as a wrong key.
  dataSize = 5 << 20;
  EXPECT_EQ(client.Data(keys_, "").error().Text(), "Die Daten in der Mailbox sind größer als 4 MiB.");
  // With the known ETag the route answers 304 without a body, so the size no longer matters.
  auto same = client.Data(keys_, "\"v1\"").value();
  EXPECT_EQ(seenEtag, "\"v1\"");
  EXPECT_TRUE(same.Unchanged);

  // The quote in the address must be escaped for the body to remain valid JSON.
  ASSERT_TRUE(client.PutNotify(keys_, "a\"b@example.org", "Haus"));
  EXPECT_EQ(seenType, "application/json");
  EXPECT_EQ(seenBody, R"({"email":"a\"b@example.org","label":"Haus"})");
  // This route answers 204 and the one before 201; both count as success.
  EXPECT_TRUE(client.PutConfig(keys_, Bytes{1}));

  // The body is trimmed before it joins the message. An empty body leaves out the colon, and a
  // long one is cut: of 300 characters 200 remain.
  EXPECT_EQ(client.Status(keys_).error().Text(), "Antwort 500: kaputt");
  EXPECT_EQ(client.Delete(keys_).error().Text(), "Antwort 503");
  EXPECT_EQ(client.DeletePage(keys_, "ab").error().Text(), "Antwort 418: " + std::string(200, 'y'));
}

TEST(Client, RefusedConnection) {
  // Starting and stopping a server yields an address with a port on which nothing listens any
  // more.
  LocalServer closed;
  closed.Start();
  const std::string base = closed.Base();
  closed.Stop();
  Client client(base);
  auto status = client.Status(Derive(kSecret).value());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text().rfind("Mailbox nicht erreichbar: ", 0), 0u) << status.error().Text();
  // An unreachable service must not pass for a missing mailbox, whose message tells the user to
  // wait for the first upload.
  EXPECT_FALSE(IsNotFound(status.error()));
}

TEST(Client, MalformedBaseAddress) {
  // The constructor accepts the address; the error comes with the first request.
  Client client("ht tp://nowhere");
  auto status = client.Status(Derive(kSecret).value());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text().rfind("parse ", 0), 0u) << status.error().Text();
}

TEST(ServiceError, Texts) {
  // For 404 the body is ignored and the waiting message given; other statuses show their number
  // and, if there is one, the body.
  EXPECT_EQ((ServiceError{404, "x"}).Message(), "Warte auf die erste Übertragung des Geräts.");
  EXPECT_EQ((ServiceError{500, "boom"}).Message(), "Antwort 500: boom");
  EXPECT_EQ((ServiceError{503, ""}).Message(), "Antwort 503");
}

}  // namespace
}  // namespace orvanta::mailbox
