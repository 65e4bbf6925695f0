#pragma once

// The per-house operator pages (master data, readings, meter status,
// archive). Their handlers are written for paths below "/operator/"; an App
// binds them to one house and is mounted below "/house/{id}/".

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/common/instant.h"
#include "orvanta/common/log.h"
#include "orvanta/house/house.h"
#include "orvanta/telegram/telegram.h"
#include "orvanta/web/http.h"
#include "orvanta/web/templates.h"
#include "orvanta/web/work.h"

namespace orvanta::web {

inline constexpr const char* kDefaultAnalyzerBase = "https://wmbusmeters.org/";

// Who works with an operator page. There is one operator and no login here:
// the start link already let the user in.
struct Session {
  std::string ID;
  int Role = 0;  // 1 operator, 2 tenant
  std::string UnitID;
  std::string CSRFToken;
  Instant CreatedAt = kZeroInstant;
  Instant LastSeen = kZeroInstant;
  std::string AccessStart;
  std::string AccessEnd;
};

// The form value csrf_token equals the session's token (constant time).
bool requireCSRF(const Session* session, const Request& req);

class App {
 public:
  archive::Store* Store = nullptr;
  std::shared_ptr<house::House> Vault;
  std::string MasterDataPath;
  std::string ArchivePath;
  web::Templates Templates;
  Logger* Log = nullptr;
  std::function<Instant()> Now;
  std::string csrf;
  // Long work started on these pages runs here, watched on the house's
  // work page.
  WorkList* Work = nullptr;
  // The online telegram analyser the readings link each telegram to.
  std::string AnalyzerBase = kDefaultAnalyzerBase;

  // Routes of the operator pages, with paths as "/operator/…".
  Router& Routes() { return routes_; }
  // Serves a request whose path begins with prefix ("/house/" + ID).
  void Serve(const std::string& prefix, Request& req, Response& res) const;

  Session session() const;
  // Title, Session, CSRFToken, Locked, Flash: what every page's data begins with.
  nlohmann::json base(const std::string& title, const Session* session) const;
  // `blocks` fill the named fields of the page while it is sent, piece by
  // piece: large script data that is never held whole nor walked by the
  // template engine. Their fields must be triple-braced.
  using Blocks = std::vector<std::pair<std::string, Piece>>;
  void render(Response& res, const std::string& page, const nlohmann::json& data, Blocks blocks = {}) const;
  void renderTechnicalError(Response& res, const Session& session, const Error& err) const;
  Instant now() const;
  telegram::Day today() const;

 private:
  Router routes_;
};

// The location after the operator pages' redirect: "/operator/…" moved below
// prefix.
std::string rewriteLocation(const std::string& prefix, const std::string& location);
// The raw house prefix of a location replaced by its escaped form.
std::string escapeLocation(const std::string& rawPrefix, const std::string& escapedPrefix,
                           const std::string& location);

}  // namespace orvanta::web
