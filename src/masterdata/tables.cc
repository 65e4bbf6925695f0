/*
 * Moves master data between its typed records, table rows whose cells are all text, and the JSON
 * lists that carry those rows. Outward, typed records are formatted into rows and RowsJSON writes
 * them; inward, RowsFromJSON fills rows and the parse functions trim, check and convert them,
 * stopping at the first bad row with a German message. The Bind overloads tie JSON keys to row
 * members for both directions, so each key is spelled once. orphanedByRename then compares stored
 * references with the planned tables and words the refusal when an ID still in use would vanish.
 */
#include "orvanta/masterdata/tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "orvanta/common/strings.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::masterdata {
namespace {

using Fields = std::vector<std::pair<const char*, std::string*>>;

// The result holds pointers into the row, so the row must outlive it. Reading and writing share
// one overload, hence the non-const reference.
Fields Bind(UnitRow& r) { return {{"id", &r.ID}, {"name", &r.Name}, {"area_m2", &r.AreaM2}}; }
Fields Bind(MeterPointRow& r) { return {{"id", &r.ID}, {"unit_id", &r.UnitID}, {"room", &r.Room}, {"kind", &r.Kind}}; }
// The order in which the server writes a meter row.
Fields Bind(MeterRow& r) {
  return {{"number", &r.Number},           {"meter_point_id", &r.MeterPointID}, {"aes_key", &r.AESKey},
          {"installed_at", &r.InstalledAt}, {"start_reading", &r.StartReading},  {"removed_at", &r.RemovedAt},
          {"end_reading", &r.EndReading},   {"factor", &r.Factor},               {"freeze_month", &r.FreezeMonth}};
}

// Takes the rows by value because Bind needs modifiable ones. ordered_json keeps insertion order,
// so the keys come out in the order Bind lists them.
template <class Row>
std::string RowsJSON(std::vector<Row> rows) {
  auto list = nlohmann::ordered_json::array();
  for (auto& row : rows) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const auto& [key, value] : Bind(row)) obj[key] = *value;
    list.push_back(std::move(obj));
  }
  return list.dump();
}

