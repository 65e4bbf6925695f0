#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "orvanta/mailbox/client.h"
#include "orvanta/testsupport/local_server.h"
#include "service.h"

namespace orvanta::mailbox {
namespace {

constexpr char kSecret[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";

// The local mailbox service on a free port, with its own folder.
class ServiceTest : public ::testing::Test {
 protected:
  void StartService(int dailyLimit = 0) {
    dir_ = std::filesystem::temp_directory_path() / ("orvanta-mbx-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    service_ = std::make_unique<tools::MailboxService>(dir_, dailyLimit);
    service_->Register(server_.Http(), "/v1");
    server_.Start();
  }
  void SetUp() override { StartService(); }
  void TearDown() override {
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
  LocalServer server_;
  Keys keys_ = Derive(kSecret).value();
};

TEST_F(ServiceTest, UploadFetchAndUnchanged) {
  Client client(server_.Base("/v1") + "//");
  auto waiting = client.Status(keys_);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(IsNotFound(waiting.error()));
  EXPECT_EQ(waiting.error().Text(), "Warte auf die erste Übertragung des Geräts.");
  EXPECT_TRUE(IsNotFound(Error::Wrap("Gerät 1", client.Data(keys_, "").error())));

  ASSERT_EQ(CollectorUpload(keys_, Bytes{1, 2, 3}), 201);
  auto data = client.Data(keys_, "").value();
  EXPECT_FALSE(data.Unchanged);
  EXPECT_FALSE(data.ETag.empty());
  EXPECT_EQ(Open(keys_.Key, data.Envelope)->Plain, (Bytes{1, 2, 3}));

  auto same = client.Data(keys_, data.ETag).value();
  EXPECT_TRUE(same.Unchanged);
  EXPECT_EQ(same.ETag, data.ETag);
  EXPECT_TRUE(same.Envelope.empty());

  ASSERT_EQ(CollectorUpload(keys_, Bytes{4}), 204);
  auto newer = client.Data(keys_, data.ETag).value();
  EXPECT_FALSE(newer.Unchanged);
  EXPECT_NE(newer.ETag, data.ETag);

  auto status = client.Status(keys_).value();
  ASSERT_TRUE(status.Data);
  EXPECT_EQ(status.Data->Meters, 3);
  EXPECT_EQ(status.Data->ETag, newer.ETag);
  EXPECT_EQ(status.Data->Created, Instant(std::chrono::seconds(1765000000)));
  EXPECT_FALSE(status.Config);
  EXPECT_FALSE(status.Notify);
}

TEST_F(ServiceTest, TokenMustBelongToTheMailbox) {
  ASSERT_EQ(CollectorUpload(keys_, Bytes{1}), 201);
  Keys wrong = keys_;
  wrong.Token[0] ^= 1;
  Client client(server_.Base("/v1"));
  auto status = client.Status(wrong);
  EXPECT_EQ(status.error().Text(), "Zugang abgelehnt: Das Geheimnis passt nicht zu den Daten des Geräts.");
  EXPECT_TRUE(status.error().Is(ErrUnauthorized));
  EXPECT_EQ(CollectorUpload(wrong, Bytes{1}), 401);  // the first token stays bound
}

TEST_F(ServiceTest, ConfigNotifyPagesAndDelete) {
  Client client(server_.Base("/v1"));
  Bytes config = SealNew(keys_.Key, KindConfig, 1, 0, Bytes{'{', '}'}).value();
  EXPECT_TRUE(IsNotFound(client.PutConfig(keys_, config).error()));
  ASSERT_EQ(CollectorUpload(keys_, Bytes{1}), 201);
  ASSERT_TRUE(client.PutConfig(keys_, config));
  EXPECT_EQ(CollectorConfig(keys_), config);

  ASSERT_TRUE(client.PutNotify(keys_, "verwalter@example.org", "Lindenweg 4"));
  auto notify = client.Status(keys_)->Notify;
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->Email, "verwalter@example.org");
  EXPECT_EQ(notify->Label, "Lindenweg 4");
  ASSERT_TRUE(client.PutNotify(keys_, "", ""));
  EXPECT_FALSE(client.Status(keys_)->Notify);

  const std::string page = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(client.PutPage(keys_, page, Bytes{9, 9}));
  httplib::Client tenant("127.0.0.1", server_.Port());
  auto body = tenant.Get("/v1/mailbox/" + keys_.IDHex() + "/pages/" + page);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 200);
  EXPECT_EQ(body->body, std::string("\x09\x09"));
  auto viewer = tenant.Get("/v1/w/" + keys_.IDHex() + "/" + page);
  ASSERT_TRUE(viewer);
  EXPECT_NE(viewer->body.find("crypto.subtle"), std::string::npos);
  ASSERT_TRUE(client.DeletePage(keys_, page));
  EXPECT_EQ(client.DeletePage(keys_, page).error().Text(), "Warte auf die erste Übertragung des Geräts.");

  ASSERT_TRUE(client.Delete(keys_));
  EXPECT_TRUE(IsNotFound(client.Status(keys_).error()));
  EXPECT_TRUE(client.Delete(keys_));  // 404 counts as done
}

TEST_F(ServiceTest, DailyChangeLimit) {
  server_.Stop();
  LocalServer limited;
  service_ = std::make_unique<tools::MailboxService>(dir_ / "limited", 2);
  service_->Register(limited.Http(), "/v1");
  limited.Start();
  Client client(limited.Base("/v1"));
  Bytes env = SealNew(keys_.Key, KindData, 1, 0, {}).value();
  httplib::Client http("127.0.0.1", limited.Port());
  auto res = http.Put("/v1/mailbox/" + keys_.IDHex() + "/data", {{"Authorization", "Bearer " + keys_.TokenHex()}},
                      std::string(env.begin(), env.end()), "application/octet-stream");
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

TEST_F(ScriptedTest, RequestFormAndAnswers) {
  std::string seenAuth, seenEtag, seenType, seenBody;
  bool hadEtag = true;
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

  Client client(server_.Base() + "///");
  auto big = client.Data(keys_, "").value();
  EXPECT_FALSE(hadEtag);
  EXPECT_EQ(seenAuth, "Bearer " + keys_.TokenHex());
  EXPECT_EQ(big.Envelope.size(), dataSize);
  EXPECT_EQ(big.ETag, "\"v1\"");
  // Beyond what a mailbox takes: said so, not left to fail as a wrong key.
  dataSize = 5 << 20;
  EXPECT_EQ(client.Data(keys_, "").error().Text(), "Die Daten in der Mailbox sind größer als 4 MiB.");
  auto same = client.Data(keys_, "\"v1\"").value();
  EXPECT_EQ(seenEtag, "\"v1\"");
  EXPECT_TRUE(same.Unchanged);

  ASSERT_TRUE(client.PutNotify(keys_, "a\"b@example.org", "Haus"));
  EXPECT_EQ(seenType, "application/json");
  EXPECT_EQ(seenBody, R"({"email":"a\"b@example.org","label":"Haus"})");
  EXPECT_TRUE(client.PutConfig(keys_, Bytes{1}));

  EXPECT_EQ(client.Status(keys_).error().Text(), "Antwort 500: kaputt");
  EXPECT_EQ(client.Delete(keys_).error().Text(), "Antwort 503");
  EXPECT_EQ(client.DeletePage(keys_, "ab").error().Text(), "Antwort 418: " + std::string(200, 'y'));
}

TEST(Client, RefusedConnection) {
  LocalServer closed;
  closed.Start();
  const std::string base = closed.Base();
  closed.Stop();
  Client client(base);
  auto status = client.Status(Derive(kSecret).value());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text().rfind("Mailbox nicht erreichbar: ", 0), 0u) << status.error().Text();
  EXPECT_FALSE(IsNotFound(status.error()));
}

TEST(Client, MalformedBaseAddress) {
  Client client("ht tp://nowhere");
  auto status = client.Status(Derive(kSecret).value());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text().rfind("parse ", 0), 0u) << status.error().Text();
}

TEST(ServiceError, Texts) {
  EXPECT_EQ((ServiceError{404, "x"}).Message(), "Warte auf die erste Übertragung des Geräts.");
  EXPECT_EQ((ServiceError{500, "boom"}).Message(), "Antwort 500: boom");
  EXPECT_EQ((ServiceError{503, ""}).Message(), "Antwort 503");
}

}  // namespace
}  // namespace orvanta::mailbox
