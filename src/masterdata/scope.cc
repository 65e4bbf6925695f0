// Whether a change made from an older version of the master data still
// finds what it rests on as it was.

#include "orvanta/masterdata/scope.h"

#include <algorithm>

namespace orvanta::masterdata {
namespace {

// Every record of `list` under `id` (a meter number may have several).
template <class T, class Key>
std::vector<T> Named(const std::vector<T>& list, const std::string& id, Key key) {
  std::vector<T> found;
  std::copy_if(list.begin(), list.end(), std::back_inserter(found), [&](const T& item) { return key(item) == id; });
  return found;
}

// Compares the records and their order. The ListsFilled flags do not count, so a list read from
// null equals one read from [].
bool SameList(ChangeScope::List list, const MasterData& before, const MasterData& now) {
  switch (list) {
    case ChangeScope::List::Building: return before.Building == now.Building;
    case ChangeScope::List::Units: return before.Units == now.Units;
    case ChangeScope::List::MeterPoints: return before.MeterPoints == now.MeterPoints;
    case ChangeScope::List::Meters: return before.Meters == now.Meters;
    case ChangeScope::List::Accesses: return before.Accesses == now.Accesses;
  }
  // Reached only by a value outside the enum, which then counts as changed.
  return false;
}

// Compares all records found under the ID on both sides. For a new unit U7 both sides are empty
// and so equal, until someone else adds a U7; then none faces one and the result is false. A meter
// number with two records needs both alike and in the same order.
bool SameRecord(const ChangeScope::Record& r, const MasterData& before, const MasterData& now) {
  const auto byID = [](const auto& item) -> const std::string& { return item.ID; };
  switch (r.In) {
    case ChangeScope::List::Units:
      return Named(before.Units, r.ID, byID) == Named(now.Units, r.ID, byID);
    case ChangeScope::List::MeterPoints:
      return Named(before.MeterPoints, r.ID, byID) == Named(now.MeterPoints, r.ID, byID);
    case ChangeScope::List::Meters: {
      const auto byNumber = [](const Meter& m) -> const std::string& { return m.Number; };
      return Named(before.Meters, r.ID, byNumber) == Named(now.Meters, r.ID, byNumber);
    }
    case ChangeScope::List::Accesses: {
      const auto byToken = [](const Access& a) -> const std::string& { return a.Token; };
      return Named(before.Accesses, r.ID, byToken) == Named(now.Accesses, r.ID, byToken);
    }
    case ChangeScope::List::Building:
      return SameList(r.In, before, now);  // there is one
  }
  return false;
}

}  // namespace

bool Unchanged(const ChangeScope& scope, const MasterData& before, const MasterData& now) {
  using List = ChangeScope::List;
  // Has to name every List value, or a Whole scope would miss changes in that list. A new value
  // also needs its case in SameList and SameRecord.
  static constexpr List kEvery[] = {List::Building, List::Units, List::MeterPoints, List::Meters, List::Accesses};
  const auto same = [&](List l) { return SameList(l, before, now); };
  if (scope.Whole) return std::all_of(std::begin(kEvery), std::end(kEvery), same);
  // A record without an ID is passed over. A scope with no records and no lists comes out as
  // unchanged, since all_of holds for an empty range.
  return std::all_of(scope.Records.begin(), scope.Records.end(),
                     [&](const ChangeScope::Record& r) { return r.ID.empty() || SameRecord(r, before, now); }) &&
         std::all_of(scope.Lists.begin(), scope.Lists.end(), same);
}

}  // namespace orvanta::masterdata
