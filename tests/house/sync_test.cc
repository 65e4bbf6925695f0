/*
 * Runs a House against a MailboxService served over HTTP on the same machine and checks what
 * fetching, pushing settings, reminders and device changes leave in the archive and in the saved
 * config. A test plays the collector with Upload or tools::Collector, which puts sealed data into
 * a mailbox; the house then works on that mailbox through client_, and the assertions read the
 * returned value and house_->Config(). The first upload creates a mailbox, so what a test does
 * before it meets a device that is still waiting. The time given to Fetch is fixed, so the
 * expected times don't depend on the clock.
 */
#include <atomic>

#include "fixture.h"
#include "orvanta/testsupport/builders.h"
#include "orvanta/testsupport/local_server.h"
#include "service.h"
#include "collector.h"

namespace orvanta::house {
namespace {

using testsupport::BuildBackup;
using testsupport::BuildUpload;
using testsupport::TelegramBuilder;

// A house and the local mailbox service over real HTTP.
class SyncTest : public DataFolderTest {
 protected:
  void SetUp() override {
    // The base goes first because root_ is used below for both the mailbox folder and the house's
    // data folder.
    DataFolderTest::SetUp();
    service_ = std::make_unique<tools::MailboxService>(root_ / "mailbox", 0);
    // The routes are registered before the server starts, and the client is built from the address
    // of the running server.
    service_->Register(server_.Http(), "/v1");
    server_.Start();
    client_ = std::make_unique<mailbox::Client>(server_.Base("/v1"));
    house_ = House::Create((root_ / "data").string(), "Haus").value();
  }
  void TearDown() override {
    // The server must stop here: service_ is declared after server_ and so destroyed before it,
    // and a request still running would reach a service that is gone.
    server_.Stop();
    DataFolderTest::TearDown();
  }

  // The collector: seal status and backup, put them into its mailbox.
  int Upload(const mailbox::Keys& keys, std::uint32_t created, const Bytes& backup,
             mailbox::Kind kind = mailbox::KindData) {
    // The status travels in the same sealed plain text as the backup; its version "1.0" comes back
    // as Value.Status->Version.
    const Bytes plain = BuildUpload(R"({"version":"1.0","meters":2,"settings":0})", backup);
    Bytes env = mailbox::SealNew(keys.Key, kind, created, 2, plain).value();
    // Byte 5 of the envelope holds the kind. It is changed after sealing, so the service accepts
    // the envelope but the house can't open it.
    if (kind != mailbox::KindData) env[5] = mailbox::KindData;  // the service stores data envelopes only
    httplib::Client http("127.0.0.1", server_.Port());
    auto res = http.Put("/v1/mailbox/" + keys.IDHex() + "/data", {{"Authorization", "Bearer " + keys.TokenHex()}},
                        std::string(env.begin(), env.end()), "application/octet-stream");
    // -1 means that no HTTP answer came, which can't be taken for a status. A first upload gives
    // 201 because it creates the mailbox, a later one 204.
    return res ? res->status : -1;
  }
  Bytes Backup(std::uint32_t at) {
    // Two different meters, so one backup imports as two entries.
    return BuildBackup({{at, -70, TelegramBuilder().Meter("11111111").ShortHeader(1, 0, 0).Build()},
                        {at, -71, TelegramBuilder().Meter("22222222").ShortHeader(1, 0, 0).Build()}});
  }
  // Lies 10000 seconds after 1764990000, the creation time of the regular uploads.
  Instant Now() const { return Instant(std::chrono::seconds(1765000000)); }