// Every member must be a text (or absent); anything else is no row.
template <class Row>
Result<std::vector<Row>> RowsFromJSON(std::string_view text) {
  // The last argument switches exceptions off: malformed text gives a discarded value, which the
  // next line turns into a failure.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return Fail("not a list of rows");
  std::vector<Row> rows;
  for (const auto& item : doc) {
    if (!item.is_object()) return Fail("a row is no object");
    Row row;
    // Walks the known keys, not the object's own, so an extra member in the JSON is ignored.
    for (const auto& [key, target] : Bind(row)) {
      const auto it = item.find(key);
      // An absent or null member leaves the cell as a fresh row has it; the parse functions decide
      // later whether it was required.
      if (it == item.end() || it->is_null()) continue;
      // A JSON number is refused too: "area_m2": 54 fails, while "area_m2": "54" passes.
      if (!it->is_string()) return Fail(fmt::format("{} is no text", key));
      *target = it->template get<std::string>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The index counts from 0 and the message from 1, so a row at index 2 without an ID is called
// "Zeile 3".
std::string RowName(const std::string& id, std::size_t index) {
  return id.empty() ? fmt::format("Zeile {}", index + 1) : id;
}

}  // namespace

UnitRow unitRowOf(const Unit& u) { return {u.ID, u.Name, ShortestDecimal(u.AreaM2)}; }

MeterPointRow meterPointRowOf(const MeterPoint& p) {
  return {p.ID, p.UnitID, p.Room, std::string(kindOption(p.Kind).Value)};
}

// A meter does not carry its kind; it is looked up through the meter point, because the kind
// decides how readings are formatted.
MeterRow meterRowFromMeter(const MasterData& md, const Meter& m) { return meterRowOf(m, kindOf(md, m.MeterPointID)); }

MeterRow meterRowOf(const Meter& m, Kind kind) {
  MeterRow r;
  r.Number = m.Number;
  r.MeterPointID = m.MeterPointID;
  r.AESKey = keyText(m.AESKey);
  r.InstalledAt = formatDay(m.InstalledAt.String());
  r.StartReading = formatReadingValue(kind, m.StartReading);
  // In the record 0 stands for "not set", so factor and freeze month become an empty cell instead
  // of "0".
  r.Factor = m.Factor != 0 ? ShortestDecimal(m.Factor) : "";
  r.FreezeMonth = m.FreezeMonth != 0 ? std::to_string(m.FreezeMonth) : "";
  r.RemovedAt = m.RemovedAt ? formatDay(m.RemovedAt->String()) : "";
  // An end reading is shown only together with a removal date; without the date the cell stays
  // empty.
  r.EndReading = m.EndReading && m.RemovedAt ? formatReadingValue(kind, *m.EndReading) : "";
  return r;
}

// Sorts a copy by the place of the meter point in md.MeterPoints, then by installation day, so the
// successive meters of one point stand together.
std::vector<Meter> meterRowsInTableOrder(const MasterData& md) {
  const auto position = [&](const Meter& m) {
    for (std::size_t i = 0; i < md.MeterPoints.size(); ++i) {
      if (md.MeterPoints[i].ID == m.MeterPointID) return i;
    }
    // A meter whose point is not in the list sorts among those of the first point.
    return std::size_t{0};
  };
  std::vector<Meter> meters = md.Meters;
  // The sort is stable: meters with equal position and equal day keep their order from md.Meters.
  std::stable_sort(meters.begin(), meters.end(), [&](const Meter& a, const Meter& b) {
    const auto pa = position(a), pb = position(b);
    return pa != pb ? pa < pb : a.InstalledAt < b.InstalledAt;
  });
  return meters;
}

std::string unitRowsJSON(const std::vector<UnitRow>& rows) { return RowsJSON(rows); }
std::string meterPointRowsJSON(const std::vector<MeterPointRow>& rows) { return RowsJSON(rows); }
std::string meterRowsJSON(const std::vector<MeterRow>& rows) { return RowsJSON(rows); }
Result<std::vector<UnitRow>> unitRowsFromJSON(std::string_view text) { return RowsFromJSON<UnitRow>(text); }
Result<std::vector<MeterPointRow>> meterPointRowsFromJSON(std::string_view text) {
  return RowsFromJSON<MeterPointRow>(text);
}
Result<std::vector<MeterRow>> meterRowsFromJSON(std::string_view text) { return RowsFromJSON<MeterRow>(text); }

std::vector<UnitRow> unitRowsOf(const MasterData& md) {
  std::vector<UnitRow> rows;
  for (const auto& u : md.Units) rows.push_back(unitRowOf(u));
  return rows;
}

std::vector<MeterPointRow> meterPointRowsOf(const MasterData& md) {
  std::vector<MeterPointRow> rows;
  for (const auto& p : md.MeterPoints) rows.push_back(meterPointRowOf(p));
  return rows;
}

std::vector<MeterRow> meterRowsOf(const MasterData& md) {
  std::vector<MeterRow> rows;
  for (const auto& m : meterRowsInTableOrder(md)) rows.push_back(meterRowFromMeter(md, m));
  return rows;
}

Result<std::vector<Unit>> parseUnitRows(const std::vector<UnitRow>& rows) {
  std::vector<Unit> units;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = Trim(rows[i].ID), name = Trim(rows[i].Name), area = Trim(rows[i].AreaM2);
    // Blank rows are dropped, but i still counts them, so a row number in a message matches the
    // row in the table.
    if (id.empty() && name.empty() && area.empty()) continue;
    if (id.empty()) return Fail(fmt::format("Wohnung {}: ID darf nicht leer sein.", RowName(id, i)));
    // An empty area becomes 0 without being parsed, so only a cell with text in it can fail here.
    const auto value = area.empty() ? std::optional<double>(0) : parseDecimal(area);
    if (!value) return Fail(fmt::format("Wohnung {}: ungültige Fläche.", id));
    // Empty stays 0: a unit without meter points needs no area.
    if (const auto problem = AreaProblem(*value); problem && !area.empty()) {
      return Fail(fmt::format("Wohnung {}: Die Fläche {}.", id, *problem));
    }
    units.push_back({id, name, *value});
  }
  return units;
}

Result<std::vector<MeterPoint>> parseMeterPointRows(const std::vector<MeterPointRow>& rows) {
  std::vector<MeterPoint> points;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = Trim(rows[i].ID), unit = Trim(rows[i].UnitID), room = Trim(rows[i].Room);
    // The kind does not count: a row with nothing but a kind chosen is still blank and is skipped.
    if (id.empty() && unit.empty() && room.empty()) continue;
    if (id.empty()) return Fail(fmt::format("Zählerplatz {}: ID darf nicht leer sein.", RowName(id, i)));
    // The comparison uses trimmed IDs, so "A1" and "A1 " collide.
    if (!seen.insert(id).second) return Fail(fmt::format("Zählerplatz {}: die ID kommt in mehreren Zeilen vor.", id));
    const auto kind = parseKind(Trim(rows[i].Kind));
    if (!kind) return Fail(fmt::format("Zählerplatz {}: {}", id, kind.error().Text()));
    points.push_back({id, unit, room, *kind});
  }
  return points;
}

