// orvanta-mailbox: the mailbox service, for development and for a landlord
// who runs his own behind a reverse proxy that terminates TLS.
// orvanta talks to it when started with -mailbox http://HOST:PORT/v1, and
// the collector uploads to it. See --help.

#include <csignal>
#include <filesystem>
#include <memory>
#include <vector>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "file_store.h"
#include "pg_store.h"
#include "service.h"

namespace {

// A signal handler receives nothing but the signal's number, so the server it has to stop must be
// reachable from here.
httplib::Server* g_server = nullptr;

void Stop(int) {
  // Makes listen_after_bind in main return, after which main ends in the ordinary way and its
  // objects are destroyed.
  if (g_server != nullptr) g_server->stop();
}

// The defaults named here are plain text, not taken from the code: whoever changes one in main or
// in MailboxLimits must change it here as well.
constexpr char kHelp[] = R"(usage: orvanta-mailbox (--dir FOLDER | --database CONNINFO) [options]
       orvanta-mailbox --copy-from FOLDER --database CONNINFO

The mailbox service: collectors upload their sealed data and fetch their
settings here, orvanta fetches the data and stores tenant pages, tenants
open their pages through the viewer. Run it behind a reverse proxy that
terminates TLS; it speaks plain HTTP itself.

  --dir FOLDER            keep the mailboxes in this folder (one process;
                          back the folder up)
  --database CONNINFO     keep the mailboxes in PostgreSQL, given as a libpq
                          connection string or URI; any number of processes
                          with the same database serve the same mailboxes.
                          The schema is created or updated at start.
  --connections N         database connections of this process (default 8)
  --copy-from FOLDER      copy the folder store into --database and check
                          the copy; the folder is only read, and a copy
                          may run again. Run it while no service writes.
  --listen HOST:PORT      address to listen on (default 127.0.0.1:8229; port 0:
                          any free one, printed at start)
  --prefix PATH           path in front of every route (default /v1)
  --daily-limit N         changes per mailbox and day, 0 for none (default 0)
  --max-data BYTES        largest data envelope (default 4194304)
  --max-config BYTES      largest settings envelope (default 65536)
  --max-notify BYTES      largest reminder registration (default 4096)
  --max-page BYTES        largest tenant page (default 2097152)
  --max-pages N           tenant pages per mailbox (default 2000)
  --max-mailbox BYTES     bytes per mailbox, pages and data together (default 1073741824)
  --max-mailboxes N       mailboxes of the whole service (default 100000)
  --max-bytes BYTES       envelopes and pages of the whole service
                          (default 68719476736); beyond either, 507
  --new-per-hour N        new mailboxes per client address and hour (default 20)
  --rate N                requests per client address and second (default 50);
                          counted by each process on its own, so behind a
                          proxy with n processes a client may make up to n
                          times as many (the proxy's own limit holds for all)
  --burst N               requests a client address may make at once (default 2000)
  --max-connections N     connections of one client address open at once
                          (default 16; none with --trust-proxy)
  --trust-proxy           take the client address from the last entry of
                          X-Forwarded-For (only behind a proxy that sets it)
  -h, --help              this text

The quotas (--max-*, --new-per-hour, --daily-limit) are counted in the
store: with --database they hold for all processes together. A mailbox's
quotas are exact; --max-mailboxes and --max-bytes are checked against the
service's use as it stood when a write began, so writes to different
mailboxes at the same moment may pass them by what they carry.

Bodies: a PUT says its length (411 otherwise); after 10 s of grace a body
or an answer must keep up with 16 KiB/s, or its connection is closed.

Refusals: 400 malformed, 401 wrong token, 404 no such mailbox, 413 body too
large, 429 too many requests, connections or new mailboxes (with
Retry-After), 503 database unreachable (with Retry-After), 507 mailbox,
service or database full, 500 could not store (the old content stays).
)";

// Copies every mailbox of the folder, then checks each against the folder.
int CopyFolder(const std::filesystem::path& from, const std::string& database) {
  namespace fs = std::filesystem;
  // One connection is enough, as the mailboxes are copied and compared one after the other. The
  // quotas are left at their defaults instead of being taken from the command line.
  auto store = orvanta::tools::PgStore::Open(database, {}, 1);
  if (!store) {
    std::cerr << "orvanta-mailbox: " << store.error().Text() << "\n";
    return 1;
  }
  std::error_code ec;
  // The error code keeps a missing path from throwing; it then simply is no folder.
  if (!fs::is_directory(from, ec)) {
    std::cerr << "orvanta-mailbox: " << from << " is no folder store\n";
    return 1;
  }
  // Listed once for both loops, so the check covers exactly the mailboxes that were copied.
  const std::vector<fs::path> boxes = orvanta::tools::FileStore::Mailboxes(from);
  for (const fs::path& box : boxes) {
    // The first failure ends the run, before the recount and the check. Each mailbox is read only
    // when its turn comes, so no more than one is held in memory here.
    if (auto copied = (*store)->CopyMailbox(orvanta::tools::FileStore::ReadMailbox(box)); !copied) {
      std::cerr << "orvanta-mailbox: " << box.filename().string() << ": " << copied.error().Text() << "\n";
      return 1;
    }
  }
  // Runs once, after the last mailbox is in, so that the count covers the whole copy.
  if (auto counted = (*store)->Recount(); !counted) {
    std::cerr << "orvanta-mailbox: " << counted.error().Text() << "\n";
    return 1;
  }
  // Read anew: the check compares the database with the folder as it is,
  // not with what the copy held in memory.
  int differing = 0;
  for (const fs::path& box : boxes) {
    auto same = (*store)->Matches(orvanta::tools::FileStore::ReadMailbox(box));
    // A comparison that could not be carried out counts as a difference, so success is never
    // reported unproven. The loop goes on, to name every mailbox concerned.
    if (!same || !*same) {
      ++differing;
      std::cerr << "orvanta-mailbox: " << box.filename().string() << " differs in the database\n";
    }
  }
  std::cout << "orvanta-mailbox: copied " << boxes.size() << " mailboxes; "
            << (differing == 0 ? "tokens, tags and pages all match" : std::to_string(differing) + " differ") << "\n";
  // Scripts can rely on the exit code: a single differing mailbox already gives 1.
  return differing == 0 ? 0 : 1;
}

// Returns the exit code 2, so that main can leave with "return Usage(...)". The help goes to the
// error stream here, but to the standard output when it was asked for.
int Usage(const std::string& why) {
  std::cerr << "orvanta-mailbox: " << why << "\n\n" << kHelp;
  return 2;
}

}  // namespace