  LocalServer server_;
  std::unique_ptr<tools::MailboxService> service_;
  std::unique_ptr<mailbox::Client> client_;
  std::shared_ptr<House> house_;
};

TEST_F(SyncTest, WaitingThenDataThenUnchanged) {
  // Without a mailbox Fetch reports Waiting instead of an error, and still records when it asked.
  auto waiting = house_->Fetch(*client_, Now());
  EXPECT_FALSE(waiting.Err);
  EXPECT_TRUE(waiting.Value.Waiting);
  EXPECT_EQ(waiting.Value.At, Now());

  ASSERT_EQ(Upload(house_->Keys(), 1764990000, Backup(1764990000)), 201);
  auto fetched = house_->Fetch(*client_, Now());
  ASSERT_FALSE(fetched.Err) << fetched.Err->Text();
  EXPECT_FALSE(fetched.Value.Waiting);
  EXPECT_EQ(fetched.Value.Imported, 2);
  EXPECT_EQ(fetched.Value.Created, 1764990000);
  // Uploaded is the creation time from the envelope, not the moment the service received it.
  EXPECT_EQ(fetched.Value.Uploaded, Instant(std::chrono::seconds(1764990000)));
  ASSERT_TRUE(fetched.Value.Status);
  EXPECT_EQ(fetched.Value.Status->Version, "1.0");
  EXPECT_FALSE(fetched.Value.ETag.empty());
  EXPECT_EQ(house_->Store().AllEntries()->size(), 2u);

  // The address is saved without the spaces around it, as the reminder read by the next fetch
  // shows.
  ASSERT_TRUE(house_->SetNotify(*client_, 0, " verwalter@example.org ", " Haus "));
  const Instant later = Now() + std::chrono::hours(1);
  // Nothing new lies in the mailbox, so this fetch moves At forward and picks up the reminder but
  // keeps the ETag.
  auto same = house_->Fetch(*client_, later);
  ASSERT_FALSE(same.Err);
  EXPECT_EQ(same.Value.At, later);
  EXPECT_EQ(same.Value.Reminder, "verwalter@example.org");
  EXPECT_EQ(same.Value.ETag, fetched.Value.ETag);
  EXPECT_EQ(same.Value.Imported, 2);  // the counts of the last data stay
  // The state survives in house.json.
  EXPECT_EQ(House::Open(house_->Dir()).value()->Config().Devices[0].Fetch.ETag, fetched.Value.ETag);
}

TEST_F(SyncTest, ConfigEnvelopeInTheDataSlotAndOlderData) {
  const mailbox::Keys keys = house_->Keys();
  // A config envelope that claims to be data in its header fails to open (the header is authenticated).
  ASSERT_EQ(Upload(keys, 1764990000, Backup(1764990000), mailbox::KindConfig), 201);
  auto altered = house_->Fetch(*client_, Now());
  ASSERT_TRUE(altered.Err);
  // Just the beginning is compared; the reason for the failed opening follows the colon.
  EXPECT_EQ(altered.Err->Text().rfind("Die Daten lassen sich nicht öffnen: ", 0), 0u) << altered.Err->Text();
  // The failure is saved with the device too, so it can still be shown after the call.
  EXPECT_EQ(house_->Config().Devices[0].Fetch.Error, altered.Err->Text());

  ASSERT_EQ(Upload(keys, 1764990000, Backup(1764990000)), 204);
  ASSERT_FALSE(house_->Fetch(*client_, Now()).Err);
  // These data are 90000 seconds older than the last ones. Age alone is no error: the fetch
  // succeeds with a warning, and Created moves back to the older time.
  ASSERT_EQ(Upload(keys, 1764900000, Backup(1764900000)), 204);
  auto older = house_->Fetch(*client_, Now());
  ASSERT_FALSE(older.Err);
  EXPECT_EQ(older.Value.Warning, "Die abgeholten Daten (" + formatUnix(1764900000) +
                                     ") sind älter als die zuletzt abgeholten (" + formatUnix(1764990000) + ").");
  EXPECT_EQ(older.Value.Created, 1764900000);
}

TEST_F(SyncTest, WrongKindInsideAnAuthenticEnvelope) {
  // Sealed as config by the right key and stored directly in the service's data slot.
  const mailbox::Keys keys = house_->Keys();
  // A regular upload first creates the mailbox folder and its token; the two files written below
  // then replace its data.
  ASSERT_EQ(Upload(keys, 1, Backup(1)), 201);
  // Here the header stays as it was sealed, so the envelope opens and the check of the kind itself
  // has to refuse it.
  Bytes env = mailbox::SealNew(keys.Key, mailbox::KindConfig, 5, 0, Bytes{'{', '}'}).value();
  const auto box = root_ / "mailbox" / keys.IDHex();
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before Fetch asks for them.
  std::ofstream(box / "data.bin", std::ios::binary).write(reinterpret_cast<const char*>(env.data()),
                                                          static_cast<std::streamsize>(env.size()));
  std::ofstream(box / "data.json")
      << R"({"at": "2026-01-01T00:00:00Z", "size": 1, "created": "1970-01-01T00:00:05Z", "meters": 0, "etag": "\"other\""})";
  auto fetched = house_->Fetch(*client_, Now());
  ASSERT_TRUE(fetched.Err);
  EXPECT_EQ(fetched.Err->Text(), "Unerwartete Art 2 statt Daten.");
}

