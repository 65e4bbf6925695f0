// The meter status page: which installed meters are heard, silent, never
// heard, or report a fault.

#include <nlohmann/json.hpp>

#include "orvanta/billing/listing.h"
#include "orvanta/billing/readings.h"
#include "orvanta/web/app.h"
#include "orvanta/web/pages.h"
#include "orvanta/web/texts.h"

namespace orvanta::web {
namespace {

using json = nlohmann::json;

// The limit is inclusive: a meter last heard 4 days ago still gets the fault check, one last heard
// 5 days ago counts as silent.
constexpr int kSilentThresholdDays = 5;

// Puts each meter without a removal date into exactly one of four lists, testing in the order
// never seen, silent, error. A failing store read replaces the whole page with the technical
// error, so incomplete lists are not shown.
void handleMeterStatus(const App& app, Response& res) {
  const Session session = app.session();
  const auto md = app.Vault->Get();
  const auto today = app.today();
  json lists = {{"NeverSeen", json::array()}, {"Silent", json::array()}, {"Error", json::array()}, {"OK", json::array()}};
  for (const auto& m : md.Meters) {
    if (m.RemovedAt) continue;
    const billing::Place lite = billing::placeOf(md, m.MeterPointID);
    json row = {{"MeterPointID", m.MeterPointID}, {"Room", lite.Room}, {"UnitName", lite.UnitName},
                {"MeterNumber", m.Number},        {"LastSeen", ""},    {"DaysSince", 0},
                {"NeverSeen", false}};
    const auto seen = app.Store->LastSeen(m.Number);
    if (!seen) return app.renderTechnicalError(res, session, seen.error());
    // The outer result carries a store failure, the inner optional is empty when no day is known
    // for this meter.
    if (!*seen) {
      row["NeverSeen"] = true;
      lists["NeverSeen"].push_back(row);
      continue;
    }
    const int days = (*seen)->DaysUntil(today);
    row["LastSeen"] = formatDay((*seen)->String());
    row["DaysSince"] = days;
    if (days >= kSilentThresholdDays) {
      lists["Silent"].push_back(row);
      continue;
    }
    // Reached only for meters heard within the threshold, so a silent meter is not listed under
    // Error as well.
    const auto fault = billing::MeterReportsError(*app.Store, m.Number, m.AESKey);
    if (!fault) return app.renderTechnicalError(res, session, fault.error());
    lists[*fault ? "Error" : "OK"].push_back(row);
  }
  json data = app.base("Zählerstatus", &session);
  data["ThresholdDays"] = kSilentThresholdDays;
  // These names must match the keys of lists above; "Silent" yields Silent, SilentCount and
  // HasSilent for the template.
  for (const char* list : {"NeverSeen", "Silent", "Error", "OK"}) {
    data[list] = lists[list];
    data[std::string(list) + "Count"] = std::to_string(lists[list].size());
    data["Has" + std::string(list)] = !lists[list].empty();
  }
  app.render(res, "meterstatus.html", data);
}

}  // namespace

void mountMeterStatus(App& app) {
  const App& a = app;
  app.Routes().Handle("GET /operator/meterstatus", [&a](Request&, Response& res) { handleMeterStatus(a, res); });
}

}  // namespace orvanta::web
