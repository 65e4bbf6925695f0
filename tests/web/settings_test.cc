/*
 * Checks a house's settings from the browser's side: connecting a collector, its settings, several
 * devices per house and reading data without the internet. Three parties run locally: the server
 * under test, a mailbox and an imitated collector on its own HTTP server. Setup passes the house's
 * secret to the collector, waits through its restart and asks it until it works with the mailbox;
 * its uploads reach the house's store with the next refresh. Time is simulated, so waits are only
 * added up and can be compared exactly. Outcomes are mostly read from the query of the redirect.
 */
#include "orvanta/web/settings.h"

#include "collector.h"
#include "demo_house.h"
#include "fixture.h"
#include "lan.h"
#include "orvanta/common/file.h"
#include "orvanta/mailbox/crypto.h"
#include "service.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The message of a redirect, as the page will show it.
std::string Message(const Response& res, const std::string& key) {
  const std::string location = res.get_header_value("Location");
  // Finds the first place where the key is followed by "=". A message that is absent gives an
  // empty string, so comparing with a full text also proves its presence.
  const auto at = location.find(key + "=");
  if (at == std::string::npos) return "";
  const auto end = location.find_first_of("&#", at);
  // The text ends at the next parameter or at the fragment. In "/x?ok=Gut.#y" the key starts at 3
  // and "#" is at 10, so 10 - 3 - 2 - 1 = 4 characters are taken: "Gut.".
  return QueryUnescape(location.substr(at + key.size() + 1, end == std::string::npos ? end : end - at - key.size() - 1));
}

std::string Escaped(const std::string& s) { return QueryEscape(s); }

TEST(Settings, AllowLists) {
  // Commas, semicolons, blanks and line breaks all separate, and empty pieces between them are
  // dropped.
  const auto list = parseAllowList("12345678, 23456789;34567890\r\n\n 45678901 ");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"12345678", "23456789", "34567890", "45678901"}));
  EXPECT_TRUE(parseAllowList("")->empty());
  // One wrong entry refuses the whole list and is quoted in the message. The next case has the
  // right length but contains a letter.
  EXPECT_EQ(parseAllowList("12345678\n1234567").error().Text(), "\"1234567\" ist keine Zählernummer (8 Ziffern).");
  EXPECT_EQ(parseAllowList("1234567a").error().Text(), "\"1234567a\" ist keine Zählernummer (8 Ziffern).");
  masterdata::MasterData md;
  // The list built from master data is sorted and free of duplicates. The malformed "123" is left
  // out silently, unlike in a typed list.
  md.Meters = {{"20000002"}, {"10000001"}, {"123"}, {"20000002"}};
  EXPECT_EQ(allowListFromMasterData(md), (std::vector<std::string>{"10000001", "20000002"}));
}

// A house, the local mailbox, and a collector on the local network.
class SettingsTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the mailbox folder's name is derived from root_.
    ServerTest::SetUp();
    // The folder lies beside the data folder, not in it, so that the server does not find mailbox
    // files among its houses.
    store_ = root_.parent_path() / (root_.filename().string() + "-mailbox");
    std::filesystem::remove_all(store_);
    service_ = std::make_unique<tools::MailboxService>(store_, 0);
    service_->Register(mailbox_.Http(), "/v1");
    mailbox_.Start();
    // Clock and wait are replaced before Start, so no request runs against real time.
    server_.Now = [this] { return clock_; };
    server_.Wait = [this](std::chrono::milliseconds d) { waited_ += d; };
    Start(mailbox_.Base("/v1"));
    ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
    house_ = server_.house("Haus");
  }
  void TearDown() override {
    // The servers stop before the mailbox folder is deleted, so that none of them still writes
    // into it.
    ServerTest::TearDown();
    lanHTTP_.Stop();
    mailbox_.Stop();
    std::filesystem::remove_all(store_);
  }
  // A collector with the demo house's meters and the days of November.
  std::string Device(tools::LanSettings s) {
    // The caller sets only what is special about its device; mailbox, meters and days are the same
    // for all tests.
    s.MailboxBase = mailbox_.Base("/v1");
    s.Meters = demo::BuildDemoHouse().Meters;
    s.From = *telegram::ParseDay("2026-11-01");
    s.To = *telegram::ParseDay("2026-11-30");
    lan_ = std::make_unique<tools::LanDevice>(std::move(s));
    lan_->Register(lanHTTP_.Http());
    // This starts the one HTTP server for devices, so a test calls Device at most once.
    lanHTTP_.Start();
    return lanHTTP_.Base("");
  }
  Response Setup(const std::string& address, const std::string& password) {
    return Direct("POST", "/house/Haus/device/setup",
                  "address=" + Escaped(address) + "&device_password=" + Escaped(password));
  }

  // Mid-December, so the November days sent by the device all lie in the past.
  Instant clock_ = BerlinNoon(2026, 12, 15);
  // Sum of all waits the server asked for; nothing really sleeps.
  std::chrono::milliseconds waited_{0};
  std::filesystem::path store_;
  LocalServer mailbox_;
  std::unique_ptr<tools::MailboxService> service_;
  LocalServer lanHTTP_;
  // Null until Device is called. Members are destroyed in reverse order, so the device goes before
  // lanHTTP_, and TearDown must have stopped that server by then.
  std::unique_ptr<tools::LanDevice> lan_;
  HousePtr house_;
};

