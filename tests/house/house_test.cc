/*
 * Creates, opens, changes and removes houses in real folders and checks both the objects and the
 * files they leave. A house is a folder under the data root with house.json for its configuration,
 * masterdata.json for its master data and archive.db for received telegrams. Many tests write
 * house.json by hand or open a folder a second time, so that what counts is what reached the disk.
 * Failed saves are provoked by a folder that stands where the temporary file belongs.
 */
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "fixture.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::house {
namespace {

using ::testing::ElementsAre;

// 52 characters of Base32, the length and alphabet a device secret must have: the 32 letters and
// digits once, then 20 more letters.
constexpr char kSecret[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";

TEST(FolderName, ReplacesAndTrims) {
  // Spaces and dots at the ends go, forbidden characters become underscores, and the space inside
  // stays. A name of which nothing is left becomes "Haus".
  EXPECT_EQ(folderName("  Haus: Süd/Nord?. "), "Haus_ Süd_Nord_");
  EXPECT_EQ(folderName("..."), "Haus");
  // The literal is split because c is a hex digit and would otherwise be read as part of \x7f. The
  // bytes C2 85 are one control character in UTF-8, so they give one underscore, not two.
  EXPECT_EQ(folderName("a\tb\x7f" "c\xC2\x85"), "a_b_c_");
  EXPECT_EQ(folderName("<>:\"/\\|?*"), "_________");
}

TEST(Settings, PollAndPending) {
  // Seconds are rounded up to whole minutes, with one minute as the least: 61 seconds give 2, and
  // 0 gives 1.
  for (auto [seconds, minutes] : {std::pair{0, 1}, {59, 1}, {60, 1}, {61, 2}, {300, 5}, {3600, 60}}) {
    DeviceSettings s;
    s.ConfigPollSeconds = seconds;
    EXPECT_EQ(s.Poll(), minutes) << seconds;
  }
  Device d;
  // A new device has version 0 and 0 sent, so nothing is pending. Raising the version to 4 makes
  // it pending until 4 is noted as sent.
  EXPECT_FALSE(d.Pending());
  d.Settings.Version = 4;
  EXPECT_TRUE(d.Pending());
  d.ConfigSent = 4;
  EXPECT_FALSE(d.Pending());
}

TEST(FormatUnix, BerlinTime) {
  // The first instant is 14:07 UTC in winter, one hour behind Berlin. The second is 23:30 UTC on
  // 30 June, two hours behind in summer, so the date changes too.
  EXPECT_EQ(formatUnix(1741183620), "05.03.2025 15:07");
  EXPECT_EQ(formatUnix(1719790200), "01.07.2024 01:30");
}

TEST_F(DataFolderTest, CreateWritesTheFilesAndNumbersFolders) {
  EXPECT_EQ(House::Create(Root(), "  ").error().Text(), "Bitte eine Bezeichnung angeben.");
  auto first = House::Create(Root(), " Haus ").value();
  auto second = House::Create(Root(), "Haus").value();
  EXPECT_EQ(first->ID(), "Haus");
  // Only the folder gets a number when the name is taken; the name shown stays as entered, without
  // the outer spaces.
  EXPECT_EQ(second->ID(), "Haus 2");
  EXPECT_EQ(second->Name(), "Haus");
  EXPECT_EQ(second->Config().Name, "Haus");

  struct stat st {};
  ASSERT_EQ(::stat(first->Dir().c_str(), &st), 0);
  // Folder and file are open to their owner alone, since house.json holds the device secret in
  // plain text.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((root_ / "Haus" / "house.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(root_ / "Haus" / "house.json.tmp"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "Haus" / "archive.db"));
  EXPECT_EQ(first->Get().Building.Name, "Haus");

  const house::Config cfg = first->Config();
  ASSERT_EQ(cfg.Devices.size(), 1u);
  // Normalize leaves the generated secret as it is, so it is stored in its normal form from the
  // start.
  EXPECT_EQ(mailbox::Normalize(cfg.Secret()).value(), cfg.Secret());
  EXPECT_EQ(cfg.Devices[0].Settings.ConfigPollSeconds, 300);
}

TEST_F(DataFolderTest, HouseJSONForm) {
  house::Config cfg;
  cfg.Name = "Lindenweg";
  Device d;
  d.Secret = kSecret;
  d.Settings.ConfigPollSeconds = 300;
  // 05:00:12.5 UTC is written as 06:00:12.5+01:00, in Berlin time with its offset. An instant
  // never set is written as year 1 in UTC.
  d.Fetch.At = Instant(std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + std::chrono::hours{5} +
                       std::chrono::seconds{12} + std::chrono::milliseconds{500});
  cfg.Devices.push_back(d);
  // The whole text is compared, so order of keys, indentation and the final newline count. Lists
  // never set appear as null, while an empty device name or address and an AutoProvide that is off
  // are left out.
  EXPECT_EQ(ConfigToJSON(cfg), R"({
  "name": "Lindenweg",
  "devices": [
    {
      "secret": "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST",
      "device": {
        "version": 0,
        "allow_list": null,
        "filter_rules": null,
        "config_poll_seconds": 300
      },
      "config_sent": 0,
      "notify": {
        "email": "",
        "label": ""
      },
      "fetch": {
        "at": "2026-01-05T06:00:12.5+01:00",
        "uploaded": "0001-01-01T00:00:00Z",
        "imported": 0,
        "conflicts": 0,
        "skipped": 0
      }
    }
  ],
  "pages": {
    "at": "0001-01-01T00:00:00Z"
  }
}
)");
  auto back = ConfigFromJSON(ConfigToJSON(cfg)).value();
  EXPECT_EQ(ConfigToJSON(back), ConfigToJSON(cfg));
  // Compared as an instant as well, so the half second must survive reading.
  EXPECT_EQ(back.Devices[0].Fetch.At, cfg.Devices[0].Fetch.At);
}

TEST_F(DataFolderTest, LegacyFormOpensAndIsRewrittenOnChange) {
  std::filesystem::create_directories(root_ / "Alt");
  // In the older form the one device's fields stand at the top level; opening moves them into
  // Devices[0].
  std::ofstream(root_ / "Alt" / "house.json") << R"({"name": "Alt", "secret": ")" << kSecret
                                             << R"(", "config_sent": 3, "device": {"version": 3, "config_poll_seconds": 600},
      "notify": {"email": "a@example.org", "label": "Alt"}, "device_addr": "192.168.1.20", "pages": {"at": "0001-01-01T00:00:00Z"}})";
  auto h = House::Open((root_ / "Alt").string()).value();
  house::Config cfg = h->Config();
  ASSERT_EQ(cfg.Devices.size(), 1u);
  EXPECT_EQ(cfg.Devices[0].Secret, kSecret);
  EXPECT_EQ(cfg.Devices[0].ConfigSent, 3u);
  EXPECT_EQ(cfg.Devices[0].Settings.ConfigPollSeconds, 600);
  EXPECT_EQ(cfg.Devices[0].Notify.Email, "a@example.org");
  EXPECT_EQ(cfg.Devices[0].Addr, "192.168.1.20");
  EXPECT_TRUE(h->Get().Units.empty());  // no masterdata.json: empty master data
  ASSERT_TRUE(h->Update([](house::Config& c) { c.AutoProvide = true; }));
  const std::string text = Read(root_ / "Alt" / "house.json");
  EXPECT_NE(text.find("\"devices\""), std::string::npos);
  // A newline and exactly two spaces match a key at the top level only; the device's own secret is
  // indented deeper and must stay.
  EXPECT_EQ(text.find("\n  \"secret\""), std::string::npos);
  EXPECT_NE(text.find("\"auto_provide\": true"), std::string::npos);
}