TEST_F(SyncTest, TwoDevicesOneFailing) {
  ASSERT_TRUE(house_->AddDevice(""));
  // An empty name is replaced by one made from the position: index 1 gives "Gerät 2".
  EXPECT_EQ(house_->Config().Devices[1].Name, "Gerät 2");
  ASSERT_EQ(Upload(house_->DeviceKeys(0), 1764990000, Backup(1764990000)), 201);
  ASSERT_EQ(Upload(house_->DeviceKeys(1), 1764990000, Backup(1764990000)), 201);
  // The second device's secret no longer matches its mailbox's token.
  ASSERT_TRUE(house_->Update([](house::Config& c) { c.Devices[1].Secret = std::string(52, 'B'); }));
  mailbox::Keys stolen = house_->DeviceKeys(1);
  ASSERT_EQ(Upload(stolen, 1, Backup(1)), 201);
  std::filesystem::path tokenFile = root_ / "mailbox" / stolen.IDHex() / "token";
  // With the stored token replaced, the service refuses the one the house derives from the secret.
  std::ofstream(tokenFile) << std::string(64, '0');

  auto fetched = house_->Fetch(*client_, Now());
  ASSERT_TRUE(fetched.Err);
  // Err carries the bare message, while Value.Error puts the device's name before it. The failure
  // of one device doesn't keep the other from importing its two entries.
  EXPECT_EQ(fetched.Err->Text(), "Zugang abgelehnt: Das Geheimnis passt nicht zu den Daten des Geräts.");
  EXPECT_EQ(fetched.Value.Error, "Gerät 2: Zugang abgelehnt: Das Geheimnis passt nicht zu den Daten des Geräts.");
  EXPECT_EQ(house_->Config().Devices[0].Fetch.Imported, 2);
}

TEST_F(SyncTest, PushConfigTakesTheNextVersion) {
  const mailbox::Keys keys = house_->Keys();
  ASSERT_EQ(Upload(keys, 1, Backup(1)), 201);
  ASSERT_TRUE(house_->Update([](house::Config& c) {
    // The next version must exceed both numbers: 3 + 1 = 4 would lie below the 5 already sent, so
    // 6 is expected.
    c.Devices[0].Settings.Version = 3;
    c.Devices[0].ConfigSent = 5;
  }));
  ASSERT_TRUE(house_->PushConfig(*client_, 0, [](DeviceSettings& s) { s.AllowList = {"11111111"}; }));
  const Device d = house_->Config().Devices[0];
  EXPECT_EQ(d.Settings.Version, 6u);
  EXPECT_EQ(d.ConfigSent, 6u);
  EXPECT_FALSE(d.Pending());

  httplib::Client http("127.0.0.1", server_.Port());
  auto res = http.Get("/v1/mailbox/" + keys.IDHex() + "/config", {{"Authorization", "Bearer " + keys.TokenHex()}});
  ASSERT_TRUE(res);
  // Reads the config the way a collector would, with the token and the key. The exact text pins
  // the order of the fields and the values of those the change left alone.
  auto opened = mailbox::Open(keys.Key, Bytes(res->body.begin(), res->body.end())).value();
  EXPECT_EQ(opened.Head.Kind, mailbox::KindConfig);
  EXPECT_EQ(std::string(opened.Plain.begin(), opened.Plain.end()),
            R"({"version":6,"allow_list":["11111111"],"filter_rules":[],"config_poll_seconds":300})");
}

