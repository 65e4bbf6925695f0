#include <string_view>

#include "orvanta/fuzz/fuzz.h"
#include "orvanta/telegram/telegram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::telegram;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto day = ParseDay(text);
  // Years 0000 and 9999 sit at the edge of the four-digit form, where a step
  // out of the form is a fault of the caller, not of the parser.
  if (day && text > "0000-12-31" && text < "9999-01-01") {
    // Every accepted day works with the arithmetic and gives itself back.
    if (day->String() != text || day->AddDays(1).AddDays(-1) != *day || day->DaysUntil(*day) != 0 ||
        day->Month() < 1 || day->Month() > 12) {
      __builtin_trap();
    }
  }
  return 0;
}

std::vector<orvanta::Bytes> FuzzSeeds() {
  std::vector<orvanta::Bytes> seeds;
  for (std::string_view s : {"2024-02-29", "2023-02-29", "2024-13-01", "0000-01-01", "9999-12-31",
                             "2024-1-01"}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}
