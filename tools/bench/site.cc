/*
 * Builds a running site in one process and measures its month page over real HTTP. MakeSite starts
 * the local mailbox, writes a house to disk, closes it and lets the web server load it from there.
 * TheSite keeps one such site for all callers, and MonthPageRounds advances a month counter stored
 * in it. A setup step checked here ends the process on failure, while a failed request only ends
 * its benchmark.
 */
#include "site.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "collector.h"
#include "large_house.h"
#include "orvanta/billing/series.h"
#include "orvanta/house/house.h"

namespace orvanta::bench {

std::unique_ptr<Site> MakeSite(const std::string& folder, masterdata::MasterData md,
                               const std::function<void(house::House&)>& fill, const std::string& archiveCopy,
                               const tools::MailboxLimits& limits) {
  auto s = std::make_unique<Site>();
  s->root = std::filesystem::temp_directory_path() / folder;
  // The folder name is the same on every run, so leftovers of the last one go first.
  std::filesystem::remove_all(s->root);
  std::filesystem::remove_all(s->root.string() + "-mailbox");
  s->service = std::make_unique<tools::MailboxService>(s->root.string() + "-mailbox", 0, limits);
  s->service->Register(s->mailbox.Http(), "/v1");
  s->mailbox.Start();
  auto h = house::House::Create(s->root.string(), "Großhaus").value();
  // `md` is this function's own copy. The accesses must be added before the Save below; unit 1
  // gets the token T-1.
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
  if (fill) fill(*h);
  const std::string archive = h->ArchivePath();
  (void)h->Close();
  // Copied only after Close, so the file is not replaced under an open store. It overwrites
  // whatever `fill` wrote.
  if (!archiveCopy.empty()) {
    std::filesystem::copy_file(archiveCopy, archive, std::filesystem::copy_options::overwrite_existing);
  }
  // Set before Listen, which calls it once; the HTTP library then owns the pool and deletes it.
  s->http.Http().new_task_queue = [] { return new httplib::ThreadPool(web::kWorkers); };
  const int port = s->http.Bind();
  static_cast<web::HttpServer&>(s->http.Http()).WidenBacklog();
  s->server.Root = s->root.string();
  s->server.Key = std::string(64, 'a');
  s->server.CSRF = std::string(64, 'c');
  s->server.Mailbox = std::make_shared<mailbox::Client>(s->mailbox.Base("/v1"), 60);
  // A fixed clock keeps runs comparable and makes November 2026 the last full month.
  s->server.Now = [] {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        cctz::convert(cctz::civil_second(2026, 12, 15, 12, 0, 0), telegram::Local()));
  };
  // Needs the port, hence Bind comes well before Listen.
  s->server.Hosts = {"127.0.0.1:" + std::to_string(port)};
  if (auto loaded = s->server.Load(); !loaded) {
    std::fprintf(stderr, "load: %s\n", loaded.error().Text().c_str());
    std::exit(1);
  }
  s->server.Mount(s->http.Http());
  s->http.Listen();
  s->house = s->server.house("Großhaus");
  return s;
}

// A data folder holding the large house, served like the program does.
Site& TheSite() {
  // Released and never freed, so the reference stays valid until the process ends.
  static Site* site = MakeSite("orvanta-bench-web", House().md, {}, House().path, {}).release();
  return *site;
}

std::size_t MonthPageRounds(benchmark::State& state, Site& site, bool warm) {
  httplib::Client client("127.0.0.1", site.http.Port());
  client.set_read_timeout(120, 0);  // a cold page of a very large house
  const httplib::Headers cookie = {{"Cookie", "orvanta=" + site.server.Key}};
  auto path = [&] {
    // The counter lives in the site, so a later call continues with months not yet viewed: 2026-10
    // first, then 2026-09.
    const std::string month = warm ? "2026-11" : billing::OffsetMonth("2026-10", -site.coldMonths++);
    return std::string(kHousePath) + "?month=" + month;
  };
  if (warm) (void)client.Get(path(), cookie);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = client.Get(path(), cookie);
    if (!res || res->status != 200) {
      state.SkipWithError("month page failed");
      break;
    }
    bytes = res->body.size();
  }
  return bytes;
}

// Linux reports ru_maxrss in KiB. It never falls, so a later benchmark also shows the peaks of
// earlier ones.
long PeakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace orvanta::bench
