// Many browsers on the large invented house while a round runs: clients
// ask for the month, readings and settings pages without pause while a
// fetch imports 20,000 telegrams and all tenants' pages are provided.
// Prints the latencies (median, 99th percentile, slowest) and ends with 1
// when any request failed or the round did not finish.
//
// "person": one person clicks, one page after the other, through the
// month page, the master data page, the billing year page and the readings
// page of a month while rounds of a fetch of about 20,000 telegrams and a
// providing run go on; only clicks made while a round runs count. Ends with
// 1 when a click failed, a round did not finish, or the clicks were slower
// than a person notices (p99 over 150 ms; the readings page over 1 s).
//
//   orvanta-bench-load [seconds=60] [clients=50]
//   orvanta-bench-load person [rounds=5]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "percentile.h"
#include "collector.h"
#include "large_house.h"
#include "orvanta/testsupport/builders.h"
#include "site.h"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

struct Latencies {
  std::mutex mu;
  std::map<std::string, std::vector<double>> byPage;  // milliseconds
  std::vector<std::string> failures;
};

using bench::Percentile;

// The last 42 days of the archive (480 meters: about 20,000 entries), taken
// out of it to be uploaded again, so that the fetch writes every one.
Bytes LastDaysBackup(archive::Store& store, int& count) {
  const telegram::Day from = telegram::ParseDay("2026-10-20").value();
  const telegram::Day to = telegram::ParseDay("2026-11-30").value();
  const auto entries = store.Range(from, to);
  if (!entries || !store.DeleteRange(from, to)) {
    std::fprintf(stderr, "the archive's last days cannot be taken out\n");
    std::exit(1);
  }
  std::vector<testsupport::BackupEntry> backup;
  for (const archive::Entry& e : *entries) {
    // Received at noon of its day (the invented archive has one time for all).
    const std::string day = e.Day.String();
    const auto noon = cctz::convert(
        cctz::civil_second(std::stoi(day.substr(0, 4)), std::stoi(day.substr(5, 2)), std::stoi(day.substr(8, 2)), 12, 0, 0),
        telegram::Local());
    backup.push_back({static_cast<std::uint32_t>(noon.time_since_epoch().count()), static_cast<std::int16_t>(e.RSSI),
                      HexDecode(e.RawHex).value()});
  }
  count = static_cast<int>(backup.size());
  return testsupport::BuildBackup(backup);
}

void Browse(const bench::Site& site, Clock::time_point until, int client, Latencies& out) {
  static const char* const kPages[][2] = {
      {"month", "?month=2026-11"},
      {"readings", "/readings?from=2026-11-24&to=2026-11-30"},
      {"settings", "/settings"},
  };
  const httplib::Headers cookie = {{"Cookie", "orvanta=" + site.server.Key}};
  for (int i = client; Clock::now() < until; ++i) {
    const auto& [name, path] = kPages[i % 3];
    httplib::Client c("127.0.0.1", site.http.Port());
    c.set_read_timeout(120);
    std::size_t bytes = 0;
    const auto start = Clock::now();
    const auto res = c.Get(std::string(bench::kHousePath) + path, cookie, [&](const char*, std::size_t n) {
      bytes += n;
      return true;
    });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::lock_guard lock(out.mu);
    if (!res || res->status != 200 || bytes == 0) {
      out.failures.push_back(std::string(name) + ": " + (res ? std::to_string(res->status) : httplib::to_string(res.error())));
    }
    out.byPage[name].push_back(ms);
  }
}

// What runs beside the person's clicks.
enum Phase { kNothing, kFetch, kProviding };

