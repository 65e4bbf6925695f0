/*
 * Serves routes that are all registered under /operator beneath whatever prefix the caller gives,
 * and turns page data into HTML answers. Serve swaps the prefix for /operator, runs the routes,
 * then maps a redirect target back. Page code starts from base, adds its own keys and hands the
 * result to render, which can splice separately supplied blocks into the template's output.
 */
#include "orvanta/web/app.h"

#include <algorithm>
#include <chrono>

#include "orvanta/common/strings.h"

namespace orvanta::web {

bool requireCSRF(const Session* session, const Request& req) {
  return session != nullptr && ConstantTimeEqual(req.FormValue("csrf_token"), session->CSRFToken);
}

std::string rewriteLocation(const std::string& prefix, const std::string& location) {
  // With prefix /house/7, /operator/archive becomes /house/7/archive. A bare /operator or a path
  // such as /operators stays as it is.
  if (location.size() > 9 && location.starts_with("/operator/")) {
    return prefix + location.substr(std::string_view("/operator").size());
  }
  return location;
}

std::string escapeLocation(const std::string& rawPrefix, const std::string& escapedPrefix,
                           const std::string& location) {
  // The slash in the test keeps /house/ab from being taken for a path below /house/a.
  if (location == rawPrefix || location.starts_with(rawPrefix + "/")) {
    return escapedPrefix + location.substr(rawPrefix.size());
  }
  return location;
}

void App::Serve(const std::string& prefix, Request& req, Response& res) const {
  const std::string original = req.Path();
  std::string rest = original.starts_with(prefix) ? original.substr(prefix.size()) : original;
  req.SetPath("/operator" + rest);
  routes_.Serve(req, res);
  // The path is put back so that the caller sees the request as it came in.
  req.SetPath(original);
  if (res.has_header("Location")) {
    const auto location = rewriteLocation(prefix, res.get_header_value("Location"));
    SetHeader(res, "Location", location);
  }
}

Session App::session() const {
  Session s;
  s.ID = "orvanta";
  s.Role = 1;
  s.CSRFToken = csrf;
  return s;
}

nlohmann::json App::base(const std::string& title, const Session* session) const {
  return {{"Title", title},
          {"Session", session ? nlohmann::json{{"ID", session->ID}, {"Role", session->Role}} : nullptr},
          {"CSRFToken", session ? session->CSRFToken : ""},
          {"Locked", Vault ? Vault->Locked() : false},
          {"Flash", ""}};
}

void App::render(Response& res, const std::string& page, const nlohmann::json& data, Blocks blocks) const {
  if (!Templates.Has(page)) {
    if (Log) Log->Error("no such template", {{"page", page}});
    return Text(res, 500, "internal error");
  }
  nlohmann::json view = data;
  // Each block's key gets a marker, its name between two 0x1E bytes, which is looked up again in
  // the finished HTML.
  for (const auto& block : blocks) view[block.first] = "\x1e" + block.first + "\x1e";
  if (Vault) {
    view["houseName"] = Vault->Name();
    view["demo"] = Vault->Demo();
  }
  auto html = Templates.Render(page, std::move(view));
  if (!html) {
    if (Log) Log->Error("rendering template", {{"page", page}, {"err", html.error().Text()}});
    return Text(res, 500, "Fehler in der Seite: " + html.error().Text());
  }
  if (blocks.empty()) return HTML(res, std::move(*html));
  // The fixed texts between the blocks, in the order the page places them.
  std::vector<std::pair<std::size_t, std::size_t>> places;  // position, block
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (const auto at = html->find("\x1e" + blocks[i].first + "\x1e"); at != std::string::npos) places.push_back({at, i});
  }
  // Blocks may be given in another order than the page places them; cutting needs rising
  // positions.
  std::sort(places.begin(), places.end());
  std::vector<std::string> texts;
  std::vector<Piece> parts;
  std::size_t from = 0;
  for (const auto& [at, i] : places) {
    texts.push_back(html->substr(from, at - from));
    parts.push_back(std::move(blocks[i].second));
    // The 2 counts the marker's two 0x1E bytes: a block "rows" found at 100 resumes the text at
    // 106.
    from = at + blocks[i].first.size() + 2;
  }
  // The tail is added even when empty, so there is one more text than there are parts.
  texts.push_back(html->substr(from));
  HTMLParts(res, std::move(texts), std::move(parts));
}

void App::renderTechnicalError(Response& res, const Session& session, const Error& err) const {
  if (Log) Log->Error("technical error", {{"err", err.Text()}});
  nlohmann::json data = base("Fehler", &session);
  data["Heading"] = "Fehler";
  data["Message"] = "Es ist ein technischer Fehler aufgetreten.";
  render(res, "state.html", data);
  // Set after render, so that the status is 500 whatever render left there.
  res.status = 500;
}

Instant App::now() const {
  if (Now) return Now();
  return SystemNow();
}

telegram::Day App::today() const { return telegram::DayOf(now()); }

}  // namespace orvanta::web