Result<std::vector<Meter>> parseMeterTableRows(const std::vector<MeterRow>& rows, const MasterData& stored) {
  std::vector<Meter> meters;
  std::set<std::string> seen;
  for (const MeterRow& row : rows) {
    const std::string number = Trim(row.Number), point = Trim(row.MeterPointID);
    // These four cells decide whether a row is blank; one that holds just a factor, for example,
    // is skipped.
    if (number.empty() && point.empty() && Trim(row.AESKey).empty() && Trim(row.InstalledAt).empty()) continue;
    if (number.empty()) return Fail("Eine Zeile im Zähler-Raster hat keine Zählernummer.");
    if (!IsMeterNumber(number)) return Fail(fmt::format("Zähler {}: die Zählernummer besteht aus genau acht Ziffern.", number));
    // Stricter than Validate, which accepts a repeated number as long as it stays at the same
    // meter point.
    if (!seen.insert(number).second) {
      return Fail(fmt::format("Zähler {}: die Zählernummer kommt in mehreren Zeilen vor.", number));
    }
    if (point.empty()) return Fail(fmt::format("Zähler {}: kein Zählerplatz angegeben.", number));
    // The kind comes from the stored meter points, since a meter row has no cell for it.
    auto meter = meterFromRow(row, kindOf(stored, point));
    if (!meter) return std::unexpected(meter.error());
    meters.push_back(std::move(*meter));
  }
  return meters;
}

// Returns the message for the first reference that would break, or an empty text if there is none;
// a table name other than the two below also gives an empty text. Changing an ID in a row looks
// like a removal: if unit A becomes B, next no longer has A, while a stored meter point still
// names it.
std::string orphanedByRename(std::string_view table, const MasterData& stored, const MasterData& next) {
  const auto has = [](const auto& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& item) { return item.ID == id; });
  };
  if (table == "units") {
    for (const auto& p : stored.MeterPoints) {
      // A meter point with an empty unit ID belongs to no unit and cannot be orphaned.
      if (!p.UnitID.empty() && !has(next.Units, p.UnitID)) {
        return fmt::format(
            "Die Wohnung {} wird noch von Zählerplatz {} benutzt. Zum Umbenennen den Reiter Gesamtansicht verwenden — "
            "dort ziehen Zählerplätze und Zugänge mit.",
            p.UnitID, p.ID);
      }
    }
    for (const auto& a : stored.Accesses) {
      if (!has(next.Units, a.UnitID)) {
        return fmt::format(
            "Für die Wohnung {} gibt es noch einen Zugang. Zum Umbenennen den Reiter Gesamtansicht verwenden — dort "
            "ziehen Zählerplätze und Zugänge mit.",
            a.UnitID);
      }
    }
  }
  if (table == "meterpoints") {
    for (const auto& m : stored.Meters) {
      if (!has(next.MeterPoints, m.MeterPointID)) {
        return fmt::format(
            "Der Zählerplatz {} wird noch von Zähler {} benutzt. Zum Umbenennen den Reiter Gesamtansicht verwenden — "
            "dort ziehen die Zähler mit.",
            m.MeterPointID, m.Number);
      }
    }
  }
  return "";
}

}  // namespace orvanta::masterdata
