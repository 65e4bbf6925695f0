/*
 * Feeds arbitrary text to the meter swap planner and to the table parser with its column
 * detection. No result is checked, so only a crash, a sanitizer report or the time limit ends the
 * run.
 */
#include <string_view>

#include "orvanta/fuzz/fuzz.h"
#include "orvanta/masterdata/masterdata.h"
#include "orvanta/masterdata/swaps.h"

// A pasted list of meter swaps with its day: the first ten bytes are the day.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::masterdata;
  static const auto md = FromJSON(
      R"({"Building":{"name":"A"},"Units":[{"ID":"W1","Name":"EG","AreaM2":50}],)"
      R"("MeterPoints":[{"ID":"P","UnitID":"W1","Room":"Bad","Kind":3}],"Meters":[{"number":"12345678",)"
      R"("meter_point_id":"P","aes_key":"000102030405060708090a0b0c0d0e0f","installed_at":"2024-01-01"}]})")
                             .value();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Input shorter than ten bytes becomes the day as a whole, leaving an empty list.
  const std::string_view day = text.substr(0, std::min<std::size_t>(10, text.size()));
  (void)planSwapsFromForm(day, text.substr(day.size()), md);
  for (const auto& row : parsePastedTable(text)) (void)detectSwapColumns(row);
  return 0;
}

std::vector<orvanta::Bytes> FuzzSeeds() {
  std::vector<orvanta::Bytes> seeds;
  // Day and list join without a separator: the second seed splits into 2024-06-30 and a row
  // starting with 12345678.
  for (std::string_view s : {"2024-06-30Alt\tNeu\tStand alt\tStand neu\n12345678\t87654321\t12,5\t0\n",
                             "2024-06-3012345678;87654321;1.234,5;0;0,8;12\n", "2024-02-30\n\n\t\t\n"}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}
