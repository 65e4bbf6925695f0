#pragma once

// A large invented house for the benchmarks: 120 units, each with two heat
// cost allocators (billing date 31 December), one hot and one cold water
// meter, 36 months of daily mode-5 telegrams with swaps and gaps. The
// archive is made once and kept in the temporary folder.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/archive/store.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::bench {

inline constexpr int kUnits = 120;

struct LargeHouse {
  masterdata::MasterData md;
  std::unique_ptr<archive::Store> store;
  std::string path;  // of the archive database
};

LargeHouse& House();

// The master data of such a house with this many units (up to 9,999; with
// `wideNumbers` the meter numbers leave four digits for the unit).
masterdata::MasterData InventedMasterData(int units, bool wideNumbers);

// One meter's days from its first to its last, 1 December 2023 to
// 30 November 2026 unless installed or removed in between: its telegram
// for each day walked (none on about 3 days in 100). Sets the meter's end
// reading when the walk reaches its removal.
class MeterWalk {
 public:
  MeterWalk(masterdata::Meter& meter, masterdata::Kind kind);
  telegram::Day First() const;
  telegram::Day Last() const;
  // Days must come in order, each once; without `withTelegram` only the
  // readings move on.
  std::optional<archive::Entry> Step(const telegram::Day& day, bool withTelegram = true);

 private:
  masterdata::Meter& meter_;
  bool hca_;
  std::int64_t value_;
  std::int64_t billing_ = 0;
  std::uint64_t seed_;
};

// The rows a month report of "YYYY-MM" reads when every telegram in them
// decrypts: for each meter point, the month's end, the month before and the
// same month a year before, each with the nearest earlier month end that
// has a row; at a month end, the newest row of the meter active that day
// within the look-back window, and in a billing month the first row after
// the billing date.
std::vector<archive::Key> MonthReportRows(const masterdata::MasterData& md, archive::Store& store,
                                          const std::string& month, int lookbackDays);

// Reads exactly those rows by key and decrypts them: the floor under every
// way of making the report. With `values`, also each row's current value.
struct FloorValue {
  std::string Meter;
  std::string Day;
  std::int64_t Value = 0;
  bool Found = false;
};
std::vector<FloorValue> ReadFloor(const masterdata::MasterData& md, archive::Reader& reader,
                                  const std::vector<archive::Key>& rows, bool values);

}  // namespace orvanta::bench
