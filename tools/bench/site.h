#pragma once

// The large invented house in a data folder, served as the program serves
// it (its own HTTP server with the program's number of workers), with a
// local mailbox whose device mailbox the collector has made. Made once per
// process.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "orvanta/testsupport/local_server.h"
#include "orvanta/web/http_server.h"
#include "orvanta/house/house.h"
#include "orvanta/web/server.h"
#include "service.h"

namespace orvanta::bench {

struct Site {
  std::filesystem::path root;
  std::unique_ptr<tools::MailboxService> service;
  LocalServer mailbox;
  web::Server server;
  LocalServer http{std::make_unique<web::HttpServer>()};  // the program's own server
  web::HousePtr house;
  int coldMonths = 0;  // months the cold month page rounds have viewed
};

// Serves a new data folder `folder` (in the temporary folder) holding one
// house "Großhaus" of `md`, with a tenant for each unit; `fill` writes its
// archive while it is open, or the archive is a copy of `archiveCopy`. The
// local mailbox holds what `limits` let it.
std::unique_ptr<Site> MakeSite(const std::string& folder, masterdata::MasterData md,
                               const std::function<void(house::House&)>& fill, const std::string& archiveCopy,
                               const tools::MailboxLimits& limits);

// The large house (large_house.h), made once per process.
Site& TheSite();

// The house's name in an address.
inline constexpr char kHousePath[] = "/house/Gro%C3%9Fhaus";

// Rounds of the house's month page over HTTP. Cold: each round a month not
// viewed before, counting back from October 2026, as after a start or a
// change; warm: November 2026, viewed once before the rounds. Gives the
// last page's size; a failed request ends the rounds with an error.
std::size_t MonthPageRounds(benchmark::State& state, Site& site, bool warm);

// The most memory the process has held so far, in KiB.
long PeakRSSKiB();

}  // namespace orvanta::bench
