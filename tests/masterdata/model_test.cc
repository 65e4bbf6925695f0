/*
 * These tests cover the rules the model types answer by themselves, without forms or files: what a
 * kind of meter counts as, which constants apply when none are set, and which meter belongs to a
 * place or number on a given day. The lookups build on the rule that a meter is active on its
 * installation and removal days alike, so two meters can match on a swap day.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace orvanta::masterdata {
namespace {

TEST(Kind, Table) {
  struct Case {
    int value;
    std::string_view text;
    bool known, billable, kwh;
  };
  // Gas is known but not billable, and only the heat meter counts in kWh. Values outside 0 to 4,
  // here 5 and -1, are unknown and answer no to each question.
  const Case cases[] = {{0, "heat cost allocator", true, true, false}, {1, "hot water", true, true, false},
                        {2, "cold water", true, true, false},         {3, "heat meter", true, true, true},
                        {4, "gas", true, false, false},               {5, "unknown", false, false, false},
                        {-1, "unknown", false, false, false}};
  for (const Case& c : cases) {
    Kind k{c.value};
    EXPECT_EQ(k.String(), c.text) << c.value;
    EXPECT_EQ(k.Known(), c.known) << c.value;
    EXPECT_EQ(k.Billable(), c.billable) << c.value;
    EXPECT_EQ(k.CountsKWh(), c.kwh) << c.value;
  }
}

TEST(MeterPoint, PartOfBilling) {
  EXPECT_TRUE((MeterPoint{"P", "W1", "", kHeatMeter}).PartOfBilling());
  EXPECT_FALSE((MeterPoint{"P", "W1", "", kGas}).PartOfBilling());
  // A billable kind is not enough: a place without a unit stays out of billing.
  EXPECT_FALSE((MeterPoint{"P", "", "", kHeatMeter}).PartOfBilling());
  EXPECT_TRUE((MeterPoint{"P", "W1", "", kHotWater}).InUnit("W1"));
  EXPECT_FALSE((MeterPoint{"P", "W1", "", kHotWater}).InUnit("W2"));
  // An empty unit ID matches nothing, not even an empty question, so places of the whole house are
  // not taken for those of a unit.
  EXPECT_FALSE((MeterPoint{"P", "", "", kHotWater}).InUnit(""));
}

TEST(Building, EffectiveConstants) {
  Building b;
  EXPECT_EQ(b.EffectiveHeatingKWhPerUnit(), 1.0);
  EXPECT_EQ(b.EffectiveHotWaterKWhPerM3(), 125.0);
  // Only zero is replaced by the default; another value, even a negative one, comes back
  // unchanged.
  b.HotWaterKWhPerM3 = -2;
  EXPECT_EQ(b.EffectiveHotWaterKWhPerM3(), -2);
  EXPECT_EQ(Meter{}.EffectiveFactor(), 1.0);
}

TEST(Meter, ActiveIncludesBothEnds) {
  Meter m = M("10000001", "P", "2024-01-10", "2024-01-20");
  EXPECT_FALSE(m.Active(D("2024-01-09")));
  EXPECT_TRUE(m.Active(D("2024-01-10")));
  EXPECT_TRUE(m.Active(D("2024-01-20")));
  EXPECT_FALSE(m.Active(D("2024-01-21")));
  // Without an installation day the meter counts as present from the beginning, and only its
  // removal limits it.
  Meter always = M("10000001", "P", "", "2024-01-20");
  EXPECT_TRUE(always.Active(D("1970-01-01")));
  EXPECT_FALSE(always.Active(D("2024-01-21")));
}

TEST(MasterData, Lookups) {
  MasterData md = SmallHouse();
  md.Meters.push_back(M("10000006", "W2-HKV", "2024-05-10"));  // same day as 10000004, later in order
  auto at = md.MetersAt("W2-HKV");
  ASSERT_EQ(at.size(), 3u);
  // The order is by installation: 10000003 has no date and comes first, and the two installed on
  // the same day keep their order in the list.
  EXPECT_EQ(at[0].Number, "10000003");
  EXPECT_EQ(at[1].Number, "10000004");
  EXPECT_EQ(at[2].Number, "10000006");

  EXPECT_EQ(md.ActiveMeter("W2-HKV", D("2024-05-09"))->Number, "10000003");
  // All three meters are active on this day. The newer installation wins over the outgoing meter,
  // and of the two installed together the first in the list is taken.
  EXPECT_EQ(md.ActiveMeter("W2-HKV", D("2024-05-10"))->Number, "10000004");
  EXPECT_EQ(md.ActiveMeter("W1-WW", D("2022-12-31")), std::nullopt);
  // The last meter installed is found even after its removal.
  MasterData removed;
  removed.Meters = {M("20000001", "P", "2024-01-01", "2024-02-01")};
  EXPECT_EQ(removed.ActiveMeter("P", D("2024-06-01"))->Number, "20000001");

  MasterData reused;
  // The same number is used at two places, one after the other, so the day decides which entry is
  // meant.
  reused.Meters = {M("30000001", "P", "2024-01-01", "2024-01-31"), M("30000001", "Q", "2024-03-01")};
  EXPECT_EQ(reused.MeterByNumber("30000001", D("2024-01-15"))->MeterPointID, "P");
  EXPECT_EQ(reused.MeterByNumber("30000001", D("2024-03-15"))->MeterPointID, "Q");
  // Between the two periods there is no match; unlike ActiveMeter, this lookup does not fall back
  // to a removed meter.
  EXPECT_EQ(reused.MeterByNumber("30000001", D("2024-02-15")), std::nullopt);
}

}  // namespace
}  // namespace orvanta::masterdata
