#pragma once

// A large invented house for the benchmarks: 120 units, each with two heat
// cost allocators (billing date 31 December), one hot and one cold water
// meter, 36 months of daily mode-5 telegrams with swaps and gaps. The
// archive is made once and kept in the temporary folder.

#include <memory>
#include <string>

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

}  // namespace orvanta::bench
