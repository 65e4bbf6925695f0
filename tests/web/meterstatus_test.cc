/*
 * Checks the meter status page over HTTP against a test server whose clock stands at noon on 31
 * March 2025. Each test starts from an empty house "Haus" made through the web form; telegrams
 * then go straight into that house's store, without any receiver. Master data and reception dates
 * together decide the card in which a meter appears, and Card cuts that card out, so that a number
 * in the wrong list fails the test.
 */
#include "fixture.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class MeterStatusTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Set before Start so that the server runs on this day from the first request; the day counts
    // below depend on it.
    server_.Now = [] { return BerlinNoon(2025, 3, 31); };
    Start();
    ASSERT_EQ(Post("/house/new", "name=Haus")->status, 303);
    house_ = server_.house("Haus");
  }
  // An unencrypted telegram of the meter with this status byte, heard on the day.
  void Heard(const std::string& number, const char* day, std::uint8_t status = 0) {
    // The day must be written as YYYY-MM-DD, because year, month and day are cut out at fixed
    // positions. Day and ReceivedAt come from the same text and so agree.
    archive::Entry e;
    e.MeterID = number;
    e.Day = *telegram::ParseDay(day);
    e.ReceivedAt = BerlinNoon(std::stoi(std::string(day).substr(0, 4)), std::stoi(std::string(day).substr(5, 2)),
                              std::stoi(std::string(day).substr(8, 2)));
    e.RSSI = -70;
    e.RawHex = testsupport::TelegramBuilder()
                   .Manufacturer("QDS")
                   .Meter(number)
                   .Medium(0x07)
                   .ShortHeader(1, status, 0)
                   .Record({0x04}, {0x13}, {0x10, 0x27, 0x00, 0x00})
                   .Hex();
    // A failing ASSERT leaves only this helper; the test is marked as failed but goes on.
    ASSERT_TRUE(house_->Store().Correct(e));
  }
  HousePtr house_;
};

// The section of the page under one heading.
std::string Card(const std::string& page, const std::string& heading) {
  const auto at = page.find("<h2>" + heading + "</h2>");
  // An unknown heading gives an empty string, which fails a HasSubstr check on it.
  return at == std::string::npos ? "" : page.substr(at, page.find("</section>", at) - at);
}

TEST_F(MeterStatusTest, FourListsInMasterDataOrder) {
  masterdata::MasterData md;
  // Unit 2 has no name, so its row shows the ID "2" instead. H1 below has no unit and is shown as
  // "Hauszähler".
  md.Units = {{"1", "EG links", 50}, {"2", "", 60}};
  md.MeterPoints = {{"101", "1", "Bad", masterdata::kColdWater}, {"201", "2", "Küche", masterdata::kColdWater},
                    {"H1", "", "Keller", masterdata::kColdWater}};
  const auto meter = [](const char* number, const char* point, bool removed = false) {
    masterdata::Meter m;
    m.Number = number;
    m.MeterPointID = point;
    if (removed) {
      m.RemovedAt = *telegram::ParseDay("2025-01-01");
      m.EndReading = 1;
    }
    return m;
  };
  // 10000005 points to a meter point that does not exist and gets no telegram: it must still be
  // listed, with empty cells for unit and point.
  md.Meters = {meter("10000001", "101"), meter("10000002", "201"), meter("10000003", "H1"),
               meter("10000004", "101", true), meter("10000005", "gone"), meter("10000006", "201")};
  ASSERT_TRUE(house_->Save(house_->MasterDataPath(), md));
  Heard("10000001", "2025-03-31", 0x04);  // power low, heard today
  Heard("10000002", "2025-03-27");        // 4 days: checked, fine
  // From 26 to 31 March is 5 days, exactly the limit, and that already counts as silent; 27 March
  // gives 4 and does not.
  Heard("10000003", "2025-03-26");        // 5 days: silent
  Heard("10000004", "2025-03-31");        // removed: never listed
  // Noon to noon is only 47 hours here, as the clock went forward on 30 March.
  Heard("10000006", "2025-03-29");        // two days across the change to summer time

  const auto res = Get("/house/Haus/meterstatus");
  ASSERT_EQ(res->status, 200);
  const std::string& page = res->body;
  EXPECT_THAT(page, HasSubstr("Grenzwert für „stumm“: 5 Tage ohne Empfang."));
  EXPECT_THAT(Card(page, "Fehler gemeldet"), HasSubstr("<td>EG links</td><td>Bad</td><td class=\"mono\">10000001</td><td>31.03.2025</td>"));
  EXPECT_THAT(Card(page, "In Ordnung"), HasSubstr("<td>2</td><td>Küche</td><td class=\"mono\">10000002</td><td>27.03.2025</td>"));
  EXPECT_THAT(Card(page, "Seit längerem stumm"),
              HasSubstr("<td>Hauszähler</td><td>Keller</td><td class=\"mono\">10000003</td><td>26.03.2025</td><td class=\"num\">5 d</td>"));
  EXPECT_THAT(Card(page, "Nie empfangen"), HasSubstr("<td></td><td></td><td class=\"mono\">10000005</td>"));
  // Searched in the whole page, as a removed meter belongs in none of the cards.
  EXPECT_THAT(page, Not(HasSubstr("10000004")));
  const std::string ok = Card(page, "In Ordnung");
  // Both meters hang on point 201, and 10000002 stands first in md.Meters although it was heard
  // two days earlier.
  EXPECT_LT(ok.find("10000002"), ok.find("10000006"));
  EXPECT_THAT(page, HasSubstr("<span class=\"figure-value\">2</span><span class=\"figure-label\">In Ordnung</span>"));
  EXPECT_EQ(Get("/house/Haus/meterstatus")->status, 200);
  EXPECT_EQ(Post("/house/Haus/meterstatus")->status, 405);
}

TEST_F(MeterStatusTest, AnEmptyHouse) {
  // Without meters the cards keep their headings and say "Keine." instead of dropping out of the
  // page.
  const std::string page = Get("/house/Haus/meterstatus")->body;
  EXPECT_THAT(Card(page, "Nie empfangen"), HasSubstr("Keine."));
  EXPECT_THAT(Card(page, "In Ordnung"), HasSubstr("Keine."));
}

}  // namespace
}  // namespace orvanta::web
