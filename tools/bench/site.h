#pragma once

// The large invented house in a data folder, served as the program serves
// it (its own HTTP server with the program's number of workers), with a
// local mailbox whose device mailbox the collector has made. Made once per
// process.

#include <filesystem>
#include <memory>

#include "orvanta/testsupport/local_server.h"
#include "orvanta/web/http_server.h"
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
};

Site& TheSite();

// The house's name in an address.
inline constexpr char kHousePath[] = "/house/Gro%C3%9Fhaus";

}  // namespace orvanta::bench