TEST_F(DataFolderTest, OpenAllListsErrorsAndSortsByName) {
  ASSERT_TRUE(House::Create(Root(), "zeder"));
  ASSERT_TRUE(House::Create(Root(), "Ahorn"));
  std::filesystem::create_directories(root_ / "Kaputt");
  std::ofstream(root_ / "Kaputt" / "house.json") << R"({"name": "K", "devices": [{"secret": "nope"}]})";
  // A folder without house.json and a plain file are no houses: they are passed over without an
  // error, so only Kaputt and Schlecht are reported.
  std::filesystem::create_directories(root_ / "Leer");
  std::ofstream(root_ / "datei.txt") << "x";
  std::filesystem::create_directories(root_ / "Schlecht");
  std::ofstream(root_ / "Schlecht" / "house.json") << R"({"name": "S"})";
  std::ofstream(root_ / "Schlecht" / "masterdata.json") << "{";

  auto [houses, errors] = House::OpenAll(Root());
  ASSERT_EQ(houses.size(), 2u);
  EXPECT_EQ(houses[0]->Name(), "Ahorn");
  EXPECT_EQ(houses[1]->Name(), "zeder");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text(), "Kaputt: house.json: mailboxcrypto: secret must be 52 characters Base32 (A-Z, 2-7)");
  EXPECT_EQ(errors[1].Text().rfind("Schlecht: ", 0), 0u) << errors[1].Text();
  // A data root that doesn't exist gives one error, not an empty result that looks like no houses.
  EXPECT_EQ(House::OpenAll((root_ / "nirgends").string()).second.size(), 1u);
}

