/*
 * Writes units, meter points and meters as semicolon-separated tables, reads such tables back from
 * pasted text, and exports the master data as JSON. An import runs from parseCSV, which maps the
 * header to internal column names, to applyRecords, which applies the records one after another to
 * a copy of the master data. Each record yields one ImportRow with its key, the action and either
 * the columns taken or a problem. planImport runs the same steps for a preview and keeps only the
 * rows, not the changed copy.
 */
#include "orvanta/masterdata/csv.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "orvanta/common/csv.h"
#include "orvanta/common/json.h"
#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"
#include "orvanta/masterdata/edit.h"
#include "orvanta/masterdata/forms.h"
#include "orvanta/masterdata/tables.h"

namespace orvanta::masterdata {
namespace {

// The export functions pick their header by position in this array, so the order of the entries
// must stay. A heading must also fold to a key in Aliases, or an exported table could not be read
// back in.
constexpr CSVTable kTables[] = {
    {"units", "Wohnungen", "Wohnung;Bezeichnung;Fläche"},
    {"meterpoints", "Zählerplätze", "Zählerplatz;Wohnung;Raum;Typ"},
    {"meters", "Zähler", "Zählernummer;Zählerplatz;AES-Schlüssel;Einbau;Anfangsstand;Faktor;Stichtagsmonat;Ausbau;Endstand"},
};

// The keys are headings as csvColumn leaves them: lower case, umlauts as plain vowels, without
// hyphen, blank, underscore or dot. A new alias has to be entered in that form or it is not found.
const std::map<std::string, std::string>& Aliases() {
  static const std::map<std::string, std::string> aliases = {
      {"wohnung", "unit"},         {"wohnungsid", "unit"},        {"unit", "unit"},
      {"bezeichnung", "name"},     {"name", "name"},              {"flache", "area"},
      {"flacheinm2", "area"},      {"qm", "area"},                {"zahlerplatz", "place"},
      {"zahlerplatzid", "place"},  {"platz", "place"},            {"raum", "room"},
      {"typ", "kind"},             {"art", "kind"},               {"verbrauchsart", "kind"},
      {"zahlernummer", "number"},  {"nummer", "number"},          {"zahler", "number"},
      {"aesschlussel", "aes"},     {"aes", "aes"},                {"schlussel", "aes"},
      {"einbau", "installed"},     {"einbaudatum", "installed"},  {"anfangsstand", "start"},
      {"startwert", "start"},      {"faktor", "factor"},          {"kcfaktor", "factor"},
      {"kc", "factor"},            {"bewertungsfaktor", "factor"}, {"stichtagsmonat", "freeze"},
      {"stichtagmonat", "freeze"}, {"stichtag", "freeze"},        {"ausbau", "removed"},
      {"ausbaudatum", "removed"},  {"endstand", "end"},
      // The same columns by their English names.
      {"area", "area"},            {"place", "place"},            {"meterpoint", "place"},
      {"room", "room"},            {"kind", "kind"},              {"type", "kind"},
      {"number", "number"},        {"meternumber", "number"},     {"aeskey", "aes"},
      {"key", "aes"},              {"installed", "installed"},    {"installedat", "installed"},
      {"startreading", "start"},   {"factor", "factor"},          {"freezemonth", "freeze"},
      {"removedat", "removed"},    {"removed", "removed"},        {"endreading", "end"},
  };
  return aliases;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one is found at every
// position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Folds a heading for the lookup: "Zähler-Nummer" becomes "zahlernummer" and "Fläche in m2"
// becomes "flacheinm2".
std::string csvColumn(std::string_view cell) {
  std::string s = ToLower(Trim(cell));
  s = ReplaceAll(ReplaceAll(ReplaceAll(ReplaceAll(s, "ä", "a"), "ö", "o"), "ü", "u"), "ß", "ss");
  // Catches capital umlauts in case ToLower has left them as they were; they are two bytes in
  // UTF-8, not single characters.
  s = ReplaceAll(ReplaceAll(ReplaceAll(s, "Ä", "a"), "Ö", "o"), "Ü", "u");
  std::erase_if(s, [](char c) { return c == '-' || c == ' ' || c == '_' || c == '.'; });
  return s;
}

// The line break goes in front of each line, so an empty list gives the bare header and the text
// has no break at its end.
std::string Lines(std::string_view header, const std::vector<std::string>& lines) {
  std::string out(header);
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

// The kind's value is the index into the codes, so their order is fixed: value 1 is WWZ, value 4
// is GAS. kindFromCSV uses the same list in the other direction.
std::string_view KindCode(Kind k) {
  static constexpr std::string_view kCodes[] = {"HKV", "WWZ", "KWZ", "WMZ", "GAS"};
  return k.Known() ? kCodes[k.Value] : "?";
}

// The cell of a column as the table's text, unprotected.
std::string Cell(const CSVRecord& r, const std::string& column) {
  // A column that is absent and a cell that is empty both give an empty text. Where the difference
  // matters, callers ask r.has first: an absent column keeps the stored value, an empty cell
  // replaces it.
  const auto it = r.Values.find(column);
  return it == r.Values.end() ? "" : UnneutralisedCell(it->second);
}

// Fills the preview's list of accepted columns, or "nichts" if the record had only its key.
void Taken(ImportRow& row, std::vector<std::string>& values) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) joined += (i ? ", " : "") + values[i];
  row.Values = joined.empty() ? "nichts" : joined;
}

// Positions by key, kept up to date while records are applied, so that a
// paste of thousands of rows is planned in linear time.
using Positions = std::unordered_map<std::string, std::size_t>;

// The positions stay valid during an import because the lists only grow at their end and nothing
// is erased or reordered.
template <class T>
Positions ByID(const std::vector<T>& items) {
  Positions out;
  for (std::size_t i = 0; i < items.size(); ++i) out[items[i].ID] = i;  // the last one wins
  return out;
}

std::optional<std::size_t> Find(const Positions& positions, const std::string& key) {
  const auto it = positions.find(key);
  return it == positions.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}

// Changes the unit with the record's ID or adds a new one. The work is done on a copy that is
// written back at the very end, so a record with a problem leaves the list as it was.
ImportRow applyUnitRecord(const CSVRecord& r, std::vector<Unit>& units, Positions& index) {
  ImportRow row{r.Line, Cell(r, "unit"), "", "", ""};
  if (row.Key.empty()) {
    row.Problem = "ohne Wohnungs-ID";
    return row;
  }
  const std::optional<std::size_t> at = Find(index, row.Key);
  row.Action = at ? "wird geändert" : "wird angelegt";
  Unit u = at ? units[*at] : Unit{row.Key, "", 0};
  std::vector<std::string> values;
  if (r.has("name")) {
    u.Name = Cell(r, "name");
    values.push_back("Bezeichnung");
  }
  if (r.has("area")) {
    const auto area = parseDecimal(Cell(r, "area"));
    // An unreadable area is passed on as 0. The dereference below relies on AreaProblem refusing
    // 0; without that, an empty optional would be read.
    if (const auto problem = AreaProblem(area.value_or(0))) {
      row.Problem = "die Fläche " + *problem;
      return row;
    }
    u.AreaM2 = *area;
    values.push_back("Fläche");
  }
  Taken(row, values);
  // A new unit starts with area 0, so this catches a new ID in a table that has no area column.
  if (!(u.AreaM2 > 0)) {
    row.Problem = "eine neue Wohnung braucht eine Fläche";
    return row;
  }
  if (at) {
    units[*at] = u;
  } else {
    // The size before push_back is the position of the new unit. With it in the index, a second
    // record with the same ID in one paste changes this unit instead of adding another.
    index[u.ID] = units.size();
    units.push_back(u);
  }
  return row;
}

// Works like applyUnitRecord, with a copy written back last. The units are only looked up, so a
// meter point can't create the unit it names.
ImportRow applyMeterPointRecord(const CSVRecord& r, const Positions& units, std::vector<MeterPoint>& points,
                                Positions& index) {
  ImportRow row{r.Line, Cell(r, "place"), "", "", ""};
  if (row.Key.empty()) {
    row.Problem = "ohne Zählerplatz-ID";
    return row;
  }
  const std::optional<std::size_t> at = Find(index, row.Key);
  row.Action = at ? "wird geändert" : "wird angelegt";
  MeterPoint p = at ? points[*at] : MeterPoint{row.Key, "", "", Kind{0}};
  std::vector<std::string> values;
  if (r.has("unit")) {
    const std::string unit = Cell(r, "unit");
    // An empty unit is allowed and makes the point a house meter; only an ID that is given but
    // unknown is refused.
    if (!unit.empty() && !units.contains(unit)) {
      row.Problem = fmt::format("die Wohnung {} gibt es nicht", unit);
      return row;
    }
    p.UnitID = unit;
    values.push_back(unit.empty() ? "ohne Wohnung, also Hauszähler" : "Wohnung");
  }
  if (r.has("room")) {
    p.Room = Cell(r, "room");
    values.push_back("Raum");
  }
  if (r.has("kind")) {
    const auto kind = kindFromCSV(Cell(r, "kind"));
    if (!kind) {
      row.Problem = "unbekannter Typ " + Quote(Cell(r, "kind"));
      return row;
    }
    p.Kind = *kind;
    values.push_back("Typ");
  } else if (!at) {
    // A changed point keeps its kind when the column is absent, but a new one has none to keep,
    // and falling back to Kind 0 would silently make it an HKV.
    row.Problem = "ein neuer Zählerplatz braucht eine Spalte Typ";
    return row;
  }
  Taken(row, values);
  if (at) {
    points[*at] = p;
  } else {
    index[p.ID] = points.size();
    points.push_back(p);
  }
  return row;
}

// Lookups for a meter import, built once before the first record. ByNumber and AtPoint hold
// positions in md.Meters and must both be updated when a meter is added; Kinds can stay as built
// because this import does not touch the meter points.
struct MeterIndex {
  Positions ByNumber;  // the last meter of a number
  std::unordered_map<std::string, Kind> Kinds;
  std::unordered_map<std::string, std::vector<std::size_t>> AtPoint;  // in list order