// The clicks of one person, each timed, kept when it began and ended while
// something ran beside it, by the phase it began in. With `quiet`, every
// click counts (nothing else runs).
void Click(const bench::Site& site, const std::atomic<int>& busy, const std::atomic<bool>& done, bool quiet,
           Latencies& out, Latencies* byPhase = nullptr) {
  static const char* const kPages[][2] = {
      {"month", "?month=2026-11"},
      {"masterdata", "/masterdata"},
      {"billingyear", "/jahresabrechnung"},
      {"readings", "/readings?from=2026-11-01&to=2026-11-30"},
  };
  const httplib::Headers cookie = {{"Cookie", "orvanta=" + site.server.Key}};
  httplib::Client c("127.0.0.1", site.http.Port());
  c.set_read_timeout(120);
  for (int i = 0; !done; ++i) {
    const auto& [name, path] = kPages[i % 4];
    const int phase = busy;
    const bool before = phase != kNothing || quiet;
    const auto start = Clock::now();
    const auto res = c.Get(std::string(bench::kHousePath) + path, cookie);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!before || !(busy != kNothing || quiet)) continue;
    if (byPhase != nullptr) {
      std::lock_guard lock(byPhase->mu);
      byPhase->byPage[std::string(name) + (phase == kFetch ? " fetch" : " providing")].push_back(ms);
    }
    std::lock_guard lock(out.mu);
    if (!res || res->status != 200 || res->body.empty()) {
      out.failures.push_back(std::string(name) + ": " + (res ? std::to_string(res->status) : httplib::to_string(res.error())));
    }
    out.byPage[name].push_back(ms);
  }
}

