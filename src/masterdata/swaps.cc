/*
 * Turns a pasted swap list into checked plans and the plans into new master data.
 * planSwapsFromForm checks the form, has the text cut into rows, settles which column holds what
 * and passes the rows to planSwaps, which gives one plan per row: ready, or with the first problem
 * found. applySwaps later closes the old meters and adds the new ones in a copy. It looks up the
 * old meter again but repeats no other check, so it needs plans made for the same day and the same
 * master data.
 */
#include "orvanta/masterdata/swaps.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::masterdata {
namespace {

// Drops white space inside the text too, so a day typed as "2024-03- 01" can still be parsed.
std::string WithoutWhiteSpace(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string ShortestPlain(double v) {
  // Exponent form only where the fixed form would be unwieldy.
  if (v != 0 && (std::fabs(v) < 1e-4 || std::fabs(v) >= 1e21)) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
  }
  return ShortestDecimal(v);
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

std::string SwapPlan::EndReadingText() const {
  // Without an old number no meter is taken out, and the 0 in EndReading would look like a real
  // reading.
  return OldNumber.empty() ? "—" : formatReadingValue(Kind, EndReading);
}

std::string SwapPlan::StartReadingText() const { return formatReadingValue(Kind, StartReading); }

std::string SwapPlan::DeviceValuesText() const {
  if (Factor == 0 && FreezeMonth == 0) return "—";
  std::string out;
  if (Factor != 0) out = "Faktor " + ShortestPlain(Factor);
  if (FreezeMonth != 0) out += (out.empty() ? "" : " · ") + fmt::format("Stichtag {}", FreezeMonth);
  return out;
}

std::vector<std::vector<std::string>> parsePastedTable(std::string_view text) {
  const bool tab = text.find('\t') != std::string_view::npos;
  // One separator is chosen for the whole text, the comma last, so that decimal commas survive:
  // "12345678;1,5;87654321" is cut at the semicolons into three cells and 1,5 stays whole. Without
  // any of the three, lines are split at white space.
  const char separator = tab ? '\t' : text.find(';') != std::string_view::npos ? ';'
                                  : text.find(',') != std::string_view::npos ? ','
                                                                             : '\0';
  std::vector<std::vector<std::string>> rows;
  std::size_t pos = 0;
  // Runs once more at pos == size, which is how a last line without a line break is read; pos then
  // moves to size + 1 to end the loop. After a final line break that extra pass sees an empty line
  // and skips it.
  while (pos <= text.size()) {
    const auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (Trim(line).empty()) continue;
    std::vector<std::string> cells;
    // Runs of blanks count as one gap here, so a line of this form cannot carry an empty cell in
    // the middle.
    if (separator == '\0') {
      std::string word;
      for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
          if (!word.empty()) cells.push_back(std::move(word));
          // A moved-from string has no specified content, so it is emptied before the next word.
          word.clear();
        } else {
          word += c;
        }
      }
      if (!word.empty()) cells.push_back(std::move(word));
    } else {
      for (std::size_t start = 0;;) {
        const auto sep = line.find(separator, start);
        // Empty cells are kept: "a;;b" gives three cells, and the later columns keep their
        // positions.
        cells.push_back(Trim(line.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start)));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
      }
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

bool looksLikeHeader(const std::vector<std::string>& row) {
  static constexpr std::string_view kWords[] = {"nummer", "zähler", "zaehler", "stand", "platz",
                                                "alt", "neu", "schlüssel", "schluessel", "key"};
  // One cell containing one of the words is enough, so "Zählernummer" matches through "nummer".
  return std::any_of(row.begin(), row.end(), [](const std::string& cell) {
    const std::string lower = FoldCase(cell);
    return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return Contains(lower, w); });
  });
}

// Starts from all zeros, not from the struct's defaults, so a column the header does not name
// counts as absent. The order of the tests matters: "Faktor neu" must be taken as the factor and
// "Stand alt" as the end reading before "neu" and "alt" alone mean the meter numbers. When two
// headings fit the same column, the later one wins.
SwapColumns detectSwapColumns(const std::vector<std::string>& header) {
  SwapColumns c{0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < header.size(); ++i) {
    const int position = static_cast<int>(i) + 1;
    const std::string cell = FoldCase(header[i]);
    const bool old = Contains(cell, "alt") || Contains(cell, "ausbau");
    const bool fresh = Contains(cell, "neu") || Contains(cell, "einbau");
    const bool stand = Contains(cell, "stand");
    if (Contains(cell, "kc") || Contains(cell, "faktor") || Contains(cell, "bewertung")) c.Factor = position;
    else if (Contains(cell, "stichtag") || Contains(cell, "reset")) c.FreezeMonth = position;
    else if (Contains(cell, "platz")) c.Point = position;
    else if ((stand && old) || Contains(cell, "endstand")) c.EndReading = position;
    else if ((stand && fresh) || Contains(cell, "anfangsstand") || Contains(cell, "startstand")) c.StartReading = position;
    else if (old) c.OldNumber = position;
    else if (fresh) c.NewNumber = position;
  }
  return c;
}