TEST_F(DataFolderTest, UpdateRestoresTheConfigurationWhenSavingFails) {
  auto h = House::Create(Root(), "Haus").value();
  std::filesystem::create_directories(root_ / "Haus" / "house.json.tmp");  // blocks the write
  auto failed = h->Update([](house::Config& c) { c.Name = "Neu"; });
  EXPECT_FALSE(failed);
  // The function has already run on the configuration when saving fails, so the old state must
  // come back; otherwise memory and disk would differ.
  EXPECT_EQ(h->Config().Name, "Haus");
  std::filesystem::remove_all(root_ / "Haus" / "house.json.tmp");
  ASSERT_TRUE(h->Update([](house::Config& c) { c.Name = "Neu"; }));
  EXPECT_EQ(House::Open(h->Dir()).value()->Config().Name, "Neu");
}

TEST_F(DataFolderTest, SaveKeepsOldMasterDataOnFailure) {
  auto h = House::Create(Root(), "Haus").value();
  masterdata::MasterData md = h->Get();
  md.Building.Name = "Lindenweg 4";
  // The house takes its name from the building in the master data, not from the first argument.
  ASSERT_TRUE(h->Save("ignored", md));
  EXPECT_EQ(h->Name(), "Lindenweg 4");
  EXPECT_EQ(House::Open(h->Dir()).value()->Get().Building.Name, "Lindenweg 4");
  std::filesystem::create_directories(root_ / "Haus" / "masterdata.json.tmp");
  md.Building.Name = "Anders";
  EXPECT_FALSE(h->Save("", md));
  // A failed save must leave the last saved master data in place, also in memory.
  EXPECT_EQ(h->Get().Building.Name, "Lindenweg 4");
}