TEST_F(SettingsTest, SetupOverTheLocalNetworkEndsOnTheMonthPage) {
  EXPECT_THAT(Get("/house/Haus/settings")->body,
              HasSubstr("PC und trelvik im selben Netz: Der orvanta richtet alles ein, das dauert etwa eine Minute."));
  const std::string address = Device({.Password = "geheim"});
  const auto res = Setup(address, "geheim");
  EXPECT_EQ(res.status, 303);
  EXPECT_THAT(res.get_header_value("Location"), StartsWith("/house/Haus?ok="));
  EXPECT_EQ(Message(res, "ok"), "Gerät eingerichtet. Die erste Übertragung kommt in ein, zwei Minuten, dann „Aktualisieren“.");
  // Both sides must hold the same secret, since it is what ties the device's uploads to this
  // house.
  EXPECT_EQ(lan_->ActiveSecret(), house_->Config().Secret());
  EXPECT_EQ(lan_->Uploads(), 1);
  EXPECT_EQ(house_->Config().Devices[0].Addr, address);
  // Only the pause for the restart was needed. Each further look would have added three seconds.
  EXPECT_EQ(waited_, std::chrono::seconds(5));  // it served the mailbox at the first look
  // The device password served the one request and is stored nowhere.
  EXPECT_THAT(ReadWholeFile((root_ / "Haus" / "house.json").string()).value_or("geheim"), Not(HasSubstr("geheim")));

  // The upload so far lies only in the mailbox; this request brings it into the house's store.
  const auto refreshed = Post("/house/Haus/refresh?month=2026-11");
  EXPECT_THAT(QueryUnescape(refreshed->get_header_value("Location")), HasSubstr("ok=Abgeholt: "));
  EXPECT_GT(house_->Store().Stats(*telegram::ParseDay("2026-12-15"))->TotalEntries, 0);
  const std::string page = Get("/house/Haus/settings")->body;
  EXPECT_THAT(page, HasSubstr("in Ordnung, Daten bis"));
  // The house has no master data yet: every meter heard is unknown.
  EXPECT_THAT(page, HasSubstr("Empfangen, aber nicht in den Stammdaten"));
  EXPECT_THAT(page, HasSubstr("<span class=\"mono\">60201003</span> · Warmwasserzähler · zuletzt"));
}

// Covers the failures before a restart: no address, one without a host, a wrong password, and a
// device that cannot be reached.
TEST_F(SettingsTest, SetupFailuresSayWhatIsWrong) {
  const std::string ok = Device({.Password = "geheim"});
  const struct {
    std::string address, password, error;
  } cases[] = {
      {"   ", "geheim", "Bitte die Adresse des Geräts angeben."},
      {"http://", "geheim", "\"http://\" ist keine Adresse."},
      {ok, "falsch", "Geheimnis nicht eingetragen: Das Gerätepasswort stimmt nicht."},
  };
  for (const auto& c : cases) {
    const auto res = Setup(c.address, c.password);
    // The 21 characters reach up to the question mark: a failed setup returns to the settings
    // page, while a successful one goes to the month page.
    EXPECT_EQ(res.get_header_value("Location").substr(0, 21), "/house/Haus/settings?") << c.error;
    EXPECT_EQ(Message(res, "error"), c.error);
  }
  EXPECT_THAT(Message(Setup("127.0.0.1:1", "x"), "error"), StartsWith("Gerät nicht erreichbar: "));
  // None of these attempts may have got as far as restarting the device.
  EXPECT_EQ(lan_->Restarts(), 0);
}

