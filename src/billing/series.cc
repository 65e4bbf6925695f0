/*
 * Builds monthly consumption from the values standing at month ends. The meter in place on a month
 * end is picked, its reading or frozen billing value is taken, and each value is paired with the
 * nearest earlier one to give a result, with meter swaps, billing resets and factors worked in.
 * With a cache that serves the master data, values and results are kept in month slots by point
 * and look-back; without one, the same rules run over plain lists. Both ways must give the same
 * figures and the same errors. The year comparison sums these series over the points of a unit.
 */
#include <fmt/format.h>

#include <algorithm>

#include "orvanta/billing/series.h"
#include "orvanta/common/strings.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::billing {

// No change is given without another month or when that month used nothing, since the division
// needs a base. 120 after 100 gives 20, and 80 after 100 gives -20.
std::optional<double> MonthResult::PercentChange(const std::optional<MonthResult>& other) const {
  if (!other || other->Consumption == 0) return std::nullopt;
  return (Consumption - other->Consumption) / other->Consumption * 100;
}

// Covers both border months whatever the day: 2024-01-15 to 2024-03-02 gives 31 January, 29
// February and 31 March. If from lies in a later month than to, the list is empty.
std::vector<Day> MonthEnds(const Day& from, const Day& to) {
  std::vector<Day> ends;
  const Day stop = to.FirstOfMonth();
  for (Day first = from.FirstOfMonth(); !stop.Before(first);) {
    const Day last = first.LastOfMonth();
    ends.push_back(last);
    first = last.AddDays(1);
  }
  return ends;
}

// Picks the meter installed last on or before the day; of two installed on the same day the
// earlier in the list wins. Removal is not looked at, so a meter counts until a successor is
// installed.
const masterdata::Meter* ActiveAmong(const MeterIndex::List& meters, const Day& day) {
  const masterdata::Meter* best = nullptr;
  for (const masterdata::Meter* m : meters) {
    if (day.Before(m->InstalledAt)) continue;
    if (best == nullptr || best->InstalledAt.Before(m->InstalledAt)) best = m;
  }
  return best;
}

// Unlike ActiveAmong this asks the meter itself whether it is active, and the order of the list
// decides between several.
const masterdata::Meter* FirstActive(const MeterIndex::List& meters, const Day& day) {
  for (const masterdata::Meter* m : meters) {
    if (m->Active(day)) return m;
  }
  return nullptr;
}

// The result may refer to own, so the caller has to keep own alive as long as the index. Whether
// own was filled also tells SlotsIn that the cache does not serve this master data.
const MeterIndex& IndexFor(Cache* cache, const masterdata::MasterData& md, const std::string& pointID,
                           std::optional<MeterIndex>& own) {
  if (cache != nullptr) {
    if (const MeterIndex* index = cache->Index(md)) return *index;
  }
  return own.emplace(md, pointID);
}