// Reads the options, then either copies a folder into the database and ends, or opens a store,
// binds the address and serves until a signal arrives. Everything about the options is settled
// before a store is opened, so a mistyped call creates no folder and no schema.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8229", dir, prefix = "/v1", database, copyFrom;
  int dailyLimit = 0, connections = 8;
  orvanta::tools::MailboxLimits limits;
  // Makes a setter for a numeric field of whatever type: the text is read as an unsigned number
  // and cast to the field's own type. The setter keeps a reference, so `limits` must outlive the
  // map. Text without a number throws, which the loop below turns into a usage error.
  auto count = [](auto& field) {
    return [&field](const std::string& v) {
      field = static_cast<std::remove_reference_t<decltype(field)>>(std::stoull(v));
    };
  };
  // Holds only the options that take a value. A new one needs no more than an entry here and its
  // lines in the help text.
  const std::map<std::string, std::function<void(const std::string&)>> valued = {
      {"--listen", [&](const std::string& v) { listen = v; }},
      {"--dir", [&](const std::string& v) { dir = v; }},
      {"--database", [&](const std::string& v) { database = v; }},
      {"--connections", [&](const std::string& v) { connections = std::stoi(v); }},
      {"--copy-from", [&](const std::string& v) { copyFrom = v; }},
      {"--prefix", [&](const std::string& v) { prefix = v; }},
      {"--daily-limit", [&](const std::string& v) { dailyLimit = std::stoi(v); }},
      {"--max-data", count(limits.DataBytes)},
      {"--max-config", count(limits.ConfigBytes)},
      {"--max-notify", count(limits.NotifyBytes)},
      {"--max-page", count(limits.PageBytes)},
      {"--max-pages", count(limits.PagesPerBox)},
      {"--max-mailbox", count(limits.BoxBytes)},
      {"--max-mailboxes", count(limits.ServiceBoxes)},
      {"--max-bytes", count(limits.ServiceBytes)},
      {"--new-per-hour", count(limits.NewBoxesPerHour)},
      {"--rate", [&](const std::string& v) { limits.RequestsPerSecond = std::stod(v); }},
      {"--burst", [&](const std::string& v) { limits.RequestBurst = std::stod(v); }},
      {"--max-connections", count(limits.ConnectionsPerClient)},
  };
  // Advances by one, not by pairs, because --trust-proxy and --help stand alone; a value is
  // skipped where it is used.
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      std::cout << kHelp;
      return 0;
    }
    if (opt == "--trust-proxy") {
      limits.TrustProxy = true;
      continue;
    }
    const auto it = valued.find(opt);
    if (it == valued.end()) return Usage("unknown option " + opt);
    // Tested before the setter runs, as the increment there would otherwise step past the last
    // argument.
    if (i + 1 >= argc) return Usage(opt + " needs a value");
    try {
      // The index moves on before the conversion can throw, so the handler below shows the value,
      // not the name: "--rate fast" gives "bad value for --rate: fast".
      it->second(argv[++i]);
    } catch (const std::exception&) {
      return Usage("bad value for " + opt + ": " + argv[i]);
    }
  }
  // Equal means both missing or both given, and neither says where the mailboxes are to be kept.
  if (dir.empty() == database.empty()) return Usage("give either --dir or --database");
  if (!copyFrom.empty()) {
    if (database.empty()) return Usage("--copy-from needs --database");
    // A copy ends the program here. It opens no port, and the limits read above have no effect on
    // it.
    return CopyFolder(copyFrom, database);
  }
  // ClientLimits::Request divides by the rate, and a bucket that holds less than one token would
  // never let a request through.
  if (limits.RequestsPerSecond <= 0 || limits.RequestBurst < 1) return Usage("--rate and --burst must be positive");
  // The last colon separates the port, since an IPv6 host contains colons itself. "localhost:9000"
  // gives the host "localhost" and the port 9000.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage("--listen wants HOST:PORT");
  const std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.substr(colon + 1).c_str());

  std::unique_ptr<orvanta::tools::MailboxStore> store;
  if (database.empty()) {
    // Counts all mailboxes in the folder before it returns, so a large folder delays the start.
    store = std::make_unique<orvanta::tools::FileStore>(dir, orvanta::tools::QuotasOf(limits, dailyLimit));
  } else {
    // Opening can fail in ordinary use, such as with a database that cannot be reached, so it
    // hands back an error to print instead of a store.
    auto opened = orvanta::tools::PgStore::Open(database, orvanta::tools::QuotasOf(limits, dailyLimit), connections);
    if (!opened) {
      std::cerr << "orvanta-mailbox: " << opened.error().Text() << "\n";
      return 1;
    }
    store = std::move(*opened);
  }
  // The service takes over the store; `store` is empty from here on. The service is declared
  // before the server so that it is destroyed after it, and the routes registered below do not
  // outlive it.
  orvanta::tools::MailboxService service(std::move(store), limits);
  orvanta::tools::MailboxServer server(limits);
  service.Register(server, prefix);
  // Set before the handlers are installed, so that a signal arriving right after finds the server.
  g_server = &server;
  std::signal(SIGINT, Stop);
  std::signal(SIGTERM, Stop);
  // Port 0: any free one, named in the line below (for scripts and tests).
  const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  // Both ways of binding come together here: a failed bind_to_port was turned into -1 above, and a
  // usable port is greater than 0.
  if (bound <= 0) {
    std::cerr << "orvanta-mailbox: cannot listen on " << listen << "\n";
    return 1;
  }
  // Printed only after the binding, with the port really in use, which for port 0 is known only
  // now. The line is flushed at once, so a script reading it through a pipe need not wait for the
  // program's end.
  std::cout << "orvanta-mailbox: http://" << host << ":" << bound << prefix << " (" << (database.empty() ? dir : "PostgreSQL")
            << ")" << std::endl;
  // Has to come before the next call, which blocks until the server is stopped.
  server.WidenBacklog();
  server.listen_after_bind();
  // Reached once the server no longer listens, as after SIGINT or SIGTERM, so an orderly stop ends
  // with 0.
  return 0;
}
