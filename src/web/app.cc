#include "orvanta/web/app.h"

#include <chrono>

#include "orvanta/common/strings.h"

namespace orvanta::web {

bool requireCSRF(const Session* session, const Request& req) {
  return session != nullptr && ConstantTimeEqual(req.FormValue("csrf_token"), session->CSRFToken);
}

std::string rewriteLocation(const std::string& prefix, const std::string& location) {
  if (location.size() > 9 && location.starts_with("/operator/")) {
    return prefix + location.substr(std::string_view("/operator").size());
  }
  return location;
}

std::string escapeLocation(const std::string& rawPrefix, const std::string& escapedPrefix,
                           const std::string& location) {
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

void App::render(Response& res, const std::string& page, const nlohmann::json& data) const {
  if (!Templates.Has(page)) {
    if (Log) Log->Error("no such template", {{"page", page}});
    return Text(res, 500, "internal error");
  }
  nlohmann::json view = data;
  if (Vault) {
    view["houseName"] = Vault->Name();
    view["demo"] = Vault->Demo();
  }
  auto html = Templates.Render(page, std::move(view));
  if (!html) {
    if (Log) Log->Error("rendering template", {{"page", page}, {"err", html.error().Text()}});
    return Text(res, 500, "Fehler in der Seite: " + html.error().Text());
  }
  HTML(res, std::move(*html));
}

void App::renderTechnicalError(Response& res, const Session& session, const Error& err) const {
  if (Log) Log->Error("technical error", {{"err", err.Text()}});
  nlohmann::json data = base("Fehler", &session);
  data["Heading"] = "Fehler";
  data["Message"] = "Es ist ein technischer Fehler aufgetreten.";
  render(res, "state.html", data);
  res.status = 500;
}

Instant App::now() const {
  if (Now) return Now();
  return SystemNow();
}

telegram::Day App::today() const { return telegram::DayOf(now()); }

}  // namespace orvanta::web