int Person(int rounds) {
  bench::Site& site = bench::TheSite();
  auto collector = tools::Collector::New(site.house->Config().Secret(), site.mailbox.Base("/v1"));
  {
    // The same clicks with nothing beside them, to compare.
    Latencies quiet;
    std::atomic<int> busy = kNothing;
    std::atomic<bool> done = false;
    std::thread person([&] { Click(site, busy, done, true, quiet); });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    done = true;
    person.join();
    std::printf("quiet:");
    for (const auto& [name, values] : quiet.byPage) {
      std::printf(" %s p50 %.1f ms, p99 %.1f ms;", name.c_str(), Percentile(values, 0.5), Percentile(values, 0.99));
    }
    std::printf("\n");
  }
  Latencies latencies, byPhase;
  std::atomic<int> busy = kNothing;
  std::atomic<bool> done = false;
  std::thread person([&] { Click(site, busy, done, false, latencies, &byPhase); });
  bool roundsOK = static_cast<bool>(collector);
  double busyMs = 0;
  for (int round = 0; round < rounds && roundsOK; ++round) {
    int uploaded = 0;
    const Bytes backup = LastDaysBackup(site.house->Store(), uploaded);
    if (!collector->UploadBackup(backup, bench::kUnits * 4, 1796100000 + round * 3600)) {
      std::fprintf(stderr, "the collector's upload failed\n");
      roundsOK = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the person is clicking already
    const auto t0 = Clock::now();
    busy = kFetch;
    const auto fetched = site.server.fetch(site.house);
    busy = kProviding;
    const auto provided = site.server.provide(site.house, "2026-11");
    busy = kNothing;
    busyMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const int imported = site.house->Config().Devices.front().Fetch.Imported;
    if (fetched.Err || imported != uploaded || provided.Err || provided.Pages != bench::kUnits) {
      std::fprintf(stderr, "round %d: %d of %d imported, %d pages, %s%s\n", round, imported, uploaded, provided.Pages,
                   fetched.Err ? fetched.Err->Text().c_str() : "", provided.Err ? provided.Err->Text().c_str() : "");
      roundsOK = false;
    }
  }
  done = true;
  person.join();

  std::printf("one person clicking during %d rounds (fetch of about 20,000 entries and providing %d pages): %.0f ms\n",
              rounds, bench::kUnits, busyMs);
  std::printf("%-12s %7s %9s %9s %9s %9s\n", "page", "clicks", "p50 ms", "p99 ms", "max ms", "goal ms");
  bool fast = true;
  for (const auto& [name, values] : latencies.byPage) {
    const double goal = name == "readings" ? 1000 : 150;
    const double p99 = Percentile(values, 0.99);
    fast = fast && p99 < goal;
    std::printf("%-12s %7zu %9.1f %9.1f %9.1f %9.0f\n", name.c_str(), values.size(), Percentile(values, 0.5), p99,
                Percentile(values, 1), goal);
  }
  std::printf("by what ran beside:");
  for (const auto& [name, values] : byPhase.byPage) {
    std::printf(" %s %zu, p99 %.1f ms;", name.c_str(), values.size(), Percentile(values, 0.99));
  }
  std::printf("\n");
  std::printf("failed clicks: %zu; peak RSS %ld MiB\n", latencies.failures.size(), bench::PeakRSSKiB() / 1024);
  for (std::size_t i = 0; i < latencies.failures.size() && i < 10; ++i) {
    std::printf("  %s\n", latencies.failures[i].c_str());
  }
  return latencies.failures.empty() && roundsOK && fast ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "person") return Person(argc > 2 ? std::atoi(argv[2]) : 5);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  bench::Site& site = bench::TheSite();
  int uploaded = 0;
  const Bytes backup = LastDaysBackup(site.house->Store(), uploaded);
  auto collector = tools::Collector::New(site.house->Config().Secret(), site.mailbox.Base("/v1"));
  if (!collector || !collector->UploadBackup(backup, bench::kUnits * 4, 1796100000)) {
    std::fprintf(stderr, "the collector's upload failed\n");
    return 1;
  }

  Latencies latencies;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> browsers;
  for (int i = 0; i < clients; ++i) browsers.emplace_back([&, i] { Browse(site, until, i, latencies); });

  // The round, as a user's "Aktualisieren" and "Bereitstellen" start it.
  bool roundOK = true;
  const auto t0 = Clock::now();
  const auto fetched = site.server.fetch(site.house);
  const auto t1 = Clock::now();
  const auto provided = site.server.provide(site.house, "2026-11");
  const auto t2 = Clock::now();
  const int imported = site.house->Config().Devices.front().Fetch.Imported;
  if (fetched.Err || imported != uploaded) {
    std::fprintf(stderr, "fetch: %d imported, %s\n", imported, fetched.Err ? fetched.Err->Text().c_str() : "");
    roundOK = false;
  }
  if (provided.Err || provided.Pages != bench::kUnits) {
    std::fprintf(stderr, "providing: %d pages, %s\n", provided.Pages, provided.Err ? provided.Err->Text().c_str() : "");
    roundOK = false;
  }
  for (auto& b : browsers) b.join();

  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("%d clients for %d s on %d units; fetch of %d entries %.0f ms, providing %d pages %.0f ms (under load)\n",
              clients, seconds, bench::kUnits, imported, ms(t1 - t0), provided.Pages, ms(t2 - t1));
  std::vector<double> all;
  std::printf("%-10s %9s %9s %9s %9s\n", "page", "requests", "p50 ms", "p99 ms", "max ms");
  for (const auto& [name, values] : latencies.byPage) {
    std::printf("%-10s %9zu %9.1f %9.1f %9.1f\n", name.c_str(), values.size(), Percentile(values, 0.5),
                Percentile(values, 0.99), Percentile(values, 1));
    all.insert(all.end(), values.begin(), values.end());
  }
  std::printf("%-10s %9zu %9.1f %9.1f %9.1f\n", "all", all.size(), Percentile(all, 0.5), Percentile(all, 0.99),
              Percentile(all, 1));
  std::printf("failed requests: %zu; peak RSS %ld MiB\n", latencies.failures.size(), bench::PeakRSSKiB() / 1024);
  for (std::size_t i = 0; i < latencies.failures.size() && i < 10; ++i) {
    std::printf("  %s\n", latencies.failures[i].c_str());
  }
  return latencies.failures.empty() && roundOK ? 0 : 1;
}