namespace {

using MeterList = MeterIndex::List;

// Months counted from year 0: year * 12 + month - 1.
int MonthNumber(std::string_view day) {
  // Takes a full day or a bare month: 2024-03 becomes 2024-03-01 and gives 2024 * 12 + 2 = 24290.
  // The result is dereferenced unchecked, so the text must be a valid date.
  const DayFields f = *DayFieldsOf(day.size() == 7 ? std::string(day) + "-01" : day);
  return f.Year * 12 + f.Month - 1;
}

Day MonthEndOf(int number) {
  // Reverses MonthNumber: 24289 is year 2024 with remainder 1, so February, and the day becomes
  // 2024-02-29.
  const int year = number / 12, month = number % 12 + 1;
  return telegram::ParseDay(fmt::format("{:04}-{:02}-{:02}", year, month, DaysInMonth(year, month))).value();
}

// Looks for a reading near the day first. If the meter has a billing date for that day, the frozen
// value is fetched as well, with the default look-ahead that 0 stands for.
Result<std::optional<MonthlyValue>> MonthEndValue(Source src, const masterdata::Meter& meter, const Day& day,
                                                  int lookbackDays) {
  auto reading = FindReading(src, meter.Number, meter.AESKey, day, lookbackDays);
  if (!reading) return Fail(reading.error());
  std::optional<MonthlyValue> value = *reading;
  if (const std::optional<Day> billing = meter.BillingDate(day)) {
    auto reset = FindBillingReset(src, meter.Number, meter.AESKey, *billing, 0);
    if (!reset) return Fail(reset.error());
    // A reading at or below the frozen value may come from after the restart: with 870 frozen and
    // 3 read, 870 stands for the month end. A reading of 875 is kept. Without a reading the frozen
    // value fills the gap.
    if (*reset && (!value || value->Value <= (*reset)->Value)) {
      value = MonthlyValue{meter.Number, (*reset)->Day, (*reset)->Value};
    }
  }
  return value;
}

// The value standing for a month end of a point: the reading of the meter
// active that day. A cache remembers it in the point's month slots.
Result<std::optional<MonthlyValue>> ValueAtMonthEnd(Source src, const MeterList& meters, const Day& day,
                                                    int lookbackDays) {
  const masterdata::Meter* meter = ActiveAmong(meters, day);
  // Before the first meter was installed there is no value, which is not an error.
  if (meter == nullptr) return std::nullopt;
  return MonthEndValue(src, *meter, day, lookbackDays);
}

// The month-end readings of a point that have a value.
Result<std::vector<MonthlyValue>> ReadingsAt(Source src, const MeterIndex& index, const std::string& meterPointID,
                                             const std::vector<Day>& monthEnds, int lookbackDays) {
  const MeterList& meters = index.Point(meterPointID);
  std::vector<MonthlyValue> values;
  values.reserve(monthEnds.size());
  for (const Day& day : monthEnds) {
    auto value = ValueAtMonthEnd(src, meters, day, lookbackDays);
    if (!value) return Fail(value.error());
    // Month ends without a value drop out, so the values on both sides become neighbours and the
    // later month's result spans the gap.
    if (*value) values.push_back(std::move(**value));
  }
  return values;
}


}  // namespace

Result<std::vector<MonthlyValue>> MonthlyReadingsForMeterPoint(Source src, const masterdata::MasterData& md,
                                                               const std::string& meterPointID,
                                                               const std::vector<Day>& monthEnds, int lookbackDays) {
  std::optional<MeterIndex> own;
  const MeterIndex& index = IndexFor(src.GetCache(), md, meterPointID, own);
  return ReadingsAt(src, index, meterPointID, monthEnds, lookbackDays);
}

// The result covers four cases: with or without a meter swap, and with or without a billing reset
// between the two values. The caller decides which applies.
Result<MonthResult> CalculateMonth(const std::string& month, const MonthlyValue& previous, const MonthlyValue& current,
                                   const std::optional<SwapCorrection>& swap, bool billingReset, double factor) {
  // A correction for other meters would mix registers that do not belong together, so it fails
  // before anything is calculated.
  if (swap && (swap->IncomingMeter != current.Meter || swap->OutgoingMeter != previous.Meter)) {
    return Fail(fmt::format("billing: month {}: swap correction does not match the given readings' meters", month));
  }
  // Differences in whole register steps first, then as floats.
  double raw = 0;
  if (!swap) {
    // After a reset the register counts from zero, so the current value is the whole consumption:
    // 40 after 870 gives 40. Without one, 900 after 870 gives 30.
    raw = billingReset ? static_cast<double>(current.Value) : static_cast<double>(current.Value - previous.Value);
  } else if (!billingReset) {
    // Adds what each meter counted: with 500 before, the old meter ending at 520, and the new one
    // going from 3 to 10, that is 7 + 20 = 27.
    raw = static_cast<double>(current.Value - swap->StartReading) + static_cast<double>(swap->EndReading - previous.Value);
  } else {
    // The old meter restarted after the earlier value, so its end reading counts in full and the
    // earlier value is not subtracted: an end at 20 and a new meter from 3 to 10 give 27.
    raw = static_cast<double>(swap->EndReading) + static_cast<double>(current.Value - swap->StartReading);
  }
  // A factor of 0 stands for none set and would otherwise wipe out the consumption.
  if (factor == 0) factor = 1;
  return MonthResult{month, previous, current, swap, billingReset, factor, raw, raw * factor};
}

