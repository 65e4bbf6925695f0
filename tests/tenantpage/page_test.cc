// The figures of a tenant's page, worked out by hand from a small house:
// two units, each with an allocator (billing date 31 December), hot water
// and a heat meter, read at every month end from December 2024 to January
// 2026 (13 months of consumption).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../billing/fixture.h"
#include "orvanta/tenantpage/page.h"

namespace orvanta::billing {
namespace {

using ::testing::HasSubstr;

constexpr std::uint8_t kUnits = 0x6E, kLitres = 0x13, kKWh = 0x06;

class TenantPageFigures : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    md_.Building = {"Haus Probe", 0.4, 60, false};
    md_.Units = {{"W1", "Links", 50}, {"W2", "Rechts", 100}};
    for (const std::string unit : {"W1", "W2"}) {
      md_.MeterPoints.push_back({unit + "-H", unit, "Wohnen", masterdata::kHeatCostAllocator});
      md_.MeterPoints.push_back({unit + "-WW", unit, "Bad", masterdata::kHotWater});
      md_.MeterPoints.push_back({unit + "-Q", unit, "Flur", masterdata::kHeatMeter});
    }
    md_.Meters = {Meter("40100001", "W1-H"), Meter("60100001", "W1-WW"), Meter("50100001", "W1-Q"),
                  Meter("40200001", "W2-H"), Meter("60200001", "W2-WW"), Meter("50200001", "W2-Q")};
    md_.Meters[0].FreezeMonth = 12;
    md_.Meters[0].Factor = 1.5;
    md_.Meters[3].FreezeMonth = 12;

    const char* ends[] = {"2024-12-31", "2025-01-31", "2025-02-28", "2025-03-31", "2025-04-30",
                          "2025-05-31", "2025-06-30", "2025-07-31", "2025-08-31", "2025-09-30",
                          "2025-10-31", "2025-11-30", "2025-12-31", "2026-01-31"};
    // W1: the allocator starts again after each 31 December (it froze 910
    // and 720 units there); hot water in litres; heat in kWh.
    const std::int64_t allocator[] = {900, 40, 100, 160, 200, 220, 230, 235, 240, 260, 330, 480, 700, 50};
    const std::int64_t water[] = {10000, 12000, 14000, 16000, 18000, 20000, 22000,
                                  24000, 26000, 27000, 28500, 30000, 33000, 36500};
    const std::int64_t heat[] = {1000, 1300, 1550, 1750, 1850, 1900, 1910, 1915, 1920, 1960, 2200, 3000, 4000, 4900};
    for (std::size_t i = 0; i < std::size(ends); ++i) {
      Put("40100001", ends[i], allocator[i], kUnits);
      Put("60100001", ends[i], water[i], kLitres);
      Put("50100001", ends[i], heat[i], kKWh);
    }
    Put("40100001", "2025-01-02", 2, kUnits, 910, "2024-12-31");
    Put("40100001", "2026-01-02", 3, kUnits, 720, "2025-12-31");
    // W2, for the building's average of January 2026: 225 units, 6 m³, 1,600 kWh.
    Put("40200001", "2025-12-31", 500, kUnits);
    Put("40200001", "2026-01-02", 1, kUnits, 510, "2025-12-31");
    Put("40200001", "2026-01-31", 225, kUnits);
    Put("60200001", "2025-12-31", 50000, kLitres);
    Put("60200001", "2026-01-31", 56000, kLitres);
    Put("50200001", "2025-12-31", 10000, kKWh);
    Put("50200001", "2026-01-31", 11600, kKWh);
  }

  // The section of one month of W1's page.
  std::string MonthOf(const std::string& html, const std::string& month) {
    const auto from = html.find("data-month=\"" + month + "\"");
    if (from == std::string::npos) return "";
    return html.substr(from, html.find("</section>", from) - from);
  }
  // The card of one kind within a month.
  static std::string CardOf(const std::string& month, const std::string& cls) {
    const auto from = month.find("<article class=\"uvi-card " + cls + "\"");
    if (from == std::string::npos) return "";
    return month.substr(from, month.find("</article>", from) - from);
  }

  masterdata::MasterData md_;
};

