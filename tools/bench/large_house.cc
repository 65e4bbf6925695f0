#include "large_house.h"

#include <filesystem>
#include <fmt/format.h>

#include "orvanta/crypto/telegram.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::bench {
namespace {

using telegram::Day;

const Day kFirst = telegram::ParseDay("2023-12-01").value();
const Day kLast = telegram::ParseDay("2026-11-30").value();

std::uint64_t Mix(std::uint64_t x) { return testsupport::SplitMix64(x); }

Bytes Telegram(const masterdata::Meter& m, const Day& day, std::int64_t value, std::int64_t billing, bool hca) {
  Bytes data{0x2F, 0x2F, 0x04, static_cast<std::uint8_t>(hca ? 0x6E : 0x13)};
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  data.insert(data.end(), {0x44, static_cast<std::uint8_t>(hca ? 0x6E : 0x13)});
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(billing >> (8 * i)));
  const int y = std::stoi(day.String().substr(0, 4)) - 1 - 2000;
  const auto billingDate = testsupport::DateG(2000 + y, 12, 31);
  data.insert(data.end(), {0x42, 0x6C, billingDate[0], billingDate[1]});
  while (data.size() % 16) data.push_back(0x2F);
  const Bytes plain = testsupport::TelegramBuilder().Meter(m.Number).Medium(hca ? 0x08 : 0x07)
                          .ShortHeader(static_cast<std::uint8_t>(day.Month()), 0, static_cast<std::uint16_t>(0x0500 | (data.size() / 16) << 4))
                          .Append(data).Build();
  return crypto::Encrypt(telegram::ParseWMBus(plain).value(), plain, m.AESKey).value();
}

}  // namespace

LargeHouse& House() {
  static LargeHouse house = [] {
    LargeHouse h;
    masterdata::MasterData& md = h.md;
    md.Building = {"Großhaus", 0.8, 0, false};
    for (int u = 1; u <= kUnits; ++u) {
      const std::string unit = fmt::format("W{:03}", u);
      md.Units.push_back({unit, "", 40.0 + u % 60});
      const std::pair<masterdata::Kind, const char*> points[] = {{masterdata::kHeatCostAllocator, "H1"},
                                                                 {masterdata::kHeatCostAllocator, "H2"},
                                                                 {masterdata::kHotWater, "WW"},
                                                                 {masterdata::kColdWater, "KW"}};
      for (int p = 0; p < 4; ++p) {
        const std::string point = unit + "-" + points[p].second;
        md.MeterPoints.push_back({point, unit, "", points[p].first});
        masterdata::Meter m;
        m.Number = fmt::format("{}{:03}{:02}", 100 + p, u, 1);
        m.MeterPointID = point;
        if (points[p].first == masterdata::kHeatCostAllocator) m.FreezeMonth = 12;
        for (std::size_t i = 0; i < 16; ++i) m.AESKey[i] = static_cast<std::uint8_t>(Mix(u * 10 + p + i));
        md.Meters.push_back(m);
        if (u % 17 == 0 && p == 3) {  // a swapped cold water meter
          md.Meters.back().RemovedAt = telegram::ParseDay("2025-06-15").value();
          masterdata::Meter fresh = m;
          fresh.Number = fmt::format("{}{:03}{:02}", 100 + p, u, 2);
          fresh.InstalledAt = *md.Meters.back().RemovedAt;
          fresh.RemovedAt.reset();
          fresh.StartReading = 0;
          md.Meters.push_back(fresh);
        }
      }
    }
    const auto path = std::filesystem::temp_directory_path() / "orvanta-bench-large-house-v1.db";
    const bool exists = std::filesystem::exists(path);
    h.path = path.string();
    h.store = archive::OpenStore(path.string()).value();
    // Walk every meter to know its end readings, writing the archive when it is new.
    std::vector<archive::Entry> batch;
    for (masterdata::Meter& m : md.Meters) {
      const bool hca = m.Number[2] == '0' || m.Number[2] == '1';
      std::int64_t value = m.StartReading, billing = 0;
      const Day from = m.InstalledAt.Empty() ? kFirst : m.InstalledAt;
      const Day to = m.RemovedAt ? *m.RemovedAt : kLast;
      for (Day day = from;; day = day.AddDays(1)) {
        value += static_cast<std::int64_t>(Mix(std::stoull(m.Number) ^ static_cast<std::uint64_t>(kFirst.DaysUntil(day))) % 20);
        if (hca && day.String().substr(5) == "12-31") {
          billing = value;
          value = 0;
        }
        const bool lost = Mix(std::stoull(m.Number) * 7 + static_cast<std::uint64_t>(kFirst.DaysUntil(day))) % 100 < 3;
        if (!exists && !lost) {
          batch.push_back({m.Number, day, Instant(std::chrono::seconds(1700000000)), -70,
                           HexEncode(Telegram(m, day, value, billing, hca))});
        }
        if (day == to) break;
      }
      if (m.RemovedAt) m.EndReading = value;
    }
    if (!exists) (void)h.store->InsertHistoricalAll(batch);
    return h;
  }();
  return house;
}


}  // namespace orvanta::bench