// Finds the end of the freeze month in the same year, or in the next if it has passed; the day's
// own month still counts. For 2024-03-31, freeze 12 gives 2024-12-31 and freeze 2 gives
// 2025-02-28. Expects freeze from 1 to 12, so callers handle 0 first.
Day NextBillingMonthEnd(int freeze, const Day& day) {
  const int month = MonthNumber(day.String());
  const int inYear = month - month % 12 + freeze - 1;
  return MonthEndOf(inYear >= month ? inYear : inYear + 12);
}

// Pairs each value with the one before it, so fewer than two values give no result. A meter change
// without a correction fails the whole series, whereas a month that cannot be figured is left out
// and the rest goes on.
Result<std::vector<MonthResult>> CalculateSeries(const std::vector<MonthlyValue>& readings,
                                                 const FreezeMonthLookup& freezeMonth, const FactorLookup& factor,
                                                 const SwapLookup& swap) {
  std::vector<MonthResult> results;
  for (std::size_t i = 1; i < readings.size(); ++i) {
    const MonthlyValue& previous = readings[i - 1];
    const MonthlyValue& current = readings[i];
    std::optional<SwapCorrection> correction;
    if (current.Meter != previous.Meter) {
      correction = swap(previous.Meter, current.Meter);
      if (!correction) {
        return Fail(fmt::format("billing: meter changed from {} to {} but no swap correction is available",
                                previous.Meter, current.Meter));
      }
    }
    // The meter restarted its count when a billing date lies after the
    // earlier month end and before the later one. Only a value for the
    // billing date itself tells what was counted before it: without one,
    // also after a month without value, the month has no figure.
    const int freeze = freezeMonth(previous.Meter, previous.Day);
    // The look-back may have found the value a few days early; 2024-12-29 is treated as the month
    // end 2024-12-31, so that it can match a billing date.
    const Day previousEnd = previous.Day.LastOfMonth();
    const Day billing = freeze != 0 ? NextBillingMonthEnd(freeze, previousEnd) : Day();
    // Strictly before: with freeze 12, November to 31 December is a plain difference, while
    // December to January is a reset. From November straight to January, the value for 31 December
    // is lacking and the month is skipped.
    const bool reset = freeze != 0 && billing.Before(current.Day);
    if (reset && previousEnd != billing) continue;
    // A factor no save lets through (a file written by hand) gives no
    // figure; the month page warns of it.
    const double rating = factor(current.Meter, current.Day);
    if (rating != 1.0 && masterdata::FactorProblem(rating)) continue;
    // The label comes from the day the value was found, not from the month end asked for. These
    // agree as long as the look-back stays within the month.
    auto month = CalculateMonth(current.Day.String().substr(0, 7), previous, current, correction, reset, rating);
    if (!month) return Fail(month.error());
    results.push_back(std::move(*month));
  }
  return results;
}

// Keeps a reference to md, so the lookup must not outlive it; the point ID is copied. Both meters
// must belong to the point.
SwapLookup SwapLookupFromMasterData(const masterdata::MasterData& md, const std::string& meterPointID) {
  return [&md, meterPointID](const std::string& outgoing, const std::string& incoming) -> std::optional<SwapCorrection> {
    const masterdata::Meter* out = nullptr;
    const masterdata::Meter* in = nullptr;
    for (const masterdata::Meter& m : md.Meters) {
      if (m.MeterPointID != meterPointID) continue;
      if (m.Number == outgoing) out = &m;
      if (m.Number == incoming) in = &m;
    }
    // Without the end reading of the old meter, its share of the month is unknown, and
    // CalculateSeries turns the empty answer into an error.
    if (out == nullptr || in == nullptr || !out->EndReading) return std::nullopt;
    return SwapCorrection{outgoing, *out->EndReading, incoming, in->StartReading};
  };
}