// Removes what spreadsheets add to numbers: a leading apostrophe, grouping dots, spaces and
// no-break spaces. "'12.345.678" becomes "12345678". The no-break space is two bytes in UTF-8,
// hence the extra step of i.
std::string normalizeNumber(std::string_view text) {
  std::string s = Trim(text);
  if (s.starts_with('\'')) s.erase(0, 1);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ' || s[i] == '.') continue;
    if (s.compare(i, 2, "\xC2\xA0") == 0) {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

Result<double> parseFactor(std::string_view text) {
  std::string s(text);
  // "1,25" is read as 1.25, but "1.234,5" becomes "1.234.5" and is refused, because parsing stops
  // at the second point and the whole text has to be used up. from_chars also accepts "nan", so
  // that is ruled out separately.
  std::replace(s.begin(), s.end(), ',', '.');
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(v)) {
    return Fail(Quote(text) + " ist keine Zahl");
  }
  if (const auto problem = FactorProblem(v)) return Fail(Quote(text) + " " + *problem);
  return v;
}

Result<int> parseFreezeMonth(std::string_view text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return Fail(Quote(text) + " ist keine Monatszahl");
  // 0 cannot be entered, since a freeze month of 0 stands for having none.
  if (v < 1 || v > 12) return Fail(Quote(text) + " liegt nicht zwischen 1 und 12");
  return v;
}

std::vector<SwapPlan> planSwaps(const std::vector<std::vector<std::string>>& rows, const Day& day,
                                const MasterData& md, const SwapColumns& columns) {
  // The maps point into md and serve only during this call; the plans hold copies. They are not
  // updated as rows are accepted, so each row is checked against the stored state, and only
  // oldTaken and newTaken link the rows.
  std::map<std::string, const MeterPoint*> points;
  for (const auto& p : md.MeterPoints) points[p.ID] = &p;
  std::map<std::string, std::string> unitNames;
  for (const auto& u : md.Units) unitNames[u.ID] = u.Name.empty() ? u.ID : u.Name;
  std::map<std::string, const Meter*> activeByNumber, activeByPoint;
  std::set<std::string> everUsed;
  for (const auto& m : md.Meters) {
    everUsed.insert(m.Number);
    // In place means having no removal day, whatever the swap day is. Removed meters stay in
    // everUsed, which tells "already removed" from "unknown" and keeps their numbers from being
    // given out again.
    if (!m.RemovedAt) {
      activeByNumber[m.Number] = &m;
      activeByPoint[m.MeterPointID] = &m;
    }
  }
  std::map<std::string, int> oldTaken, newTaken;
  std::vector<SwapPlan> plans;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Positions count from 1, so 0 for an absent column and a position beyond a short row both
    // give an empty text.
    const auto cell = [&](int position) {
      return position >= 1 && static_cast<std::size_t>(position) <= row.size() ? row[position - 1] : std::string();
    };
    SwapPlan plan;
    // Counts the rows as passed in: blank lines and the header are already gone, so the first data
    // row is 1.
    plan.Line = static_cast<int>(i) + 1;
    plan.OldNumber = normalizeNumber(cell(columns.OldNumber));
    plan.NewNumber = normalizeNumber(cell(columns.NewNumber));
    plan.PointID = WithoutWhiteSpace(cell(columns.Point));
    const auto done = [&] { plans.push_back(plan); };
    const Meter* old = nullptr;
    if (!plan.OldNumber.empty()) {
      const auto it = activeByNumber.find(plan.OldNumber);
      if (it == activeByNumber.end()) {
        plan.Problem = everUsed.contains(plan.OldNumber) ? fmt::format("Zähler {} ist bereits ausgebaut", plan.OldNumber)
                                                         : fmt::format("Zähler {} ist nicht bekannt", plan.OldNumber);
        done();
        continue;
      }
      old = it->second;
      // The old meter decides the meter point, and a point given in the row is overwritten.
      // Without an old number the row is a first installation, and its point must be named, known
      // and without a meter in place.
      plan.PointID = old->MeterPointID;
    } else if (plan.PointID.empty()) {
      plan.Problem = "Weder alte Zählernummer noch Zählerplatz angegeben";
      done();
      continue;
    } else if (!points.contains(plan.PointID)) {
      plan.Problem = fmt::format("Zählerplatz {} ist nicht bekannt", plan.PointID);
      done();
      continue;
    } else if (const auto active = activeByPoint.find(plan.PointID); active != activeByPoint.end()) {
      plan.Problem = fmt::format("An Platz {} ist Zähler {} eingebaut — bitte dessen Nummer als alte Nummer angeben",
                                 plan.PointID, active->second->Number);
      done();
      continue;
    }
    // A meter may refer to a point that is not in the list; the plan then goes on with kind 0 and
    // an empty unit and room.
    const MeterPoint* point = points.contains(plan.PointID) ? points[plan.PointID] : nullptr;
    plan.Kind = point ? point->Kind : Kind{0};
    const std::string unit = point == nullptr || point->UnitID.empty() ? ""
                             : unitNames.contains(point->UnitID)    ? unitNames[point->UnitID]
                                                                     : point->UnitID;
    plan.PointLabel = fmt::format("{} · {} · {}", unit, point ? point->Room : "", KindLabel(plan.Kind));

    // Returns the first complaint, or an empty text when the row is ready. It fills the plan on
    // the way, so a refused plan can still hold the values read before the complaint.
    const auto problem = [&]() -> std::string {
      if (!plan.OldNumber.empty() && oldTaken.contains(plan.OldNumber)) {
        return fmt::format("Zähler {} kommt schon in Zeile {} vor", plan.OldNumber, oldTaken[plan.OldNumber]);
      }
      if (plan.NewNumber.empty()) return "Neue Zählernummer fehlt";
      if (!IsMeterNumber(plan.NewNumber)) return "Neue Zählernummer " + Quote(plan.NewNumber) + " ist nicht achtstellig";
      if (newTaken.contains(plan.NewNumber)) {
        return fmt::format("Neue Nummer {} kommt schon in Zeile {} vor", plan.NewNumber, newTaken[plan.NewNumber]);
      }
      const auto activeHere = activeByPoint.find(plan.PointID);
      // The number of the meter in place at this point is allowed as the new one, so a row with
      // 12345678 as both old and new number passes and leaves two records under it. Any other
      // number ever used is refused.
      const bool isActiveHere = activeHere != activeByPoint.end() && activeHere->second->Number == plan.NewNumber;
      if (everUsed.contains(plan.NewNumber) && !isActiveHere) {
        return fmt::format("Zählernummer {} ist bereits vergeben", plan.NewNumber);
      }
      if (old != nullptr) {
        const std::string endText = cell(columns.EndReading);
        if (Trim(endText).empty()) return "Endstand fehlt";
        const auto [end, message] = parseReadingValue(plan.Kind, "Endstand", endText);
        if (!message.empty()) return message;
        plan.EndReading = end;
        // Only a note: the row stays ready and the reading is taken as entered.
        if (end < old->StartReading) {
          plan.Note = fmt::format("Endstand {} liegt unter dem Anfangsstand {} dieses Zählers",
                                  formatReadingValue(plan.Kind, end), formatReadingValue(plan.Kind, old->StartReading));
        }
        // A swap on the day of installation itself passes.
        if (day < old->InstalledAt) {
          return fmt::format("Wechseldatum liegt vor dem Einbau von Zähler {} ({})", plan.OldNumber,
                             old->InstalledAt.String());
        }
      }
      const std::string startText = cell(columns.StartReading);
      const auto [start, message] = parseReadingValue(plan.Kind, "Anfangsstand", startText);
      if (!message.empty()) return message;
      plan.StartReading = start;
      // An earlier note on the end reading is kept, as there is room for one note only.
      if (Trim(startText).empty() && plan.Note.empty()) plan.Note = "Anfangsstand nicht angegeben, wird als 0 übernommen";
      // Factor and freeze month are inherited one by one, but a single value given in the row
      // clears the flag: with only a factor of 1,5 entered, the freeze month still comes from the
      // old meter.
      plan.Inherited = true;
      if (old != nullptr) {
        plan.Factor = old->Factor;
        plan.FreezeMonth = old->FreezeMonth;
      }
      if (const std::string f = Trim(cell(columns.Factor)); !f.empty()) {
        const auto factor = parseFactor(f);
        if (!factor) return "Faktor: " + factor.error().Text();
        plan.Factor = *factor;
        plan.Inherited = false;
      }
      if (const std::string m = Trim(cell(columns.FreezeMonth)); !m.empty()) {
        const auto month = parseFreezeMonth(m);
        if (!month) return "Stichtag: " + month.error().Text();
        plan.FreezeMonth = *month;
        plan.Inherited = false;
      }
      return "";
    }();
    plan.Problem = problem;
    if (plan.OK()) {
      if (plan.Kind == kHeatCostAllocator && plan.Factor == 0 && plan.OldNumber.empty() && plan.Note.empty()) {
        plan.Note = "Kein Faktor angegeben — gerechnet wird mit 1";
      }
      // Only ready rows claim their numbers, so a refused row does not block a later, corrected
      // one.
      if (!plan.OldNumber.empty()) oldTaken[plan.OldNumber] = plan.Line;
      newTaken[plan.NewNumber] = plan.Line;
    }
    done();
  }
  return plans;
}