TEST_F(SettingsTest, ADeviceWithoutPassword) {
  // The password typed in does not matter, as the device has none to compare it with.
  const auto res = Setup(Device({.Password = ""}), "egal");
  EXPECT_EQ(Message(res, "error"),
            "Am Gerät ist noch kein Gerätepasswort gesetzt. Bitte zuerst in seiner Weboberfläche festlegen.");
}

TEST_F(SettingsTest, ADeviceThatReportsToAnEvaluator) {
  // The password is right, so the evaluator address is the only thing in the way. The message
  // repeats that address for the user to find it on the device.
  const auto res = Setup(Device({.Password = "geheim", .EvalURL = "http://auswertung.local"}), "geheim");
  EXPECT_EQ(Message(res, "error"),
            "Am Gerät ist eine Evaluator-Adresse eingetragen (http://auswertung.local). Solange sie gesetzt ist, "
            "meldet das Gerät an den Evaluator und nicht an den orvanta. Bitte in der Weboberfläche des Geräts unter "
            "Konfiguration die Evaluator-Adresse leeren, speichern und dann hier noch einmal einrichten.");
}

// Here the secret was entered and the device restarted, but it came back in another state. That
// state is tolerated for a few looks before the setup gives up.
TEST_F(SettingsTest, ADeviceThatTookTheSecretForSomethingElse) {
  const auto res = Setup(Device({.Password = "geheim", .StateAfterRestart = "evaluator"}), "geheim");
  EXPECT_EQ(Message(res, "error"),
            "Das Gerät hat das Geheimnis nicht als Geheimnis für den orvanta übernommen (Zustand „evaluator“). Ist am "
            "Gerät eine Evaluator-Adresse eingetragen? Dann bitte leeren und noch einmal einrichten.");
  // It answered at once, so the first five looks waited for it.
  EXPECT_EQ(waited_, std::chrono::seconds(5 + 5 * 3));
}

TEST_F(SettingsTest, ADeviceThatNeverReachesItsMailbox) {
  const auto res = Setup(Device({.Password = "geheim", .ReachesMailbox = false}), "geheim");
  // Both messages arrive in one redirect: entering the secret worked, only the step after it did
  // not.
  EXPECT_EQ(Message(res, "ok"), "Geheimnis eingetragen.");
  EXPECT_EQ(Message(res, "error"),
            "Das Gerät arbeitet nach dem Neustart noch nicht für den orvanta. Hat es eine Uhrzeit (Internet) und ein "
            "gültiges Geheimnis? Der Zustand steht in seiner Weboberfläche unter Status.");
  // Five seconds for the restart and then 30 looks three seconds apart, 95 seconds in all.
  EXPECT_EQ(waited_, std::chrono::seconds(5 + 30 * 3));
}

// Calls the waiting loop directly with an address where nothing listens. An unreachable device is
// reported with its own message, different from one that answers but is not ready.
TEST(WaitForMailbox, ADeviceThatDoesNotComeBack) {
  const auto gone = device::Device::New("127.0.0.1:1", "");
  int waits = 0;
  // The callback only counts. It returns true each time, and the loop then runs to its limit.
  const SetupOutcome out = waitForMailbox(*gone, [&](std::chrono::milliseconds) { ++waits; return true; });
  EXPECT_EQ(out.Ok, "Geheimnis eingetragen.");
  EXPECT_THAT(out.Error, StartsWith("Das Gerät ist nach dem Neustart nicht wieder erreichbar (Gerät nicht erreichbar: "));
  EXPECT_THAT(out.Error, testing::EndsWith("). Läuft es, kommt die erste Übertragung zur täglichen Zeit, oder am Gerät "
                                           "„Jetzt übertragen“ drücken."));
  // One wait for the restart and one for each of the 30 looks.
  EXPECT_EQ(waits, 31);
}

