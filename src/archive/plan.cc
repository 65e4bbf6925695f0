// What the removing steps of the archive would remove, counted before the
// operator confirms them.

#include <set>

#include "orvanta/archive/store.h"

namespace orvanta::archive {
namespace {

class Tally {
 public:
  void Add(const Key& key) {
    ++counts_.Entries;
    meters_.insert(key.MeterID);
    days_.insert(key.Day.String());
  }
  RemovalCounts Counts() const {
    RemovalCounts c = counts_;
    c.Meters = static_cast<std::int64_t>(meters_.size());
    c.Days = static_cast<std::int64_t>(days_.size());
    return c;
  }

 private:
  RemovalCounts counts_;
  std::set<std::string> meters_, days_;
};

// The keys of one meter and one month, of which the compression keeps the
// newest within the window and removes the others; nothing without one.
void CountMonth(std::span<const Key> month, const Day& windowStart, Tally& tally) {
  const Key* kept = nullptr;
  for (const Key& k : month) {
    if (!k.Day.Before(windowStart)) kept = &k;
  }
  if (kept == nullptr) return;
  for (const Key& k : month) {
    if (&k != kept) tally.Add(k);
  }
}

}  // namespace

RemovalCounts countAll(std::span<const Key> keys) {
  Tally tally;
  for (const Key& k : keys) tally.Add(k);
  return tally.Counts();
}

RemovalCounts countUnknown(std::span<const Key> keys, std::span<const std::string> keep) {
  const std::set<std::string, std::less<>> kept(keep.begin(), keep.end());
  Tally tally;
  for (const Key& k : keys) {
    if (!kept.contains(k.MeterID)) tally.Add(k);
  }
  return tally.Counts();
}

RemovalCounts countCompressed(std::span<const Key> keys, const Day& from, const Day& to, int lookbackDays) {
  Tally tally;
  std::size_t i = 0;
  while (i < keys.size()) {
    const Day first = keys[i].Day.FirstOfMonth();
    const Day last = first.LastOfMonth();
    std::size_t end = i;
    while (end < keys.size() && keys[end].MeterID == keys[i].MeterID && keys[end].Day.FirstOfMonth() == first) ++end;
    if (!first.Before(from) && !to.Before(last)) {
      Day windowStart = last.AddDays(-lookbackDays);
      if (windowStart.Before(first)) windowStart = first;
      CountMonth(keys.subspan(i, end - i), windowStart, tally);
    }
    i = end;
  }
  return tally.Counts();
}

}  // namespace orvanta::archive
