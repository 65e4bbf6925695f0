/*
 * Checks two tables made from the archive: the key-day table, with one reading per meter and its
 * value rated by a factor, and the list of telegrams received over a range of days. Telegrams
 * filed through the fixture become rows, built from the store and md_, and the rows then go to the
 * CSV or JSON writers. Some tests change md_ and build again, because rows take their names, rooms
 * and keys from it while they are built.
 */
#include "orvanta/billing/listing.h"

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace orvanta::billing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RatedReading, RoundsHalfAwayFromZeroOnExactDecimals) {
  struct Case {
    int kind;
    std::int64_t raw;
    double factor;
    const char* want;
  };
  // 12345 × 0.5 is 6172.5 and rounds to 6173, shown as 6,173 because kinds 1 and 2 are divided by
  // 1000. Kinds 0 and 3 are not: 5 × 0.0005 = 0.0025 becomes 0,003. A negative half also moves
  // away from zero, and trailing zeros are dropped, so 1000 × 2 gives 2.
  for (const Case& c : {Case{1, 12345, 0.5, "6,173"}, Case{2, 12345, 1, "12,345"}, Case{2, 1000, 2, "2"},
                        Case{0, 1234, 0.3, "370,2"}, Case{0, 5, 0.0005, "0,003"}, Case{3, 7, 1.25, "8,75"},
                        Case{0, 3, 0.1235, "0,371"}, Case{2, -12345, 0.5, "-6,173"}}) {
    EXPECT_EQ(ratedReading(masterdata::Kind{c.kind}, c.raw, c.factor), c.want) << c.raw << " × " << c.factor;
  }
  // Factors no save lets through, as a file written by hand may hold them:
  // no figure, and no division by a divisor that overflowed to zero.
  for (const double factor : {1e-200, -0.5, 1e300, 0.1234567}) {
    // The raw value lies just under the int64 limit of about 9.22e18, so even a factor of 1.1
    // would overflow it.
    EXPECT_EQ(ratedReading(masterdata::Kind{0}, 9'000'000'000'000'000'000, factor), "") << factor;
  }
}

class ListingTest : public ArchiveTest {
 protected:
  masterdata::MasterData md_;
  void SetUp() override {
    // The base must run first: this override hides it, and without the call store_ would stay
    // null.
    ArchiveTest::SetUp();
    md_.Units = {{"1", "EG links", 50}, {"2", "", 60}};
    // The points are listed in the reverse of the order the table must have, so input order cannot
    // pass for sorting. Tests below change entries by index: MeterPoints[2] and Meters[2] belong
    // to 10000001, Units[1] is unit 2.
    md_.MeterPoints = {{"H", "", "Keller", masterdata::kColdWater},
                       {"201", "2", "Küche", masterdata::kHotWater},
                       {"101", "1", "Bad; Gäste", masterdata::kColdWater}};
    auto hot = Meter("20000001", "201");
    hot.Factor = 0.5;
    md_.Meters = {Meter("90000001", "H"), hot, Meter("10000001", "101")};
  }
};

TEST_F(ListingTest, KeyDayTableInUnitOrderWithLookBackNotes) {
  Put("10000001", "2025-06-27", 4000);  // 3 days before the key day
  Put("20000001", "2025-06-30", 12345);
  Put("90000001", "2025-06-24", 777);   // 6 days before: not found
  const auto rows = buildKeyDayRows(*store_, D("2025-06-30"), md_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].MeterID, "10000001");  // unit 1 first, then unit 2, the house meter last
  EXPECT_EQ((*rows)[1].MeterID, "20000001");
  EXPECT_EQ((*rows)[2].MeterID, "90000001");
  EXPECT_EQ((*rows)[0].Note, "Wert vom 27.06.2025, 3 Tag(e) vor dem Stichtag");
  EXPECT_EQ((*rows)[1].Value, "12,345");
  EXPECT_EQ((*rows)[1].Rated, "6,173");
  EXPECT_EQ((*rows)[1].Factor, "0,5");
  EXPECT_EQ((*rows)[1].Kind, "Warmwasser");
  EXPECT_EQ((*rows)[1].UnitName, "2");
  // A meter without a reading keeps its row, so that the gap shows up in the table instead of the
  // meter vanishing.
  EXPECT_FALSE((*rows)[2].Found);
  EXPECT_EQ((*rows)[2].UnitName, "Hauszähler");
  EXPECT_EQ((*rows)[2].Note, "kein auswertbarer Wert in den 5 Tagen bis zum Stichtag");

  const std::string csv = keyDayCSV(D("2025-06-30"), *rows);
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBFWohnung;Zählerplatz;Raum;Art;Zähler;Stichtag;Zählerstand;Einheit;Faktor;"
                              "Stand bewertet;Telegramm vom;Hinweis\n"));
  // This meter has no factor, so both the factor and the rated column stay empty. The semicolon in
  // the room name would split the column, hence the quotes.
  EXPECT_THAT(csv, HasSubstr("\nEG links;101;\"Bad; Gäste\";Kaltwasser;10000001;30.06.2025;4,000;m³;;;27.06.2025;"
                             "Wert vom 27.06.2025, 3 Tag(e) vor dem Stichtag\n"));
  EXPECT_THAT(csv, HasSubstr("\n2;201;Küche;Warmwasser;20000001;30.06.2025;12,345;m³;0,5;6,173;30.06.2025;\n"));
  EXPECT_THAT(csv, HasSubstr("\nHauszähler;H;Keller;Kaltwasser;90000001;30.06.2025;;m³;;;;kein auswertbarer"));

  // A name a spreadsheet would run as a formula is written as text, as in
  // every other download.
  md_.Units[1].Name = "=HYPERLINK(\"http://x\";\"y\")";
  const auto named = buildKeyDayRows(*store_, D("2025-06-30"), md_);
  ASSERT_TRUE(named);
  // The apostrophe goes in front of the equals sign, then the field is quoted and its inner quotes
  // are doubled.
  EXPECT_THAT(keyDayCSV(D("2025-06-30"), *named),
              HasSubstr("\n\"'=HYPERLINK(\"\"http://x\"\";\"\"y\"\")\";201;Küche;"));
}