TEST_F(DataFolderTest, SummaryOfSeveralDevices) {
  house::Config cfg;
  cfg.Devices.resize(2);
  cfg.Devices[0].Fetch.At = Instant(std::chrono::hours(100));
  cfg.Devices[0].Fetch.Uploaded = Instant(std::chrono::hours(90));
  cfg.Devices[0].Fetch.Error = "kaputt";
  cfg.Devices[0].Fetch.Imported = 3;
  cfg.Devices[1].Name = " Keller ";
  cfg.Devices[1].Fetch.Error = "weg";
  cfg.Devices[1].Fetch.Waiting = true;
  cfg.Devices[1].Fetch.Imported = 2;
  FetchState sum = cfg.Summary();
  // The second device has never fetched, and that makes the times of the sum zero although the
  // first has some. Errors are joined with each device's name in front, imports are added up (3 +
  // 2), and one waiting device makes the sum wait.
  EXPECT_EQ(sum.At, kZeroInstant);
  EXPECT_EQ(sum.Uploaded, kZeroInstant);
  EXPECT_EQ(sum.Error, "Gerät 1: kaputt Keller: weg");
  EXPECT_TRUE(sum.Waiting);
  EXPECT_EQ(sum.Imported, 5);
  cfg.Devices.resize(1);
  // With a single device the error stands without a name.
  EXPECT_EQ(cfg.Summary().Error, "kaputt");
  EXPECT_EQ(cfg.DeviceName(0), "Gerät 1");
}

TEST_F(DataFolderTest, ImportBackupCountsAsSpecified) {
  using testsupport::BuildBackup;
  using testsupport::TelegramBuilder;
  auto h = House::Create(Root(), "Haus").value();
  const Bytes a = TelegramBuilder().Meter("11111111").ShortHeader(1, 0, 0).Build();
  const Bytes a2 = TelegramBuilder().Meter("11111111").ShortHeader(2, 0, 0).Build();
  const Bytes b = TelegramBuilder().Meter("22222222").ShortHeader(1, 0, 0).Build();
  const std::uint32_t noon = 1719828000;  // 2024-07-01 12:00 Berlin
  // The third entry is too short for a telegram: it counts as an entry and as skipped, but doesn't
  // stop the import of the others.
  const Bytes backup = BuildBackup({{noon, -70, a}, {noon, -70, b}, {noon, -70, Bytes{1, 2}}});
  auto first = h->ImportBackup(backup);
  ASSERT_FALSE(first.Err);
  EXPECT_EQ(first.Value.Entries, 3);
  EXPECT_EQ(first.Value.New, 2);
  EXPECT_EQ(first.Value.Skipped, 1);
  auto again = h->ImportBackup(backup);
  // The same receptions again are neither new nor in conflict, so a backup can be imported
  // repeatedly.
  EXPECT_EQ(again.Value.New, 0);
  EXPECT_EQ(again.Value.Conflicts, 0);

  // Later reception replaces; an older one is passed over; same time, other content conflicts.
  auto later = h->ImportBackup(BuildBackup({{noon + 60, -60, a2}, {noon, -60, b}, {noon, -70, a}}));
  // a2 comes 60 seconds after the stored a and replaces it, which counts as new. b comes at its
  // stored time but with -60 in place of -70, the one conflict. The old a is then behind a2 and
  // counts as neither.
  EXPECT_EQ(later.Value.New, 1);
  EXPECT_EQ(later.Value.Conflicts, 1);
  auto stored = h->Store().Get("11111111", telegram::ParseDay("2024-07-01").value()).value();
  EXPECT_EQ(stored->RawHex, HexEncode(a2));
  EXPECT_TRUE(h->ImportBackup(Bytes{'x'}).Err);
}

TEST_F(DataFolderTest, RemoveOnlyTheDemo) {
  auto h = House::Create(Root(), "Haus").value();
  EXPECT_EQ(h->Remove().error().Text(), "only the Testhaus can be removed");
  // The Demo flag decides, not the name: this house is still called Haus.
  ASSERT_TRUE(h->Update([](house::Config& c) { c.Demo = true; }));
  ASSERT_TRUE(h->Remove());
  EXPECT_FALSE(std::filesystem::exists(h->Dir()));
}

}  // namespace
}  // namespace orvanta::house

