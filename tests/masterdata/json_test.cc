/*
 * These tests pin the JSON form of the master data in both directions. ToJSON is compared as exact
 * text, since key order, omitted keys and number format are part of the format. FromJSON is
 * checked through the values it yields, through writing its result again, and through the error
 * text for documents it refuses.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace orvanta::masterdata {
namespace {

TEST(JSON, WritesKeysInOrderWithOmitRulesAndShortNumbers) {
  MasterData md;
  md.Building = {"Haus <A&B>", 0.5, 125, true};
  // This flag makes the empty access list come out as [] instead of null.
  md.ListsFilled.Accesses = true;
  md.Units = {{"W1", "EG", 62}};
  md.MeterPoints = {{"P1", "W1", "Bad", kHotWater}};
  Meter plain = M("12345678", "P1", "2024-01-01");
  plain.AESKey[15] = 0xAB;
  Meter full = M("12345679", "P1", "", "2024-02-01");
  full.Factor = 0.8;
  full.FreezeMonth = 12;
  md.Meters = {plain, full};
  EXPECT_EQ(ToJSON(md), R"({
  "Building": {
    "name": "Haus \u003cA\u0026B\u003e",
    "heating_kwh_per_unit": 0.5,
    "hot_water_kwh_per_m3": 125,
    "uvi_compact": true
  },
  "Units": [
    {
      "ID": "W1",
      "Name": "EG",
      "AreaM2": 62
    }
  ],
  "MeterPoints": [
    {
      "ID": "P1",
      "UnitID": "W1",
      "Room": "Bad",
      "Kind": 1
    }
  ],
  "Meters": [
    {
      "number": "12345678",
      "meter_point_id": "P1",
      "aes_key": "000000000000000000000000000000ab",
      "installed_at": "2024-01-01",
      "start_reading": 0
    },
    {
      "number": "12345679",
      "meter_point_id": "P1",
      "aes_key": "00000000000000000000000000000000",
      "installed_at": "",
      "start_reading": 0,
      "removed_at": "2024-02-01",
      "end_reading": 100,
      "factor": 0.8,
      "freeze_month": 12
    }
  ],
  "Accesses": []
}
)");
}

TEST(JSON, EmptyListsNeverFilledAreNull) {
  MasterData md;
  std::string text = ToJSON(md);
  EXPECT_NE(text.find("\"Units\": null"), std::string::npos);
  // A zero constant is still written, but a false uvi_compact is left out.
  EXPECT_NE(text.find("\"heating_kwh_per_unit\": 0,"), std::string::npos);
  EXPECT_EQ(text.find("uvi_compact"), std::string::npos);
  // Both lists are empty after reading, yet the reader remembers which one was given as [] and
  // which as null, so that writing returns the same form.
  auto back = FromJSON(R"({"Units": [], "MeterPoints": null})").value();
  EXPECT_TRUE(back.Units.empty());
  EXPECT_NE(ToJSON(back).find("\"Units\": []"), std::string::npos);
  EXPECT_NE(ToJSON(back).find("\"MeterPoints\": null"), std::string::npos);
}

TEST(JSON, RoundTrip) {
  MasterData md = SmallHouse();
  // The fixture leaves the end of an access, the keys and the readings at their defaults. These
  // values make the round trip carry an optional date, a full key and a negative number.
  md.Accesses[0].End = D("2025-12-31");
  md.Meters[0].AESKey.fill(0x5A);
  md.Meters[0].StartReading = -42;
  auto back = FromJSON(ToJSON(md));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(ToJSON(*back), ToJSON(md));
  // Equal texts alone would not show a field that the writer drops both times, so some fields are
  // compared directly.
  EXPECT_EQ(back->Meters[0].AESKey, md.Meters[0].AESKey);
  EXPECT_EQ(back->Accesses[0].End, D("2025-12-31"));
  EXPECT_EQ(back->Meters[2].RemovedAt, D("2024-05-10"));
}

// A tenant's name is written only where there is one: files from before
// names read as without, and write back as they were.
TEST(JSON, TenantNamesOnlyWhereGiven) {
  MasterData md = SmallHouse();
  const std::string without = ToJSON(md);
  EXPECT_EQ(without.find("\"Name\": \"Erika"), std::string::npos);
  // Reading a document without the name and writing it must not add an empty one.
  EXPECT_EQ(ToJSON(FromJSON(without).value()), without);
  md.Accesses[0].Name = "Erika Muster";
  const MasterData back = FromJSON(ToJSON(md)).value();
  EXPECT_EQ(back.Accesses[0].Name, "Erika Muster");
  EXPECT_EQ(back.Accesses, md.Accesses);
}

TEST(JSON, OlderFactorNameIsReadAndNotWritten) {
  // A factor of 0 does not block the older name, so 0.8 is taken. Upper-case hex digits are read
  // and the unknown key is passed over.
  auto md = FromJSON(R"({"Meters": [{"number": "12345678", "aes_key": "000102030405060708090A0B0C0D0E0F",
                         "factor": 0, "kc_factor": 0.8, "unknown": 1}]})");
  ASSERT_TRUE(md) << md.error().Text();
  EXPECT_EQ(md->Meters[0].Factor, 0.8);
  EXPECT_EQ(md->Meters[0].AESKey[10], 0x0A);
  std::string text = ToJSON(*md);
  EXPECT_NE(text.find("\"factor\": 0.8"), std::string::npos);
  EXPECT_EQ(text.find("kc_factor"), std::string::npos);
}

TEST(JSON, RefusesBadDocumentsWhole) {
  // Builds a document with one meter whose key is the only thing that varies.
  auto meter = [](std::string key) {
    return R"({"Meters": [{"number": "12345678", "aes_key": ")" + key + R"("}]})";
  };
  struct Case {
    std::string doc, error;
  };
  // Two hex digits make a byte, so 30 digits give 15 bytes and 34 give 17. An odd count of 31 is
  // reported as bad hex, not as a wrong length, and "zz" fails although the length of 32 is right.
  // A missing key is treated like an empty one.
  const Case cases[] = {
      {meter(std::string(30, 'a')), "masterdata: meter 12345678: AES key must be 16 bytes (32 hex characters), got 15"},
      {meter(std::string(34, 'a')), "masterdata: meter 12345678: AES key must be 16 bytes (32 hex characters), got 17"},
      {meter(""), "masterdata: meter 12345678: AES key must be 16 bytes (32 hex characters), got 0"},
      {R"({"Meters": [{"number": "1"}]})", "masterdata: meter 1: AES key must be 16 bytes (32 hex characters), got 0"},
      {meter(std::string(31, 'a')), "masterdata: meter 12345678: AES key is not valid hex: encoding/hex: odd length hex string"},
      {meter("zz" + std::string(30, '0')),
       "masterdata: meter 12345678: AES key is not valid hex: encoding/hex: invalid byte: U+007A \"z\""},
  };
  for (const Case& c : cases) {
    auto md = FromJSON(c.doc);
    ASSERT_FALSE(md) << c.doc;
    EXPECT_EQ(md.error().Text(), c.error);
  }
  // In turn: a cut-off document, a list at the top level, an object in place of a list, text in
  // place of a number, a fractional kind and a thirteenth month.
  for (std::string_view bad : {"{", "[]", R"({"Units": {}})", R"({"Units": [{"AreaM2": "x"}]})",
                               R"({"MeterPoints": [{"Kind": 1.5}]})", R"({"Accesses": [{"Start": "2024-13-01"}]})"}) {
    EXPECT_FALSE(FromJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvanta::masterdata
