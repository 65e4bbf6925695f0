/*
 * Runs Validate over master data built by hand and compares the returned Errors and Warnings with
 * exact texts. Most expectations use ElementsAre, which fixes number and order as well as wording,
 * so an added, dropped or moved message fails a test. The table-driven tests build the document
 * inside the loop or replace its one meter, so no finding carries over from one row to the next.
 * Texts for factors and areas are in German, the others in English.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.h"

namespace orvanta::masterdata {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Validate, SmallHouseIsValid) {
  Diagnostics d = Validate(SmallHouse());
  EXPECT_THAT(d.Errors, IsEmpty());
  EXPECT_THAT(d.Warnings, IsEmpty());
}

TEST(Validate, UnitsPointsAndAccesses) {
  MasterData md;
  // The two U1 entries give one uniqueness error. Only the first of them, with area 0, can cause
  // the area error that closes the expected list; the second has 50.
  md.Units = {{"U1", "", 0}, {"U1", "", 50}, {"U3", "", 0}};
  md.MeterPoints = {{"P1", "U1", "", kGas}, {"P1", "U1", "", kHeatCostAllocator}, {"P9", "X", "", Kind{7}}};
  // Both meter points get a meter, because a point without one would add a warning and the last
  // check expects none.
  md.Meters = {M("10000001", "P1", ""), M("10000002", "P9", "")};
  // Messages show at most the end of a token: LONGTOKEN1234 becomes …1234, while the four
  // characters of ABCD are left out altogether.
  md.Accesses = {{"", "", {}, {}, ""},
                 {"ABCD", "U1", D("2024-01-01"), {}, ""},
                 {"ABCD", "", D("2024-01-01"), {}, ""},
                 {"LONGTOKEN1234", "ZZ", D("2024-02-01"), D("2024-01-01"), ""}};
  Diagnostics d = Validate(md);
  EXPECT_THAT(d.Errors,
              ElementsAre(R"x(unit "U1": ID is not unique)x", R"x(meter point "P1": ID is not unique)x",
                          R"x(meter point "P9": unknown consumption type 7)x",
                          R"x(meter point "P9": refers to unknown unit "X")x",
                          R"x(access for unit "(no unit)": empty token)x",
                          R"x(access for unit "(no unit)": token is not unique)x",
                          R"x(access …: refers to unknown unit "")x",
                          R"x(access …1234: refers to unknown unit "ZZ")x",
                          R"x(access …1234: ends (2024-01-01) before it starts (2024-02-01))x",
                          // U1 carries a gas meter point, which still needs an area; U3 has none.
                          R"x(unit "U1": area must be greater than zero)x"));
  EXPECT_THAT(d.Warnings, IsEmpty());
}

TEST(Validate, RatingFactors) {
  MasterData md;
  // The point names no unit. The sound rows expect no error at all, so an empty unit ID is
  // accepted here, unlike one that names an unknown unit.
  md.MeterPoints = {{"P1", "", "", kHeatCostAllocator}};
  // Zero means unset and passes, 100 is still allowed, and six decimals pass where the seven of
  // 0.1234567 do not. For 1e-200 and infinity only the start of the message is fixed, not how the
  // number is written out.
  const struct {
    double factor;
    const char* error;  // none for a sound factor
  } cases[] = {
      {0, nullptr},  // not set
      {0.000001, nullptr},
      {100, nullptr},
      {1e-200, R"x(Zähler "10000001": Faktor 0.)x"},
      {-0.5, R"x(Zähler "10000001": Faktor -0.5 muss größer als 0 sein)x"},
      {100.5, R"x(Zähler "10000001": Faktor 100.5 darf höchstens 100 sein)x"},
      {0.1234567, R"x(Zähler "10000001": Faktor 0.1234567 hat mehr als 6 Nachkommastellen)x"},
      {std::numeric_limits<double>::infinity(), R"x(Zähler "10000001": Faktor )x"},
  };
  for (const auto& c : cases) {
    Meter m = M("10000001", "P1", "");
    m.Factor = c.factor;
    md.Meters = {m};
    const Diagnostics d = Validate(md);
    if (c.error == nullptr) {
      EXPECT_THAT(d.Errors, IsEmpty()) << c.factor;
    } else {
      // Each bad factor must give exactly one error. ASSERT ends the test otherwise, since reading
      // Errors[0] from an empty list is undefined behaviour.
      ASSERT_EQ(d.Errors.size(), 1u) << c.factor;
      EXPECT_THAT(d.Errors[0], ::testing::StartsWith(c.error)) << c.factor;
    }
  }
}

TEST(Validate, AreasAFileWrittenByHandMayHold) {
  // The upper limit includes 100000 itself. A finite area above it, even 1e307, gets the limit's
  // message, while infinity and NaN are told that a number is needed. W1 has no meter point, so
  // these checks do not depend on what the unit measures.
  const struct {
    double area;
    const char* error;  // none for a sound area
  } cases[] = {
      {72.5, nullptr},
      {100000, nullptr},
      {100000.5, R"x(Wohnung "W1": Die Fläche darf höchstens 100.000 m² sein.)x"},
      {1e307, R"x(Wohnung "W1": Die Fläche darf höchstens 100.000 m² sein.)x"},
      {std::numeric_limits<double>::infinity(), R"x(Wohnung "W1": Die Fläche muss eine Zahl größer als 0 sein.)x"},
      {std::nan(""), R"x(Wohnung "W1": Die Fläche muss eine Zahl größer als 0 sein.)x"},
  };
  for (const auto& c : cases) {
    MasterData md;
    md.Units = {{"W1", "", c.area}};
    const Diagnostics d = Validate(md);
    if (c.error == nullptr) {
      EXPECT_THAT(d.Errors, IsEmpty()) << c.area;
    } else {
      EXPECT_THAT(d.Errors, ElementsAre(c.error)) << c.area;
    }
  }
}

TEST(Validate, Meters) {
  MasterData md;
  md.MeterPoints = {{"P1", "", "", kColdWater}, {"P2", "", "", kColdWater}, {"P3", "", "", kColdWater}};
  Meter open = M("12345678", "P1", "2024-01-01");
  Meter back = M("12345678", "P1", "2023-01-01", "2024-01-01");  // taken out and put back: fine
  Meter elsewhere = M("12345678", "P2", "");
  Meter third = M("12345678", "P4", "");
  // Sets a removal date without an end reading, which breaks the rule that both go together, and a
  // freeze month one past the last valid value.
  Meter halfClosed = M("22222222", "P3", "");
  halfClosed.RemovedAt = D("2024-01-01");
  halfClosed.FreezeMonth = 13;
  // The list order differs from the order in time. At P3 the undated 1234567 and 22222222 come
  // ahead of 1234567a from 2025, so the neighbours checked are 1234567 with 22222222 (never
  // closed) and 22222222 with 1234567a (gap from 2024-01-01). Number 12345678 is compared with its
  // first point, P1, hence the pairs P1/P2 and P1/P4 but not P2/P4.
  md.Meters = {back, open, M("1234567", "P3", ""), M("1234567a", "P3", "2025-01-01"), elsewhere, third,
               halfClosed};
  Diagnostics d = Validate(md);
  EXPECT_THAT(d.Errors,
              ElementsAre(R"x(meter "1234567": number must be exactly 8 digits)x",
                          R"x(meter "1234567a": number must be exactly 8 digits)x",
                          R"x(meter "12345678": appears at both meter point "P1" and "P2")x",
                          R"x(meter "12345678": appears at both meter point "P1" and "P4")x",
                          R"x(meter "12345678": refers to unknown meter point "P4")x",
                          R"x(meter "22222222": removal date and end reading must both be set, or neither)x",
                          R"x(meter "22222222": freeze month must be between 1 and 12)x",
                          R"x(meter point "P3": meter "1234567" was never closed off (no removal date) before meter "22222222" was installed)x",
                          R"x(meter point "P3": gap between meter "22222222"'s removal (2024-01-01) and meter "1234567a"'s installation (2025-01-01))x"));
}

TEST(Validate, MeterSuccessions) {
  struct Case {
    std::string_view installed;
    bool closeOld;
    std::vector<std::string> errors;
  };
  // The old meter leaves on 2024-05-10 when it is closed. Installing the new one that same day is
  // a clean handover, one day later is a gap and one day earlier an overlap.
  const Case cases[] = {
      {"2024-05-10", true, {}},
      {"2024-05-11", true,
       {R"x(meter point "P": gap between meter "10000001"'s removal (2024-05-10) and meter "10000002"'s installation (2024-05-11))x"}},
      {"2024-05-09", true,
       {R"x(meter point "P": meter "10000002" is installed before meter "10000001" was removed (overlap))x"}},
      {"2024-05-10", false,
       {R"x(meter point "P": meter "10000001" was never closed off (no removal date) before meter "10000002" was installed)x"}},
  };
  for (const Case& c : cases) {
    MasterData md;
    md.MeterPoints = {{"P", "", "", kHeatMeter}, {"EMPTY", "", "", kHeatMeter}};
    // The newer meter is listed first, so the expected errors depend on Validate ordering meters
    // by installation date.
    md.Meters = {M("10000002", "P", c.installed, "2024-06-01"),
                 c.closeOld ? M("10000001", "P", "2024-01-01", "2024-05-10") : M("10000001", "P", "2024-01-01")};
    Diagnostics d = Validate(md);
    EXPECT_EQ(d.Errors, c.errors) << c.installed;
    // EMPTY yields a warning, not an error. P ends with a meter removed on 2024-06-01 and no
    // successor, which is reported in neither list.
    EXPECT_THAT(d.Warnings, ElementsAre(R"x(meter point "EMPTY": has no meter)x"));
  }
}

}  // namespace
}  // namespace orvanta::masterdata
