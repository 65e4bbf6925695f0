#pragma once

// A local mailbox service for development and tests: the service side of
// the mailbox protocol, with the collector's side (first upload creates the
// mailbox and binds its token) and the tenant's decrypting page.

#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orvanta::tools {

class MailboxService {
 public:
  // Mailboxes live in `dir` and survive a restart. dailyLimit > 0 answers
  // 429 to the change that exceeds it on one (UTC) day.
  MailboxService(std::filesystem::path dir, int dailyLimit);

  // Routes under `prefix` (for example "/v1").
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

  // The mailbox folder when the request's token opens it; otherwise the
  // answer (401/404) is set and nothing is given.
  std::optional<std::filesystem::path> Authorize(const httplib::Request& req, httplib::Response& res);
  bool CountChange(const std::string& id, httplib::Response& res);

  std::filesystem::path dir_;
  int dailyLimit_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, int>> changes_;  // id → (day, count)
};

}  // namespace orvanta::tools