namespace orvanta::house {
namespace {

TEST_F(DataFolderTest, ConcurrentCreationsNeverShareAFolder) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto h = House::Create(Root(), "Haus");
      // Each thread writes only its own element of a vector that already has its full size, so no
      // lock is needed.
      if (h) ids[static_cast<std::size_t>(i)] = (*h)->ID();
    });
  }
  for (auto& t : threads) t.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // A failed creation leaves an empty id, which would sort to the front; this line therefore also
  // notices a single failure. "Haus" sorts before "Haus 2" and the rest.
  EXPECT_EQ(ids.front(), "Haus");
  EXPECT_EQ(House::OpenAll(Root()).first.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(DataFolderTest, CreationInAFolderThatCannotHoldHousesEnds) {
  std::ofstream(root_ / "datei") << "x";  // the data "folder" is a file
  // The call has to return: a search for a free number that took this failure for a taken name
  // would go on without end.
  const auto h = House::Create((root_ / "datei").string(), "Haus");
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().Text(), ::testing::HasSubstr("datei"));
}

TEST_F(DataFolderTest, NamesAndTheirOrder) {
  // A legacy house.json names the house, not its one device.
  std::filesystem::create_directories(root_ / "Alt");
  std::ofstream(root_ / "Alt" / "house.json") << R"({"name": "Altbau", "secret": ")" << kSecret << R"("})";
  auto old = House::Open((root_ / "Alt").string()).value();
  EXPECT_EQ(old->Config().Devices[0].Name, "");
  EXPECT_EQ(old->Config().DeviceName(0), "Gerät 1");

  // A house.json without any name shows its folder.
  std::filesystem::create_directories(root_ / "Ohne Namen");
  std::ofstream(root_ / "Ohne Namen" / "house.json") << R"({"devices": [{"secret": ")" << kSecret << R"("}]})";
  EXPECT_EQ(House::Open((root_ / "Ohne Namen").string()).value()->Name(), "Ohne Namen");

  // Letters beyond ASCII sort without regard to case, as ASCII ones do.
  for (const char* name : {"Zeder", "Österreich-Haus", "öko", "Ahorn", "ärztehaus", "Übersee"}) {
    ASSERT_TRUE(House::Create(Root(), name));
  }
  auto [houses, errors] = House::OpenAll(Root());
  std::vector<std::string> names;
  for (const auto& h : houses) names.push_back(h->Name());
  // Umlauts come after Z, not beside their base letters. Without folding case, the capital Ö and Ü
  // would stand before the small ä, and Österreich-Haus before öko.
  EXPECT_THAT(names, ::testing::ElementsAre("Ahorn", "Altbau", "Ohne Namen", "Zeder", "ärztehaus", "öko",
                                            "Österreich-Haus", "Übersee"));
}

TEST_F(DataFolderTest, ReceptionInTheRepeatedAutumnHourImportsOnce) {
  using testsupport::BuildBackup;
  using testsupport::TelegramBuilder;
  auto h = House::Create(Root(), "Haus").value();
  // 2025-10-26 01:30 UTC is 02:30 in Berlin the second time that night.
  const std::uint32_t second = 1761442200;
  const Bytes backup = BuildBackup({{second, -70, TelegramBuilder().Meter("11111111").ShortHeader(1, 0, 0).Build()}});
  EXPECT_EQ(h->ImportBackup(backup).Value.New, 1);
  const auto again = h->ImportBackup(backup);
  // The stored local time fits two instants an hour apart. Taken for the earlier one, the same
  // reception would look later than what is stored and could replace it as new.
  EXPECT_EQ(again.Value.New, 0);
  EXPECT_EQ(again.Value.Conflicts, 0);
  const auto stored = h->Store().Get("11111111", telegram::ParseDay("2025-10-26").value()).value();
  // The text carries no offset; 00:30 UTC would read the same.
  EXPECT_EQ(archive::formatTimestamp(stored->ReceivedAt), "2025-10-26T02:30:00");
}

}  // namespace
}  // namespace orvanta::house
