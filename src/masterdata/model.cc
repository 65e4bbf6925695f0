/*
 * Answers which meter counts on which day, and names the kinds. The lookups scan the meter list in
 * its stored order and return copies, so changing a result leaves the master data alone.
 */
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {

std::string_view Kind::String() const {
  switch (Value) {
    case 0: return "heat cost allocator";
    case 1: return "hot water";
    case 2: return "cold water";
    case 3: return "heat meter";
    case 4: return "gas";
    default: return "unknown";
  }
}

// Both ends count: a meter installed on 1 March and removed on 31 March is active on both days. On
// the day of a swap the old and the new meter are therefore both active.
bool Meter::Active(const Day& day) const {
  if (day.Before(InstalledAt)) return false;
  if (RemovedAt && RemovedAt->Before(day)) return false;
  return true;
}

std::optional<Day> Meter::BillingDate(const Day& monthEnd) const {
  if (FreezeMonth == 0 || FreezeMonth != monthEnd.Month()) return std::nullopt;
  const Day last = monthEnd.LastOfMonth();
  // 29 February of a leap year: the billing date stays the 28th.
  return FreezeMonth == 2 && last.String().ends_with("-29") ? last.AddDays(-1) : last;
}

std::vector<Meter> MasterData::MetersAt(std::string_view meterPointID) const {
  std::vector<Meter> found;
  for (const Meter& m : Meters) {
    if (m.MeterPointID != meterPointID) continue;
    // Stable insertion: equal installation days keep master data order.
    auto at = found.end();
    while (at != found.begin() && m.InstalledAt.Before((at - 1)->InstalledAt)) --at;
    found.insert(at, m);
  }
  return found;
}

std::optional<Meter> MasterData::ActiveMeter(std::string_view meterPointID, const Day& day) const {
  const Meter* best = nullptr;
  for (const Meter& m : Meters) {
    // RemovedAt is not consulted: the latest meter installed by that day is taken, even one
    // already removed. On equal days the first in the list stays.
    if (m.MeterPointID != meterPointID || day.Before(m.InstalledAt)) continue;
    if (best == nullptr || best->InstalledAt.Before(m.InstalledAt)) best = &m;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<Meter> MasterData::MeterByNumber(std::string_view number, const Day& day) const {
  for (const Meter& m : Meters) {
    if (m.Number == number && m.Active(day)) return m;
  }
  return std::nullopt;
}

}  // namespace orvanta::masterdata
