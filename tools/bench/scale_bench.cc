// The scale house: 1,000 dwellings with 4,000 meter points and three years
// of daily telegrams (about 4.3 million), imported as fetches import them,
// then served as the program serves it: month page cold and warm, and all
// 1,000 tenant pages provided, lowered and at normal priority. The steps
// run in order, once each; run it beside a build to see the priorities.
//
//   orvanta-bench-scale

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "large_house.h"
#include "site.h"

namespace {

using namespace orvanta;
using telegram::Day;

constexpr int kScaleUnits = 1000;
// Days of all meters imported at once, as a fetch after a month away.
constexpr int kDaysPerImport = 30;

// What the process holds now: "VmRSS", or of it "RssAnon" (its own
// memory) or "RssFile" (pages of files it maps, the archive among them,
// which the system takes back when it needs them).
double RSSMiB(std::string_view field = "VmRSS") {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line[field.size()] == ':') return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

void CountRSS(benchmark::State& state) {
  state.counters["rss_mib"] = RSSMiB();
  state.counters["rss_anon_mib"] = RSSMiB("RssAnon");
  state.counters["rss_file_mib"] = RSSMiB("RssFile");
  state.counters["peak_rss_mib"] = static_cast<double>(bench::PeakRSSKiB()) / 1024;
}

struct Imported {
  std::int64_t Telegrams = 0;
  double Seconds = 0;  // in the archive's import only, not making the telegrams
  std::string Error;
};

// Walks every meter day by day and imports each stretch of days.
Imported ImportAll(house::House& h) {
  masterdata::MasterData md = h.Get();
  std::map<std::string, masterdata::Kind> kinds;
  for (const masterdata::MeterPoint& p : md.MeterPoints) kinds.emplace(p.ID, p.Kind);
  std::vector<bench::MeterWalk> walks;
  walks.reserve(md.Meters.size());
  for (masterdata::Meter& m : md.Meters) walks.emplace_back(m, kinds.at(m.MeterPointID));
  Imported out;
  std::vector<archive::Entry> batch;
  const Day first = telegram::ParseDay("2023-12-01").value();
  const Day last = telegram::ParseDay("2026-11-30").value();
  for (Day from = first; !last.Before(from); from = from.AddDays(kDaysPerImport)) {
    batch.clear();
    for (Day day = from; day.Before(from.AddDays(kDaysPerImport)) && !last.Before(day); day = day.AddDays(1)) {
      for (bench::MeterWalk& w : walks) {
        if (day.Before(w.First()) || w.Last().Before(day)) continue;
        if (auto e = w.Step(day)) batch.push_back(std::move(*e));
      }
    }
    const auto start = std::chrono::steady_clock::now();
    auto merged = h.Store().MergeAll(batch);
    out.Seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!merged) {
      out.Error = merged.error().Text();
      return out;
    }
    out.Telegrams += merged->New;
  }
  // The walks set the end readings of the swapped meters.
  if (auto saved = h.Save(h.MasterDataPath(), md); !saved) out.Error = saved.error().Text();
  return out;
}

Imported imported;
std::unique_ptr<bench::Site> scale;

void ScaleImport(benchmark::State& state) {
  for (auto _ : state) {
    scale = bench::MakeSite("orvanta-bench-scale", bench::InventedMasterData(kScaleUnits, true),
                            [](house::House& h) { imported = ImportAll(h); }, "",
                            tools::MailboxLimits{});  // the service's defaults must hold all pages
  }
  if (!imported.Error.empty()) state.SkipWithError(imported.Error.c_str());
  const auto bytes = std::filesystem::file_size(scale->house->ArchivePath());
  state.counters["telegrams"] = static_cast<double>(imported.Telegrams);
  state.counters["import_s"] = imported.Seconds;
  state.counters["archive_mib"] = static_cast<double>(bytes) / (1024 * 1024);
  state.counters["bytes_per_telegram"] = static_cast<double>(bytes) / static_cast<double>(imported.Telegrams);
  CountRSS(state);
}
BENCHMARK(ScaleImport)->Unit(benchmark::kSecond)->Iterations(1);

// Cold (0) and warm (1) rounds (bench::MonthPageRounds).
void ScaleMonthPage(benchmark::State& state) {
  if (!scale) return state.SkipWithError("no scale house");
  const std::size_t bytes = bench::MonthPageRounds(state, *scale, state.range(0) != 0);
  state.counters["bytes"] = static_cast<double>(bytes);
  CountRSS(state);
}
BENCHMARK(ScaleMonthPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lowered (1), as an automatic round provides, or at normal priority (0),
// as for a person who started it and watches it.
void ScaleProvide(benchmark::State& state) {
  if (!scale) return state.SkipWithError("no scale house");
  for (auto _ : state) {
    const auto done = scale->server.provide(scale->house, "2026-11", nullptr, state.range(0) != 0);
    if (done.Err) {
      state.SkipWithError(done.Err->Text().c_str());
      break;
    }
    state.counters["pages"] = done.Pages;
  }
  CountRSS(state);
}
BENCHMARK(ScaleProvide)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