TEST_F(SyncTest, PendingSettingsAreDeliveredByTheNextFetch) {
  // A version raised without being sent makes the device pending.
  ASSERT_TRUE(house_->Update([](house::Config& c) { c.Devices[0].Settings.Version = 2; }));
  EXPECT_FALSE(house_->PushConfig(*client_, 0));  // no mailbox yet: stays pending
  EXPECT_TRUE(house_->Config().Devices[0].Pending());
  ASSERT_EQ(house_->Fetch(*client_, Now()).Value.Waiting, true);
  EXPECT_TRUE(house_->Config().Devices[0].Pending());  // a waiting device gets no push
  ASSERT_EQ(Upload(house_->Keys(), 1, Backup(1)), 201);
  // A fetch that finds the mailbox also delivers the settings left over from the failed push.
  ASSERT_FALSE(house_->Fetch(*client_, Now()).Err);
  EXPECT_FALSE(house_->Config().Devices[0].Pending());
}

TEST_F(SyncTest, RequestUploadSkipsDevicesNotSetUp) {
  ASSERT_TRUE(house_->AddDevice("Keller"));
  ASSERT_EQ(Upload(house_->DeviceKeys(0), 1, Backup(1)), 201);
  auto within = house_->RequestUpload(*client_);
  EXPECT_FALSE(within.Err);
  // The poll interval rounded up to whole minutes: 300 seconds give 5, and 61 seconds below give
  // 2.
  EXPECT_EQ(within.Value, 5);
  ASSERT_TRUE(house_->Update([](house::Config& c) { c.Devices[0].Settings.ConfigPollSeconds = 61; }));
  EXPECT_EQ(house_->RequestUpload(*client_).Value, 2);
}

TEST_F(SyncTest, NotifySecretsAndDevices) {
  // The address is checked before the mailbox matters: none exists yet, and still the error is
  // about the address.
  EXPECT_EQ(house_->SetNotify(*client_, 0, "name", "").error().Text(), "\"name\" ist keine Mailadresse.");
  ASSERT_EQ(Upload(house_->Keys(), 1, Backup(1)), 201);
  ASSERT_TRUE(house_->SetNotify(*client_, 0, "a@example.org", "Haus"));
  EXPECT_EQ(house_->Config().Devices[0].Notify.Email, "a@example.org");
  // An empty address clears the reminder.
  ASSERT_TRUE(house_->SetNotify(*client_, 0, "", ""));
  EXPECT_EQ(house_->Config().Devices[0].Notify.Email, "");

  const std::string oldSecret = house_->Config().Secret();
  ASSERT_TRUE(house_->NewSecret(*client_, 0));
  EXPECT_NE(house_->Config().Secret(), oldSecret);
  // The new secret leads to a new mailbox that has received no settings, so the sent version
  // starts again at 0.
  EXPECT_EQ(house_->Config().Devices[0].ConfigSent, 0u);

  EXPECT_EQ(house_->RemoveDevice(*client_, 0).error().Text(),
            "Das erste Gerät lässt sich nicht entfernen, nur tauschen: Das neue Gerät bekommt dasselbe Geheimnis.");
  ASSERT_TRUE(house_->AddDevice(" Dach "));
  ASSERT_TRUE(house_->AddDevice("Keller"));
  // A name of blanks falls back to the name by position.
  ASSERT_TRUE(house_->RenameDevice(1, "  "));
  EXPECT_EQ(house_->Config().DeviceName(1), "Gerät 2");
  // Removal shifts the later devices down: "Keller" moves from index 2 to 1.
  ASSERT_TRUE(house_->RemoveDevice(*client_, 1));
  ASSERT_EQ(house_->Config().Devices.size(), 2u);
  EXPECT_EQ(house_->Config().Devices[1].Name, "Keller");
}

}  // namespace
}  // namespace orvanta::house

