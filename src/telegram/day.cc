#include <cctz/civil_time.h>
#include <fmt/format.h>
#include <stdexcept>

#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::telegram {
namespace {

// The calendar date of a day text, or the date parser's complaint.
Result<cctz::civil_day> CivilDay(std::string_view text) {
  switch (CheckDayText(text)) {
    case DayTextFault::Shape: return Fail(fmt::format("parsing time {}: bad form", Quote(text)));
    case DayTextFault::Month: return Fail(fmt::format("parsing time {}: month out of range", Quote(text)));
    case DayTextFault::Day: return Fail(fmt::format("parsing time {}: day out of range", Quote(text)));
    case DayTextFault::None: break;
  }
  const DayFields f = *DayFieldsOf(text);
  return cctz::civil_day(f.Year, f.Month, f.Day);
}

// A Day is only made by ParseDay and DayOf, which check it, so only its
// fields are read here (days are stepped in every inner loop of the
// evaluation); any other value is a fault of the program, not of its input.
cctz::civil_day MustCivil(const std::string& text, std::string_view operation) {
  if (const std::optional<DayFields> f = DayFieldsOf(text)) return cctz::civil_day(f->Year, f->Month, f->Day);
  throw std::logic_error(fmt::format("telegram: Day.{} called on invalid Day {}: {}", operation, Quote(text),
                                     CivilDay(text).error().Text()));
}

// Written by hand: days are made in every inner loop of the evaluation.
std::string DayText(const cctz::civil_day& day) {
  std::string text = "0000-00-00";
  auto put = [&](std::size_t at, long value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  const long year = static_cast<long>(day.year());
  if (year < 0 || year > 9999) return fmt::format("{:04}-{:02}-{:02}", day.year(), day.month(), day.day());
  put(0, year, 4);
  put(5, day.month(), 2);
  put(8, day.day(), 2);
  return text;
}

}  // namespace

int DaysInMonth(int year, int month) { return orvanta::DaysInMonth(year, month); }

Result<Day> ParseDay(std::string_view text) {
  if (CheckDayText(text) == DayTextFault::Shape) {
    return Fail(fmt::format("telegram: invalid day {}, want YYYY-MM-DD", Quote(text)));
  }
  Result<cctz::civil_day> civil = CivilDay(text);
  if (!civil) {
    return Fail(Error::Wrap(fmt::format("telegram: invalid day {}", Quote(text)), civil.error()));
  }
  return Day(std::string(text));
}

Day DayOf(Instant instant) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  return Day(DayText(cctz::civil_day(cctz::convert(seconds, Local()))));
}

Day Day::AddDays(int n) const { return Day(DayText(MustCivil(text_, "AddDays") + n)); }

int Day::Month() const { return MustCivil(text_, "Month").month(); }

Day Day::FirstOfMonth() const {
  const cctz::civil_day d = MustCivil(text_, "FirstOfMonth");
  return Day(DayText(cctz::civil_day(d.year(), d.month(), 1)));
}

Day Day::LastOfMonth() const {
  const cctz::civil_day d = MustCivil(text_, "LastOfMonth");
  return Day(DayText(cctz::civil_day(d.year(), d.month(), DaysInMonth(static_cast<int>(d.year()), d.month()))));
}

int Day::DaysUntil(const Day& other) const {
  const auto from = CivilDay(text_);
  const auto to = CivilDay(other.text_);
  if (!from || !to) {
    throw std::logic_error(fmt::format("telegram: Day.DaysUntil called on an invalid Day ({}, {})",
                                       Quote(text_), Quote(other.text_)));
  }
  return static_cast<int>(*to - *from);
}

}  // namespace orvanta::telegram