TEST_F(SettingsTest, ReadingDataWithoutTheInternet) {
  const std::string address = Device({.Password = "geheim"});
  auto res = Direct("POST", "/house/Haus/import-lan", "address=" + Escaped(address));
  EXPECT_EQ(res.get_header_value("Location").substr(0, 15), "/house/Haus?ok=");
  EXPECT_THAT(Message(res, "ok"), testing::MatchesRegex("Eingelesen: [0-9]+ Telegramme, [0-9]+ neue Werte\\."));
  // The leading blank matters: "10 neue" contains "0 neue" as well, but not " 0 neue".
  EXPECT_THAT(Message(res, "ok"), Not(HasSubstr(" 0 neue")));

  // This collector has a secret of its own, unrelated to the house, so reading its backup file
  // does not depend on the house's secret.
  const tools::Collector collector = *tools::Collector::New(*mailbox::NewSecret(), "");
  const Bytes backup = collector.Backup(demo::BuildDemoHouse().Meters, *telegram::ParseDay("2026-11-01"),
                                        *telegram::ParseDay("2026-11-30"));
  httplib::Client c("127.0.0.1", http_.Port());
  const auto upload = [&](const std::string& content) {
    httplib::MultipartFormDataItems items = {{"file", content, "backup.bin", "application/octet-stream"}};
    auto r = c.Post("/house/Haus/import", Cookie(), items);
    return QueryUnescape(r->get_header_value("Location"));
  };
  EXPECT_THAT(upload(std::string(backup.begin(), backup.end())), HasSubstr("neue Werte."));
  // The same file a second time adds nothing, because values already stored are not counted as
  // new.
  EXPECT_THAT(upload(std::string(backup.begin(), backup.end())), HasSubstr(", 0 neue Werte."));  // all known
  EXPECT_THAT(upload("kein backup"), HasSubstr("error=Die Datei ist kein backup.bin des trelvik: "));
  // A request without any file is told apart from a file with the wrong content.
  res = Direct("POST", "/house/Haus/import");
  EXPECT_EQ(Message(res, "error"), "Bitte eine Datei backup.bin wählen.");

  lanHTTP_.Stop();
  EXPECT_THAT(Message(Direct("POST", "/house/Haus/import-lan", "address=127.0.0.1:1"), "error"),
              StartsWith("Gerät nicht erreichbar: "));
}

TEST_F(SettingsTest, DeviceSettingsAndTheDevicesOfAHouse) {
  // The mailbox does not exist before the device's first upload.
  auto res = Direct("POST", "/house/Haus/device/settings", "allow_list=12345678%0A23456789&poll=60");
  EXPECT_EQ(Message(res, "ok"), "Gespeichert. Abgelegt wird es nach der ersten Übertragung des Geräts.");
  auto cfg = house_->Config();
  // The form speaks of minutes and the configuration of seconds, so 60 becomes 3600. That is also
  // the upper limit.
  EXPECT_EQ(cfg.Devices[0].Settings.ConfigPollSeconds, 3600);
  EXPECT_EQ(cfg.Devices[0].Settings.AllowList, (std::vector<std::string>{"12345678", "23456789"}));
  EXPECT_THAT(Get("/house/Haus/settings")->body, HasSubstr("Noch nicht beim Gerät: Das geschieht nach seiner ersten Übertragung."));
  // One below and one above the range, then nothing at all, then a number with a letter behind it:
  // "5x" must not pass as 5.
  for (const char* poll : {"0", "61", "", "5x"}) {
    res = Direct("POST", "/house/Haus/device/settings", std::string("poll=") + poll);
    EXPECT_EQ(Message(res, "error"), "Das Gerät fragt alle 1 bis 60 Minuten nach.") << poll;
  }
  res = Direct("POST", "/house/Haus/device/settings", "allow_list=1234567&poll=5");
  EXPECT_EQ(Message(res, "error"), "\"1234567\" ist keine Zählernummer (8 Ziffern).");

  // The house has just one device, at position 0. A word, a negative number and the first position
  // past the end all give 404.
  for (const char* dev : {"abc", "-1", "1"}) {
    EXPECT_EQ(Direct("POST", "/house/Haus/device/name", std::string("dev=") + dev + "&name=x").status, 404) << dev;
  }
  res = Direct("POST", "/house/Haus/device/add", "name=Keller");
  EXPECT_EQ(res.get_header_value("Location").substr(0, 23), "/house/Haus/settings?ok");
  // The fragment takes the page to the new device, which got position 1.
  EXPECT_THAT(res.get_header_value("Location"), testing::EndsWith("#geraet-1"));
  EXPECT_EQ(Message(res, "ok"), "Keller angelegt. Jetzt verbinden.");
  // Without the confirmation nothing is removed, which the count of two devices then shows.
  res = Direct("POST", "/house/Haus/device/remove", "dev=1");
  EXPECT_EQ(Message(res, "error"), "Bitte das Häkchen setzen, um das Entfernen zu bestätigen.");
  EXPECT_EQ(house_->Config().Devices.size(), 2U);
  const std::string page = Get("/house/Haus/settings")->body;
  EXPECT_THAT(page, HasSubstr("id=\"geraet-1\""));
  EXPECT_THAT(page, HasSubstr("Keller wirklich entfernen?"));
  res = Direct("POST", "/house/Haus/device/name", "dev=1&name=Dachboden");
  EXPECT_EQ(Message(res, "ok"), "Gespeichert.");
  // The message names the device by its new name, so the rename before it has been stored.
  res = Direct("POST", "/house/Haus/device/remove", "dev=1&confirmed=1");
  EXPECT_EQ(Message(res, "ok"), "Dachboden entfernt. Seine Werte bleiben im Archiv.");
  // The field must say yes; its mere presence with 0 is not enough.
  res = Direct("POST", "/house/Haus/device/new-secret", "confirmed=0");
  EXPECT_EQ(Message(res, "error"), "Bitte das Häkchen setzen, um das neue Geheimnis zu bestätigen.");

  res = Direct("POST", "/house/Haus/auto-provide", "on=1");
  // No message is added here, only the fragment that keeps the page at the switch.
  EXPECT_EQ(res.get_header_value("Location"), "/house/Haus/settings#automatisch");
  EXPECT_TRUE(house_->Config().AutoProvide);
  // A browser leaves an unticked box out of the form, so a missing "on" means off.
  Direct("POST", "/house/Haus/auto-provide");
  EXPECT_FALSE(house_->Config().AutoProvide);
}

