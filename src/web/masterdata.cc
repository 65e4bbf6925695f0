#include "orvanta/web/masterdata.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "orvanta/billing/readings.h"
#include "orvanta/common/strings.h"
#include "orvanta/telegram/telegram.h"
#include "orvanta/masterdata/access.h"
#include "orvanta/masterdata/csv.h"
#include "orvanta/masterdata/swaps.h"
#include "orvanta/masterdata/tables.h"
#include "orvanta/masterdata/edit.h"
#include "orvanta/web/texts.h"

namespace orvanta::web {
namespace {

using json = nlohmann::json;
using masterdata::Kind;
using masterdata::MasterData;
using masterdata::Meter;
using masterdata::MeterPoint;
using Stored = house::VersionedMasterData;

constexpr std::string_view kTabs[] = {"anlage", "uebersicht", "units", "meterpoints", "meters", "swap", "access"};

std::string tabOf(const std::string& asked) {
  return std::find(std::begin(kTabs), std::end(kTabs), asked) != std::end(kTabs) ? asked : "uebersicht";
}

// The billing date of a freeze month as the page labels it: "31.12.",
// February with 28 days.
std::string freezeLabel(int month) {
  static constexpr int kLastDay[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return fmt::format("{}.{:02d}.", kLastDay[month - 1], month);
}

// A dialog's values for the page: as JSON for the script, and as the query
// of the link that opens the dialog without it.
void setValues(json& view, const std::string& key, const json& values) {
  const std::string text = values.dump();
  view[key] = text;
  view[key + "Q"] = QueryEscape(text);
}

std::string summaryOf(const Meter& m, Kind kind) {
  std::vector<std::string> parts;
  if (m.Factor != 0) parts.push_back("Faktor " + ShortestDecimal(m.Factor));
  if (m.FreezeMonth >= 1 && m.FreezeMonth <= 12) parts.push_back("Stichtag " + freezeLabel(m.FreezeMonth));
  parts.push_back(m.InstalledAt.Empty() ? "Einbau offen" : "Einbau " + formatDay(m.InstalledAt.String()));
  if (m.RemovedAt) {
    parts.push_back("ausgebaut " + formatDay(m.RemovedAt->String()) + ", Endstand " +
                    formatReadingValue(kind, m.EndReading.value_or(0)));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
  return out;
}

// The values of the meter dialog's fields, by field name.
json meterValues(const Meter& m, Kind kind) {
  return {{"original_number", m.Number},
          {"meter_point_id", m.MeterPointID},
          {"number", m.Number},
          {"aes_key", masterdata::keyText(m.AESKey)},
          {"installed_at", formatDay(m.InstalledAt.String())},
          {"start_reading", formatReadingValue(kind, m.StartReading)},
          {"factor", m.Factor != 0 ? ShortestDecimalComma(m.Factor) : ""},
          {"freeze_month", m.FreezeMonth != 0 ? std::to_string(m.FreezeMonth) : ""},
          {"removed_at", m.RemovedAt ? formatDay(m.RemovedAt->String()) : ""},
          {"end_reading", m.EndReading ? formatReadingValue(kind, *m.EndReading) : ""}};
}

json meterView(archive::Store* store, const Meter& m, Kind kind) {
  std::string lastSeen;
  if (store != nullptr) {
    if (const auto seen = store->LastSeen(m.Number); seen && *seen) lastSeen = formatDay((*seen)->String());
  }
  const std::string key = masterdata::keyText(m.AESKey);
  json view = {{"Number", m.Number},
          {"AESKey", key},
          {"HasKey", !key.empty()},
          {"LastSeen", lastSeen},
          {"NeverSeen", lastSeen.empty()},
          {"Installed", formatDay(m.InstalledAt.String())},
          {"Start", formatReadingValue(kind, m.StartReading)},
          {"End", m.EndReading ? formatReadingValue(kind, *m.EndReading) : ""},
          {"Factor", m.Factor != 0 ? ShortestDecimal(m.Factor) : ""},
          {"Freeze", m.FreezeMonth != 0 ? std::to_string(m.FreezeMonth) : ""},
          {"Removed", m.RemovedAt ? formatDay(m.RemovedAt->String()) : ""},
          {"Summary", summaryOf(m, kind)}};
  return view;
}

// The active meter of a place: the one without removal day, of several the
// one installed last.
std::optional<Meter> activeOf(const std::vector<Meter>& meters) {
  std::optional<Meter> found;
  for (const auto& m : meters) {
    if (!m.RemovedAt) found = m;
  }
  return found;
}

struct Structure {
  json Units = json::array();
  json HousePlaces = json::array();
  json KindCounts = json::array();
  std::vector<std::string> Order;  // meter points in page order
};

// `next`: the meter point after this one in page order ("Nächster Platz").
json placeView(const App& app, const MasterData& md, const MeterPoint& p, const std::string& next,
               const telegram::Day& today, int& placesWithMeter) {
  const KindOption kind = kindOption(p.Kind);
  const auto meters = md.MetersAt(p.ID);
  const auto active = activeOf(meters);
  json history = json::array();
  for (const auto& m : meters) {
    if (m.RemovedAt) history.push_back(meterView(app.Store, m, p.Kind));
  }
  json swap = {{"meter_point_id", p.ID}, {"day", formatDay(today.String())}};
  json view = {{"ID", p.ID},
               {"UnitID", p.UnitID},
               {"Room", p.Room},
               {"Kind", kind.Value},
               {"KindLabel", kind.Label},
               {"KindName", kind.Name},
               {"Active", nullptr},
               {"History", history}};
  setValues(view, "Values",
            {{"original_id", p.ID}, {"id", p.ID}, {"unit_id", p.UnitID}, {"room", p.Room}, {"kind", kind.Value}});
  if (active) {
    ++placesWithMeter;
    view["Active"] = meterView(app.Store, *active, p.Kind);
    json values = meterValues(*active, p.Kind);
    values["next_place"] = next;
    setValues(view["Active"], "Values", values);
    swap["outgoing"] = active->Number;
    swap["factor"] = active->Factor != 0 ? ShortestDecimalComma(active->Factor) : "";
    swap["freeze_month"] = active->FreezeMonth != 0 ? std::to_string(active->FreezeMonth) : "";
  }
  setValues(view, "SwapValues", swap);
  setValues(view, "NewMeter", {{"meter_point_id", p.ID}, {"original_number", ""}, {"next_place", next}});
  std::string search = p.ID + " " + p.Room + " " + std::string(kind.Label) + " " + p.UnitID;
  for (const auto& m : meters) search += " " + m.Number;
  view["Search"] = FoldCase(search);
  view["NoMeter"] = !active;
  view["NoKey"] = active && active->AESKey == masterdata::AESKey{};
  view["NeverSeen"] = active && view["Active"]["NeverSeen"].get<bool>();
  return view;
}

// The meter points as the page lists them: each unit's in master data
// order, then those without unit; a point whose unit is gone is not shown.
std::vector<const MeterPoint*> pageOrder(const MasterData& md) {
  std::vector<const MeterPoint*> order;
  for (const auto& u : md.Units) {
    for (const auto& p : md.MeterPoints) {
      if (p.UnitID == u.ID) order.push_back(&p);
    }
  }
  for (const auto& p : md.MeterPoints) {
    if (p.UnitID.empty()) order.push_back(&p);
  }
  return order;
}

Structure structureOf(const App& app, const MasterData& md, const telegram::Day& today) {
  Structure s;
  for (const MeterPoint* p : pageOrder(md)) s.Order.push_back(p->ID);
  std::map<int, std::pair<int, int>> counts;  // kind → places, with meter
  std::size_t shown = 0;
  const auto add = [&](const MeterPoint& p, json& into) {
    int withMeter = 0;
    ++shown;
    json view = placeView(app, md, p, shown < s.Order.size() ? s.Order[shown] : "", today, withMeter);
    auto& c = counts[p.Kind.Value];
    ++c.first;
    c.second += withMeter;
    into.push_back(std::move(view));
    return withMeter;
  };
  for (const auto& u : md.Units) {
    json places = json::array();
    int empty = 0;
    for (const auto& p : md.MeterPoints) {
      if (p.UnitID == u.ID && add(p, places) == 0) ++empty;
    }
    json unit = {{"ID", u.ID},
                 {"Name", u.Name},
                 {"Area", ShortestDecimal(u.AreaM2)},
                 {"AreaText", ShortestDecimalComma(u.AreaM2)},
                 {"Places", places},
                 {"PlaceCount", places.size()},
                 {"Empty", empty},
                 {"Open", empty > 0}};
    setValues(unit, "Values",
              {{"original_id", u.ID}, {"id", u.ID}, {"name", u.Name}, {"area", ShortestDecimalComma(u.AreaM2)}});
    setValues(unit, "NewPlace", {{"unit_id", u.ID}, {"id", proposePlaceID(md, u.ID, Kind{0})}});
    s.Units.push_back(std::move(unit));
  }
  for (const auto& p : md.MeterPoints) {
    if (p.UnitID.empty()) add(p, s.HousePlaces);
  }
  for (const auto& [kind, c] : counts) {
    const KindOption option = kindOption(Kind{kind});
    s.KindCounts.push_back({{"Kind", option.Value},
                            {"Label", option.Label},
                            {"Name", option.Name},
                            {"Places", c.first},
                            {"WithMeter", c.second},
                            {"PlaceWord", c.first == 1 ? "Platz" : "Plätzen"},
                            {"Missing", c.second < c.first}});
  }
  return s;
}

json kindsJSON() {
  json kinds = json::array();
  for (int k = 0; k <= 4; ++k) {
    const KindOption o = kindOption(Kind{k});
    kinds.push_back({{"Value", o.Value}, {"Label", o.Label}, {"Name", o.Name}});
  }
  return kinds;
}

// What a new house still needs, in the order it is built.
json nextSteps(const MasterData& md) {
  const bool units = !md.Units.empty();
  const bool places = !md.MeterPoints.empty();
  const bool meters = !md.Meters.empty();
  const bool tenants = !md.Accesses.empty();
  json steps = json::array({
      {{"Title", "Wohnungen anlegen"}, {"Done", units}, {"Link", "#wohnung-neu"}},
      {{"Title", "Zählerplätze anlegen"}, {"Done", places}, {"Link", "#uebersicht"}},
      {{"Title", "Zähler zuordnen"}, {"Done", meters}, {"Link", "#uebersicht"}},
      {{"Title", "Mieter eintragen"}, {"Done", tenants}, {"Link", "/operator/masterdata?tab=access"}},
  });
  return {{"Show", !(units && places && meters && tenants)}, {"Steps", steps}};
}

}  // namespace

std::string proposePlaceID(const MasterData& md, const std::string& unitID, Kind kind) {
  std::set<std::string> used;
  for (const auto& p : md.MeterPoints) used.insert(p.ID);
  if (unitID.empty()) {
    for (int n = 1; n <= 99; ++n) {
      if (auto id = fmt::format("H{:02d}", n); !used.contains(id)) return id;
    }
    return "";
  }
  long long unit = 0;
  const auto [end, ec] = std::from_chars(unitID.data(), unitID.data() + unitID.size(), unit);
  if (ec != std::errc() || end != unitID.data() + unitID.size() || unit < 0 || unit > 1'000'000'000'000LL) return "";
  const bool water = kind == masterdata::kHotWater || kind == masterdata::kColdWater;
  for (int n = water ? 21 : 1; n <= (water ? 39 : 19); ++n) {
    if (auto id = std::to_string(unit * 100 + n); !used.contains(id)) return id;
  }
  return "";
}

namespace {

// A dialog shown open by the server, for browsers without scripts: its
// values come with the link that asks for it (`dialog`, `v`), or, for
// `open`, from the meter point of that ID.
json dialogOf(const Request& req, const Structure& s, const MasterData& md) {
  std::string kind = req.Query("dialog");
  json values = json::parse(req.Query("v"), nullptr, false);
  if (const std::string open = req.Query("open"); !open.empty()) {
    kind = "meter";
    values = nullptr;
    const auto find = [&](const json& places) {
      for (const auto& p : places) {
        if (p["ID"] != open) continue;
        values = json::parse(p["Active"].is_null() ? p["NewMeter"].get<std::string>()
                                                   : p["Active"]["Values"].get<std::string>());
      }
    };
    for (const auto& u : s.Units) find(u["Places"]);
    find(s.HousePlaces);
  }
  static constexpr std::string_view kDialogs[] = {"unit", "meterpoint", "meter", "swap"};
  if (std::find(std::begin(kDialogs), std::end(kDialogs), kind) == std::end(kDialogs) || !values.is_object()) {
    return json::object();
  }
  json shown = {{"open", true}};
  for (const auto& [key, value] : values.items()) {
    if (value.is_string()) shown[key] = value;
  }
  if (kind == "meterpoint") {
    json kinds = kindsJSON();
    for (auto& k : kinds) k["Selected"] = k["Value"] == shown.value("kind", "");
    shown["kinds"] = kinds;
  }
  if (kind == "meter" || kind == "swap") {
    shown["kind"] = kindOption(masterdata::kindOf(md, shown.value("meter_point_id", ""))).Value;
  }
  return {{kind, shown}};
}

struct PageState {
  std::string Tab = "uebersicht";
  std::string Error;
  std::string Flash;
  std::optional<std::vector<masterdata::AccessGridRow>> AccessRows;  // as sent, after a refused save
  std::optional<std::string> TableRows;                              // rows of `Tab` as sent
  std::optional<masterdata::ImportPreview> Import;
  std::optional<masterdata::SwapPreview> Swap;
  std::string SwapDay, SwapText;  // the swap form as sent
  // The version the page's forms carry; empty: that of the data shown.
  std::string Version;
};

json kindColumnJSON() {
  json options = json::array();
  for (int k = 0; k <= 4; ++k) {
    const KindOption o = kindOption(Kind{k});
    options.push_back(json::array({o.Value, std::string(o.Label) + " – " + std::string(o.Name)}));
  }
  return json{{"key", "kind"}, {"label", "Typ"}, {"type", "select"}, {"options", options}}.dump();
}

json importJSON(const masterdata::ImportPreview& p) {
  json rows = json::array();
  for (const auto& r : p.Rows) {
    rows.push_back({{"Line", r.Line},
                    {"Key", r.Key},
                    {"Values", r.Values},
                    {"OK", r.OK()},
                    {"Result", r.OK() ? "✓ " + r.Action : "✕ " + r.Problem}});
  }
  std::string unknown;
  for (std::size_t i = 0; i < p.Unknown.size(); ++i) unknown += (i ? ", " : "") + ("„" + p.Unknown[i] + "“");
  return {{"Table", p.Table}, {"Label", p.Label}, {"CSV", p.CSV}, {"Unknown", unknown},
          {"Rows", rows},     {"Accept", p.Accept}, {"CanApply", p.Accept > 0}};
}

json swapJSON(const masterdata::SwapPreview& p) {
  json plans = json::array();
  for (const auto& plan : p.Plans) {
    plans.push_back({{"Line", plan.Line},
                     {"PointID", plan.PointID},
                     {"PointLabel", plan.PointLabel},
                     {"OldNumber", plan.OldNumber},
                     {"EndReading", plan.EndReadingText()},
                     {"NewNumber", plan.NewNumber},
                     {"StartReading", plan.StartReadingText()},
                     {"DeviceValues", plan.DeviceValuesText()},
                     {"Inherited", plan.Inherited && !plan.OldNumber.empty() && plan.DeviceValuesText() != "—"},
                     {"OK", plan.OK()},
                     {"Problem", plan.Problem},
                     {"Note", plan.Note}});
  }
  return {{"Day", p.Day},       {"Text", p.Text},       {"Plans", plans}, {"Ready", p.Ready},
          {"Refused", p.Refused}, {"HasRefused", p.Refused > 0}, {"Total", p.Ready + p.Refused}, {"Header", p.Header}, {"CanApply", p.Ready > 0}};
}

PageState onTab(std::string tab, std::string error = "") {
  PageState st;
  st.Tab = std::move(tab);
  st.Error = std::move(error);
  return st;
}

PageState withRows(PageState st, std::vector<masterdata::AccessGridRow> rows) {
  st.AccessRows = std::move(rows);
  return st;
}

// The structure of the house with its dialogs (tab "uebersicht").
void overviewData(json& data, const App& app, const Request& req, const MasterData& md, const telegram::Day& today) {
  const Structure s = structureOf(app, md, today);
  json detected = json::array();
  for (const auto& d : billing::detectedMeters(app.Store, today, md)) {
    const KindOption kind = d.KindOK ? kindOption(d.Kind) : KindOption{"", "", ""};
    json view = {{"Number", d.Number},
                 {"Kind", kind.Value},
                 {"KindLabel", kind.Label},
                 {"KindName", kind.Name},
                 {"TypeName", d.TypeName},
                 {"LastSeen", d.LastSeen}};
    setValues(view, "Values",
              {{"original_number", ""}, {"meter_point_id", ""}, {"number", d.Number}, {"kind", kind.Value},
               {"take_over", "1"}});
    detected.push_back(std::move(view));
  }
  data["Units"] = s.Units;
  data["HousePlaces"] = s.HousePlaces;
  setValues(data, "NewHousePlace", {{"unit_id", ""}, {"id", proposePlaceID(md, "", Kind{0})}});
  setValues(data, "NewUnit", json::object());
  data["HasDetected"] = !detected.empty();
  data["Detected"] = detected;
  data["HasKindCounts"] = !s.KindCounts.empty();
  data["KindCounts"] = s.KindCounts;
  data["Kinds"] = kindsJSON();
  data["PlaceCount"] = s.Order.size();
  data["Steps"] = nextSteps(md);
  data["D"] = dialogOf(req, s, md);
}

std::string columnsOf(const std::string& table) {
  if (table == "units") {
    return R"json([{"key":"id","label":"ID"},{"key":"name","label":"Bezeichnung"},{"key":"area_m2","label":"Fläche (m²)"}])json";
  }
  if (table == "meterpoints") {
    return R"json([{"key":"id","label":"ID"},{"key":"unit_id","label":"Wohnung","placeholder":"leer = Hauszähler","list":"md-unit-ids-table"},{"key":"room","label":"Raum"},)json" +
           kindColumnJSON().get<std::string>() + "]";
  }
  return R"json([{"key":"number","label":"Zählernummer"},{"key":"meter_point_id","label":"Zählerplatz"},)json"
         R"json({"key":"aes_key","label":"AES-Schlüssel (hex)"},{"key":"installed_at","label":"Einbau","placeholder":"TT.MM.JJJJ"},)json"
         R"json({"key":"start_reading","label":"Anfangsstand"},{"key":"factor","label":"Faktor","placeholder":"1"},)json"
         R"json({"key":"freeze_month","label":"Stichtag-Monat"},{"key":"removed_at","label":"Ausbau","placeholder":"in Betrieb"},)json"
         R"json({"key":"end_reading","label":"Endstand"}])json";
}

std::string storedRowsOf(const std::string& table, const MasterData& md) {
  if (table == "units") return masterdata::unitRowsJSON(masterdata::unitRowsOf(md));
  if (table == "meterpoints") return masterdata::meterPointRowsJSON(masterdata::meterPointRowsOf(md));
  return masterdata::meterRowsJSON(masterdata::meterRowsOf(md));
}

// A table tab: its rows (as sent after a refused save), columns, CSV texts
// and an import preview.
void tableData(json& data, const MasterData& md, const PageState& st) {
  const auto table = masterdata::csvTable(st.Tab);
  data["Rows"] = st.TableRows ? *st.TableRows : storedRowsOf(st.Tab, md);
  data["Columns"] = columnsOf(st.Tab);
  data["CSVArea"] = {{"Table", table->Key},
                     {"Header", table->Header},
                     {"Text", masterdata::csvOf(st.Tab, md)},
                     {"WithKeys", st.Tab == "meters"},
                     {"Import", st.Import && st.Import->Table == st.Tab ? importJSON(*st.Import) : json(nullptr)}};
}

void renderPage(const App& app, const Request& req, Response& res, const Stored& stored, const PageState& st) {
  const MasterData& md = stored.Data;
  const Session session = app.session();
  json data = app.base("Stammdaten", &session);
  data["MasterVersion"] = st.Version.empty() ? stored.Version : st.Version;
  data["Flash"] = st.Flash;
  const auto today = app.today();
  // Each tab builds only what it shows: the overview asks the archive about
  // every meter, the tables write every row.
  if (st.Tab == "uebersicht") overviewData(data, app, req, md, today);
  if (masterdata::csvTable(st.Tab)) tableData(data, md, st);
  if (st.Tab == "access") {
    data["AccessGridJSON"] = masterdata::accessGridJSON(st.AccessRows ? *st.AccessRows
                                                                      : masterdata::accessGridRowsFrom(md.Accesses));
  }
  if (st.Tab == "swap") {
    data["Swap"] = st.Swap ? swapJSON(*st.Swap) : json(nullptr);
    data["SwapDay"] = st.Swap ? st.Swap->Day : !st.SwapDay.empty() ? st.SwapDay : today.String();
    data["SwapText"] = st.Swap ? st.Swap->Text : st.SwapText;
  }
  const auto& b = md.Building;
  data["Building"] = {{"Name", b.Name},
                      {"Heating", ShortestDecimal(b.EffectiveHeatingKWhPerUnit())},
                      {"HotWater", ShortestDecimal(b.EffectiveHotWaterKWhPerM3())},
                      {"Compact", b.UVICompact}};
  data["HasUnits"] = !md.Units.empty();
  data["UnitIDs"] = [&] {
    json ids = json::array();
    for (const auto& u : md.Units) ids.push_back(u.ID);
    return ids;
  }();
  data["Tab"] = st.Tab;
  data["TabIs"] = {{st.Tab, true}};
  data["Today"] = formatDay(today.String());
  data["TodayISO"] = today.String();
  data["Error"] = st.Error;
  app.render(res, "masterdata.html", data);
}

// Every POST of these pages: a body within the limit, then the page's token.
Handler post(const App& app, std::function<void(Request&, Response&)> handler) {
  return [&app, handler = std::move(handler)](Request& req, Response& res) {
    if (!req.FormReadable()) return Text(res, 413, "Die Anfrage ist zu groß.");
    const Session session = app.session();
    if (!requireCSRF(&session, req)) return Text(res, 400, "bad request");
    handler(req, res);
  };
}

using Scope = masterdata::ChangeScope;
using ScopeList = masterdata::ChangeScope::List;

// Saves what `change` makes of the current master data, unless what it
// rests on has moved since the version the page was made from. Every form
// of the pages carries its version: a request without one is refused.
Result<Stored> saveChange(const App& app, const Request& req, const house::House::MasterChange& change,
                          const Scope& scope) {
  return app.Vault->ChangeMasterData(req.FormValue("md_version"), change, scope);
}

// A change of the records `ids` of `list` (empty ones: none, as the
// original of a new record).
Scope recordsOf(ScopeList list, std::initializer_list<std::string> ids) {
  Scope scope;
  for (const std::string& id : ids) scope.Records.push_back({list, Trim(id)});
  return scope;
}
Scope listOf(ScopeList list) { return Scope{{}, {list}, false}; }
Scope tableScope(const std::string& table) {
  if (table == "units") return listOf(ScopeList::Units);
  if (table == "meterpoints") return listOf(ScopeList::MeterPoints);
  return listOf(ScopeList::Meters);
}

// The page after a refused change, showing the current master data. A page
// made from an older version keeps carrying it, so that saving again from
// it is refused again until it is reloaded.
void renderRefusal(const App& app, const Request& req, Response& res, PageState st, const Error& err) {
  st.Error = err.Text();
  if (err.Is(house::ErrMasterDataMoved)) st.Version = req.FormValue("md_version");
  renderPage(app, req, res, app.Vault->Versioned(), st);
}

std::string structureRedirect(const Request& req) {
  const std::string next = Trim(req.FormValue("next_place"));
  if (req.FormValue("then") == "next" && !next.empty()) return "/operator/masterdata?open=" + QueryEscape(next);
  return "/operator/masterdata";
}

// Copy, change, validate, save; a refusal shows the overview with its message.
void structureAction(const App& app, Request& req, Response& res, const Scope& scope,
                     const std::function<Status(MasterData&)>& change) {
  auto saved =
      saveChange(app, req, [&](const MasterData& current) { return masterdata::Changed(current, change); }, scope);
  if (!saved) return renderRefusal(app, req, res, onTab("uebersicht"), saved.error());
  Redirect(req, res, structureRedirect(req), 303);
}

masterdata::MeterForm meterForm(const Request& req) {
  masterdata::MeterForm f;
  const std::pair<const char*, std::string*> fields[] = {
      {"original_number", &f.OriginalNumber}, {"meter_point_id", &f.MeterPointID}, {"number", &f.Number},
      {"aes_key", &f.AESKey},                 {"installed_at", &f.InstalledAt},    {"start_reading", &f.StartReading},
      {"factor", &f.Factor},                  {"freeze_month", &f.FreezeMonth},    {"removed_at", &f.RemovedAt},
      {"end_reading", &f.EndReading}};
  for (const auto& [name, target] : fields) *target = req.FormValue(name);
  return f;
}

void handleBuildingSave(const App& app, Request& req, Response& res) {
  const masterdata::BuildingForm form{req.FormValue("name"), req.FormValue("heating_kwh_per_unit"),
                                      req.FormValue("hot_water_kwh_per_m3"), req.FormValue("uvi_format")};
  auto saved = saveChange(app, req, [&](const MasterData& current) {
    return masterdata::Changed(current, [&](MasterData& md) { return masterdata::SaveBuilding(md, form); });
  }, listOf(ScopeList::Building));
  if (!saved) return renderRefusal(app, req, res, onTab("anlage"), saved.error());
  Redirect(req, res, "/operator/masterdata?tab=anlage", 303);
}

// The tenant list as sent replaces the stored one, checked like every
// other change of the master data.
Status takeAccesses(MasterData& md, const std::vector<masterdata::AccessGridRow>& rows) {
  const auto list = masterdata::parseAccessGridRows(rows, md.Units, md.Accesses);
  if (!list) return std::unexpected(list.error());
  md.Accesses = list->Accesses;
  md.ListsFilled.Accesses = true;
  return {};
}

void handleAccessSave(const App& app, Request& req, Response& res) {
  const auto rows = masterdata::accessGridRowsFromJSON(req.FormValue("accesses_json"));
  if (!rows) return renderPage(app, req, res, app.Vault->Versioned(), onTab("access", "Ungültige Übertragung."));
  auto saved = saveChange(app, req, [&](const MasterData& current) {
    return masterdata::Changed(current, [&](MasterData& md) { return takeAccesses(md, *rows); });
  }, listOf(ScopeList::Accesses));
  if (!saved) {
    const Error& err = saved.error();
    if (err.Is(house::ErrMasterDataNotSaved) && app.Log) app.Log->Error("saving the tenant list", {{"err", err.Text()}});
    const Error shown = err.Is(house::ErrMasterDataNotSaved) ? Error("Speichern fehlgeschlagen.") : err;
    return renderRefusal(app, req, res, withRows(onTab("access"), *rows), shown);
  }
  PageState done = onTab("access");
  done.Flash = "Gespeichert.";
  renderPage(app, req, res, *saved, done);
}

std::string badRowsMessage(const std::string& table) {
  if (table == "units") return "Ungültige Eingabedaten in der Tabelle Wohnungen.";
  if (table == "meters") return "Ungültige Eingabedaten in der Tabelle Zähler.";
  return "Ungültige Eingabedaten in der Tabelle Zählerplätze.";
}

std::string joinErrors(const std::string& lead, const std::vector<std::string>& errors) {
  std::string text = lead;
  for (std::size_t i = 0; i < errors.size(); ++i) text += (i ? "; " : "") + errors[i];
  return text;
}

// The table of `table` replaced by the sent rows, or the message.
Result<MasterData> tableChange(const std::string& table, const std::string& rows, const MasterData& stored) {
  MasterData next = stored;
  const auto take = [&](auto parsed, auto& list, bool& filled) -> Status {
    if (!parsed) return std::unexpected(parsed.error());
    list = std::move(*parsed);
    filled = true;
    return {};
  };
  Status taken;
  if (table == "units") {
    const auto sent = masterdata::unitRowsFromJSON(rows);
    if (!sent) return Fail(badRowsMessage(table));
    taken = take(masterdata::parseUnitRows(*sent), next.Units, next.ListsFilled.Units);
  } else if (table == "meterpoints") {
    const auto sent = masterdata::meterPointRowsFromJSON(rows);
    if (!sent) return Fail(badRowsMessage(table));
    taken = take(masterdata::parseMeterPointRows(*sent), next.MeterPoints, next.ListsFilled.MeterPoints);
  } else {
    const auto sent = masterdata::meterRowsFromJSON(rows);
    if (!sent) return Fail(badRowsMessage(table));
    taken = take(masterdata::parseMeterTableRows(*sent, stored), next.Meters, next.ListsFilled.Meters);
  }
  if (!taken) return std::unexpected(taken.error());
  if (auto left = masterdata::orphanedByRename(table, stored, next); !left.empty()) return Fail(left);
  if (const auto d = masterdata::Validate(next); !d.Errors.empty()) {
    return Fail(joinErrors("Prüfung fehlgeschlagen: ", d.Errors));
  }
  return next;
}

void handleMasterDataSave(const App& app, Request& req, Response& res) {
  const std::string table = req.FormValue("table");
  if (!masterdata::csvTable(table)) {
    return Text(res, 400, "bad request");
  }
  const std::string rows = req.FormValue("rows");
  auto saved = saveChange(
      app, req, [&](const MasterData& current) { return tableChange(table, rows, current); }, tableScope(table));
  if (!saved) {
    PageState st = onTab(table);
    // Rows that do not read as rows are dropped; otherwise the edits stay.
    if (saved.error().Text() != badRowsMessage(table)) st.TableRows = rows;
    return renderRefusal(app, req, res, st, saved.error());
  }
  Redirect(req, res, "/operator/masterdata?tab=" + table, 303);
}

std::string tabOfTable(const std::string& table) {
  return masterdata::csvTable(table) ? table : "uebersicht";
}

void handleImportPreview(const App& app, Request& req, Response& res) {
  const Stored stored = app.Vault->Versioned();
  const std::string table = req.FormValue("table");
  auto preview = masterdata::planImport(table, req.FormValue("csv"), stored.Data);
  if (!preview) return renderPage(app, req, res, stored, onTab(tabOfTable(table), preview.error().Text()));
  PageState st = onTab(table);
  st.Import = std::move(*preview);
  renderPage(app, req, res, stored, st);
}

void handleImportApply(const App& app, Request& req, Response& res) {
  const Stored stored = app.Vault->Versioned();
  const std::string table = req.FormValue("table");
  const std::string csv = req.FormValue("csv");
  if (!masterdata::csvTable(table)) return renderPage(app, req, res, stored, onTab("uebersicht", "Unbekannte Tabelle."));
  const auto parsed = masterdata::parseCSV(csv);
  if (!parsed) return renderPage(app, req, res, stored, onTab(table, parsed.error().Text()));
  auto saved = saveChange(app, req, [&](const MasterData& current) {
    return masterdata::Changed(current, [&](MasterData& md) {
      md = masterdata::applyRecords(table, parsed->Records, md).Result;
      return Status{};
    });
  }, tableScope(table));
  if (!saved) {
    PageState st = onTab(table);
    if (!saved.error().Is(house::ErrMasterDataNotSaved)) {
      if (auto preview = masterdata::planImport(table, csv, stored.Data)) st.Import = std::move(*preview);
    }
    return renderRefusal(app, req, res, st, saved.error());
  }
  Redirect(req, res, "/operator/masterdata?tab=" + table, 303);
}

std::string localStamp(Instant t) {
  const auto cs = cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), telegram::Local());
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", cs.year(), cs.month(), cs.day(), cs.hour(),
                     cs.minute(), cs.second());
}

void handleExport(const App& app, Response& res) {
  const std::string body = masterdata::masterDataExport(app.Vault->Get(), localStamp(app.now()));
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=stammdaten-export.json");
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

// A table's CSV as a file: with a byte order mark and CR LF, so that a
// spreadsheet program opens it with its umlauts.
void handleCSVDownload(const App& app, const Request& req, Response& res) {
  static const std::map<std::string, std::string> kFiles = {
      {"units", "wohnungen.csv"}, {"meterpoints", "zaehlerplaetze.csv"}, {"meters", "zaehler.csv"}};
  const auto file = kFiles.find(req.Query("table"));
  if (file == kFiles.end()) return NotFound(res);
  std::string text = "\xEF\xBB\xBF";
  for (const char c : masterdata::csvOf(file->first, app.Vault->Get())) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=" + file->second);
  res.set_header("Cache-Control", "no-store");
  res.set_content(text + "\r\n", "text/csv; charset=utf-8");
}

PageState swapTab(const Request& req, std::string error) {
  PageState st = onTab("swap", std::move(error));
  st.SwapDay = req.FormValue("day");
  st.SwapText = req.FormValue("pasted");
  return st;
}

void handleSwapListPreview(const App& app, Request& req, Response& res) {
  const Stored stored = app.Vault->Versioned();
  auto preview = masterdata::planSwapsFromForm(req.FormValue("day"), req.FormValue("pasted"), stored.Data);
  if (!preview) return renderPage(app, req, res, stored, swapTab(req, preview.error().Text()));
  PageState st = swapTab(req, "");
  st.Swap = std::move(*preview);
  renderPage(app, req, res, stored, st);
}

void handleSwapListApply(const App& app, Request& req, Response& res) {
  const Stored stored = app.Vault->Versioned();
  auto preview = masterdata::planSwapsFromForm(req.FormValue("day"), req.FormValue("pasted"), stored.Data);
  if (!preview) return renderPage(app, req, res, stored, swapTab(req, preview.error().Text()));
  PageState st = swapTab(req, "");
  st.Swap = *preview;
  if (preview->Ready == 0) {
    st.Error = "Keine übernehmbare Zeile — bitte die Hinweise unten prüfen.";
    return renderPage(app, req, res, stored, st);
  }
  // The plans were made from the meters the request began with: applied to
  // others they could undo a change they never saw.
  auto saved = saveChange(app, req, [&](const MasterData& current) -> Result<MasterData> {
    auto next = masterdata::applySwaps(preview->Plans, *telegram::ParseDay(preview->Day), current).first;
    if (const auto d = masterdata::Validate(next); !d.Errors.empty()) {
      return Fail(joinErrors("Prüfung fehlgeschlagen, es wurde nichts geändert: ", d.Errors));
    }
    return next;
  }, listOf(ScopeList::Meters));
  if (!saved) return renderRefusal(app, req, res, st, saved.error());
  Redirect(req, res, "/operator/masterdata?tab=swap", 303);
}

}  // namespace

void mountMasterData(App& app) {
  Router& r = app.Routes();
  const App& a = app;
  r.Handle("GET /operator/masterdata", [&a](Request& req, Response& res) {
    renderPage(a, req, res, a.Vault->Versioned(), onTab(tabOf(req.Query("tab"))));
  });
  r.Handle("POST /operator/masterdata/building", post(a, [&a](Request& q, Response& s) {
             handleBuildingSave(a, q, s);
           }));
  r.Handle("POST /operator/masterdata/unit", post(a, [&a](Request& q, Response& s) {
             const masterdata::UnitForm form{q.FormValue("id"), q.FormValue("original_id"), q.FormValue("name"),
                                             q.FormValue("area")};
             structureAction(a, q, s, recordsOf(ScopeList::Units, {form.OriginalID, form.ID}),
                             [&](MasterData& c) { return masterdata::SaveUnit(c, form); });
           }));
  r.Handle("POST /operator/masterdata/unit/delete", post(a, [&a](Request& q, Response& s) {
             const std::string id = q.FormValue("id");
             structureAction(a, q, s, recordsOf(ScopeList::Units, {id}),
                             [&](MasterData& c) { return masterdata::DeleteUnit(c, id); });
           }));
  r.Handle("POST /operator/masterdata/meterpoint", post(a, [&a](Request& q, Response& s) {
             const masterdata::MeterPointForm form{q.FormValue("id"), q.FormValue("original_id"),
                                                   q.FormValue("unit_id"), q.FormValue("room"), q.FormValue("kind")};
             structureAction(a, q, s, recordsOf(ScopeList::MeterPoints, {form.OriginalID, form.ID}),
                             [&](MasterData& c) { return masterdata::SaveMeterPoint(c, form); });
           }));
  r.Handle("POST /operator/masterdata/meterpoint/delete",
           post(a, [&a](Request& q, Response& s) {
             const std::string id = q.FormValue("id");
             structureAction(a, q, s, recordsOf(ScopeList::MeterPoints, {id}),
                             [&](MasterData& c) { return masterdata::DeleteMeterPoint(c, id); });
           }));
  r.Handle("POST /operator/masterdata/meter", post(a, [&a](Request& q, Response& s) {
             const auto form = meterForm(q);
             structureAction(a, q, s, recordsOf(ScopeList::Meters, {form.OriginalNumber, form.Number}),
                             [&](MasterData& c) { return masterdata::SaveMeter(c, form); });
           }));
  r.Handle("POST /operator/masterdata/meter/delete", post(a, [&a](Request& q, Response& s) {
             const std::string number = q.FormValue("number");
             structureAction(a, q, s, recordsOf(ScopeList::Meters, {number}),
                             [&](MasterData& c) { return masterdata::DeleteMeter(c, number); });
           }));
  r.Handle("POST /operator/masterdata/meter/swap", post(a, [&a](Request& q, Response& s) {
             const masterdata::SwapForm form{q.FormValue("meter_point_id"), q.FormValue("day"),
                                             q.FormValue("outgoing_end_reading"), q.FormValue("number"),
                                             q.FormValue("aes_key"), q.FormValue("start_reading"),
                                             q.FormValue("factor"), q.FormValue("freeze_month")};
             structureAction(a, q, s, listOf(ScopeList::Meters),
                             [&](MasterData& c) { return masterdata::SwapMeter(c, form); });
           }));
  r.Handle("POST /operator/masterdata", post(a, [&a](Request& q, Response& s) {
             handleMasterDataSave(a, q, s);
           }));
  r.Handle("POST /operator/masterdata/import", post(a, [&a](Request& q, Response& s) {
             handleImportPreview(a, q, s);
           }));
  r.Handle("POST /operator/masterdata/import/apply", post(a, [&a](Request& q, Response& s) {
             handleImportApply(a, q, s);
           }));
  r.Handle("GET /operator/masterdata/export", [&a](Request&, Response& res) { handleExport(a, res); });
  r.Handle("GET /operator/masterdata/csv", [&a](Request& req, Response& res) { handleCSVDownload(a, req, res); });
  r.Handle("POST /operator/masterdata/swap-list", post(a, [&a](Request& q, Response& s) {
             handleSwapListPreview(a, q, s);
           }));
  r.Handle("POST /operator/masterdata/swap-list/apply", post(a, [&a](Request& q, Response& s) {
             handleSwapListApply(a, q, s);
           }));
  r.Handle("GET /operator/access", [](Request& req, Response& res) {
    Redirect(req, res, "/operator/masterdata?tab=access", 303);
  });
  r.Handle("POST /operator/access", post(a, [&a](Request& q, Response& s) {
             handleAccessSave(a, q, s);
           }));
}

}  // namespace orvanta::web
