/*
 * Applies single edits from forms to the master data: saving and deleting units, meter points and
 * meters, changing a meter, and setting the building's values. Each edit works directly on the
 * MasterData it is given and returns a message if it refuses. Changed is the frame around them: it
 * runs an edit on a copy, validates the whole result and hands it out only if there are no errors.
 * Meter fields are parsed in one place, readMeterTexts, which serves both forms and table rows.
 */
#include "orvanta/masterdata/edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "orvanta/common/strings.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::masterdata {
namespace {

Status Refuse(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class T>
bool HasID(const std::vector<T>& items, std::string_view id) {
  return std::any_of(items.begin(), items.end(), [&](const T& item) { return item.ID == id; });
}

// The whole text must be a number: "12a", " 7" and an empty text give nothing. Negative numbers
// pass, so the caller has to check the range.
std::optional<int> WholeNumber(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Zero is accepted; a negative or unreadable number gives the caller's message.
Result<double> Constant(std::string_view text, std::string_view message) {
  const auto value = parseDecimal(Trim(text));
  if (!value || *value < 0) return std::unexpected(Error(std::string(message)));
  return *value;
}

// The meter that has no removal day; of several, the one installed last.
Meter* Outgoing(MasterData& md, std::string_view meterPointID) {
  // The result points into md.Meters and is valid only until that list grows. Null means that no
  // meter is in place.
  Meter* found = nullptr;
  for (auto& m : md.Meters) {
    if (m.MeterPointID == meterPointID && !m.RemovedAt) found = &m;
  }
  return found;
}

// Keeps a chain of meters without gap when a removal day moves: the next
// meter of the place is installed on the new removal day.
void moveSuccessorInstallation(MasterData& md, const Meter& meter) {
  // Looks for the earliest meter of the place installed no earlier than this one. If A is removed
  // and B installed on 1 June, moving A's removal to 10 June moves B's installation to 10 June as
  // well. Later meters stay as they are, and RemovedAt must be set.
  Meter* next = nullptr;
  for (auto& m : md.Meters) {
    if (m.MeterPointID != meter.MeterPointID || m.Number == meter.Number || m.InstalledAt < meter.InstalledAt) continue;
    if (next == nullptr || m.InstalledAt < next->InstalledAt) next = &m;
  }
  if (next != nullptr) next->InstalledAt = *meter.RemovedAt;
}

}  // namespace

// The first point with the ID decides. An unknown ID gives Kind 0, which can't be told from a real
// kind 0, so callers that need the point to exist must check that themselves.
Kind kindOf(const MasterData& md, std::string_view meterPointID) {
  for (const auto& p : md.MeterPoints) {
    if (p.ID == meterPointID) return p.Kind;
  }
  return Kind{0};
}

// The stored data is never touched, so an edit may stop halfway without harm. The whole copy is
// validated, not only the edited part; an error that was there before therefore refuses the edit
// too.
Result<MasterData> Changed(const MasterData& stored, const std::function<Status(MasterData&)>& change) {
  MasterData copy = stored;
  if (auto done = change(copy); !done) return std::unexpected(done.error());
  const Diagnostics d = Validate(copy);
  if (!d.Errors.empty()) {
    std::string text = "Prüfung fehlgeschlagen: ";
    for (std::size_t i = 0; i < d.Errors.size(); ++i) text += (i ? "; " : "") + d.Errors[i];
    return std::unexpected(Error(text));
  }
  return copy;
}

// Both factors are read before anything is written, because the building is replaced as a whole.
Status SaveBuilding(MasterData& md, const BuildingForm& form) {
  const auto heating = Constant(form.HeatingKWhPerUnit, "Ungültiger Umrechnungsfaktor Heizung.");
  if (!heating) return std::unexpected(heating.error());
  const auto hotWater = Constant(form.HotWaterKWhPerM3, "Ungültiger Umrechnungsfaktor Warmwasser.");
  if (!hotWater) return std::unexpected(hotWater.error());
  md.Building = {form.Name, *heating, *hotWater, form.UVIFormat == "compact"};
  return {};
}

// An empty OriginalID adds a unit; otherwise the unit with that ID is replaced, possibly under a
// new ID. The form is taken by value so that its texts can be trimmed in place.
Status SaveUnit(MasterData& md, UnitForm form) {
  for (auto* s : {&form.ID, &form.OriginalID, &form.Name, &form.Area}) *s = Trim(*s);
  if (form.ID.empty()) return Refuse("Die Wohnung braucht eine ID.");
  for (const auto& u : md.Units) {
    // The unit being edited is left out of the comparison, or saving it under its own ID would be
    // refused.
    if (u.ID != form.OriginalID && u.ID == form.ID) return Refuse(fmt::format("Die Wohnungs-ID {} gibt es schon.", form.ID));
  }
  const auto area = parseDecimal(form.Area);
  // An unreadable area counts as 0 here. The dereference in the next line relies on AreaProblem
  // refusing 0.
  if (const auto problem = AreaProblem(area.value_or(0))) return Refuse("Die Fläche " + *problem + ".");
  const Unit unit{form.ID, form.Name, *area};
  if (form.OriginalID.empty()) {
    md.Units.push_back(unit);
  } else {
    bool found = false;
    for (auto& u : md.Units) {
      if (u.ID == form.OriginalID) {
        u = unit;
        found = true;
      }
    }
    if (!found) return Refuse(fmt::format("Die Wohnung {} gibt es nicht mehr — bitte Seite neu laden.", form.OriginalID));
    // Meter points and accesses refer to a unit by its ID, so a rename has to be carried over to
    // them, or they would point to a unit that no longer exists.
    if (form.ID != form.OriginalID) {
      for (auto& p : md.MeterPoints) {
        if (p.UnitID == form.OriginalID) p.UnitID = form.ID;
      }
      for (auto& a : md.Accesses) {
        if (a.UnitID == form.OriginalID) a.UnitID = form.ID;
      }
    }
  }
  md.ListsFilled.Units = true;
  return {};
}

// A unit is deleted only when no meter point and no access refers to it. An ID that doesn't exist
// is not an error; nothing is erased then.
Status DeleteUnit(MasterData& md, std::string_view input) {
  const std::string id = Trim(input);
  const auto places = std::count_if(md.MeterPoints.begin(), md.MeterPoints.end(),
                                    [&](const MeterPoint& p) { return p.UnitID == id; });
  if (places > 0) {
    return Refuse(fmt::format("Die Wohnung {} hat noch {} Zählerplätze. Erst die umhängen oder entfernen.", id, places));
  }
  const auto accesses =
      std::count_if(md.Accesses.begin(), md.Accesses.end(), [&](const Access& a) { return a.UnitID == id; });
  if (accesses > 0) {
    return Refuse(fmt::format("Für die Wohnung {} gibt es noch {} Zugänge. Die zuerst im Reiter Mieter entfernen.", id,
                              accesses));
  }
  std::erase_if(md.Units, [&](const Unit& u) { return u.ID == id; });
  return {};
}

// Follows the same pattern as SaveUnit: an empty OriginalID adds, any other replaces and may
// rename.
Status SaveMeterPoint(MasterData& md, MeterPointForm form) {
  for (auto* s : {&form.ID, &form.OriginalID, &form.UnitID, &form.Room}) *s = Trim(*s);
  if (form.ID.empty()) return Refuse("Der Zählerplatz braucht eine ID.");
  for (const auto& p : md.MeterPoints) {
    if (p.ID != form.OriginalID && p.ID == form.ID) return Refuse(fmt::format("Den Zählerplatz {} gibt es schon.", form.ID));
  }
  const auto kind = parseKind(form.Kind);
  if (!kind) return Refuse(fmt::format("Zählerplatz {}: {}", form.ID, kind.error().Text()));
  if (!form.UnitID.empty() && !HasID(md.Units, form.UnitID)) {
    return Refuse(fmt::format("Die Wohnung {} gibt es nicht. Leer lassen heißt: Hauszähler ohne Wohnung.", form.UnitID));
  }
  const MeterPoint point{form.ID, form.UnitID, form.Room, *kind};
  if (form.OriginalID.empty()) {
    md.MeterPoints.push_back(point);
  } else {
    bool found = false;
    for (auto& p : md.MeterPoints) {
      if (p.ID == form.OriginalID) {
        p = point;
        found = true;
      }
    }
    if (!found) {
      return Refuse(fmt::format("Den Zählerplatz {} gibt es nicht mehr — bitte Seite neu laden.", form.OriginalID));
    }
    // A rename is carried over to all meters of the place, removed ones included, so that its
    // history stays together.
    if (form.ID != form.OriginalID) {
      for (auto& m : md.Meters) {
        if (m.MeterPointID == form.OriginalID) m.MeterPointID = form.ID;
      }
    }
  }
  md.ListsFilled.MeterPoints = true;
  return {};
}

// Removed meters count as well, because they still refer to the place by its ID.
Status DeleteMeterPoint(MasterData& md, std::string_view input) {
  const std::string id = Trim(input);
  const auto meters =
      std::count_if(md.Meters.begin(), md.Meters.end(), [&](const Meter& m) { return m.MeterPointID == id; });
  if (meters > 0) {
    return Refuse(
        fmt::format("Am Zählerplatz {} hängen noch {} Zähler, auch ausgebaute. Erst die entfernen.", id, meters));
  }
  std::erase_if(md.MeterPoints, [&](const MeterPoint& p) { return p.ID == id; });
  return {};
}

namespace {

// Everything of a meter but its number and place, from the texts of a form
// or a table row; the messages name the meter. Only the key's message
// differs between the two.
Status readMeterTexts(Meter& m, const MeterForm& form, Kind kind, const std::string& keyMessage) {
  // Empty texts for key, installation day, factor and freeze month leave the field as it is in m.
  // Both callers pass a fresh Meter, so empty means the default, not the value stored before.
  if (const std::string key = keyDigits(form.AESKey); !key.empty()) {
    const auto [parsed, message] = parseAESKey(m.Number, key);
    if (!message.empty()) return Refuse(keyMessage);
    m.AESKey = parsed;
  }
  if (const std::string installed = Trim(form.InstalledAt); !installed.empty()) {
    const auto day = parseGridDay(installed);
    if (!day) return Refuse(fmt::format("Zähler {}: ungültiges Einbaudatum (TT.MM.JJJJ erwartet).", m.Number));
    m.InstalledAt = *day;
  }
  // The reading is parsed even when the text is empty, since parseReadingValue decides by kind
  // what is valid.
  const auto [start, startMessage] = parseReadingValue(kind, "Anfangsstand", form.StartReading);
  if (!startMessage.empty()) return Refuse(fmt::format("Zähler {}: {}", m.Number, startMessage));
  m.StartReading = start;
  if (const std::string factor = Trim(form.Factor); !factor.empty()) {
    const auto value = parseDecimal(factor);
    if (!value) return Refuse(fmt::format("Zähler {}: ungültiger Faktor.", m.Number));
    if (const auto problem = FactorProblem(*value)) {
      return Refuse(fmt::format("Zähler {}: ungültiger Faktor: {} {}.", m.Number, factor, *problem));
    }
    m.Factor = *value;
  }
  if (const std::string freeze = Trim(form.FreezeMonth); !freeze.empty()) {
    const auto month = WholeNumber(freeze);
    // Only whole months from 1 to 12 pass; "0", "13" and "3.5" are refused.
    if (!month || *month < 1 || *month > 12) {
      return Refuse(fmt::format("Zähler {}: ungültiger Stichtag-Monat (1-12 erwartet).", m.Number));
    }
    m.FreezeMonth = *month;
  }
  const std::string removed = Trim(form.RemovedAt);
  const std::string end = Trim(form.EndReading);
  // True if exactly one of the two is filled. A removal day without an end reading, or the
  // reverse, is refused, so RemovedAt and EndReading are set together or not at all.
  if (removed.empty() != end.empty()) {
    return Refuse(fmt::format("Zähler {}: Ausbaudatum und Endstand gehören zusammen — beide oder keines.", m.Number));
  }
  if (!removed.empty()) {
    const auto day = parseGridDay(removed);
    if (!day) return Refuse(fmt::format("Zähler {}: ungültiges Ausbaudatum.", m.Number));
    const auto [reading, message] = parseReadingValue(kind, "Endstand", end);
    if (!message.empty()) return Refuse(fmt::format("Zähler {}: {}", m.Number, message));
    m.RemovedAt = *day;
    m.EndReading = reading;
  }
  return {};
}

}  // namespace

// Reads a meter from a form but leaves MeterPointID empty; the caller sets it after deciding on
// the place. numberBefore is the number before the edit, or empty for a new meter.
Result<Meter> meterFromForm(const MasterData& md, const MeterForm& form, std::string_view numberBefore, Kind kind) {
  Meter m;
  m.Number = Trim(form.Number);
  if (!IsMeterNumber(m.Number)) return Fail("Die Zählernummer besteht aus genau acht Ziffern.");
  // An unchanged number is not compared, because the meter would collide with its own stored
  // entry. With an empty numberBefore the comparison runs for each valid number.
  if (m.Number != numberBefore) {
    for (const auto& other : md.Meters) {
      if (other.Number == m.Number) {
        return Fail(fmt::format("Zähler {} ist schon am Zählerplatz {} eingetragen.", m.Number, other.MeterPointID));
      }
    }
  }
  if (auto read = readMeterTexts(m, form, kind, "Der AES-Schlüssel muss leer oder genau 32 Hex-Zeichen sein."); !read) {
    return std::unexpected(read.error());
  }
  return m;
}

// Unlike meterFromForm, this checks neither the form of the number nor whether it is already in
// use, so the caller has to do that, as the CSV import does.
Result<Meter> meterFromRow(const MeterForm& row, Kind kind) {
  Meter m;
  m.Number = Trim(row.Number);
  m.MeterPointID = Trim(row.MeterPointID);
  const std::string keyMessage = fmt::format("Zähler {}: AES-Schlüssel muss leer oder genau 32 Hex-Zeichen sein.", m.Number);
  if (auto read = readMeterTexts(m, row, kind, keyMessage); !read) return std::unexpected(read.error());
  return m;
}

// Adds a meter if OriginalNumber is empty, otherwise replaces the one with that number. A replaced
// meter is built completely from the form, so fields left empty there do not keep their stored
// values.
Status SaveMeter(MasterData& md, const MeterForm& form) {
  const std::string original = Trim(form.OriginalNumber);
  const std::string pointID = Trim(form.MeterPointID);
  md.ListsFilled.Meters = true;
  if (original.empty()) {
    auto meter = meterFromForm(md, form, "", kindOf(md, pointID));
    if (!meter) return std::unexpected(meter.error());
    meter->MeterPointID = pointID;
    md.Meters.push_back(std::move(*meter));
    return {};
  }
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < md.Meters.size(); ++i) {
    if (md.Meters[i].Number == original) at = i;
  }
  if (!at) return Refuse(fmt::format("Den Zähler {} gibt es nicht mehr — bitte Seite neu laden.", original));
  // A copy, because the entry is overwritten below while its old place and removal day are still
  // needed for comparison.
  const Meter before = md.Meters[*at];
  // An empty place in the form means that the meter stays where it is.
  std::string target = before.MeterPointID;
  if (!pointID.empty() && pointID != target) {
    if (!HasID(md.MeterPoints, pointID)) return Refuse(fmt::format("Den Zählerplatz {} gibt es nicht.", pointID));
    target = pointID;
  }
  // The kind comes from the target place, since the readings are checked by the rules of the place
  // the meter will hang at.
  auto meter = meterFromForm(md, form, original, kindOf(md, target));
  if (!meter) return std::unexpected(meter.error());
  // A meter that is still in use can't move to a place where another one is in use. One that
  // already has a removal day may, as it doesn't occupy the place.
  if (target != before.MeterPointID && !meter->RemovedAt) {
    if (const Meter* there = Outgoing(md, target)) {
      return Refuse(fmt::format("Am Zählerplatz {} hängt {} — das wäre ein Zählerwechsel, kein Umhängen.", target,
                                there->Number));
    }
  }
  meter->MeterPointID = target;
  md.Meters[*at] = *meter;
  // Runs when a removal day is set for the first time or changed. Clearing it moves nothing,
  // because there is no day to hand on.
  if (meter->RemovedAt && meter->RemovedAt != before.RemovedAt) moveSuccessorInstallation(md, *meter);
  return {};
}

// An unknown number is no error; the list then stays as it is.
Status DeleteMeter(MasterData& md, std::string_view input) {
  const std::string number = Trim(input);
  std::erase_if(md.Meters, [&](const Meter& m) { return m.Number == number; });
  return {};
}

// Removes the meter in use at a place and installs a new one on the same day, so the chain has no
// gap. All checks come before the first write, so a refused change leaves md as it was.
Status SwapMeter(MasterData& md, const SwapForm& form) {
  const auto day = parseGridDay(Trim(form.Day));
  if (!day) return Refuse("Ungültiger Wechseltag (TT.MM.JJJJ erwartet).");
  const std::string pointID = Trim(form.MeterPointID);
  const Kind kind = kindOf(md, pointID);
  if (Trim(form.OutgoingEndReading).empty()) {
    return Refuse("Ohne den Endstand des alten Geräts lässt sich der Verbrauch über den Wechsel nicht berechnen.");
  }
  const auto [end, message] = parseReadingValue(kind, "Endstand", form.OutgoingEndReading);
  if (!message.empty()) return Refuse(message);
  Meter* outgoing = Outgoing(md, pointID);
  if (outgoing == nullptr) return Refuse(fmt::format("Am Zählerplatz {} hängt gerade kein Zähler.", pointID));
  // A change on the very day of installation is allowed; only an earlier day is refused.
  if (*day < outgoing->InstalledAt) {
    return Refuse(fmt::format("Der Wechseltag liegt vor dem Einbau von {}.", outgoing->Number));
  }
  MeterForm incoming;
  incoming.Number = form.Number;
  incoming.AESKey = form.AESKey;
  incoming.StartReading = form.StartReading;
  incoming.Factor = form.Factor;
  incoming.FreezeMonth = form.FreezeMonth;
  // The empty numberBefore makes the new number be compared with all meters, the outgoing one
  // included, so a meter can't be swapped for itself.
  auto meter = meterFromForm(md, incoming, "", kind);
  if (!meter) return std::unexpected(meter.error());
  meter->MeterPointID = pointID;
  meter->InstalledAt = *day;
  // The outgoing meter has to be finished before push_back: the list may move in memory as it
  // grows, and the pointer would then be invalid.
  outgoing->RemovedAt = *day;
  outgoing->EndReading = end;
  md.Meters.push_back(std::move(*meter));
  md.ListsFilled.Meters = true;
  return {};
}

}  // namespace orvanta::masterdata