TEST_F(TenantPageFigures, JanuaryWorkedOutByHand) {
  const masterdata::Access access{"T", "W1", D("2024-01-01"), std::nullopt, ""};
  const auto html = tenantpage::Render({Source(*store_), &md_, access, "2026-01", 5, kZeroInstant});
  ASSERT_TRUE(html) << html.error().Text();
  const std::string january = MonthOf(*html, "2026-01");
  ASSERT_FALSE(january.empty());
  // Thirteen months have figures; the months of 2024 have none.
  for (const std::string m : {"2025-01", "2025-06", "2025-12"}) EXPECT_FALSE(MonthOf(*html, m).empty()) << m;
  EXPECT_TRUE(MonthOf(*html, "2024-12").empty());

  // Allocator: 50 units since the reset × 1.5 = 75, × 0.4 kWh = 30 kWh.
  // December: (720 frozen − 480) × 1.5 = 360, so −79 %; January 2025:
  // 40 × 1.5 = 60, so +25 %. Per m²: 75 / 50 = 1.5 units against
  // (75 + 225) / 150 = 2, 25 % below; in kWh 0.6 and 0.8.
  const std::string heating = CardOf(january, "heat");
  EXPECT_THAT(heating, HasSubstr("<dd class=\"uvi-value\">75 Einheiten<span class=\"uvi-kwh\">30 kWh</span></dd>"));
  EXPECT_THAT(heating, HasSubstr("<dd>360 Einheiten <span class=\"uvi-trend\">▼ -79 %</span></dd>"));
  EXPECT_THAT(heating, HasSubstr("<dd>60 Einheiten <span class=\"uvi-trend\">▲ +25 %</span></dd>"));
  EXPECT_THAT(heating, HasSubstr("Ihr aktueller Verbrauch von 0,6 kWh/m² liegt 25 % unter dem Verbrauch eines "
                                 "normierten Durchschnittsnutzers (0,8 kWh/m²)."));

  // Hot water: 36,500 − 33,000 = 3.5 m³ = 210 kWh; December 3 m³ (+17 %),
  // January 2025 2 m³ (+75 %). Per m²: 70 l against 9,500 l / 150 m² =
  // 63.3 l, 11 % above; in kWh 4.2 and 3.8.
  const std::string water = CardOf(january, "hot");
  EXPECT_THAT(water, HasSubstr("<dd class=\"uvi-value\">3,500 m³<span class=\"uvi-kwh\">210 kWh</span></dd>"));
  EXPECT_THAT(water, HasSubstr("<dd>3,000 m³ <span class=\"uvi-trend\">▲ +17 %</span></dd>"));
  EXPECT_THAT(water, HasSubstr("<dd>2,000 m³ <span class=\"uvi-trend\">▲ +75 %</span></dd>"));
  EXPECT_THAT(water, HasSubstr("von 4,2 kWh/m² liegt 11 % über dem Verbrauch eines normierten Durchschnittsnutzers "
                               "(3,8 kWh/m²)."));

  // Heat meter: 4,900 − 4,000 = 900 kWh; December 1,000 (−10 %), January
  // 2025 300 (+200 %). Per m²: 18 against 2,500 / 150 = 16.7, 8 % above.
  const auto heatMeter = january.find("Heizung (Wärmemenge)");
  ASSERT_NE(heatMeter, std::string::npos);
  const std::string meterCard = january.substr(january.rfind("<article", heatMeter),
                                               january.find("</article>", heatMeter) - january.rfind("<article", heatMeter));
  EXPECT_THAT(meterCard, HasSubstr("<dd class=\"uvi-value\">900 kWh</dd>"));
  EXPECT_THAT(meterCard, HasSubstr("<dd>1000 kWh <span class=\"uvi-trend\">▼ -10 %</span></dd>"));
  EXPECT_THAT(meterCard, HasSubstr("<dd>300 kWh <span class=\"uvi-trend\">▲ +200 %</span></dd>"));
  EXPECT_THAT(meterCard, HasSubstr("von 18,0 kWh/m² liegt 8 % über dem Verbrauch eines normierten "
                                   "Durchschnittsnutzers (16,7 kWh/m²)."));

  // The readings rows: the January register, its day, the difference, the
  // factor and the consumption.
  EXPECT_THAT(january, HasSubstr("<tr><td data-label=\"Typ / Raum\">Heizung<br><span class=\"uvi-room\">Wohnen</span>"
                                 "</td><td data-label=\"Zähler\">40100001</td><td data-label=\"Stand\" class=\"num\">"
                                 "50 Einheiten<br><span class=\"uvi-room\">31.01.2026</span></td><td data-label="
                                 "\"Differenz\" class=\"num\">50 Einheiten</td><td data-label=\"Faktor\" class=\"num\">"
                                 "1,5</td><td data-label=\"Verbrauch\" class=\"num\">75 Einheiten</td></tr>"));
  EXPECT_THAT(january, HasSubstr("<td data-label=\"Zähler\">60100001</td><td data-label=\"Stand\" class=\"num\">"
                                 "36,500 m³<br><span class=\"uvi-room\">31.01.2026</span></td><td data-label="
                                 "\"Differenz\" class=\"num\">3,500 m³</td><td data-label=\"Faktor\" class=\"num\">1"
                                 "</td><td data-label=\"Verbrauch\" class=\"num\">3,500 m³</td></tr>"));
  EXPECT_THAT(january, HasSubstr("<td data-label=\"Zähler\">50100001</td><td data-label=\"Stand\" class=\"num\">"
                                 "4900 kWh<br><span class=\"uvi-room\">31.01.2026</span></td><td data-label="
                                 "\"Differenz\" class=\"num\">900 kWh</td><td data-label=\"Faktor\" class=\"num\">1"
                                 "</td><td data-label=\"Verbrauch\" class=\"num\">900 kWh</td></tr>"));
}

}  // namespace
}  // namespace orvanta::billing
