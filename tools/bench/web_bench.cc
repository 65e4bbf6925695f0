// The month page of the large invented house, from request to response
// through the local web server, and providing all its tenants' pages to a
// local mailbox (render, seal, upload).
//
//   orvanta-bench-web [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "large_house.h"
#include "orvanta/house/house.h"
#include "orvanta/tenantpage/keys.h"
#include "orvanta/tenantpage/page.h"
#include "site.h"

namespace {

using namespace orvanta;

using bench::PeakRSSKiB;
using bench::Site;
using bench::TheSite;

// Cold (0) and warm (1) rounds (bench::MonthPageRounds).
void MonthPage(benchmark::State& state) {
  const std::size_t bytes = bench::MonthPageRounds(state, TheSite(), state.range(0) != 0);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mib"] = static_cast<double>(PeakRSSKiB()) / 1024;
}
BENCHMARK(MonthPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// The operator pages of the same house, each served whole.
void OperatorPage(benchmark::State& state, const char* path) {
  Site& site = TheSite();
  httplib::Client client("127.0.0.1", site.http.Port());
  const httplib::Headers cookie = {{"Cookie", "orvanta=" + site.server.Key}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Counted as it arrives, as a browser takes it: collecting a page of
    // megabytes into one growing text would time the client, not the server.
    bytes = 0;
    auto res = client.Get(std::string("/house/Gro%C3%9Fhaus") + path, cookie, [&](const char*, std::size_t n) {
      bytes += n;
      return true;
    });
    if (!res || res->status != 200) {
      state.SkipWithError("page failed");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(OperatorPage, meterstatus, "/meterstatus")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(OperatorPage, masterdata, "/masterdata")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(OperatorPage, masterdata_meters, "/masterdata?tab=meters")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(OperatorPage, settings, "/settings")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(OperatorPage, readings_31_days, "/readings?from=2026-11-01&to=2026-12-01")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(OperatorPage, readings_export_31_days, "/readings/export?from=2026-11-01&to=2026-12-01")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(OperatorPage, readings_keyday, "/readings/keyday?day=2026-11-30")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(OperatorPage, archive, "/archive")->Unit(benchmark::kMillisecond)->Iterations(10);

// A year of the archive as a database file, streamed: the peak memory of
// the process must not grow by the file's size.
void ArchiveDownloadYear(benchmark::State& state) {
  Site& site = TheSite();
  httplib::Client client("127.0.0.1", site.http.Port());
  const httplib::Headers cookie = {{"Cookie", "orvanta=" + site.server.Key}};
  std::size_t bytes = 0;
  const long before = PeakRSSKiB();
  for (auto _ : state) {
    bytes = 0;
    auto res = client.Get("/house/Gro%C3%9Fhaus/archive/download?from=2025-12-01&to=2026-11-30&format=db", cookie,
                          [&](const char*, std::size_t n) {
                            bytes += n;
                            return true;
                          });
    if (!res || res->status != 200) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_growth_kib"] = static_cast<double>(PeakRSSKiB() - before);
}
BENCHMARK(ArchiveDownloadYear)->Unit(benchmark::kMillisecond)->Iterations(2);

// What the month page's "Bereitstellen" does for all 120 tenants.
void ProvideAll(benchmark::State& state) {
  Site& site = TheSite();
  for (auto _ : state) {
    const auto done = site.server.provide(site.house, "2026-11");
    if (done.Err) {
      state.SkipWithError(done.Err->Text().c_str());
      break;
    }
    state.counters["pages"] = done.Pages;
  }
}
BENCHMARK(ProvideAll)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same steps one by one, to see where the time goes.
void ProvideShares(benchmark::State& state) {
  Site& site = TheSite();
  const auto md = site.house->Get();
  const auto cfg = site.house->Config();
  const auto keys = site.house->DeviceKeys(0);
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    Clock::duration render{}, seal{}, upload{};
    std::size_t bytes = 0;
    billing::Cache cache(site.house->Store());
    for (const auto& a : md.Accesses) {
      auto t0 = Clock::now();
      const auto page = tenantpage::Derive(cfg.Secret(), a.Token);
      auto html = tenantpage::Render({billing::Source(cache), &md, a, "2026-11", 5, site.server.Now()});
      auto t1 = Clock::now();
      bytes += html.value().size();
      auto sealed = page.Seal(keys.IDHex(), html.value());
      auto t2 = Clock::now();
      (void)site.server.Mailbox->PutPage(keys, page.Page, sealed.value());
      auto t3 = Clock::now();
      render += t1 - t0;
      seal += t2 - t1;
      upload += t3 - t2;
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    state.counters["render_ms"] = ms(render);
    state.counters["seal_ms"] = ms(seal);
    state.counters["upload_ms"] = ms(upload);
    state.counters["page_bytes"] = static_cast<double>(bytes) / static_cast<double>(md.Accesses.size());
  }
}
BENCHMARK(ProvideShares)->Unit(benchmark::kMillisecond)->Iterations(1);

// Every tenant page made through a cache that has seen the house before:
// the page's own making (evaluation from remembered rows, the page data,
// the template), without reading the archive.
void RenderWarm(benchmark::State& state) {
  Site& site = TheSite();
  const auto md = site.house->Get();
  billing::Cache cache(site.house->Store());
  const auto renderAll = [&] {
    for (const auto& a : md.Accesses) {
      auto html = tenantpage::Render({billing::Source(cache), &md, a, "2026-11", 5, site.server.Now()});
      if (!html) return false;
      benchmark::DoNotOptimize(html);
    }
    return true;
  };
  if (!renderAll()) state.SkipWithError("render failed");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) renderAll();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  state.counters["ms_per_page"] = took.count() / static_cast<double>(state.iterations() * md.Accesses.size());
}
BENCHMARK(RenderWarm)->Unit(benchmark::kMillisecond)->Iterations(20);

// A data folder of 50 houses, each with the large house's master data and
// a copy of the demo house's archive (4 MB, three years of seven dwellings).
std::filesystem::path FiftyHouses() {
  static const std::filesystem::path root = [] {
    const auto dir = std::filesystem::temp_directory_path() / "orvanta-bench-fifty-houses";
    std::filesystem::remove_all(dir);
    const auto demo = house::House::CreateDemo(dir.string()).value();
    const std::string archive = demo->ArchivePath();
    (void)demo->Close();
    for (int i = 1; i <= 50; ++i) {
      auto h = house::House::Create(dir.string(), fmt::format("Haus {:02}", i)).value();
      (void)h->Save(h->MasterDataPath(), bench::House().md);
      const std::string own = h->ArchivePath();
      (void)h->Close();
      std::filesystem::copy_file(archive, own, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove_all(std::filesystem::path(archive).parent_path());
    return dir;
  }();
  return root;
}

// From loading the data folder to the house list served, as at a start.
void StartUp50Houses(benchmark::State& state) {
  const auto root = FiftyHouses();
  std::size_t bytes = 0;
  for (auto _ : state) {
    web::Server server;
    LocalServer http{std::make_unique<web::HttpServer>()};
    const int port = http.Bind();
    server.Root = root.string();
    server.Key = std::string(64, 'a');
    server.CSRF = std::string(64, 'c');
    server.Mailbox = std::make_shared<mailbox::Client>("http://127.0.0.1:9", 5);
    server.Hosts = {"127.0.0.1:" + std::to_string(port)};
    if (auto loaded = server.Load(); !loaded) {
      state.SkipWithError(loaded.error().Text().c_str());
      break;
    }
    server.Mount(http.Http());
    http.Listen();
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/", {{"Cookie", "orvanta=" + server.Key}});
    if (!res || res->status != 200) {
      state.SkipWithError("house list failed");
      break;
    }
    bytes = res->body.size();
    state.PauseTiming();
    http.Stop();
    server.Close();
    state.ResumeTiming();
  }
  state.counters["houses"] = 50;
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(StartUp50Houses)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
