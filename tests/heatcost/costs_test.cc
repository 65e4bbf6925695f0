/*
 * Tests how heating costs are read, divided and stored. The money tests pin down which spellings
 * of an amount are accepted and how cents are written. The sharing tests require the parts to add
 * up to the exact total. The form tests compare full error messages, so a changed wording fails
 * them. The file test saves to a scratch directory and reads the costs back by period.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>

#include "orvanta/heatcost/heatcost.h"

namespace orvanta::heatcost {
namespace {

// For valid literals only: value() is taken without a check.
telegram::Day D(std::string_view s) { return telegram::ParseDay(s).value(); }

TEST(Money, ParseAndWrite) {
  struct Case {
    std::string text;
    std::int64_t cents;
  };
  for (const Case& c : std::vector<Case>{{"12.345,67", 1234567}, {"12345,67", 1234567}, {"12345.67", 1234567},
                                         {"1.234", 123400}, {"12,5", 1250}, {" 99 € ", 9900}, {"0,01", 1},
                                         {"1.234.567,89 €", 123456789}}) {
    // A refused amount turns into -1, which no case expects, so it shows up as an ordinary
    // mismatch.
    EXPECT_EQ(ParseEuro(c.text).value_or(-1), c.cents) << c.text;
  }
  // A point groups thousands only before groups of three digits; nothing
  // else is read as some other amount.
  for (const char* bad : {"", "-5", "12,345", "abc", "1e5", "12,3,4", "1.2.3", "1.23.456", "1.50,00", "12,", "12.",
                          ",5", "1.2345", "0x10", "1 000"}) {
    EXPECT_FALSE(ParseEuro(bad)) << bad;
  }
  EXPECT_EQ(Euro(1234567), "12.345,67 €");
  EXPECT_EQ(Euro(5), "0,05 €");
  EXPECT_EQ(Euro(-100000), "-1.000,00 €");
}

TEST(ShareOut, LargestRemaindersTakeTheLeftoverCents) {
  // Each share is 33.33 cents; rounding down gives 99, and on equal remainders the spare cent goes
  // to the first.
  EXPECT_EQ(ShareOut(100, {1, 1, 1}).value(), (std::vector<std::int64_t>{34, 33, 33}));
  // Rounded down, the shares are 1, 3, 0 and 5, which is 9. The spare cent goes to the remainder
  // of 0.67, and a weight of zero gets nothing.
  EXPECT_EQ(ShareOut(10, {1, 2, 0, 3}).value(), (std::vector<std::int64_t>{2, 3, 0, 5}));  // 1,67 3,33 0 5
  EXPECT_EQ(ShareOut(5, {0.1, 0.1}).value(), (std::vector<std::int64_t>{3, 2}));
  for (std::int64_t cents : {1LL, 7LL, 1001LL, 123456789LL, 99999999999LL}) {
    // The tiny 1e-3 beside weights in the tens of thousands tests a share close to zero.
    const std::vector<double> weights{48.5 * 365, 62 * 212, 62 * 153, 75.25 * 365, 1e-3, 103.5 * 17};
    const auto shares = ShareOut(cents, weights).value();
    EXPECT_EQ(std::accumulate(shares.begin(), shares.end(), std::int64_t{0}), cents);
    for (std::size_t i = 0; i < shares.size(); ++i) {
      const double exact = static_cast<double>(cents) * weights[i] / std::accumulate(weights.begin(), weights.end(), 0.0);
      // Rounding may move a share down or up to a neighbouring cent, but never by a full cent.
      EXPECT_LT(std::abs(static_cast<double>(shares[i]) - exact), 1.0) << cents << " " << i;
    }
  }
}

TEST(ShareOut, RefusesWeightsThatAreNoNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1e307 * 365 is beyond the range of a double and is already infinite when ShareOut sees it. The
  // pair -1 and 2 has a positive sum, so checking the sum alone would not refuse it.
  for (const std::vector<double>& weights : std::vector<std::vector<double>>{
           {1e307 * 365, 1}, {inf, 1}, {std::nan(""), 1}, {0, 0}, {-1, 2}, {}}) {
    EXPECT_FALSE(ShareOut(100, weights)) << weights.size();
  }
}

TEST(CostsForm, ParsesAndRefuses) {
  masterdata::MasterData md;
  // Both points are heat meters, but only WM has no unit. That difference is why WM is accepted
  // below and W1-H refused.
  md.MeterPoints = {{"WM", "", "Keller", masterdata::kHeatMeter}, {"W1-H", "W1", "", masterdata::kHeatMeter}};
  const billing::BillingPeriod period{D("2025-01-01"), D("2025-12-31")};
  // The fields are heating costs, hot water costs, the combined choice, consumption percent,
  // energy, heat meter point and hot water temperature. "1.200" reads as 1200 euros, so 120000
  // cents.
  auto c = ParseCosts({"8.000,00", "1.200", "0", "65", "", "", ""}, period, md).value();
  EXPECT_EQ(c.HeatingCents, 800000);
  EXPECT_EQ(c.HotWaterCents, 120000);
  EXPECT_EQ(c.ConsumptionPercent, 65);
  EXPECT_FALSE(c.Combined);
  // A combined plant gives its energy and either a hot water temperature, as here, or a heat meter
  // point, as in the next form.
  c = ParseCosts({"9.000", "", "1", "70", "1.234.567,5", "", "60.5"}, period, md).value();
  EXPECT_DOUBLE_EQ(c.EnergyKWh, 1234567.5);
  EXPECT_DOUBLE_EQ(c.HotWaterCelsius, 60.5);
  c = ParseCosts({"9.000", "", "1", "70", "95.000", "WM", ""}, period, md).value();
  EXPECT_TRUE(c.Combined);
  EXPECT_EQ(c.HotWaterHeatMeterPoint, "WM");
  EXPECT_DOUBLE_EQ(c.EnergyKWh, 95000);
  struct Bad {
    CostsForm form;
    std::string message;
  };
  // Each form has one fault, so its message is unambiguous. 0x46, 7e1 and 70.0 all equal the
  // permitted 70, which shows that the spelling is refused and not the value.
  for (const Bad& b : std::vector<Bad>{
           {{"x", "", "0", "70", "", "", ""}, "Heizkosten: „x“ ist kein Betrag in Euro (zum Beispiel 12.345,67)."},
           {{"1.2.3", "", "0", "70", "", "", ""}, "Heizkosten: „1.2.3“ ist kein Betrag in Euro (zum Beispiel 12.345,67)."},
           {{"100", "", "0", "75", "", "", ""}, "Der Anteil nach Verbrauch muss eine ganze Zahl von 50 bis 70 Prozent sein."},
           {{"100", "", "0", "0x46", "", "", ""}, "Der Anteil nach Verbrauch muss eine ganze Zahl von 50 bis 70 Prozent sein."},
           {{"100", "", "0", "7e1", "", "", ""}, "Der Anteil nach Verbrauch muss eine ganze Zahl von 50 bis 70 Prozent sein."},
           {{"100", "", "0", "70.0", "", "", ""}, "Der Anteil nach Verbrauch muss eine ganze Zahl von 50 bis 70 Prozent sein."},
           {{"100", "", "2", "70", "", "", ""}, "Bitte wählen, ob Heizung und Warmwasser getrennte Kosten haben oder eine Anlage."},
           {{"100", "", "1", "70", "1e5", "", "60"}, "Eingesetzte Energie: „1e5“ ist keine Zahl."},
           {{"100", "", "1", "70", "5000", "", "inf"}, "Warmwassertemperatur: „inf“ ist keine Zahl."},
           {{"100", "", "1", "70", "", "", "60"}, "Eingesetzte Energie: „“ ist keine Zahl."},
           {{"100", "", "1", "70", "5000", "W1-H", ""}, "„W1-H“ ist kein Wärmezähler des Hauses."},
           {{"100", "", "1", "70", "5000", "", "8"}, "Die Warmwassertemperatur muss über 10 und höchstens 95 °C liegen."}}) {
    auto r = ParseCosts(b.form, period, md);
    // Has to stop the test here, because a successful result has no error to read on the next
    // line.
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().Text(), b.message);
  }
}

TEST(CostsFile, KeepsOnePerPeriodAndReadsBack) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvanta-heatcost-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / kCostsFile).string();
  // A file that does not exist yet reads as an empty list, not as an error.
  EXPECT_TRUE(LoadCosts(path).value().empty());
  Costs a;
  a.Period = {D("2025-01-01"), D("2025-12-31")};
  a.HeatingCents = 100;
  // Copied before a changes, so the two differ only in their period.
  Costs b = a;
  b.Period = {D("2024-01-01"), D("2024-12-31")};
  ASSERT_TRUE(SaveCosts(path, a));
  ASSERT_TRUE(SaveCosts(path, b));
  a.HeatingCents = 250;
  a.Combined = true;
  a.EnergyKWh = 1234.5;
  a.HotWaterHeatMeterPoint = "WM";
  // The third save reuses the period of the first and must replace it, leaving two entries.
  ASSERT_TRUE(SaveCosts(path, a));
  const auto all = LoadCosts(path).value();
  ASSERT_EQ(all.size(), 2u);
  // 2025 was saved first, so finding 2024 in front shows that the list does not follow the order
  // of saving.
  EXPECT_EQ(all[0].Period.From, D("2024-01-01"));
  const auto found = CostsFor(all, a.Period).value();
  EXPECT_EQ(found.HeatingCents, 250);
  EXPECT_TRUE(found.Combined);
  EXPECT_DOUBLE_EQ(found.EnergyKWh, 1234.5);
  EXPECT_EQ(found.HotWaterHeatMeterPoint, "WM");
  // No temporary file may remain beside the costs after a successful save.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvanta::heatcost
