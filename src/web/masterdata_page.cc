/*
 * Turns a snapshot of the master data and the state of a request into the JSON from which
 * masterdata.html is rendered. renderPage is the way in: it writes what every tab needs and then
 * calls the builder of the one tab shown. For the overview, structureOf first fixes the order of
 * the meter points and then builds their views, each of which names its successor. The values of a
 * dialog are stored twice by setValues, for the script and for a link, and dialogOf reads them
 * back when the server has to show the dialog open itself. Nothing here changes the master data.
 */
#include "masterdata_page.h"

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

// The names tabOf accepts. renderPage compares with the same texts, so a new tab needs an entry
// here and a branch there.
constexpr std::string_view kTabs[] = {"anlage", "uebersicht", "units", "meterpoints", "meters", "swap", "access"};



// The billing date of a freeze month as the page labels it: "31.12.",
// February with 28 days.
std::string freezeLabel(int month) {
  // `month` must lie in 1 to 12, since it indexes the table directly; summaryOf tests this before
  // it calls. Month 2 gives "28.02.", month 12 gives "31.12.".
  static constexpr int kLastDay[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return fmt::format("{}.{:02d}.", kLastDay[month - 1], month);
}

// A dialog's values for the page: as JSON for the script, and as the query
// of the link that opens the dialog without it.
void setValues(json& view, const std::string& key, const json& values) {
  // The key "Values" thus yields two entries: "Values" with the JSON text and "ValuesQ" with the
  // same text escaped for a URL. The text is a string inside the view, so whoever reads it back
  // has to parse it.
  const std::string text = values.dump();
  view[key] = text;
  view[key + "Q"] = QueryEscape(text);
}

// One line about a meter, made of the parts that are known. A factor of 0 counts as not set and is
// left out, as is a month outside 1 to 12. A meter with month 12 and neither factor nor
// installation day reads "Stichtag 31.12. · Einbau offen".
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
  // The keys are the field names that meterForm reads from the request. The number appears twice
  // so that SaveMeter can tell a changed number from a new meter. Every value has to be a string,
  // because dialogOf drops all others; a factor or month of 0 becomes an empty field.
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

// The last day each meter of the archive was heard; none without an archive
// or when it cannot be read (the page then shows no day).
archive::Store::LastDays lastDaysOf(archive::Store* store) {
  if (store == nullptr) return nullptr;
  auto days = store->LastSeenByMeter();
  return days ? *days : nullptr;
}

// A meter as the overview shows it, active or removed. "NeverSeen" follows from the empty day, so
// it is also true when there is no archive to ask.
json meterView(const archive::Store::LastDays& seen, const Meter& m, Kind kind) {
  std::string lastSeen;
  if (seen != nullptr) {
    if (auto it = seen->find(m.Number); it != seen->end()) lastSeen = formatDay(it->second.String());
  }
  // Taken once for both the key and the "HasKey" flag, as a template can test a flag but not
  // compare texts.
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
  // A later entry replaces an earlier one, so which of several meters wins rests on the order in
  // which `meters` comes.
  std::optional<Meter> found;
  for (const auto& m : meters) {
    if (!m.RemovedAt) found = m;
  }
  return found;
}

// What structureOf collects for the overview. `Order` has to be complete before the first view is
// built, because each view looks up the point after it.
struct Structure {
  json Units = json::array();
  json HousePlaces = json::array();
  json KindCounts = json::array();
  std::vector<std::string> Order;  // meter points in page order
};

// `next`: the meter point after this one in page order ("Nächster Platz").
json placeView(const archive::Store::LastDays& seen, const MasterData& md, const MeterPoint& p,
               const std::string& next, const telegram::Day& today, int& placesWithMeter) {
  // Builds the view of one meter point: its active meter, the removed ones as history, and the
  // values of the four dialogs that can start from it. `placesWithMeter` is raised by one when
  // there is an active meter and is left alone otherwise.
  const KindOption kind = kindOption(p.Kind);
  const auto meters = md.MetersAt(p.ID);
  const auto active = activeOf(meters);
  json history = json::array();
  for (const auto& m : meters) {
    if (m.RemovedAt) history.push_back(meterView(seen, m, p.Kind));
  }
  // The swap dialog starts with today's date. If there is an outgoing meter, its factor and freeze
  // month are proposed for the new one further down.
  json swap = {{"meter_point_id", p.ID}, {"day", formatDay(today.String())}};
  json view = {{"ID", p.ID},
               {"UnitID", p.UnitID},
               {"Room", p.Room},
               {"Kind", kind.Value},
               {"KindLabel", kind.Label},
               {"KindName", kind.Name},
               {"Active", nullptr},
               {"History", history}};
  // `original_id` keeps the ID the point has now, so that the form can change `id` and the save
  // still finds the record.
  setValues(view, "Values",
            {{"original_id", p.ID}, {"id", p.ID}, {"unit_id", p.UnitID}, {"room", p.Room}, {"kind", kind.Value}});
  if (active) {
    ++placesWithMeter;
    view["Active"] = meterView(seen, *active, p.Kind);
    json values = meterValues(*active, p.Kind);
    // Not a value of the meter: structureRedirect reads it after the save to open the next point's
    // dialog.
    values["next_place"] = next;
    // Written into the nested view, which must already be in place; "Active" is null until then.
    setValues(view["Active"], "Values", values);
    swap["outgoing"] = active->Number;
    swap["factor"] = active->Factor != 0 ? ShortestDecimalComma(active->Factor) : "";
    swap["freeze_month"] = active->FreezeMonth != 0 ? std::to_string(active->FreezeMonth) : "";
  }
  setValues(view, "SwapValues", swap);
  // The empty original number marks a new meter, where the values of an active one carry its
  // present number.
  setValues(view, "NewMeter", {{"meter_point_id", p.ID}, {"original_number", ""}, {"next_place", next}});
  std::string search = p.ID + " " + p.Room + " " + std::string(kind.Label) + " " + p.UnitID;
  // Removed meters are included, so a search for an old number still finds the place where the
  // meter was.
  for (const auto& m : meters) search += " " + m.Number;
  // Folded to one case here, so the text typed into the search has to be folded likewise to match.
  view["Search"] = FoldCase(search);
  view["NoMeter"] = !active;
  view["NoKey"] = active && active->AESKey == masterdata::AESKey{};
  // The test of `active` has to come first: without a meter view["Active"] is null, and reading a
  // bool from it would throw.
  view["NeverSeen"] = active && view["Active"]["NeverSeen"].get<bool>();
  return view;
}

// The meter points as the page lists them: each unit's in master data
// order, then those without unit; a point whose unit is gone is not shown.
std::vector<const MeterPoint*> pageOrder(const MasterData& md) {
  // The pointers lead into md.MeterPoints, so the result may be used only while `md` lives and its
  // list is not changed.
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
  // Must be filled before `add` runs, and in the very order in which the loops below visit the
  // points; otherwise the dialogs would name the wrong next place.
  for (const MeterPoint* p : pageOrder(md)) s.Order.push_back(p->ID);
  // An ordered map, so the counts come out sorted by kind. A kind without any shown point has no
  // entry and does not appear.
  std::map<int, std::pair<int, int>> counts;  // kind → places, with meter
  std::size_t shown = 0;
  // Read once for all meters instead of once for each point.
  const archive::Store::LastDays seen = lastDaysOf(app.Store);
  // Builds the view of a point, counts it and appends it to `into`. Returns 1 if the point has an
  // active meter, else 0.
  const auto add = [&](const MeterPoint& p, json& into) {
    int withMeter = 0;
    ++shown;
    // `shown` has been raised already, so it is the index of the following point. With the order
    // 301, 302, H01 the first call finds 302 at index 1; in the third call `shown` is 3, past the
    // end, and the next place is empty.
    json view = placeView(seen, md, p, shown < s.Order.size() ? s.Order[shown] : "", today, withMeter);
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
      // The order of the two tests matters: `add` has side effects and must run only for the
      // points of this unit. Its result 0 means no active meter, which makes the place count as
      // empty.
      if (p.UnitID == u.ID && add(p, places) == 0) ++empty;
    }
    // "Open" is set as soon as one place of the unit has no active meter, so a unit without any
    // places is not open.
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
  // The points of the house come last, as in pageOrder.
  for (const auto& p : md.MeterPoints) {
    if (p.UnitID.empty()) add(p, s.HousePlaces);
  }
  for (const auto& [kind, c] : counts) {
    // With 5 places of a kind and 4 active meters "Missing" is true, with 5 of each it is false.
    // The word for the places follows the count: 1 gives "Platz", anything else "Plätzen".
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
  // Lists the kinds 0 to 4. kindColumnJSON runs over the same range, so a further kind has to be
  // added in both.
  for (int k = 0; k <= 4; ++k) {
    const KindOption o = kindOption(Kind{k});
    kinds.push_back({{"Value", o.Value}, {"Label", o.Label}, {"Name", o.Name}});
  }
  return kinds;
}

// What a new house still needs, in the order it is built.
json nextSteps(const MasterData& md) {
  // A step counts as done once its list has one entry, whatever is still missing elsewhere. The
  // steps disappear when all four are done and come back if a list is emptied again.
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

// Proposes a free ID for a new meter point, or an empty text when there is none to propose. Points
// of the house run from H01 to H99. Points of a unit need a numeric unit ID, to which two digits
// are added: unit 3 gives 301 to 319, or 321 to 339 for hot and cold water. The lowest free number
// wins, so gaps are filled first.
std::string proposePlaceID(const MasterData& md, const std::string& unitID, Kind kind) {
  std::set<std::string> used;
  // Holds the IDs of all points, not just those of this unit, since a proposal must not collide
  // with any of them.
  for (const auto& p : md.MeterPoints) used.insert(p.ID);
  if (unitID.empty()) {
    for (int n = 1; n <= 99; ++n) {
      if (auto id = fmt::format("H{:02d}", n); !used.contains(id)) return id;
    }
    return "";
  }
  long long unit = 0;
  // The whole text has to be a number: "12a" stops before the end and gets no proposal. Leading
  // zeros vanish, so "007" proposes 701.
  const auto [end, ec] = std::from_chars(unitID.data(), unitID.data() + unitID.size(), unit);
  // The upper bound keeps unit * 100 + n well within a 64-bit number. A minus sign would be
  // accepted by from_chars, hence the test below zero.
  if (ec != std::errc() || end != unitID.data() + unitID.size() || unit < 0 || unit > 1'000'000'000'000LL) return "";
  const bool water = kind == masterdata::kHotWater || kind == masterdata::kColdWater;
  // Each range has 19 numbers. When all of them are taken the loop ends and the answer is empty,
  // without moving on to the other range.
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
  // Parsing without exceptions: a missing or broken `v` gives a discarded value, which is not an
  // object and so ends in "no dialog" below.
  json values = json::parse(req.Query("v"), nullptr, false);
  // `open` takes precedence over `dialog` and `v`. The values are reset first, so an ID that is
  // not on the page opens nothing instead of showing values from the link.
  if (const std::string open = req.Query("open"); !open.empty()) {
    kind = "meter";
    values = nullptr;
    const auto find = [&](const json& places) {
      for (const auto& p : places) {
        if (p["ID"] != open) continue;
        // A point with an active meter opens with that meter's values, one without opens as a new
        // meter. Both were stored as text by setValues and have to be parsed again.
        values = json::parse(p["Active"].is_null() ? p["NewMeter"].get<std::string>()
                                                   : p["Active"]["Values"].get<std::string>());
      }
    };
    for (const auto& u : s.Units) find(u["Places"]);
    find(s.HousePlaces);
  }
  static constexpr std::string_view kDialogs[] = {"unit", "meterpoint", "meter", "swap"};
  // `kind` becomes a key of the page data at the end, so only the four known names pass.
  if (std::find(std::begin(kDialogs), std::end(kDialogs), kind) == std::end(kDialogs) || !values.is_object()) {
    return json::object();
  }
  json shown = {{"open", true}};
  // Only strings are taken over. The calls of value() below rely on it, as they throw when the
  // entry they find has another type.
  for (const auto& [key, value] : values.items()) {
    if (value.is_string()) shown[key] = value;
  }
  if (kind == "meterpoint") {
    json kinds = kindsJSON();
    // Marks the chosen kind in the data, because the template cannot compare two values to
    // preselect an option.
    for (auto& k : kinds) k["Selected"] = k["Value"] == shown.value("kind", "");
    shown["kinds"] = kinds;
  }
  if (kind == "meter" || kind == "swap") {
    // Looked up in the master data by the meter point and written over any kind the link brought
    // along.
    shown["kind"] = kindOption(masterdata::kindOf(md, shown.value("meter_point_id", ""))).Value;
  }
  // An object with the dialog's name as its single key, so the template shows just that dialog.
  return {{kind, shown}};
}


// The column of the kinds for the meter point table. The result is a JSON string that holds the
// column as text, which is why columnsOf takes it out with get<std::string>() before joining it.
json kindColumnJSON() {
  json options = json::array();
  for (int k = 0; k <= 4; ++k) {
    const KindOption o = kindOption(Kind{k});
    options.push_back(json::array({o.Value, std::string(o.Label) + " – " + std::string(o.Name)}));
  }
  return json{{"key", "kind"}, {"label", "Typ"}, {"type", "select"}, {"options", options}}.dump();
}

// The preview of an import for the page. The CSV text goes along so that applying it can send the
// same text again, and the import can be applied as soon as one line is acceptable.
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
  // Puts each unknown name in quotation marks, separated by commas: a and b become „a“, „b“.
  for (std::size_t i = 0; i < p.Unknown.size(); ++i) unknown += (i ? ", " : "") + ("„" + p.Unknown[i] + "“");
  return {{"Table", p.Table}, {"Label", p.Label}, {"CSV", p.CSV}, {"Unknown", unknown},
          {"Rows", rows},     {"Accept", p.Accept}, {"CanApply", p.Accept > 0}};
}

// The planned swaps for the page. "Total" is the sum of both counts, so 7 ready and 2 refused give
// 9. One ready line is enough to offer the list for saving; the refused ones are shown with their
// problem.
json swapJSON(const masterdata::SwapPreview& p) {
  json plans = json::array();
  for (const auto& plan : p.Plans) {
    // "Inherited" is reported only where there is something to see: an old meter to take the
    // values from and a text other than the dash.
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





// The structure of the house with its dialogs (tab "uebersicht").
// The meters heard but not in the master data shown: the house's shared
// list, kept until the archive or the master data change, when the page
// shows the current master data.
std::vector<billing::DetectedMeter> detectedFor(const App& app, const Stored& stored, const telegram::Day& today) {
  // The shared list was made from the current master data. It fits only if the page shows that
  // same version; otherwise the list is worked out below from the data the page does show.
  if (app.Vault && app.Vault->MasterVersion() == stored.Version) return *app.Vault->DetectedMeters(today);
  return billing::detectedMeters(app.Store, today, stored.Data);
}

void overviewData(json& data, const App& app, const Request& req, const Stored& stored, const telegram::Day& today) {
  const MasterData& md = stored.Data;
  // Built once and used for the lists, the counts and the open dialog, so they all agree.
  const Structure s = structureOf(app, md, today);
  json detected = json::array();
  for (const auto& d : detectedFor(app, stored, today)) {
    // A meter whose kind could not be told gets empty texts, so the page shows no kind instead of
    // a wrong one.
    const KindOption kind = d.KindOK ? kindOption(d.Kind) : KindOption{"", "", ""};
    json view = {{"Number", d.Number},
                 {"Kind", kind.Value},
                 {"KindLabel", kind.Label},
                 {"KindName", kind.Name},
                 {"TypeName", d.TypeName},
                 {"LastSeen", d.LastSeen}};
    // Values for entering a detected meter: the number is known, the original number is empty as
    // for every new record, and the meter point is left for the user to choose.
    setValues(view, "Values",
              {{"original_number", ""}, {"meter_point_id", ""}, {"number", d.Number}, {"kind", kind.Value},
               {"take_over", "1"}});
    detected.push_back(std::move(view));
  }
  data["Units"] = s.Units;
  data["HousePlaces"] = s.HousePlaces;
  // An empty unit ID asks for a number of the house: with H01 and H02 taken the proposal is H03.
  setValues(data, "NewHousePlace", {{"unit_id", ""}, {"id", proposePlaceID(md, "", Kind{0})}});
  // An empty object, not null: dialogOf opens a dialog only for an object, here with all fields
  // blank.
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

// The columns of a table tab as JSON text, in display order. The last return stands for the meters
// and takes every other name too, so the tab has to be checked before the call.
std::string columnsOf(const std::string& table) {
  if (table == "units") {
    return R"json([{"key":"id","label":"ID"},{"key":"name","label":"Bezeichnung"},{"key":"area_m2","label":"Fläche (m²)"}])json";
  }
  if (table == "meterpoints") {
    // The literal ends inside the list, after a comma. The kind column and the closing bracket
    // complete it, so the text is valid JSON only as a whole.
    return R"json([{"key":"id","label":"ID"},{"key":"unit_id","label":"Wohnung","placeholder":"leer = Hauszähler","list":"md-unit-ids-table"},{"key":"room","label":"Raum"},)json" +
           kindColumnJSON().get<std::string>() + "]";
  }
  return R"json([{"key":"number","label":"Zählernummer"},{"key":"meter_point_id","label":"Zählerplatz"},)json"
         R"json({"key":"aes_key","label":"AES-Schlüssel (hex)"},{"key":"installed_at","label":"Einbau","placeholder":"TT.MM.JJJJ"},)json"
         R"json({"key":"start_reading","label":"Anfangsstand"},{"key":"factor","label":"Faktor","placeholder":"1"},)json"
         R"json({"key":"freeze_month","label":"Stichtag-Monat"},{"key":"removed_at","label":"Ausbau","placeholder":"in Betrieb"},)json"
         R"json({"key":"end_reading","label":"Endstand"}])json";
}

// The counterpart of the sent rows in a refused save: the same kind of text, made from the stored
// data. As in columnsOf the last line serves the meters.
std::string storedRowsOf(const std::string& table, const MasterData& md) {
  if (table == "units") return masterdata::unitRowsJSON(masterdata::unitRowsOf(md));
  if (table == "meterpoints") return masterdata::meterPointRowsJSON(masterdata::meterPointRowsOf(md));
  return masterdata::meterRowsJSON(masterdata::meterRowsOf(md));
}

// A table tab: its rows (as sent after a refused save), columns, CSV texts
// and an import preview.
void tableData(json& data, const MasterData& md, const PageState& st) {
  // Used below without a test for null, which holds because renderPage calls this function only
  // for tabs that csvTable knows.
  const auto table = masterdata::csvTable(st.Tab);
  // After a refused save the rows are put back as the text that was sent. The CSV text further
  // down still comes from the stored data, so the two can differ then.
  data["Rows"] = st.TableRows ? *st.TableRows : storedRowsOf(st.Tab, md);
  data["Columns"] = columnsOf(st.Tab);
  data["CSVArea"] = {{"Table", table->Key},
                     {"Header", table->Header},
                     {"Text", masterdata::csvOf(st.Tab, md)},
                     {"WithKeys", st.Tab == "meters"},
                     {"Import", st.Import && st.Import->Table == st.Tab ? importJSON(*st.Import) : json(nullptr)}};
}

}  // namespace

// Every tab name that comes from a request goes through here, so that no unknown name reaches the
// page data.
std::string tabOf(const std::string& asked) {
  return std::find(std::begin(kTabs), std::end(kTabs), asked) != std::end(kTabs) ? asked : "uebersicht";
}

// Starts the state of a page with tab and message; what is not set here keeps its default, which
// renderPage reads as "use the stored data".
PageState onTab(std::string tab, std::string error) {
  PageState st;
  st.Tab = std::move(tab);
  st.Error = std::move(error);
  return st;
}

// Puts the sent tenant rows into the state, so that renderPage shows them instead of the stored
// ones.
PageState withRows(PageState st, std::vector<masterdata::AccessGridRow> rows) {
  st.AccessRows = std::move(rows);
  return st;
}

// `stored` supplies data and version together and has to be one snapshot: the version goes into
// the forms and is compared at the next save. What `st` carries from a refused or previewed
// request takes precedence over the stored data.
void renderPage(const App& app, const Request& req, Response& res, const Stored& stored, const PageState& st) {
  const MasterData& md = stored.Data;
  const Session session = app.session();
  json data = app.base("Stammdaten", &session);
  // Set in `st` only when the page must keep an older version, so that its forms go on being
  // refused until it is reloaded.
  data["MasterVersion"] = st.Version.empty() ? stored.Version : st.Version;
  data["Flash"] = st.Flash;
  const auto today = app.today();
  // Each tab builds only what it shows: the overview asks the archive about
  // every meter, the tables write every row.
  if (st.Tab == "uebersicht") overviewData(data, app, req, stored, today);
  if (masterdata::csvTable(st.Tab)) tableData(data, md, st);
  if (st.Tab == "access") {
    // Rows sent with a refused save win over the stored list, so the user's edits stay in the
    // grid.
    data["AccessGridJSON"] = masterdata::accessGridJSON(st.AccessRows ? *st.AccessRows
                                                                      : masterdata::accessGridRowsFrom(md.Accesses));
  }
  if (st.Tab == "swap") {
    data["Swap"] = st.Swap ? swapJSON(*st.Swap) : json(nullptr);
    // The day of a preview comes first, then the day as typed, then today for a page opened fresh.
    data["SwapDay"] = st.Swap ? st.Swap->Day : !st.SwapDay.empty() ? st.SwapDay : today.String();
    data["SwapText"] = st.Swap ? st.Swap->Text : st.SwapText;
  }
  const auto& b = md.Building;
  data["Building"] = {{"Name", b.Name},
                      {"Heating", ShortestDecimal(b.EffectiveHeatingKWhPerUnit())},
                      {"HotWater", ShortestDecimal(b.EffectiveHotWaterKWhPerM3())},
                      {"Compact", b.UVICompact}};
  data["HasUnits"] = !md.Units.empty();
  // The IDs are set for every tab, as are the building's values and the day; only the large parts
  // depend on the tab.
  data["UnitIDs"] = [&] {
    json ids = json::array();
    for (const auto& u : md.Units) ids.push_back(u.ID);
    return ids;
  }();
  data["Tab"] = st.Tab;
  // An object with the tab's name as its only key, for the tab "units" {"units": true}. Mustache
  // cannot compare texts, but it can test whether a key is there.
  data["TabIs"] = {{st.Tab, true}};
  // The same day twice: in the form the page shows and as the day's own text.
  data["Today"] = formatDay(today.String());
  data["TodayISO"] = today.String();
  data["Error"] = st.Error;
  app.render(res, "masterdata.html", data);
}

}  // namespace orvanta::web
