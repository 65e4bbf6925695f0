#pragma once

// A local mailbox service for development and tests: the service side of
// the mailbox protocol, with the collector's side (first upload creates the
// mailbox and binds its token) and the tenant's decrypting page.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clients.h"
#include "store.h"
#include "orvanta/web/http_server.h"

namespace orvanta::tools {

// What one mailbox and one client may use; each is refused with its own
// status before anything is stored.
struct MailboxLimits {
  std::size_t DataBytes = 4 << 20;
  std::size_t ConfigBytes = 64 << 10;
  std::size_t NotifyBytes = 4 << 10;
  std::size_t PageBytes = 2 << 20;
  int PagesPerBox = Quotas{}.PagesPerBox;
  std::uint64_t BoxBytes = Quotas{}.BoxBytes;  // pages, data and configuration together
  int NewBoxesPerHour = 20;                            // per client address
  double RequestsPerSecond = 50;                       // per client address, refilled steadily
  double RequestBurst = 2000;  // a providing run of 1,000 pages and as many deletions
  std::size_t ConnectionsPerClient = 16;               // open at once, per client address
  std::uint64_t ServiceBoxes = 100000;                 // mailboxes of the whole service
  std::uint64_t ServiceBytes = std::uint64_t{64} << 30;  // envelopes and pages of the whole service
  bool TrustProxy = false;  // the client address is the last of "X-Forwarded-For"
};

// The largest body of a request to the service, by its method and path.
std::size_t RouteBodyLimit(const MailboxLimits& limits, std::string_view method, std::string_view path);

// The service's HTTP server: the program's guarded server (a request's head
// must arrive whole within 10 s, with bounded lines and fields), holding at
// most ConnectionsPerClient connections of one client address at a time; a
// further one is answered 429 at once, so that one client's idle or slow
// connections cannot take every worker. Behind a proxy every connection is
// the proxy's: no limit there.
class MailboxServer : public web::HttpServer {
 public:
  explicit MailboxServer(const MailboxLimits& limits)
      : limits_(limits), perClient_(limits.TrustProxy ? 0 : limits.ConnectionsPerClient) {}

  std::size_t BodyLimit(std::string_view method, std::string_view path) const override {
    return RouteBodyLimit(limits_, method, path);
  }

 private:
  bool process_and_close_socket(socket_t sock) override;

  MailboxLimits limits_;
  std::size_t perClient_;  // 0: no limit
  std::mutex mu_;
  std::map<std::string, std::size_t> open_;
};

// Quotas of a store from the service's limits.
Quotas QuotasOf(const MailboxLimits& limits, int dailyLimit);

class MailboxService {
 public:
  // Mailboxes in the folder `dir` that survive a restart. dailyLimit > 0
  // answers 429 to the change that exceeds it on one (UTC) day.
  MailboxService(std::filesystem::path dir, int dailyLimit, MailboxLimits limits = {});
  MailboxService(std::unique_ptr<MailboxStore> store, MailboxLimits limits);

  // Routes under `prefix` (for example "/v1"), and the server-wide checks
  // that come before them: request rate, body sizes, time limits, and the
  // protective headers of every answer.
  void Register(httplib::Server& server, const std::string& prefix);

 private:
  void HandleStatus(const httplib::Request& req, httplib::Response& res);
  void HandleGetBlob(const httplib::Request& req, httplib::Response& res, const std::string& slot);
  void HandlePutBlob(const httplib::Request& req, httplib::Response& res, const std::string& slot);
  void HandleNotify(const httplib::Request& req, httplib::Response& res);
  void HandlePutPage(const httplib::Request& req, httplib::Response& res);
  void HandleDeletePage(const httplib::Request& req, httplib::Response& res);
  void HandleDeleteBox(const httplib::Request& req, httplib::Response& res);
  void HandleGetPage(const httplib::Request& req, httplib::Response& res);
  void HandleViewer(const httplib::Request& req, httplib::Response& res);

  std::string ClientOf(const httplib::Request& req) const;
  bool AllowRequest(const std::string& client, httplib::Response& res);
  std::size_t BodyLimit(const httplib::Request& req) const;

  std::unique_ptr<MailboxStore> store_;
  MailboxLimits limits_;
  std::string viewerPolicy_;
  // The request rate is counted per process: behind a proxy with several
  // processes each counts its own share.
  ClientLimits clients_{limits_.RequestsPerSecond, limits_.RequestBurst, limits_.NewBoxesPerHour};
};

}  // namespace orvanta::tools