Result<SwapPreview> planSwapsFromForm(std::string_view dayText, std::string_view pasted, const MasterData& md) {
  if (Trim(pasted).empty()) return Fail("Bitte die Wechselliste einfügen.");
  // The limit is in bytes, so an umlaut in UTF-8 counts twice.
  if (pasted.size() > kMaxSwapList) return Fail("Die eingefügte Liste ist zu groß.");
  const auto day = telegram::ParseDay(WithoutWhiteSpace(dayText));
  if (!day) return Fail("Bitte ein gültiges Wechseldatum angeben (JJJJ-MM-TT).");
  auto rows = parsePastedTable(pasted);
  if (rows.empty()) return Fail("In der eingefügten Liste steht nichts Auswertbares.");
  SwapPreview preview;
  preview.Day = day->String();
  preview.Text = std::string(pasted);
  SwapColumns columns;
  if (looksLikeHeader(rows.front())) {
    const SwapColumns found = detectSwapColumns(rows.front());
    // A header such as "Nummer;Stand" names neither a meter number column nor a point, so the
    // default order stays: old number, end reading, new number, start reading. The row is dropped
    // as a header all the same.
    if (found.OldNumber != 0 || found.NewNumber != 0 || found.Point != 0) columns = found;
    preview.Header = true;
    rows.erase(rows.begin());
    if (rows.empty()) return Fail("Die eingefügte Liste enthält außer der Kopfzeile keine Daten.");
  }
  preview.Plans = planSwaps(rows, *day, md, columns);
  preview.Ready = static_cast<int>(std::count_if(preview.Plans.begin(), preview.Plans.end(), [](const SwapPlan& p) { return p.OK(); }));
  preview.Refused = static_cast<int>(preview.Plans.size()) - preview.Ready;
  return preview;
}