  explicit MeterIndex(const MasterData& md) {
    for (const auto& p : md.MeterPoints) Kinds.emplace(p.ID, p.Kind);  // the first one, as kindOf
    for (std::size_t i = 0; i < md.Meters.size(); ++i) {
      ByNumber[md.Meters[i].Number] = i;
      AtPoint[md.Meters[i].MeterPointID].push_back(i);
    }
  }
  // An unknown point gives Kind 0, the same fallback as kindOf.
  Kind KindOf(const std::string& point) const {
    const auto it = Kinds.find(point);
    return it == Kinds.end() ? Kind{0} : it->second;
  }
};

// Changes the meter with the record's number or adds one to an existing, free meter point. It
// never moves a meter to another place or replaces one by another; both are refused with a hint at
// a meter change.
ImportRow applyMeterRecord(const CSVRecord& r, MasterData& md, MeterIndex& index) {
  ImportRow row{r.Line, Cell(r, "number"), "", "", ""};
  const std::string& number = row.Key;
  if (!IsMeterNumber(number)) {
    row.Problem = "keine achtstellige Zählernummer";
    return row;
  }
  const std::string place = Cell(r, "place");
  const std::optional<std::size_t> at = Find(index.ByNumber, number);
  std::string point;
  if (at) {
    row.Action = "wird geändert";
    point = md.Meters[*at].MeterPointID;
    // The place may be repeated or left empty for a known meter; only a different one is refused.
    if (r.has("place") && !place.empty() && place != point) {
      row.Problem = fmt::format("hängt bereits am Zählerplatz {} — ein Umzug ist ein Zählerwechsel", point);
      return row;
    }
  } else {
    row.Action = "wird angelegt";
    point = place;
    if (point.empty()) {
      row.Problem = "neuer Zähler ohne Zählerplatz — im Reiter Gesamtansicht zuordnen oder eine Spalte Zählerplatz ergänzen";
      return row;
    }
    if (!index.Kinds.contains(point)) {
      row.Problem = fmt::format("den Zählerplatz {} gibt es nicht", point);
      return row;
    }
    // A place is free once each of its meters has a removal day. Records apply in order, so one
    // paste can hold a change of meters if the row that gives the old meter its removal day and
    // end reading comes before the row of the new one.
    for (const std::size_t i : index.AtPoint[point]) {
      if (!md.Meters[i].RemovedAt) {
        row.Problem = fmt::format("am Zählerplatz {} hängt {} — das wäre ein Zählerwechsel", point, md.Meters[i].Number);
        return row;
      }
    }
  }
  // The stored meter is turned back into texts, the cells are laid over them and the whole is
  // parsed again by meterFromRow. Stored and new values thus pass the same checks, and a rule
  // across two fields, such as removal day and end reading, sees both even if only one is in the
  // table.
  MeterRow texts;
  if (at) {
    texts = meterRowOf(md.Meters[*at], index.KindOf(point));
  } else {
    texts.Number = number;
    texts.MeterPointID = point;
  }
  std::vector<std::string> values;
  const std::pair<const char*, std::pair<std::string*, const char*>> columns[] = {
      {"aes", {&texts.AESKey, "Schlüssel"}},           {"installed", {&texts.InstalledAt, "Einbau"}},
      {"start", {&texts.StartReading, "Anfangsstand"}}, {"factor", {&texts.Factor, "Faktor"}},
      {"freeze", {&texts.FreezeMonth, "Stichtagsmonat"}}, {"removed", {&texts.RemovedAt, "Ausbau"}},
      {"end", {&texts.EndReading, "Endstand"}}};
  for (const auto& [column, target] : columns) {
    // Skipping absent columns keeps the stored text. A column that is present with an empty cell
    // clears it, and the field then falls back to the default of a new Meter.
    if (!r.has(column)) continue;
    *target.first = Cell(r, column);
    values.push_back(target.second);
  }
  auto meter = meterFromRow(texts, index.KindOf(point));
  if (!meter) {
    // The row already shows the number as its key, so "Zähler 12345678: " is cut from the front of
    // the message. The prefix has to match the wording in readMeterTexts; otherwise the message
    // stays whole.
    const std::string prefix = "Zähler " + number + ": ";
    const std::string& text = meter.error().Text();
    row.Problem = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    return row;
  }
  // meterFromRow trims the place, so the ID is set again exactly as it was looked up.
  meter->MeterPointID = point;
  if (at) {
    md.Meters[*at] = *meter;
  } else {
    values.push_back("Zählerplatz " + point);
    // Both positions are taken before push_back, while the size still equals the index of the new
    // meter.
    index.ByNumber[number] = md.Meters.size();
    index.AtPoint[point].push_back(md.Meters.size());
    md.Meters.push_back(*meter);
  }
  Taken(row, values);
  return row;
}

}  // namespace

std::optional<CSVTable> csvTable(std::string_view key) {
  for (const auto& t : kTables) {
    if (t.Key == key) return t;
  }
  return std::nullopt;
}


// Replaces the decimal point by a comma, so 72.5 is written as 72,5.
std::string germanNumber(double value) {
  std::string s = ShortestDecimal(value);
  if (const auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

std::string csvUnits(const MasterData& md) {
  std::vector<std::string> lines;
  for (const auto& u : md.Units) lines.push_back(CSVLine({u.ID, u.Name, germanNumber(u.AreaM2)}));
  return Lines(kTables[0].Header, lines);
}

std::string csvMeterPoints(const MasterData& md) {
  std::vector<std::string> lines;
  for (const auto& p : md.MeterPoints) {
    lines.push_back(CSVLine({p.ID, p.UnitID, p.Room, std::string(KindCode(p.Kind))}));
  }
  return Lines(kTables[1].Header, lines);
}

// The cells follow the header in kTables. The factor gets its decimal comma here; the other texts
// are written as meterRowFromMeter gives them.
std::string csvMeters(const MasterData& md) {
  std::vector<std::string> lines;
  for (const auto& m : meterRowsInTableOrder(md)) {
    const MeterRow r = meterRowFromMeter(md, m);
    std::string factor = r.Factor;
    if (const auto dot = factor.find('.'); dot != std::string::npos) factor[dot] = ',';
    lines.push_back(CSVLine({r.Number, r.MeterPointID, r.AESKey, r.InstalledAt, r.StartReading, factor,
                          r.FreezeMonth, r.RemovedAt, r.EndReading}));
  }
  return Lines(kTables[2].Header, lines);
}

// An unknown table gives an empty text, not an error.
std::string csvOf(std::string_view table, const MasterData& md) {
  if (table == "units") return csvUnits(md);
  if (table == "meterpoints") return csvMeterPoints(md);
  if (table == "meters") return csvMeters(md);
  return "";
}

// Gives the internal name of a heading, or an empty text if it is unknown. The plain lookup has to
// come first, because the second folding would turn "aes" into "as". That folding serves headings
// typed without umlauts: "Zaehlernummer" becomes "zahlernummer" and gives "number".
std::string csvColumnName(std::string_view cell) {
  std::string folded = csvColumn(cell);
  if (const auto it = Aliases().find(folded); it != Aliases().end()) return it->second;
  folded = ReplaceAll(ReplaceAll(ReplaceAll(folded, "ae", "a"), "oe", "o"), "ue", "u");
  if (const auto it = Aliases().find(folded); it != Aliases().end()) return it->second;
  return "";
}

Result<ParsedCSV> parseCSV(std::string_view text) {
  ParsedCSV out;
  // Some programs put a UTF-8 byte order mark in front; left in place, it would stick to the first
  // heading and make it unknown.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // What a spreadsheet copies is tab-separated; a first line without ";"
  // but with tabs decides that for the whole text.
  std::string_view first;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    if (!Trim(rest.substr(0, end)).empty()) {
      first = rest.substr(0, end);
      break;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // A first line with neither character, as in a table of one column, falls to the semicolon.
  const char separator = first.find(';') == std::string_view::npos && first.find('\t') != std::string_view::npos ? '\t' : ';';
  std::vector<std::string> header;
  for (auto& parsed : ParseCSVRows(text, separator)) {
    if (std::all_of(parsed.Cells.begin(), parsed.Cells.end(), [](const std::string& c) { return c.empty(); })) continue;
    // The first row that isn't blank is the header. Headings without a known name are reported in
    // Unknown, and their empty name keeps the later columns at the right position.
    if (header.empty()) {
      for (const auto& cell : parsed.Cells) {
        header.push_back(csvColumnName(cell));
        if (header.back().empty()) out.Unknown.push_back(cell);
      }
      continue;
    }
    CSVRecord record;
    record.Line = parsed.Line;
    // Cells beyond the header are dropped, and a row that is too short has no entry for the
    // missing columns. If two headings mean the same column, the later cell wins.
    for (std::size_t i = 0; i < parsed.Cells.size() && i < header.size(); ++i) {
      if (!header[i].empty()) record.Values[header[i]] = std::move(parsed.Cells[i]);
    }
    out.Records.push_back(std::move(record));
  }
  // Only a text without any filled row fails; a header alone is valid and gives no records.
  if (header.empty()) return Fail("Die eingefügten Zeilen enthalten nichts, was sich lesen ließe.");
  return out;
}

// Applies the records in order to a copy, so each sees the effect of those before it, and md
// itself stays unchanged. Refused records get a row too, which keeps rows and records aligned. A
// key other than units or meterpoints takes the path for meters, so the key should be checked
// first, as planImport does.
Applied applyRecords(std::string_view table, const std::vector<CSVRecord>& records, const MasterData& md) {
  Applied out{{}, md};
  MasterData& next = out.Result;
  out.Rows.reserve(records.size());
  if (table == "units") {
    Positions index = ByID(next.Units);
    for (const auto& r : records) out.Rows.push_back(applyUnitRecord(r, next.Units, index));
  } else if (table == "meterpoints") {
    const Positions units = ByID(next.Units);
    Positions index = ByID(next.MeterPoints);
    for (const auto& r : records) out.Rows.push_back(applyMeterPointRecord(r, units, next.MeterPoints, index));
  } else {
    MeterIndex index(next);
    for (const auto& r : records) out.Rows.push_back(applyMeterRecord(r, next, index));
  }
  // The list counts as filled even if every record was refused.
  if (table == "units") next.ListsFilled.Units = true;
  if (table == "meterpoints") next.ListsFilled.MeterPoints = true;
  if (table == "meters") next.ListsFilled.Meters = true;
  return out;
}

// The pasted text is kept in the preview along with the rows. Accept counts the rows without a
// problem.
Result<ImportPreview> planImport(std::string_view table, std::string_view text, const MasterData& md) {
  const auto t = csvTable(table);
  if (!t) return Fail("Unbekannte Tabelle.");
  auto parsed = parseCSV(text);
  if (!parsed) return std::unexpected(parsed.error());
  ImportPreview p;
  p.Table = std::string(t->Key);
  p.Label = std::string(t->Label);
  p.CSV = std::string(text);
  p.Unknown = parsed->Unknown;
  p.Rows = applyRecords(table, parsed->Records, md).Rows;
  p.Accept = static_cast<int>(std::count_if(p.Rows.begin(), p.Rows.end(), [](const ImportRow& r) { return r.OK(); }));
  return p;
}

// Tries the names parseKind knows first, then the codes of the CSV export without regard to case,
// so " gas " can match GAS after trimming.
std::optional<Kind> kindFromCSV(std::string_view text) {
  if (auto k = parseKind(ToLower(Trim(text)))) return *k;
  const std::string upper = [&] {
    std::string s = Trim(text);
    // toupper is defined only for values of unsigned char, and the bytes of an umlaut may be
    // negative as char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  for (int k = 0; k <= 4; ++k) {
    if (KindCode(Kind{k}) == upper) return Kind{k};
  }
  return std::nullopt;
}

// The outer structure is put together by hand so that each unit, point, meter and access stands on
// a line of its own, which a plain dump would not give. Optional values, such as an access's end,
// are left out when they are not set.
std::string masterDataExport(const MasterData& md, std::string_view exportedAt) {
  using J = nlohmann::ordered_json;
  J building = J::object();
  building["name"] = md.Building.Name;
  building["heating_kwh_per_unit"] = md.Building.HeatingKWhPerUnit;
  building["hot_water_kwh_per_m3"] = md.Building.HotWaterKWhPerM3;
  if (md.Building.UVICompact) building["uvi_compact"] = true;
  std::vector<J> units, points, meters, accesses;
  for (const auto& u : md.Units) units.push_back(J{{"id", u.ID}, {"name", u.Name}, {"area_m2", u.AreaM2}});
  for (const auto& p : md.MeterPoints) {
    points.push_back(J{{"id", p.ID}, {"unit_id", p.UnitID}, {"room", p.Room}, {"kind", std::string(kindOption(p.Kind).Value)}});
  }
  // meterRowsJSON writes a list, so each meter is written as a list of one and its single element
  // taken out, which keeps the field names in one place.
  for (const auto& m : md.Meters) meters.push_back(J::parse(meterRowsJSON({meterRowFromMeter(md, m)}))[0]);
  for (const auto& a : md.Accesses) {
    J obj{{"token", a.Token}, {"unit_id", a.UnitID}, {"start", a.Start.String()}};
    if (a.End) obj["end"] = a.End->String();
    if (!a.Email.empty()) obj["email"] = a.Email;
    if (!a.Name.empty()) obj["name"] = a.Name;
    accesses.push_back(std::move(obj));
  }
  const auto compact = [](const J& value) { return WriteJSON(value, {.Indent = 0}); };
  std::string out = "{\n  \"exported_at\": " + compact(J(std::string(exportedAt))) +
                    ",\n  \"building\": " + compact(building) + ",\n";
  const std::pair<const char*, const std::vector<J>*> lists[] = {
      {"units", &units}, {"meter_points", &points}, {"meters", &meters}, {"accesses", &accesses}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& [key, list] = lists[i];
    out += fmt::format("  \"{}\": [", key);
    if (!list->empty()) {
      out += "\n";
      for (std::size_t k = 0; k < list->size(); ++k) out += "    " + compact((*list)[k]) + (k + 1 < list->size() ? ",\n" : "\n");
      out += "  ]";
    } else {
      out += "]";
    }
    // The fourth list is the last member of the object and must not be followed by a comma.
    out += i < 3 ? ",\n" : "\n";
  }
  return out + "}\n";
}

}  // namespace orvanta::masterdata
