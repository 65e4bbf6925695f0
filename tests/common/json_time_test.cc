/*
 * Pins the exact text WriteJSON produces, and checks FormatRFC3339 and ParseRFC3339 against one
 * instant written in several zone offsets.
 */
#include <gtest/gtest.h>

#include "orvanta/common/json.h"
#include "orvanta/common/rfc3339.h"

namespace orvanta {
namespace {

TEST(JSONWriter, NumbersInShortestExactForm) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array({125.0, 0.5, 62.75, -3.0, 0.0, 1e21, 1e-7, 123456789.0,
                                                              0.1, 7, -12});
  // Whole doubles lose their fraction, 125.0 becoming 125, and exponents get no padding zero. The
  // 0 puts everything on one line.
  EXPECT_EQ(WriteJSON(doc, {0, true}), "[125,0.5,62.75,-3,0,1e+21,1e-7,123456789,0.1,7,-12]");
}

TEST(JSONWriter, StringsAndLayout) {
  nlohmann::ordered_json doc;
  doc["b"] = "<a&b>\n\t\"\\\x01";
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD; U+2028 is escaped, while ü stays as
  // it is. Keys keep their order of insertion, b before a.
  doc["a"] = std::string("\xff") + "\u2028ü";
  doc["e"] = nlohmann::ordered_json::object();
  doc["l"] = nlohmann::ordered_json::array();
  doc["n"] = nullptr;
  EXPECT_EQ(WriteJSON(doc),
            "{\n  \"b\": \"\\u003ca\\u0026b\\u003e\\n\\t\\\"\\\\\\u0001\",\n  \"a\": \"\\ufffd\\u2028ü\",\n"
            "  \"e\": {},\n  \"l\": [],\n  \"n\": null\n}");
  EXPECT_EQ(WriteJSON(nlohmann::ordered_json("<"), {0, false}), "\"<\"");
}

TEST(RFC3339, FormatsWithTheZoneOffsetAndOptionalFraction) {
  const auto utc = cctz::utc_time_zone();
  const auto berlin = cctz::fixed_time_zone(std::chrono::hours(2));
  Instant at = std::chrono::sys_days{std::chrono::year{2024} / 6 / 30} + std::chrono::hours{23} +
               std::chrono::minutes{30};
  EXPECT_EQ(FormatRFC3339(at, utc), "2024-06-30T23:30:00Z");
  EXPECT_EQ(FormatRFC3339(at, berlin), "2024-07-01T01:30:00+02:00");
  // 120 µs is .000120, written without its trailing zero.
  EXPECT_EQ(FormatRFC3339(at + std::chrono::microseconds(120), utc), "2024-06-30T23:30:00.00012Z");
  EXPECT_EQ(FormatRFC3339(kZeroInstant, utc), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, Parses) {
  Instant at = std::chrono::sys_days{std::chrono::year{2024} / 6 / 30} + std::chrono::hours{23} +
               std::chrono::minutes{30};
  EXPECT_EQ(ParseRFC3339("2024-06-30T23:30:00Z").value(), at);
  EXPECT_EQ(ParseRFC3339("2024-07-01T01:30:00+02:00").value(), at);
  EXPECT_EQ(ParseRFC3339("2024-06-30T22:30:00.5-01:00").value(), at + std::chrono::milliseconds(500));
  // Digits past the microsecond are cut, not rounded: .123456789 gives 123456 µs, where rounding
  // would give 123457.
  EXPECT_EQ(ParseRFC3339("2024-06-30T23:30:00.123456789Z").value(), at + std::chrono::microseconds(123456));
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z").value(), kZeroInstant);
  // In turn: no time, no offset, a 31 June, a point without digits, a one-digit offset hour, a
  // space for the T, text after the Z.
  for (const char* bad : {"2024-06-30", "2024-06-30T23:30:00", "2024-06-31T00:00:00Z", "2024-06-30T23:30:00.Z",
                          "2024-06-30T23:30:00+2:00", "2024-06-30 23:30:00Z", "2024-06-30T23:30:00Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvanta
