/*
 * Pins down Day as a calendar date in Berlin time. Texts enter through ParseDay, which reports bad
 * input as an error value, and instants enter through DayOf, which needs the zone rules checked in
 * the first test. Arithmetic then counts calendar days, whatever their length in hours. Using an
 * empty Day is treated differently from bad input: it throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "orvanta/telegram/telegram.h"

namespace orvanta::telegram {
namespace {

// For literals known to be valid; tests of bad texts call ParseDay directly.
Day D(std::string_view text) { return ParseDay(text).value(); }

Instant UTC(int y, unsigned mo, unsigned d, int h, int mi) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours{h} +
         std::chrono::minutes{mi};
}

TEST(Day, ZoneComesFromInsideTheProgram) {
  ASSERT_TRUE(Init()) << Init().error().Text();
  EXPECT_EQ(Local().name(), "Europe/Berlin");
  // Summer time proves real zone rules, not a fixed offset.
  EXPECT_EQ(Local().lookup(std::chrono::time_point_cast<cctz::seconds>(UTC(2024, 7, 1, 0, 0))).offset,
            7200);
  EXPECT_EQ(Local().lookup(std::chrono::time_point_cast<cctz::seconds>(UTC(2024, 1, 1, 0, 0))).offset,
            3600);
}

TEST(Day, ParseAcceptsRealDatesOnly) {
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  };
  // The shape is checked before the calendar, so "2024-1-01" gets the "want YYYY-MM-DD" error and
  // "2024-04-31" a range error. 2000 is a leap year as a multiple of 400, 1900 is not.
  const Case cases[] = {
      {"2024-02-29", ""},
      {"2000-02-29", ""},
      {"2023-02-29",
       R"(telegram: invalid day "2023-02-29": parsing time "2023-02-29": day out of range)"},
      {"1900-02-29",
       R"(telegram: invalid day "1900-02-29": parsing time "1900-02-29": day out of range)"},
      {"2024-13-01",
       R"(telegram: invalid day "2024-13-01": parsing time "2024-13-01": month out of range)"},
      {"2024-04-31",
       R"(telegram: invalid day "2024-04-31": parsing time "2024-04-31": day out of range)"},
      {"2024-1-01", R"(telegram: invalid day "2024-1-01", want YYYY-MM-DD)"},
      {"2024-01-01 ", R"(telegram: invalid day "2024-01-01 ", want YYYY-MM-DD)"},
      {"", R"(telegram: invalid day "", want YYYY-MM-DD)"},
      {"２０２４-01-01", R"(telegram: invalid day "２０２４-01-01", want YYYY-MM-DD)"},
  };
  for (const Case& c : cases) {
    auto day = ParseDay(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(day) << c.text;
      EXPECT_EQ(day->String(), c.text);
    } else {
      ASSERT_FALSE(day) << c.text;
      EXPECT_EQ(day.error().Text(), c.error);
    }
  }
}

TEST(Day, Arithmetic) {
  EXPECT_EQ(D("2024-12-31").AddDays(1), D("2025-01-01"));
  EXPECT_EQ(D("2024-03-01").AddDays(-1), D("2024-02-29"));
  EXPECT_EQ(D("2024-03-30").AddDays(2), D("2024-04-01"));  // across the change to summer time
  EXPECT_EQ(D("2024-10-26").AddDays(1), D("2024-10-27"));  // the 25-hour day
  EXPECT_EQ(D("2024-03-30").DaysUntil(D("2024-03-31")), 1);
  EXPECT_EQ(D("2024-10-27").DaysUntil(D("2024-10-28")), 1);
  // From local midnight to local midnight this March has only 743 hours, and dividing by 24 would
  // yield 30 whole days instead of 31.
  EXPECT_EQ(D("2024-03-01").DaysUntil(D("2024-04-01")), 31);
  EXPECT_EQ(D("2024-04-01").DaysUntil(D("2024-03-01")), -31);
  EXPECT_EQ(D("2024-01-01").DaysUntil(D("2025-01-01")), 366);
  EXPECT_EQ(D("2024-05-05").DaysUntil(D("2024-05-05")), 0);
  EXPECT_EQ(D("2024-02-29").Month(), 2);
  EXPECT_TRUE(D("2024-02-28").Before(D("2024-02-29")));
  // Before is strict: a day is not before itself.
  EXPECT_FALSE(D("2024-02-29").Before(D("2024-02-29")));
}

TEST(Day, OfInstantFollowsBerlinTime) {
  // 22:30 UTC is 00:30 of the next day in summer but still 23:30 in winter, so the day changes at
  // 22:00 or 23:00 UTC.
  EXPECT_EQ(DayOf(UTC(2024, 6, 30, 22, 30)), D("2024-07-01"));    // summer: +2
  EXPECT_EQ(DayOf(UTC(2024, 6, 30, 21, 59)), D("2024-06-30"));
  EXPECT_EQ(DayOf(UTC(2024, 12, 31, 22, 30)), D("2024-12-31"));   // winter: +1
  EXPECT_EQ(DayOf(UTC(2024, 12, 31, 23, 0)), D("2025-01-01"));
  EXPECT_EQ(DayOf(Instant{}), D("1970-01-01"));
}

TEST(Day, InvalidDayIsAProgrammingFault) {
  Day none;
  EXPECT_TRUE(none.Empty());
  try {
    (void)none.AddDays(1);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    // A search from position 0 that returns 0 means "starts with"; the reason after the colon is
    // left open.
    EXPECT_EQ(std::string(e.what()).rfind(R"(telegram: Day.AddDays called on invalid Day "": )", 0), 0u)
        << e.what();
  }
  EXPECT_THROW((void)none.Month(), std::logic_error);
  try {
    (void)none.DaysUntil(D("2024-01-01"));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    // The message quotes both days, which shows which one was empty.
    EXPECT_STREQ(e.what(), R"(telegram: Day.DaysUntil called on an invalid Day ("", "2024-01-01"))");
  }
}

}  // namespace
}  // namespace orvanta::telegram