namespace orvanta::house {
namespace {

// The whole road of an upload: the collector seals the demo meters'
// telegrams into its mailbox, the house fetches and imports them, and a
// second fetch finds nothing new.
TEST_F(SyncTest, CollectorToMailboxToArchive) {
  // Collector and house derive the same mailbox and key from the shared secret.
  auto collector = tools::Collector::New(house_->Config().Secret(), server_.Base("/v1")).value();
  const demo::DemoHouse demo = demo::BuildDemoHouse();
  const auto day = [](const char* d) { return telegram::ParseDay(d).value(); };
  auto sent = collector.Upload(demo.Meters, day("2026-11-24"), day("2026-11-30"), 1764500000);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_GT(*sent, 150);

  auto fetched = house_->Fetch(*client_, Now());
  ASSERT_FALSE(fetched.Err) << fetched.Err->Text();
  EXPECT_EQ(fetched.Value.Imported, *sent);
  EXPECT_EQ(fetched.Value.Conflicts, 0);
  EXPECT_EQ(house_->Store().Range(day("2026-11-24"), day("2026-11-30"))->size(), static_cast<std::size_t>(*sent));
  ASSERT_TRUE(fetched.Value.Status);
  EXPECT_EQ(fetched.Value.Status->Version, "orvanta-collector 1");

  auto again = house_->Fetch(*client_, Now() + std::chrono::minutes(5));
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(house_->Store().AllEntries()->size(), static_cast<std::size_t>(*sent));
  EXPECT_EQ(again.Value.ETag, fetched.Value.ETag);

  // Settings pushed by the house reach the collector, whose next upload
  // keeps only the allowed meters.
  ASSERT_TRUE(house_->PushConfig(*client_, 0, [](DeviceSettings& s) { s.AllowList = {"40101001"}; }));
  auto settings = collector.PollSettings().value();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->AllowList, std::vector<std::string>{"40101001"});
  // Upload returns how many telegrams it sent. The archive holds the same days from the first
  // upload, so its entries for the one allowed meter give the expected number.
  EXPECT_EQ(collector.Upload(demo.Meters, day("2026-11-24"), day("2026-11-30"), 1764600000).value(),
            static_cast<int>(house_->Store().All("40101001")->size()));
}

}  // namespace
}  // namespace orvanta::house

namespace orvanta::house {
namespace {

TEST_F(SyncTest, ADeviceReplacedDuringTheFetchGetsNothingOfTheOldOne) {
  ASSERT_TRUE(house_->AddDevice("Keller"));
  const mailbox::Keys cellar = house_->DeviceKeys(1);
  ASSERT_EQ(Upload(cellar, 1764990000, Backup(1764990000)), 201);
  // While the cellar's data are on their way, the user removes that device
  // and adds another one, which takes its place in the list.
  std::atomic<bool> swapped{false};
  server_.Http().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    // The handler runs on a server thread while Fetch waits for the answer, hence the atomic;
    // exchange makes the swap happen once.
    if (req.path.find(cellar.IDHex()) != std::string::npos && req.path.ends_with("/data") && !swapped.exchange(true)) {
      // Update has to get through while the request is under way. If Fetch held a lock that Update
      // needs, both would wait for each other.
      EXPECT_TRUE(house_->Update([](house::Config& c) { c.Devices.erase(c.Devices.begin() + 1); }));
      EXPECT_TRUE(house_->AddDevice("Dach"));
    }
    // The request goes on to the service, so the old device's data really arrive after the swap.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto fetched = house_->Fetch(*client_, Now());
  EXPECT_TRUE(swapped);
  const house::Config cfg = house_->Config();
  ASSERT_EQ(cfg.Devices.size(), 2u);
  // "Dach" now sits at index 1, where "Keller" was when the fetch began; a result saved by index
  // alone would land on it.
  EXPECT_EQ(cfg.Devices[1].Name, "Dach");
  EXPECT_EQ(cfg.Devices[1].Fetch.ETag, "");
  EXPECT_EQ(cfg.Devices[1].Fetch.Imported, 0);
  EXPECT_EQ(cfg.Devices[1].Fetch.At, kZeroInstant);
  EXPECT_TRUE(cfg.Devices[0].Fetch.Waiting);
  // Operations on a position that is gone report it instead of throwing.
  EXPECT_EQ(house_->RenameDevice(5, "x").error().Text(), "Das Gerät gibt es nicht mehr.");
  EXPECT_EQ(house_->PushConfig(*client_, 5).error().Text(), "Das Gerät gibt es nicht mehr.");
}

}  // namespace
}  // namespace orvanta::house
