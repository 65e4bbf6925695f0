// Speed of the collector feed: frames, backup files and importing them.
//
//   orvanta-bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include "orvanta/archive/store.h"
#include "orvanta/testsupport/builders.h"
#include "orvanta/zuvt/zuvt.h"

namespace {

using namespace orvanta;
using testsupport::BackupEntry;
using testsupport::TelegramBuilder;

// LargeBackup splits this count into 200 meters per day, giving days 0 to 99. A count that is not
// a multiple of 200 would leave the last day partial, and the day must fit the one byte it is cast
// to.
constexpr int kBackupEntries = 20000;

// A backup as a collector of a large house keeps it: 200 meters, 100 days.
Bytes LargeBackup() {
  std::vector<BackupEntry> entries;
  entries.reserve(kBackupEntries);
  const std::uint32_t start = 1704067200;  // 2024-01-01 00:00 UTC
  // Entries run day by day: i = 399 is meter 199 on day 1, received at start + 86400 + 7363
  // seconds. With 37 seconds between meters, a day's last one comes just over two hours after
  // midnight UTC, so days never overlap.
  for (int i = 0; i < kBackupEntries; ++i) {
    const int meter = i % 200;
    const int day = i / 200;
    Bytes telegram = TelegramBuilder()
                         .Meter(fmt::format("{:08}", 10000000 + meter))
                         .ShortHeader(static_cast<std::uint8_t>(day), 0, 0x0500)
                         .Record({0x0B}, {0x6E}, {static_cast<std::uint8_t>(day), 0x12, 0x00})
                         .Record({0x42}, {0x6C}, {0x1F, 0x2C})
                         .Append(Bytes(24, 0x2F))
                         .Build();
    entries.push_back({start + static_cast<std::uint32_t>(day * 86400 + meter * 37),
                       static_cast<std::int16_t>(-60 - meter % 30), std::move(telegram)});
  }
  return testsupport::BuildBackup(entries);
}

// Runs the same two steps that ParseBackup20000 times. The import benchmarks call it before their
// loops, so parsing stays out of their figures.
std::vector<archive::Entry> LargeEntries() {
  return zuvt::ArchiveEntries(zuvt::Parse(LargeBackup()).value()).Entries;
}

// The process id keeps simultaneous runs apart, and remove_all clears what an earlier process with
// the same id left. The directory is only named here, not created.
std::filesystem::path FreshPath(const char* name) {
  auto path = std::filesystem::temp_directory_path() /
              fmt::format("orvanta-bench-{}-{}", ::getpid(), name);
  std::filesystem::remove_all(path);
  return path;
}

void ParseFrameAndMeterNumber(benchmark::State& state) {
  Bytes raw = TelegramBuilder().ShortHeader(1, 0, 0x0500).Record({0x0B}, {0x6E}, {1, 2, 3}).Build();
  for (auto _ : state) {
    auto frame = telegram::ParseWMBus(raw);
    benchmark::DoNotOptimize(frame->MeterNumber());
  }
}
BENCHMARK(ParseFrameAndMeterNumber);

void ParseBackup20000(benchmark::State& state) {
  Bytes file = LargeBackup();
  for (auto _ : state) {
    auto entries = zuvt::Parse(file);
    auto archived = zuvt::ArchiveEntries(*entries);
    benchmark::DoNotOptimize(archived.Entries.data());
  }
  state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK(ParseBackup20000)->Unit(benchmark::kMillisecond);

void ImportIntoEmptyStore(benchmark::State& state) {
  auto entries = LargeEntries();
  for (auto _ : state) {
    // Opening the new store is kept out of the measurement; only the import below counts.
    state.PauseTiming();
    auto dir = FreshPath("empty");
    auto store = archive::OpenStore((dir / "archive.db").string()).value();
    state.ResumeTiming();
    auto outcomes = store->InsertHistoricalAll(entries);
    benchmark::DoNotOptimize(outcomes->data());
    state.PauseTiming();
    // The store goes first, so that its database is no longer in use when the directory is
    // deleted.
    store.reset();
    std::filesystem::remove_all(dir);
    // The timer must run again before the loop goes round, because the library stops it itself
    // after the last round.
    state.ResumeTiming();
  }
}
BENCHMARK(ImportIntoEmptyStore)->Unit(benchmark::kMillisecond);

void ImportIntoFullStore(benchmark::State& state) {
  auto entries = LargeEntries();
  auto dir = FreshPath("full");
  auto store = archive::OpenStore((dir / "archive.db").string()).value();
  (void)store->InsertHistoricalAll(entries);
  // The entries were imported once before the loop, so each timed round offers only entries the
  // store has already been given.
  for (auto _ : state) {
    auto outcomes = store->InsertHistoricalAll(entries);
    benchmark::DoNotOptimize(outcomes->data());
  }
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(ImportIntoFullStore)->Unit(benchmark::kMillisecond);

// The same import one statement at a time, each its own transaction.
void ImportIntoEmptyStoreUnbatched(benchmark::State& state) {
  auto entries = LargeEntries();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = FreshPath("unbatched");
    auto store = archive::OpenStore((dir / "archive.db").string()).value();
    state.ResumeTiming();
    for (const auto& e : entries) benchmark::DoNotOptimize(store->InsertHistorical(e));
    state.PauseTiming();
    store.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
// One fixed round keeps the library from repeating this import to gather more running time.
BENCHMARK(ImportIntoEmptyStoreUnbatched)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