std::pair<MasterData, int> applySwaps(const std::vector<SwapPlan>& plans, const Day& day, const MasterData& md) {
  MasterData next = md;
  int applied = 0;
  for (const auto& plan : plans) {
    if (!plan.OK()) continue;
    if (!plan.OldNumber.empty()) {
      Meter* old = nullptr;
      for (auto& m : next.Meters) {
        // The last open meter of that number is taken, the same one planSwaps finds through its
        // map.
        if (m.Number == plan.OldNumber && !m.RemovedAt) old = &m;
      }
      // The meter may be gone or closed by now; the plan is then skipped whole and not counted, so
      // no new meter is added without its old one being closed.
      if (old == nullptr) continue;
      old->RemovedAt = day;
      old->EndReading = plan.EndReading;
    }
    Meter m;
    m.Number = plan.NewNumber;
    m.MeterPointID = plan.PointID;
    m.InstalledAt = day;
    m.StartReading = plan.StartReading;
    m.Factor = plan.Factor;
    m.FreezeMonth = plan.FreezeMonth;
    // Comes after the old meter is closed: growing the list can move its records and leave old
    // dangling, and a new meter of the same number would otherwise be found as the open one.
    next.Meters.push_back(std::move(m));
    ++applied;
  }
  // Set even when nothing was applied, so an empty meter list is written as [] and not as null.
  next.ListsFilled.Meters = true;
  return {next, applied};
}

}  // namespace orvanta::masterdata