namespace {

// The master data answers a series needs about the meters of one point.
struct PointLookups {
  FreezeMonthLookup Freeze;
  FactorLookup Factor;
  SwapLookup Swap;
};

PointLookups LookupsFor(const masterdata::MasterData& md, const MeterIndex& index, const std::string& meterPointID) {
  // Holds the index by reference, so the lookups must not outlive it. Looks the number up across
  // all points and takes the first meter active on that day.
  auto meterOf = [&index](const std::string& meter, const Day& day) { return FirstActive(index.Numbered(meter), day); };
  return {[meterOf](const std::string& meter, const Day& day) {
            const masterdata::Meter* m = meterOf(meter, day);
            // 0 means no billing month, so CalculateSeries assumes no reset. The factor below
            // falls back to 1.0 in the same case.
            return m != nullptr ? m->FreezeMonth : 0;
          },
          [meterOf](const std::string& meter, const Day& day) {
            const masterdata::Meter* m = meterOf(meter, day);
            return m != nullptr ? m->EffectiveFactor() : 1.0;
          },
          SwapLookupFromMasterData(md, meterPointID)};
}

// Shorter windows than a month keep every value found for a month end
// inside that month, so that a month's result is the pair of its own month
// end and the nearest earlier one with a value. No window given means the
// readings' default of a few days.
bool MonthEndsStayInTheirMonth(int lookbackDays) { return lookbackDays < 28; }

// The result labelled `label` of the series over `ends`, reading only the
// month ends it needs.
Result<std::optional<MonthResult>> MonthOfSeries(Source src, const MeterIndex& index, const std::string& meterPointID,
                                                 const std::vector<Day>& ends, const std::string& label,
                                                 const PointLookups& lookups, int lookbackDays) {
  std::size_t at = 0;
  while (at < ends.size() && ends[at].String().compare(0, 7, label) != 0) ++at;
  // A label outside the range gives no result. The month's own value is read next, so that earlier
  // months are not searched when it has none.
  if (at == ends.size()) return std::nullopt;
  const MeterList& meters = index.Point(meterPointID);
  auto current = ValueAtMonthEnd(src, meters, ends[at], lookbackDays);
  if (!current) return Fail(current.error());
  if (!*current) return std::nullopt;
  // The test uses the old index and the body the one before it, so the search starts a month
  // earlier and still reaches the first month end.
  while (at-- > 0) {
    auto previous = ValueAtMonthEnd(src, meters, ends[at], lookbackDays);
    if (!previous) return Fail(previous.error());
    if (!*previous) continue;
    auto results = CalculateSeries({**previous, **current}, lookups.Freeze, lookups.Factor, lookups.Swap);
    if (!results) return Fail(results.error());
    // Stops here instead of trying an older month: a full series pairs direct neighbours too and
    // would have no figure for this month either.
    if (results->empty()) return std::nullopt;
    return std::move(results->front());
  }
  return std::nullopt;
}

// ---- series cut from a cache's month slots ----------------------------------

// One point's slots, with what reading and working out a month needs.
struct Slots {
  // The members below are mostly references, so an object of this type is meant for one call,
  // while the month slots it fills live on in the cache.
  Source Src;
  const MeterList& Meters;
  Cache::PointMonths& Months;
  const PointLookups& Lookups;
  int LookbackDays;

  // Returns the slot of a month, reading its value on first use. Callers keep references to one
  // slot while asking for another, so growing at either end must not move existing slots, as
  // std::deque guarantees.
  Cache::MonthSlot& At(int number) {
    auto& slots = Months.Slots;
    if (slots.empty()) Months.First = number;
    // Keeps the months contiguous: with First at 24290, asking for 24288 puts two unread slots in
    // front.
    for (; number < Months.First; --Months.First) slots.emplace_front();
    while (number >= Months.First + static_cast<int>(slots.size())) slots.emplace_back();
    Cache::MonthSlot& slot = slots[static_cast<std::size_t>(number - Months.First)];
    if (!slot.Read) {
      slot.Value = ValueAtMonthEnd(Src, Meters, MonthEndOf(number), LookbackDays);
      // Set whatever the outcome, so an error or an empty month is remembered and not read again.
      slot.Read = true;
    }
    return slot;
  }

  // The result of month `number` after month `previous`, both with a value.
  const Result<std::optional<MonthResult>>& Pair(int number, int previous) {
    Cache::MonthSlot& slot = At(number);
    // A slot remembers its result for one earlier month at a time. A series that starts later may
    // pair the month differently, and then it is worked out again. The second test covers slots
    // without a result yet, such as adopted ones.
    if (slot.PairedWith != previous || !slot.Pair) {
      auto results = CalculateSeries({**At(previous).Value, **slot.Value}, Lookups.Freeze, Lookups.Factor, Lookups.Swap);
      std::optional<MonthResult> month;
      // A month that CalculateSeries skipped is stored as an empty result, which differs from a
      // null Pair, meaning not worked out.
      if (results && !results->empty()) month = std::move(results->front());
      slot.Pair = std::make_unique<Result<std::optional<MonthResult>>>(
          results ? Result<std::optional<MonthResult>>(std::move(month)) : std::unexpected(results.error()));
      slot.PairedWith = previous;
    }
    return *slot.Pair;
  }

