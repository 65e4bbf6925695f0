// Speed of the evaluation on a large invented house: 120 units, each with
// two heat cost allocators (billing date 31 December), one hot and one cold
// water meter, 36 months of daily mode-5 telegrams with swaps and gaps.
//
//   orvanta-bench-evaluation [--benchmark_filter=...]
//
// The archive is made once and kept in the temporary folder.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fmt/format.h>

#include "orvanta/billing/series.h"
#include "orvanta/crypto/telegram.h"
#include "orvanta/report/report.h"
#include "orvanta/testsupport/builders.h"

namespace {

using namespace orvanta;
using telegram::Day;

constexpr int kUnits = 120;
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

struct LargeHouse {
  masterdata::MasterData md;
  std::unique_ptr<archive::Store> store;
};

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

void MonthReport(benchmark::State& state) {
  LargeHouse& h = House();
  const bool cached = state.range(0) != 0;
  for (auto _ : state) {
    billing::Cache cache(*h.store);
    auto units = cached ? report::Build(cache, h.md, "2026-11", 5) : report::Build(*h.store, h.md, "2026-11", 5);
    if (!units) state.SkipWithError(units.error().Text().c_str());
    benchmark::DoNotOptimize(units);
  }
}
BENCHMARK(MonthReport)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(MonthReport)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

// Providing every tenant page needs each unit's report for 24 months.
void UnitReports24Months(benchmark::State& state) {
  LargeHouse& h = House();
  const bool cached = state.range(0) != 0;
  const int units = cached ? kUnits : 4;  // without the cache a sample; see the counter
  for (auto _ : state) {
    billing::Cache cache(*h.store);
    Day month = telegram::ParseDay("2024-12-01").value();
    for (int m = 0; m < 24; ++m, month = telegram::ParseDay(billing::OffsetMonth(month.String().substr(0, 7), 1) + "-01").value()) {
      for (int u = 0; u < units; ++u) {
        const std::string& id = h.md.Units[static_cast<std::size_t>(u)].ID;
        auto r = cached ? billing::BuildUnitReport(cache, h.md, h.md.Building, id, month, 5)
                        : billing::BuildUnitReport(*h.store, h.md, h.md.Building, id, month, 5);
        if (!r) state.SkipWithError(r.error().Text().c_str());
        benchmark::DoNotOptimize(r);
      }
    }
  }
  state.counters["units"] = units;
}
BENCHMARK(UnitReports24Months)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

void YearOverYearAll(benchmark::State& state) {
  LargeHouse& h = House();
  const bool cached = state.range(0) != 0;
  for (auto _ : state) {
    billing::Cache cache(*h.store);
    for (const masterdata::Unit& u : h.md.Units) {
      for (auto kind : {masterdata::kHeatCostAllocator, masterdata::kHotWater, masterdata::kColdWater}) {
        auto y = cached ? billing::YearOverYearSeries(cache, h.md, u.ID, kind, 2026, 5)
                        : billing::YearOverYearSeries(*h.store, h.md, u.ID, kind, 2026, 5);
        benchmark::DoNotOptimize(y);
      }
    }
  }
}
BENCHMARK(YearOverYearAll)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

namespace {
// What reading rows costs: every meter's last 400 days in one query each,
// against one query per month-end window.
void ReadRows(benchmark::State& state) {
  LargeHouse& h = House();
  const bool windows = state.range(0) != 0;
  for (auto _ : state) {
    std::size_t rows = 0;
    for (const masterdata::Meter& m : h.md.Meters) {
      if (!windows) {
        rows += h.store->MeterRange(m.Number, kLast.AddDays(-400), kLast)->size();
        continue;
      }
      for (const Day& end : billing::MonthEnds(kLast.AddDays(-400), kLast)) {
        rows += h.store->MeterRange(m.Number, end.AddDays(-5), end)->size();
      }
    }
    state.counters["rows"] = static_cast<double>(rows);
  }
}
BENCHMARK(ReadRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
}  // namespace
