// Planning what a paste from a spreadsheet would do: 5,000 meter rows
// against a house of 2,500 meter points and meters, and 10,000 unit rows.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "orvanta/masterdata/csv.h"
#include "orvanta/masterdata/swaps.h"

namespace {

using namespace orvanta::masterdata;

// Each unit gets four consecutive places, so `places` should be a multiple of 4: 2500 gives units
// 1 to 625, and the last place, P2499, lands in unit 2499 / 4 + 1 = 625. Place p holds meter
// 10000000 + p, and the benchmarks below build their rows on that numbering.
MasterData House(int places) {
  MasterData md;
  for (int u = 1; u <= places / 4; ++u) md.Units.push_back({std::to_string(u), "", 60});
  for (int p = 0; p < places; ++p) {
    md.MeterPoints.push_back({fmt::format("P{}", p), std::to_string(p / 4 + 1), "Raum", Kind{p % 3}});
    Meter m;
    m.Number = fmt::format("{:08d}", 10000000 + p);
    m.MeterPointID = md.MeterPoints.back().ID;
    md.Meters.push_back(m);
  }
  return md;
}

void PlanMeterRows(benchmark::State& state) {
  const MasterData md = House(2500);
  std::string text = "Zählernummer;Zählerplatz;Einbau;Anfangsstand;Faktor\n";
  // Row 2499 still names the existing meter 10002499 at P2499. Row 2500 names 10002500, which the
  // house lacks, at P0, where 10000000 already hangs.
  for (int i = 0; i < 5000; ++i) {
    // Half change existing meters, half are new at places that have one.
    text += fmt::format("{:08d};P{};01.01.2025;{};1,5\n", 10000000 + i, i % 2500, i);
  }
  for (auto _ : state) {
    auto plan = planImport("meters", text, md);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(PlanMeterRows)->Unit(benchmark::kMillisecond);

void PlanUnitRows(benchmark::State& state) {
  std::string text = "Wohnung;Bezeichnung;Fläche\n";
  for (int i = 0; i < 10000; ++i) text += fmt::format("W{};Wohnung {};{},5\n", i, i, 40 + i % 80);
  for (auto _ : state) {
    // Planned against empty master data, so no row finds an existing unit.
    auto plan = planImport("units", text, MasterData{});
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(PlanUnitRows)->Unit(benchmark::kMillisecond);

void PlanSwapList(benchmark::State& state) {
  const MasterData md = House(2500);
  std::string text;
  // The first column hits all 2,500 meters of the house. The third starts at 30000000, clear of
  // their numbers.
  for (int i = 0; i < 2500; ++i) text += fmt::format("{:08d}\t{}\t{:08d}\t0\n", 10000000 + i, 100 + i, 30000000 + i);
  for (auto _ : state) {
    auto plan = planSwapsFromForm("2026-03-01", text, md);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(PlanSwapList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