  // As MonthOfSeries over the month ends of months first..last.
  Result<std::optional<MonthResult>> Month(int first, int last, int number) {
    // Matches MonthOfSeries, which finds no label outside its month ends, and keeps At from adding
    // slots that nobody needs.
    if (number < first || number > last) return std::nullopt;
    const auto& current = At(number).Value;
    if (!current) return Fail(current.error());
    if (!*current) return std::nullopt;
    // Goes back to the nearest month with a value but not before first, even if the slots hold
    // older ones. The month first itself therefore has no result.
    for (int back = number - 1; back >= first; --back) {
      const auto& previous = At(back).Value;
      if (!previous) return Fail(previous.error());
      if (!*previous) continue;
      const Result<std::optional<MonthResult>>& pair = Pair(number, back);
      if (!pair) return Fail(pair.error());
      return *pair;
    }
    return std::nullopt;
  }

  // As ReadingsAt and CalculateSeries over the month ends of months
  // first..last: the first error of a reading, then of a result, in order.
  Result<std::vector<MonthResult>> Series(int first, int last) {
    // Reads all values before working out results, so that a reading error comes ahead of a result
    // error, as without a cache. With values in 24288 and 24290 alone, the second is paired with
    // the first across the gap.
    std::vector<int> found;
    for (int n = first; n <= last; ++n) {
      const auto& value = At(n).Value;
      if (!value) return Fail(value.error());
      if (*value) found.push_back(n);
    }
    std::vector<MonthResult> results;
    results.reserve(found.size());
    for (std::size_t i = 1; i < found.size(); ++i) {
      const Result<std::optional<MonthResult>>& pair = Pair(found[i], found[i - 1]);
      if (!pair) return Fail(pair.error());
      if (*pair) results.push_back(**pair);
    }
    return results;
  }
};

// The slots of a point in the source's cache, when the cache serves this
// master data (its index is the one in use, not one of the call's own).
Cache::PointMonths* SlotsIn(Source src, const std::optional<MeterIndex>& ownIndex, const std::string& meterPointID,
                            int lookbackDays) {
  if (ownIndex || src.GetCache() == nullptr) return nullptr;
  // Created empty on first use. The look-back is part of the key because it decides which value is
  // found; 0 and 5 get separate slots though both search five days back.
  return &src.GetCache()->Points[{meterPointID, lookbackDays}];
}

}  // namespace

Result<std::vector<MonthResult>> MeterPointSeries(Source src, const masterdata::MasterData& md,
                                                  const std::string& meterPointID, const Day& start, const Day& end,
                                                  int lookbackDays) {
  // Declared before the index and the lookups, since both may refer to it until the function
  // returns.
  std::optional<MeterIndex> own;
  const MeterIndex& index = IndexFor(src.GetCache(), md, meterPointID, own);
  const PointLookups lookups = LookupsFor(md, index, meterPointID);
  if (Cache::PointMonths* months = SlotsIn(src, own, meterPointID, lookbackDays)) {
    Slots slots{src, index.Point(meterPointID), *months, lookups, lookbackDays};
    return slots.Series(MonthNumber(start.String()), MonthNumber(end.String()));
  }
  auto readings = ReadingsAt(src, index, meterPointID, MonthEnds(start, end), lookbackDays);
  if (!readings) return Fail(readings.error());
  return CalculateSeries(*readings, lookups.Freeze, lookups.Factor, lookups.Swap);
}

