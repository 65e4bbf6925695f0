/*
 * Drives the archive page of a house over HTTP and checks both the answer and what the store holds
 * afterwards. The fixture fixes the clock, creates a house with a single known meter and writes
 * telegrams straight into its store; the requests under test then download, preview, remove,
 * import or correct entries. Removing and importing are tested as direct requests, and import,
 * compressing and purging also as work that redirects to a page of its own, whose status is read
 * once the work has ended. The correction tests use the demo house instead, because they need its
 * encrypted meters and its known registers.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "orvanta/archive/files.h"
#include "orvanta/billing/readings.h"
#include "orvanta/common/strings.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Dereferences the parse result unchecked, so it is meant for valid days written in the tests.
// Invalid days go to the server as text in a request.
telegram::Day D(std::string_view s) { return *telegram::ParseDay(s); }

class ArchivePageTest : public ServerTest {
 protected:
  // With the clock fixed at 15 June 2024, the default range and the texts with dates come out the
  // same on any day the tests run. A test that needs another time sets Now again before Start().
  void SetUp() override {
    ServerTest::SetUp();
    server_.Now = [] { return BerlinNoon(2024, 6, 15); };
  }
  // Starts the server and saves master data with one cold water meter, 10000001. Any other number
  // a test puts into the archive is unknown to the master data, which is what purging looks for.
  void House() {
    Start();
    ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
    house_ = server_.house("Haus");
    masterdata::MasterData md;
    md.Units = {{"1", "EG links", 50}};
    md.MeterPoints = {{"101", "1", "Bad", masterdata::kColdWater}};
    masterdata::Meter m;
    m.Number = "10000001";
    m.MeterPointID = "101";
    md.Meters = {m};
    ASSERT_TRUE(house_->Save(house_->MasterDataPath(), md));
  }
  // Writes one telegram of a water meter, received at noon of its own day. An entry already there
  // for that meter and day is replaced, which the import tests use to create a conflict.
  void Put(const std::string& meter, std::string_view day, std::int64_t value = 1000) {
    Bytes data{0x04, 0x13};
    // The value follows the two header bytes in four bytes, lowest first: 1000 becomes E8 03 00
    // 00. Higher bits are dropped, so a value must fit into 32 bits.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    const Bytes t = testsupport::TelegramBuilder().Meter(meter).Medium(0x07).ShortHeader(1, 0, 0).Append(data).Build();
    const std::string d(day);
    const auto at = BerlinNoon(std::stoi(d.substr(0, 4)), std::stoi(d.substr(5, 2)), std::stoi(d.substr(8, 2)));
    ASSERT_TRUE(house_->Store().Correct({meter, D(day), at, -70, HexEncode(t)}));
  }
  std::size_t Count() { return house_->Store().AllEntries()->size(); }
  // Puts the session's token in front of the fields. A delete request sent without it is answered
  // with 400.
  std::string Form(const std::string& rest) { return "csrf_token=" + kCSRF + "&" + rest; }
  // Sends token and file as a multipart form to the direct import, which answers with the result
  // page itself. The name can be chosen so that a test can pair content with a different file
  // extension.
  httplib::Result Upload(const std::string& content, const std::string& name = "upload.db") {
    httplib::Client c("127.0.0.1", http_.Port());
    httplib::MultipartFormDataItems items = {{"csrf_token", kCSRF, "", ""},
                                             {"file", content, name, "application/octet-stream"}};
    return c.Post("/house/Haus/archive/import", Cookie(), items);
  }
  // Set by House(), or by the test itself after it has created the demo house. Put() and Count()
  // need it.
  HousePtr house_;
};

TEST_F(ArchivePageTest, FiguresOfAnEmptyArchive) {
  House();
  const auto res = Get("/house/Haus/archive");
  ASSERT_EQ(res->status, 200);
  for (const char* figure : {"<span class=\"figure-value\">leer</span><span class=\"figure-label\">Zeitraum</span>",
                             "<span class=\"figure-value\">0</span><span class=\"figure-label\">Einträge</span>",
                             "<span class=\"figure-value\">noch keine</span><span class=\"figure-label\">Sicherung</span>"}) {
    EXPECT_THAT(res->body, HasSubstr(figure));
  }
  EXPECT_THAT(res->body, Not(HasSubstr(">unbekannt<")));  // the file's size is known
  // The default range covers 90 days counting both ends: 14 in March from the 18th, 30 in April,
  // 31 in May and 15 in June.
  EXPECT_THAT(res->body, HasSubstr("name=\"from\" value=\"2024-03-18\""));
  EXPECT_THAT(res->body, HasSubstr("den RSSI-Wert 127."));
  EXPECT_THAT(Get("/house/Haus/archive?to=2024-02-30")->body, HasSubstr("Ungültiges Bis-Datum."));
}

// The four entries sit right at the edges of February 2024: 31 January and 1 March must stay out,
// 1 and 29 February must be in. That makes two entries and shows that both ends belong to the
// range.
TEST_F(ArchivePageTest, DownloadsHoldExactlyTheRange) {
  House();
  Put("10000001", "2024-01-31");
  Put("10000001", "2024-02-01");
  Put("20000002", "2024-02-29");
  Put("10000001", "2024-03-01");
  auto res = Get("/house/Haus/archive/download?from=2024-02-01&to=2024-02-29&format=db");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/vnd.sqlite3");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=archive-2024-02-01-bis-2024-02-29.db");
  const auto file = root_ / "download.db";
  // The stream is a temporary and closes at the end of this statement, so the file is written out
  // completely before the store opens it.
  std::ofstream(file, std::ios::binary) << res->body;
  {
    // The copy lives in a block of its own so that the database is closed before the file is
    // removed and written again.
    auto copy = archive::OpenStore(file.string());
    ASSERT_TRUE(copy);
    const auto entries = (*copy)->AllEntries().value();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(archive::entriesEqual(entries[0], *house_->Store().Get("10000001", D("2024-02-01")).value()));
    EXPECT_EQ(entries[1].MeterID, "20000002");
  }
  std::filesystem::remove(file);

  // A range without entries still has to give a database that opens, with no entries in it.
  res = Get("/house/Haus/archive/download?from=2023-01-01&to=2023-12-31&format=db");
  ASSERT_EQ(res->status, 200);
  std::ofstream(file, std::ios::binary) << res->body;
  EXPECT_EQ(archive::OpenStore(file.string()).value()->AllEntries()->size(), 0u);

  res = Get("/house/Haus/archive/download?from=2023-01-01&to=2023-12-31&format=json");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=archive-2023-01-01-bis-2023-12-31.json");
  // An empty range is an empty list in JSON, not null or an empty body.
  EXPECT_EQ(json::parse(res->body), json::array());
  // Without a format parameter the download is JSON.
  res = Get("/house/Haus/archive/download?from=2024-02-01&to=2024-02-29");
  EXPECT_EQ(json::parse(res->body).size(), 2u);
  // The three cases are a missing end, a day that does not exist, and an end before the start.
  for (const char* bad : {"from=2024-02-01", "from=2024-02-30&to=2024-03-01", "from=2024-03-01&to=2024-02-01"}) {
    res = Get(std::string("/house/Haus/archive/download?") + bad);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_EQ(res->body, "ungültiger Zeitraum") << bad;
  }
}

// The steps build on each other: seven entries at first, five after purging, three after
// compressing, one after deleting. Each preview has to announce the number its step then removes,
// and must not remove anything itself.
TEST_F(ArchivePageTest, RemovingStepsWithTheirPreviewsAndMessages) {
  House();
  for (const char* day : {"2024-01-20", "2024-02-03", "2024-02-27", "2024-02-29", "2024-03-31"}) Put("10000001", day);
  Put("77777777", "2024-02-10");
  Put("77777777", "2024-02-11");

  // This request carries no token. It has to be refused before anything is deleted, which the
  // count of seven below confirms together with the reversed range.
  auto res = Post("/house/Haus/archive/delete", "from=2024-01-01&to=2024-12-31");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "bad request");
  EXPECT_THAT(Post("/house/Haus/archive/delete", Form("from=2024-03-01&to=2024-02-01"))->body,
              HasSubstr("Ungültiger Zeitraum."));
  EXPECT_EQ(Count(), 7u);

  EXPECT_EQ(json::parse(Get("/house/Haus/archive/preview?action=purge&from=2024-01-01&to=2024-12-31")->body),
            json({{"entries", 2}, {"meters", 1}, {"days", 2}}));
  res = Post("/house/Haus/archive/purge", Form("from=2024-01-01&to=2024-12-31"));
  EXPECT_THAT(res->body, HasSubstr("2 Einträge von 1 Zählern entfernt, die nicht in den Stammdaten stehen (01.01.2024 bis "
                                   "31.12.2024)."));
  // Repeating the purge finds nothing and gets a message of its own, not one that reports 0
  // removed entries.
  res = Post("/house/Haus/archive/purge", Form("from=2024-01-01&to=2024-12-31"));
  EXPECT_THAT(res->body, HasSubstr("Nichts zu bereinigen: Alle Einträge von 01.01.2024 bis 31.12.2024 gehören zu "
                                   "Zählern aus den Stammdaten."));

  // February keeps the 29th; March has one entry only; January is cut.
  EXPECT_EQ(json::parse(Get("/house/Haus/archive/preview?action=compress&from=2024-01-15&to=2024-03-31")->body)["entries"], 2);
  // Of 3, 27 and 29 February the last stays, so two entries go. The range begins on 15 January, so
  // January is not a complete month and its entry is left alone.
  res = Post("/house/Haus/archive/compress", Form("from=2024-01-15&to=2024-03-31"));
  EXPECT_THAT(res->body, HasSubstr("2 Einträge komprimiert (nur vollständige Monate zwischen 15.01.2024 und 31.03.2024 "
                                   "berücksichtigt)."));
  EXPECT_FALSE(house_->Store().Get("10000001", D("2024-02-27")).value());
  EXPECT_TRUE(house_->Store().Get("10000001", D("2024-01-20")).value());  // January is cut by the range

  // Left in this range are 29 February and 31 March, one entry each of the same meter on two days.
  EXPECT_EQ(json::parse(Get("/house/Haus/archive/preview?action=delete&from=2024-02-01&to=2024-03-31")->body),
            json({{"entries", 2}, {"meters", 1}, {"days", 2}}));
  res = Post("/house/Haus/archive/delete", Form("from=2024-02-01&to=2024-03-31"));
  EXPECT_THAT(res->body, HasSubstr("2 Einträge gelöscht (01.02.2024 bis 31.03.2024)."));
  EXPECT_EQ(Count(), 1u);
  // An action the preview does not know is refused, not treated as one of the others.
  EXPECT_EQ(Get("/house/Haus/archive/preview?action=drop&from=2024-02-01&to=2024-03-31")->status, 400);
}

TEST_F(ArchivePageTest, ImportReportsNewPresentAndConflictingEntries) {
  House();
  Put("10000001", "2024-02-01");
  Put("10000001", "2024-02-02");
  const std::string download = Get("/house/Haus/archive/download?from=2024-01-01&to=2024-12-31&format=db")->body;
  // The download still holds both days, so removing one here makes the next upload find one new
  // entry and one that is present.
  ASSERT_TRUE(house_->Store().DeleteRange(D("2024-02-02"), D("2024-02-02")));

  auto res = Upload(download);
  ASSERT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("1 neu eingefügt, 1 bereits vorhanden."));
  // Importing the same file again must change nothing: both entries are present now.
  res = Upload(download);
  EXPECT_THAT(res->body, HasSubstr("0 neu eingefügt, 2 bereits vorhanden."));

  Put("10000001", "2024-02-02", 999);  // now differs from the file
  res = Upload(download);
  EXPECT_THAT(res->body, HasSubstr("0 neu eingefügt, 1 bereits vorhanden. 1 Konflikt(e), siehe unten."));
  EXPECT_THAT(res->body, HasSubstr("weicht vom vorhandenen Eintrag ab"));

  // This download is taken after the changed value was stored, so both entries match the archive
  // and none is in conflict.
  const std::string json = Get("/house/Haus/archive/download?from=2024-01-01&to=2024-12-31&format=json")->body;
  EXPECT_THAT(Upload(json, "a.json")->body, HasSubstr("0 neu eingefügt, 2 bereits vorhanden."));
  // Unusable content of three sorts: text, a database cut off after 3000 bytes, and an empty file.
  // The answer stays a normal page with status 200 that carries the message.
  for (const std::string& junk : {std::string("Zähler;Tag\n1;2\n"), download.substr(0, 3000), std::string()}) {
    res = Upload(junk, "x.db");
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr("Import fehlgeschlagen: die Datei ist weder eine Archiv-Datenbank (.db) noch ein "
                                     "Archiv-Download als .json."));
  }
  EXPECT_EQ(Count(), 2u);

  // Upload() always sends both parts, so these requests are put together by hand. With the token
  // but no file the page explains what is missing; with the file but no token the request is
  // refused with 400.
  httplib::Client c("127.0.0.1", http_.Port());
  res = c.Post("/house/Haus/archive/import", Cookie(), httplib::MultipartFormDataItems{{"csrf_token", kCSRF, "", ""}});
  EXPECT_THAT(res->body, HasSubstr("Keine Datei ausgewählt, oder die Datei ist zu groß."));
  res = c.Post("/house/Haus/archive/import", Cookie(),
               httplib::MultipartFormDataItems{{"file", download, "a.db", "application/octet-stream"}});
  EXPECT_EQ(res->status, 400);
  // A body that breaks off inside the file cannot be read as a form.
  const std::string cut = "--b\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + kCSRF +
                          "\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.db\"\r\n\r\n" +
                          download.substr(0, 5000);
  // The body has no closing boundary. It must be refused as a whole, although the token in it is
  // complete, and the count below must stay at two.
  res = c.Post("/house/Haus/archive/import", Cookie(), cut, "multipart/form-data; boundary=b");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Count(), 2u);
}

// Started from the archive page, the import runs beside the program and
// its page shows the result with the entries in conflict.
TEST_F(ArchivePageTest, ImportAsWorkOfItsOwnShowsItsResult) {
  House();
  Put("10000001", "2024-02-01");
  Put("10000001", "2024-02-02");
  const std::string download = Get("/house/Haus/archive/download?from=2024-01-01&to=2024-12-31&format=db")->body;
  // With 2 February removed and 1 February changed afterwards, the file holds one new entry and
  // one in conflict, and none that is already present.
  ASSERT_TRUE(house_->Store().DeleteRange(D("2024-02-02"), D("2024-02-02")));
  Put("10000001", "2024-02-01", 999);  // now differs from the file
  httplib::Client c("127.0.0.1", http_.Port());
  const auto res = c.Post("/house/Haus/archive/import/start", Cookie(),
                          httplib::MultipartFormDataItems{{"csrf_token", kCSRF, "", ""},
                                                          {"file", download, "archiv.db", "application/octet-stream"}});
  ASSERT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/house/Haus/arbeit/einlesen");
  const nlohmann::json status = WorkEnded("Haus", "einlesen");
  // The result fields below are worth checking only when the work is over, so the test stops here
  // if it is still running.
  ASSERT_FALSE(status["running"].get<bool>());
  EXPECT_EQ(status["ok"], "Eingelesen: 1 neu eingefügt, 0 bereits vorhanden. 1 Konflikt(e), siehe unten.");
  // The progress counts the telegrams gone through, so the one in conflict counts as well as the
  // inserted one.
  EXPECT_EQ(status["count"], "2 von 2 Telegrammen");
  const std::string page = Get("/house/Haus/arbeit/einlesen")->body;
  EXPECT_THAT(page, HasSubstr("meter 10000001, day 2024-02-01: weicht vom vorhandenen Eintrag ab"));
  EXPECT_THAT(page, HasSubstr(">Zurück zum Archiv</a>"));
  EXPECT_EQ(Count(), 2u);
}

// Compressing started from the page runs month by month on the work page.
TEST_F(ArchivePageTest, CompressingAsWorkCountsItsMonths) {
  // Same February as in the direct test: 3 and 27 go, 29 stays. January is only partly in the
  // range, so the work has two months to count, and March counts although nothing is removed from
  // it.
  House();
  for (const char* day : {"2024-02-03", "2024-02-27", "2024-02-29", "2024-03-31"}) Put("10000001", day);
  const auto res = Post("/house/Haus/archive/compress/start", Form("from=2024-01-15&to=2024-03-31"));
  ASSERT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/house/Haus/arbeit/komprimieren");
  const nlohmann::json status = WorkEnded("Haus", "komprimieren");
  EXPECT_EQ(status["ok"], "2 Einträge komprimiert (nur vollständige Monate zwischen 15.01.2024 und 31.03.2024 "
                          "berücksichtigt).");
  EXPECT_EQ(status["count"], "2 von 2 Monaten");
  EXPECT_FALSE(house_->Store().Get("10000001", D("2024-02-27")).value());
}

TEST_F(ArchivePageTest, PurgingAsWorkCountsItsMeters) {
  // One known meter and two unknown ones, with an entry each. The progress counts the meters to be
  // removed, so it ends at two, not three.
  House();
  for (const char* meter : {"10000001", "99999998", "99999999"}) Put(meter, "2024-02-03");
  const auto res = Post("/house/Haus/archive/purge/start", Form("from=2024-01-01&to=2024-03-31"));
  ASSERT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/house/Haus/arbeit/bereinigen");
  const nlohmann::json status = WorkEnded("Haus", "bereinigen");
  EXPECT_EQ(status["ok"], "2 Einträge von 2 Zählern entfernt, die nicht in den Stammdaten stehen (01.01.2024 bis "
                          "31.03.2024).");
  EXPECT_EQ(status["count"], "2 von 2 Zählern");
  EXPECT_TRUE(house_->Store().Get("10000001", D("2024-02-03")).value());
  EXPECT_FALSE(house_->Store().Get("99999999", D("2024-02-03")).value());
}

// Corrects an existing entry first and then a day without one, and decodes both results with the
// meter's key. Reading the telegram back shows that the new value is really in the encrypted data
// and not just in the message.
TEST_F(ArchivePageTest, CorrectionDecodesToTheNewValueUnderTheMetersKey) {
  Start();
  ASSERT_EQ(Post("/demo")->status, 303);
  house_ = server_.house("Testhaus");
  const demo::DemoHouse demo = demo::BuildDemoHouse();
  // The result of the search is dereferenced directly, so the demo house must have a water meter
  // in W1 with a daily base below 50. The test of the month page picks the one above 50 in the
  // same way.
  const auto& cold = *std::find_if(demo.Meters.begin(), demo.Meters.end(), [&](const demo::DemoMeter& m) {
    return m.Meter.MeterPointID.starts_with("W1") && m.Style == demo::Style::Water && m.DailyBase < 50;
  });
  const std::string number = cold.Meter.Number;
  // With an unencrypted meter the checks further down would say nothing about the key.
  ASSERT_TRUE(cold.Encrypted);
  auto& store = house_->Store();
  const auto lastDay = *store.LastSeen(number).value();
  const auto before = *store.Get(number, lastDay).value();

  // The form takes cubic metres with a decimal comma, the telegram holds litres: 12,345 is stored
  // as 12345.
  auto res = Post("/house/Testhaus/archive/correct", Form("meter=" + number + "&day=" + lastDay.String() + "&value=12,345"));
  ASSERT_EQ(res->status, 200);
  const auto after = *store.Get(number, lastDay).value();
  // The value 127 marks a corrected entry, as the page itself explains. The time of receipt stays
  // that of the original telegram, while the telegram itself has to differ.
  EXPECT_EQ(after.RSSI, 127);
  EXPECT_EQ(after.ReceivedAt, before.ReceivedAt);
  EXPECT_NE(after.RawHex, before.RawHex);
  const auto value = billing::ReadValue(after, cold.Meter.AESKey).value();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Value, 12345);
  const auto old = billing::ReadValue(before, cold.Meter.AESKey).value()->Value;
  EXPECT_THAT(res->body, HasSubstr(fmt::format("Zähler {}, Tag {}: {} → 12345 korrigiert.", number,
                                               GermanDay(lastDay.String()), old)));

  // A day without an entry: a new one at 23:55 from the nearest telegram.
  const auto later = lastDay.AddDays(3);
  res = Post("/house/Testhaus/archive/correct", Form("meter=" + number + "&day=" + later.String() + "&value=13"));
  EXPECT_THAT(res->body, HasSubstr(fmt::format("Zähler {}, Tag {}: neu angelegt mit Wert 13000 (Vorlage vom {}).", number,
                                               GermanDay(later.String()), GermanDay(lastDay.String()))));
  const auto made = *store.Get(number, later).value();
  EXPECT_EQ(archive::formatTimestamp(made.ReceivedAt), later.String() + "T23:55:00");
  EXPECT_EQ(billing::ReadValue(made, cold.Meter.AESKey).value()->Value, 13000);

  struct Case {
    std::string form;
    std::string message;
  };
  // The cases fail at different stages: the day, the meter, the number, and the correction itself.
  // 99999999 is a readable number but means 99,999,999,000 litres, and is refused only when the
  // telegram is to be made. For the empty value the closing tag in the expected text shows that
  // nothing follows the colon.
  for (const Case& c : {Case{"meter=" + number + "&day=2024-02-30&value=1", "Ungültiger Tag."},
                        Case{"meter=12345678&day=2024-02-01&value=1", "Kein Zähler 12345678 an diesem Tag in den Stammdaten aktiv."},
                        Case{"meter=" + number + "&day=2024-02-01&value=", "Ungültiger Zählerstand: </p>"},
                        Case{"meter=" + number + "&day=2024-02-01&value=abc", "Ungültiger Zählerstand: "},
                        Case{"meter=" + number + "&day=2024-02-01&value=99999999", "Korrektur fehlgeschlagen: "}}) {
    const auto answer = Post("/house/Testhaus/archive/correct", Form(c.form));
    EXPECT_THAT(answer->body, HasSubstr(c.message)) << c.form;
  }
}

TEST_F(ArchivePageTest, CorrectionShowsOnTheMonthPage) {
  // Replaces the clock from SetUp() so that November 2026, the month checked here, lies in the
  // past. It is set before Start(), as in SetUp().
  server_.Now = [] { return BerlinNoon(2026, 12, 15); };
  Start();
  ASSERT_EQ(Post("/demo")->status, 303);
  house_ = server_.house("Testhaus");
  const demo::DemoHouse demo = demo::BuildDemoHouse();
  const auto& cold = *std::find_if(demo.Meters.begin(), demo.Meters.end(), [&](const demo::DemoMeter& m) {
    return m.Meter.MeterPointID.starts_with("W1") && m.Style == demo::Style::Water && m.DailyBase > 50;
  });
  const auto endOct = D("2026-10-31");
  // The register at the end of October is where November begins. Adding 4321 litres to it fixes
  // November's consumption whatever the demo's own November reading was.
  const std::int64_t startLiters = DemoRegister(cold, demo.First, endOct);
  const std::int64_t newLiters = startLiters + 4321;
  // The three digits after the comma need their leading zeros: 120045 litres must become
  // "120,045", since "120,45" would mean 120450.
  const std::string value = fmt::format("{},{:03}", newLiters / 1000, newLiters % 1000);
  const auto res = Post("/house/Testhaus/archive/correct",
                        Form("meter=" + cold.Meter.Number + "&day=2026-11-30&value=" + value));
  ASSERT_EQ(res->status, 200);
  ASSERT_THAT(res->body, HasSubstr("Zähler " + cold.Meter.Number + ", Tag 30.11.2026"));
  // The month page rounds to two decimals, so 4321 litres appear as 4,32 m³.
  const std::string row = RowOf(Get("/house/Testhaus?month=2026-11")->body, "EG links");
  EXPECT_THAT(row, HasSubstr("<span class=\"kind-label\">Kaltwasser</span><span class=\"num kind-value\">4,32 m³</span>"));
}

}  // namespace
}  // namespace orvanta::web
