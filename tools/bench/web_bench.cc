// The month page of the large invented house, from request to response
// through the local web server.
//
//   orvanta-bench-web [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <filesystem>

#include "large_house.h"
#include "orvanta/house/house.h"
#include "orvanta/testsupport/local_server.h"
#include "orvanta/web/server.h"

namespace {

using namespace orvanta;

struct Site {
  std::filesystem::path root;
  web::Server server;
  LocalServer http;
};

// A data folder holding the large house, served like the program does.
Site& TheSite() {
  static Site* site = [] {
    auto* s = new Site;
    bench::LargeHouse& big = bench::House();
    s->root = std::filesystem::temp_directory_path() / "orvanta-bench-web";
    std::filesystem::remove_all(s->root);
    auto h = house::House::Create(s->root.string(), "Großhaus").value();
    if (auto saved = h->Save(h->MasterDataPath(), big.md); !saved) {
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
    s->server.Mailbox = std::make_shared<mailbox::Client>("http://127.0.0.1:9/v1", 5);
    s->server.Hosts = {"127.0.0.1:" + std::to_string(port)};
    if (auto loaded = s->server.Load(); !loaded) {
      std::fprintf(stderr, "load: %s\n", loaded.error().Text().c_str());
      std::exit(1);
    }
    s->server.Mount(s->http.Http());
    s->http.Listen();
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

}  // namespace

BENCHMARK_MAIN();