// Gives one entry per label in the order of the labels, empty where the month has no result. An
// error in one month fails the whole call.
Result<std::vector<std::optional<MonthResult>>> MeterPointMonths(Source src, const masterdata::MasterData& md,
                                                                 const std::string& meterPointID, const Day& start,
                                                                 const Day& end, const std::vector<std::string>& labels,
                                                                 int lookbackDays) {
  std::vector<std::optional<MonthResult>> out;
  // From 28 February, 27 days back ends on 1 February, but 28 days reach 31 January. A value may
  // then carry another month's label, so the whole series is built and searched by label.
  if (!MonthEndsStayInTheirMonth(lookbackDays)) {
    auto series = MeterPointSeries(src, md, meterPointID, start, end, lookbackDays);
    if (!series) return Fail(series.error());
    for (const std::string& label : labels) out.push_back(FirstLabelled(*series, label));
    return out;
  }
  std::optional<MeterIndex> own;
  const MeterIndex& index = IndexFor(src.GetCache(), md, meterPointID, own);
  const PointLookups lookups = LookupsFor(md, index, meterPointID);
  if (Cache::PointMonths* months = SlotsIn(src, own, meterPointID, lookbackDays)) {
    // Uses the same slots as MeterPointSeries, so months worked out by one are ready for the
    // other.
    Slots slots{src, index.Point(meterPointID), *months, lookups, lookbackDays};
    const int first = MonthNumber(start.String()), last = MonthNumber(end.String());
    for (const std::string& label : labels) {
      auto month = slots.Month(first, last, MonthNumber(label));
      if (!month) return Fail(month.error());
      out.push_back(std::move(*month));
    }
    return out;
  }
  const std::vector<Day> ends = MonthEnds(start, end);
  for (const std::string& label : labels) {
    auto month = MonthOfSeries(src, index, meterPointID, ends, label, lookups, lookbackDays);
    if (!month) return Fail(month.error());
    out.push_back(std::move(*month));
  }
  return out;
}

// With long look-backs two results can share a label: if February's value is found on 31 January,
// both are labelled January. The first one wins.
std::optional<MonthResult> FirstLabelled(const std::vector<MonthResult>& results, const std::string& label) {
  for (const MonthResult& r : results) {
    if (r.Month == label) return r;
  }
  return std::nullopt;
}

std::string OffsetMonth(std::string_view label, int n) {
  const int year = (label[0] - '0') * 1000 + (label[1] - '0') * 100 + (label[2] - '0') * 10 + (label[3] - '0');
  const int month = (label[5] - '0') * 10 + (label[6] - '0');
  // Counts the month from 1, hence the index - 1 below: 2024-01 with n = -1 gives 24288, then
  // 24287, which is 2023 with remainder 11, so 2023-12. The label must have the form YYYY-MM.
  const int index = year * 12 + month + n;
  return fmt::format("{:04}-{:02}", (index - 1) / 12, (index - 1) % 12 + 1);
}

Result<YearSeries> YearOverYearSeries(Source src, const masterdata::MasterData& md, const std::string& unitID,
                                      masterdata::Kind kind, int year, int lookbackDays) {
  auto end = telegram::ParseDay(fmt::format("{:04}-12-31", year));
  if (!end) return Fail(end.error());
  // Starts in December two years back, because January of the prior year needs an earlier value:
  // for 2024 the range begins at 2022-12.
  auto start = telegram::ParseDay(fmt::format("{:04}-12-01", year - 2));
  if (!start) return Fail(start.error());
  std::map<std::string, double> sums;
  for (const masterdata::MeterPoint& p : md.MeterPoints) {
    if (p.Kind != kind || !p.InUnit(unitID)) continue;
    auto series = MeterPointSeries(src, md, p.ID, *start, *end, lookbackDays);
    if (!series) return Fail(series.error());
    // A month gets a key once one point has a figure for it, so the sum may cover just some of the
    // points.
    for (const MonthResult& r : *series) sums[r.Month] += r.Consumption;
  }
  YearSeries out;
  out.Kind = kind;
  out.Year = year;
  for (int m = 1; m <= 12; ++m) {
    for (auto [points, y] : {std::pair{&out.CurrentYear, year}, std::pair{&out.PriorYear, year - 1}}) {
      const std::string label = fmt::format("{:04}-{:02}", y, m);
      // Months without a key show 0.0 with the last field false, which tells them from months that
      // really used nothing.
      auto it = sums.find(label);
      (*points)[m - 1] = {label, it == sums.end() ? 0.0 : it->second, it != sums.end()};
    }
  }
  return out;
}

}  // namespace orvanta::billing
