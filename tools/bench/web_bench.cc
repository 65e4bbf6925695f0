// The month page of the large invented house, from request to response
// through the local web server, and providing all its tenants' pages to a
// local mailbox (render, seal, upload).
//
//   orvanta-bench-web [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>

#include <chrono>

#include "collector.h"
#include "large_house.h"
#include "orvanta/tenantpage/keys.h"
#include "orvanta/tenantpage/page.h"
#include "service.h"
#include "orvanta/house/house.h"
#include "orvanta/testsupport/local_server.h"
#include "orvanta/web/http_server.h"
#include "orvanta/web/server.h"

namespace {

using namespace orvanta;

long PeakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Site {
  std::filesystem::path root;
  std::unique_ptr<tools::MailboxService> service;
  LocalServer mailbox;
  web::Server server;
  LocalServer http{std::make_unique<web::HttpServer>()};  // the program's own server
  web::HousePtr house;
};

// A data folder holding the large house, served like the program does.
Site& TheSite() {
  static Site* site = [] {
    auto* s = new Site;
    bench::LargeHouse& big = bench::House();
    s->root = std::filesystem::temp_directory_path() / "orvanta-bench-web";
    std::filesystem::remove_all(s->root);
    s->service = std::make_unique<tools::MailboxService>(s->root.string() + "-mailbox", 0);
    s->service->Register(s->mailbox.Http(), "/v1");
    s->mailbox.Start();
    auto h = house::House::Create(s->root.string(), "Großhaus").value();
    masterdata::MasterData md = big.md;
    for (const auto& u : md.Units) {
      md.Accesses.push_back({"T-" + u.ID, u.ID, telegram::ParseDay("2023-12-01").value(), std::nullopt, ""});
    }
    // The collector's first upload makes the mailbox.
    auto collector = tools::Collector::New(h->Config().Secret(), s->mailbox.Base("/v1"));
    if (!collector || !collector->Upload({}, telegram::ParseDay("2026-11-30").value(),
                                         telegram::ParseDay("2026-11-30").value(), 1796000000)) {
      std::fprintf(stderr, "mailbox could not be made\n");
      std::exit(1);
    }
    if (auto saved = h->Save(h->MasterDataPath(), md); !saved) {
      std::fprintf(stderr, "master data: %s\n", saved.error().Text().c_str());
      std::exit(1);
    }
    const std::string archive = h->ArchivePath();
    (void)h->Close();
    std::filesystem::copy_file(big.path, archive, std::filesystem::copy_options::overwrite_existing);
    const int port = s->http.Bind();
    s->server.Root = s->root.string();
    s->server.Key = std::string(64, 'a');
    s->server.CSRF = std::string(64, 'c');
    s->server.Mailbox = std::make_shared<mailbox::Client>(s->mailbox.Base("/v1"), 60);
    s->server.Now = [] {
      return std::chrono::time_point_cast<std::chrono::microseconds>(
          cctz::convert(cctz::civil_second(2026, 12, 15, 12, 0, 0), telegram::Local()));
    };
    s->server.Hosts = {"127.0.0.1:" + std::to_string(port)};
    if (auto loaded = s->server.Load(); !loaded) {
      std::fprintf(stderr, "load: %s\n", loaded.error().Text().c_str());
      std::exit(1);
    }
    s->server.Mount(s->http.Http());
    s->http.Listen();
    s->house = s->server.house("Großhaus");
    return s;
  }();
  return *site;
}

void MonthPage(benchmark::State& state) {
  Site& site = TheSite();
  httplib::Client client("127.0.0.1", site.http.Port());
  const httplib::Headers cookie = {{"Cookie", "orvanta=" + site.server.Key}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = client.Get("/house/Gro%C3%9Fhaus?month=2026-11", cookie);
    if (!res || res->status != 200) {
      state.SkipWithError("month page failed");
      break;
    }
    bytes = res->body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(MonthPage)->Unit(benchmark::kMillisecond)->Iterations(10);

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
    billing::Cache cache(site.house->Store());
    for (const auto& a : md.Accesses) {
      auto t0 = Clock::now();
      const auto page = tenantpage::Derive(cfg.Secret(), a.Token);
      auto html = tenantpage::Render({billing::Source(cache), &md, a, "2026-11", 5, site.server.Now()});
      auto t1 = Clock::now();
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
  }
}
BENCHMARK(ProvideShares)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