// Positions shift when a device is removed, so the form also sends the secret of the device it
// showed. The secret decides which device is meant, and the position is only a hint.
TEST_F(SettingsTest, AStalePageActsOnTheDeviceItShowedOrOnNone) {
  for (const char* name : {"Keller", "Dach"}) ASSERT_EQ(Direct("POST", "/house/Haus/device/add", std::string("name=") + name).status, 303);
  // The page as loaded names each device by its secret, as it shows it.
  const auto devices = house_->Config().Devices;
  // Taken from the list before the removal: position 0 is the house's first device, 1 the Keller,
  // 2 the Dach. The page carries the secrets in grouped form, so the requests do too.
  const std::string keller = mailbox::Group(devices[1].Secret), dach = mailbox::Group(devices[2].Secret);
  const std::string page = Get("/house/Haus/settings")->body;
  EXPECT_THAT(page, HasSubstr("name=\"device\" value=\"" + dach + "\""));

  // Another tab removes the Keller: the Dach moves up to position 1.
  auto res = Direct("POST", "/house/Haus/device/remove", "dev=1&confirmed=1&device=" + Escaped(keller));
  ASSERT_EQ(Message(res, "ok"), "Keller entfernt. Seine Werte bleiben im Archiv.");
  // Position 2 no longer exists, yet the secret still finds the Dach at position 1.
  res = Direct("POST", "/house/Haus/device/name", "dev=2&name=Dachboden&device=" + Escaped(dach));
  EXPECT_EQ(Message(res, "ok"), "Gespeichert.");
  // Position 1 is valid again but now belongs to the Dach. Going by the position would rename the
  // wrong device, so the request is refused.
  res = Direct("POST", "/house/Haus/device/name", "dev=1&name=Falsch&device=" + Escaped(keller));
  EXPECT_EQ(Message(res, "error"), "Das Gerät gibt es nicht mehr. Bitte die Seite neu laden.");
  const auto after = house_->Config().Devices;
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Name, "Dachboden");
  // The unchanged secret proves that the renamed entry is the Dach itself.
  EXPECT_EQ(after[1].Secret, devices[2].Secret);
}

TEST_F(SettingsTest, TheDemoHouseHasNoDevice) {
  ASSERT_EQ(Post("/demo")->status, 303);
  const std::string page = Get("/house/Testhaus/settings")->body;
  EXPECT_THAT(page, HasSubstr("<h2>Testhaus löschen</h2>"));
  EXPECT_THAT(page, HasSubstr("data-confirm=\"Das Testhaus löschen?\""));
  EXPECT_THAT(page, Not(HasSubstr("Verbinden")));
  // Hiding the form is not enough, because a request can be sent without it; the action itself has
  // to refuse.
  const auto res = Direct("POST", "/house/Testhaus/device/add", "name=x");
  EXPECT_EQ(Message(res, "error"), "Im Testhaus nicht möglich: Es hat kein Gerät und keine Mailbox.");
}

}  // namespace
}  // namespace orvanta::web
