// Speed of the evaluation on the large invented house (large_house.h).
//
//   orvanta-bench-evaluation [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>

#include "orvanta/billing/series.h"
#include "orvanta/heatcost/heatcost.h"
#include "orvanta/report/report.h"
#include "large_house.h"

namespace {

using namespace orvanta;
using bench::House;
using bench::kUnits;
using bench::LargeHouse;
using telegram::Day;

const Day kLast = telegram::ParseDay("2026-11-30").value();
constexpr const char* kMonth = "2026-11";

// Reading by key and decrypting the rows the month report needs, and
// nothing else: what no way of making the report can go below.
double FloorOnce(LargeHouse& h, const std::vector<archive::Key>& rows) {
  const auto start = std::chrono::steady_clock::now();
  auto reader = h.store->OpenReader().value();
  benchmark::DoNotOptimize(bench::ReadFloor(h.md, *reader, rows, false));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

const std::vector<archive::Key>& FloorRows() {
  static const auto rows = bench::MonthReportRows(House().md, *House().store, kMonth, 5);
  return rows;
}

// The floor in this run: the best of a few rounds, measured once.
double FloorMs() {
  static const double ms = [] {
    double best = 1e9;
    for (int i = 0; i < 20; ++i) best = std::min(best, FloorOnce(House(), FloorRows()));
    return best;
  }();
  return ms;
}

void ReportRatio(benchmark::State& state, double totalMs) {
  state.counters["floor_ms"] = FloorMs();
  state.counters["x_floor"] = totalMs / static_cast<double>(state.iterations()) / FloorMs();
}

void MonthReportFloor(benchmark::State& state) {
  LargeHouse& h = House();
  const auto& rows = FloorRows();
  for (auto _ : state) FloorOnce(h, rows);
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["floor_ms"] = FloorMs();
}
BENCHMARK(MonthReportFloor)->Unit(benchmark::kMillisecond)->Iterations(20);

// Cold: every round starts with an empty cache, as the first view does.
void MonthReport(benchmark::State& state) {
  LargeHouse& h = House();
  const bool cached = state.range(0) != 0;
  double ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    billing::Cache cache(*h.store);
    auto units = cached ? report::Build(cache, h.md, kMonth, 5) : report::Build(*h.store, h.md, kMonth, 5);
    if (!units) state.SkipWithError(units.error().Text().c_str());
    benchmark::DoNotOptimize(units);
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  ReportRatio(state, ms);
}
BENCHMARK(MonthReport)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(MonthReport)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

// Providing every tenant page needs each unit's report for 24 months (the
// month and its comparisons, as the page shows them).
// Arg 0: without a cache (a sample of units); 1: cold, one cache filled on
// the way; 2: warm, a cache that has seen them all before.
Status AllUnitReports(LargeHouse& h, billing::Source src, int units) {
  Day month = telegram::ParseDay("2024-12-01").value();
  for (int m = 0; m < 24; ++m, month = telegram::ParseDay(billing::OffsetMonth(month.String().substr(0, 7), 1) + "-01").value()) {
    for (int u = 0; u < units; ++u) {
      const std::string& id = h.md.Units[static_cast<std::size_t>(u)].ID;
      auto r = billing::BuildUnitReport(src, h.md, h.md.Building, id, month, 5, billing::Detail::MonthOnly);
      if (!r) return Fail(r.error());
      benchmark::DoNotOptimize(r);
    }
  }
  return {};
}

void UnitReports24Months(benchmark::State& state) {
  LargeHouse& h = House();
  const int mode = static_cast<int>(state.range(0));
  const int units = mode != 0 ? kUnits : 4;  // without the cache a sample; see the counter
  billing::Cache warm(*h.store);
  if (mode == 2) (void)AllUnitReports(h, warm, units);
  for (auto _ : state) {
    billing::Cache fresh(*h.store);
    const Status done = mode == 0 ? AllUnitReports(h, *h.store, units)
                                  : AllUnitReports(h, mode == 1 ? fresh : warm, units);
    if (!done) state.SkipWithError(done.error().Text().c_str());
  }
  state.counters["units"] = units;
}
BENCHMARK(UnitReports24Months)->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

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

// The billing year of every unit (the "Jahresabrechnung" page), and with it
// the heating cost statement, through one fresh cache as the page makes them.
void BillingYear(benchmark::State& state) {
  LargeHouse& h = House();
  const billing::BillingPeriod period{telegram::ParseDay("2025-01-01").value(), telegram::ParseDay("2025-12-31").value()};
  heatcost::Costs costs;
  costs.Period = period;
  costs.HeatingCents = 12345678;
  costs.HotWaterCents = 2345678;
  std::size_t stretches = 0;
  for (auto _ : state) {
    billing::Cache cache(*h.store);
    auto figures = billing::BuildYearFigures(cache, h.md, period, 5);
    if (!figures) return state.SkipWithError(figures.error().Text().c_str());
    stretches = 0;
    for (const billing::UnitFigures& u : figures->Units) stretches += u.Stretches.size();
    if (state.range(0) != 0) {
      auto statement = heatcost::BuildStatement(cache, h.md, *figures, costs, 5);
      if (!statement) return state.SkipWithError(statement.error().Text().c_str());
      benchmark::DoNotOptimize(statement);
    }
  }
  state.counters["stretches"] = static_cast<double>(stretches);
}
BENCHMARK(BillingYear)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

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