TEST_F(ListingTest, RowsPlaceDecodeAndLinkEachEntry) {
  Put("10000001", "2025-06-02", 4000);
  Put("20000001", "2025-06-01", 12345);
  Put("55555555", "2025-06-01", 1);  // a neighbour's meter
  // An empty list of meters selects all of them, including those the master data does not know.
  const std::vector<std::string> all;
  const auto rows = buildReadingRows(*store_, D("2025-06-01"), D("2025-06-30"), all, md_, "https://a.example/");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const ReadingRow& hot = (*rows)[0];
  EXPECT_EQ(hot.MeterID, "20000001");
  EXPECT_EQ(hot.UnitName, "2");
  EXPECT_EQ(hot.Room, "Küche");
  // The type comes from the telegram, not from the master data, where this point is a hot water
  // one.
  EXPECT_EQ(hot.DeviceType, "HKV");  // the builder's medium byte 0x08
  EXPECT_TRUE(hot.Evaluable);
  EXPECT_EQ(hot.Value, 12345);
  EXPECT_EQ(hot.ValueUnit, "l");
  EXPECT_EQ(hot.Factor, 0.5);
  // Rows run by day first, then by meter number. A meter without master data is still listed, with
  // its place left empty and no key in its link.
  EXPECT_EQ((*rows)[1].MeterID, "55555555");
  EXPECT_EQ((*rows)[1].MeterPointID, "");
  EXPECT_EQ((*rows)[1].UnitName, "");
  EXPECT_THAT((*rows)[1].DecodeURL, Not(HasSubstr(":auto:")));
  EXPECT_TRUE((*rows)[1].DecodeURL.starts_with("https://a.example/analyze/"));
  EXPECT_EQ((*rows)[2].Day, "2025-06-02");

  const std::vector<std::string> one{"10000001"};
  const auto only = buildReadingRows(*store_, D("2025-06-01"), D("2025-06-30"), one, md_, "");
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  const std::string csv = readingsCSV(*only);
  // The value stays in raw litres here, unlike the key-day table. The reception time is copied
  // from the row, so the test does not fix how it is written.
  EXPECT_EQ(csv, "Wohnung;Zählerplatz;Raum;Typ;Hersteller;Zähler;Tag;Empfangen;RSSI;Wert;Einheit\n"
                 "EG links;101;\"Bad; Gäste\";HKV;QDS;10000001;2025-06-02;" + (*only)[0].ReceivedAt + ";-70;4000;l\n");

  // The rows go into a script data block: nothing there may end it.
  md_.MeterPoints[2].Room = "Bad </script>\"&\u2028";
  const auto odd = buildReadingRows(*store_, D("2025-06-02"), D("2025-06-02"), all, md_, "").value();
  const std::string text = readingRowsJSON(odd);
  // The angle bracket has to be escaped, yet parsing must give back exactly the same room name.
  EXPECT_EQ(text.find('<'), std::string::npos);
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed[0]["room"], md_.MeterPoints[2].Room);
  EXPECT_EQ(parsed[0]["value"], 4000);
  EXPECT_EQ(parsed[0]["evaluable"], true);
  // In the JSON an unset factor is 0, not an empty text.
  EXPECT_EQ(nlohmann::json::parse(meterSummaryJSON(odd))[0]["factor"], 0);

  // The summaries are sorted by number alone: 10000001 comes first although its only row is the
  // last.
  const auto summaries = summarizeMeters(*rows);
  std::vector<std::string> ids;
  for (const auto& s : summaries) ids.push_back(s.MeterID);
  EXPECT_THAT(ids, ElementsAre("10000001", "20000001", "55555555"));
}

TEST_F(ListingTest, EncryptedMeterUnderItsKeyLinksTheKey) {
  // The remaining fourteen bytes of the key are zero. The telegram itself goes in as cleartext, so
  // the key in the link can only come from the master data.
  md_.Meters[2].AESKey = masterdata::AESKey{0x01, 0x02};
  Put("10000001", "2025-06-02", 4000);
  const auto rows = buildReadingRows(*store_, D("2025-06-01"), D("2025-06-30"), {}, md_, "https://a.example/");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].DecodeURL.ends_with(":auto:01020000000000000000000000000000"));
}

}  // namespace
}  // namespace orvanta::billing
