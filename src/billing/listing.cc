/*
 * Turns archived telegrams and master data into the rows people read: a list of readings with a
 * summary per meter, and the meter readings of one key day, each as structs first and as JSON or
 * CSV text after that. For the list, the archive entries of a date range are filtered, matched to
 * the meter active on the entry's day, decoded and sorted, on two threads when there are many. The
 * key day list starts from the master data instead, so a meter without a reading still gets a row.
 * Rated readings are worked out in whole numbers, so that no binary fraction disturbs the
 * rounding.
 */
#include "orvanta/billing/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "orvanta/billing/readings.h"
#include "orvanta/common/csv.h"
#include "orvanta/common/hex.h"
#include "orvanta/common/strings.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::billing {
namespace {

bool KeyIsZero(const masterdata::AESKey& key) {
  return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

// The base is joined as it is, so it has to end with its own separator. A key of zeros adds no key
// part to the URL.
std::string DecodeURL(const std::string& base, const std::string& hex, const masterdata::AESKey& key) {
  std::string url = base + "analyze/" + hex;
  if (!KeyIsZero(key)) url += ":auto:" + ToLower(HexEncode(ByteView(key.data(), key.size())));
  return url;
}

// The fields are views, which is enough because they are copied into `out` before the call
// returns; temporaries in the caller's braces live that long.
void AppendLine(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const auto field : fields) {
    if (!first) out += ';';
    first = false;
    out += CSVCell(field);
  }
  out += '\n';
}

// `__extension__` keeps pedantic builds from complaining about the non-standard 128-bit type.
__extension__ using Wide = __int128;

// The factor as an exact decimal: mantissa × 10^-decimals.
struct Decimal {
  Wide Mantissa = 0;
  int Decimals = 0;
};

// Works from the shortest decimal text, not the binary value, so 0.1 counts as exactly 1/10.
// "1.25" gives mantissa 125 and 2 decimals, "-0.5" gives -5 and 1. The text has to be in plain
// notation, since the digits of an exponent would be taken into the mantissa.
Decimal DecimalOf(double value) {
  const std::string text = ShortestDecimal(value);
  Decimal d;
  bool negative = false, fraction = false;
  for (const char c : text) {
    if (c == '-') negative = true;
    if (c == '.') fraction = true;
    if (c < '0' || c > '9') continue;
    d.Mantissa = d.Mantissa * 10 + (c - '0');
    if (fraction) ++d.Decimals;
  }
  if (negative) d.Mantissa = -d.Mantissa;
  return d;
}

// n / 10^places, rounded half away from zero.
Wide DivideRounded(Wide n, int places) {
  Wide divisor = 1;
  for (int i = 0; i < places; ++i) divisor *= 10;
  const Wide magnitude = (n < 0 ? -n : n);
  // Integer division cuts off, so half the divisor is added first: 12350 over 2 places is (12350 +
  // 50) / 100 = 124, while 12345 gives 123. The sign stays out of it until the end, which makes
  // -12350 come out as -124. With 0 places the divisor is 1 and n is unchanged.
  const Wide q = (magnitude + divisor / 2) / divisor;
  return n < 0 ? -q : q;
}

// Thousandths as the shortest decimal text with a comma.
std::string ThousandthsText(Wide thousandths) {
  // The sign comes off first because `/` and `%` would each carry it into their part of the text.
  // -1500 becomes 1 and 500, then "-1,5".
  const bool negative = thousandths < 0;
  if (negative) thousandths = -thousandths;
  std::string text = fmt::format("{}", static_cast<long long>(thousandths / 1000));
  // Padding to three digits keeps the zeros after the comma: 1050 leaves 50, which has to read
  // "050" before its last zero is dropped to give "1,05". A remainder of 0 loses all three digits
  // and the comma with them.
  std::string fraction = fmt::format("{:03}", static_cast<int>(thousandths % 1000));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "," + fraction;
  return (negative && text != "0" ? "-" : "") + text;
}

// JSON written straight into one text: the rows of a month are thousands
// of objects, and a document tree of them costs more than the page.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}
  // Clears the comma state, so one writer can write many objects in turn. There is a single flag
  // for it, so objects can't be nested; commas between objects are left to the caller.
  void Begin() {
    out_ += '{';
    first_ = true;
  }
  void End() { out_ += '}'; }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    String(value);
  }
  void Int(std::string_view key, std::int64_t value) {
    Key(key);
    out_ += std::to_string(value);
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
  }
  void Number(std::string_view key, double value) {
    Key(key);
    // JSON has no notation for NaN or infinity, and one such token would make the whole text
    // unreadable to a parser.
    out_ += std::isfinite(value) ? ShortestDecimal(value) : "0";
  }

 private:
  // Keys go out unescaped, so they have to be plain literals as in WriteRow and WriteSummary,
  // never text from data.
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  static bool StandsAsIs(char ch) {
    // Where char is signed, bytes from 0x80 up are negative; the cast makes the range checks hold
    // for them.
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  // Escaped for a script data block as well: no "<", ">" or "&" as such, and
  // no invalid UTF-8.
  void String(std::string_view text) {
    out_ += '"';
    // The loop header doesn't advance `i`; every path through the body has to move it by at least
    // one byte.
    for (std::size_t i = 0; i < text.size();) {
      // Runs of characters that stand as they are go over whole: most of
      // a page's megabytes.
      std::size_t plain = i;
      while (plain < text.size() && StandsAsIs(text[plain])) ++plain;
      if (plain > i) {
        out_.append(text, i, plain - i);
        i = plain;
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        const auto [rune, length] = DecodeRune(text, i);
        // A byte that starts no valid sequence becomes one replacement character, and decoding
        // tries again at the very next byte, so valid text behind it is kept.
        if (length == 0) {
          out_ += "\\ufffd";
          ++i;
        } else if (rune == 0x2028 || rune == 0x2029) {
          // Both separators are valid in JSON, but older JavaScript takes them as line ends inside
          // a string literal.
          out_ += rune == 0x2028 ? "\\u2028" : "\\u2029";
          i += length;
        } else {
          out_.append(text.substr(i, length));
          i += length;
        }
        continue;
      }
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        // Escaped this way, a "</script>" in a name can't close the surrounding block, and a JSON
        // parser still gives back the same character.
        case '<': out_ += "\\u003c"; break;
        case '>': out_ += "\\u003e"; break;
        case '&': out_ += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out_ += fmt::format("\\u{:04x}", c);
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
    }
    out_ += '"';
  }

  std::string& out_;
  bool first_ = true;
};

// The value and its unit are written even for a row that isn't evaluable, so a reader of the JSON
// has to look at "evaluable" before using them.
void WriteRow(JSONWriter& w, const ReadingRow& r) {
  w.Begin();
  w.Text("meter_id", r.MeterID);
  w.Text("day", r.Day);
  w.Text("received_at", r.ReceivedAt);
  w.Int("rssi", r.RSSI);
  w.Text("unit_id", r.UnitID);
  w.Text("unit_name", r.UnitName);
  w.Text("meter_point_id", r.MeterPointID);
  w.Text("room", r.Room);
  w.Text("device_type", r.DeviceType);
  w.Text("device_type_name", r.DeviceTypeName);
  w.Text("manufacturer", r.Manufacturer);
  w.Text("manufacturer_name", r.ManufacturerName);
  w.Int("freeze_month", r.FreezeMonth);
  w.Bool("evaluable", r.Evaluable);
  w.Int("value", r.Value);
  w.Text("value_unit", r.ValueUnit);
  w.Bool("error", r.Error);
  w.Text("decode_url", r.DecodeURL);
  w.End();
}

// Unlike WriteRow this gives the factor and leaves out whatever belongs to a single telegram.
void WriteSummary(JSONWriter& w, const ReadingRow& r) {
  w.Begin();
  w.Text("meter_id", r.MeterID);
  w.Text("unit_id", r.UnitID);
  w.Text("unit_name", r.UnitName);
  w.Text("meter_point_id", r.MeterPointID);
  w.Text("room", r.Room);
  w.Text("device_type", r.DeviceType);
  w.Text("device_type_name", r.DeviceTypeName);
  w.Text("manufacturer", r.Manufacturer);
  w.Text("manufacturer_name", r.ManufacturerName);
  w.Int("freeze_month", r.FreezeMonth);
  w.Number("factor", r.Factor);
  w.End();
}

// Rows [begin, end) of the list, with its opening and closing brackets
// where the part begins or ends it.
template <class Write>
void AppendJSONList(std::string& out, std::span<const ReadingRow> rows, std::size_t begin, std::size_t end,
                    Write write) {
  JSONWriter w(out);
  // The brackets and commas depend on the position in the whole list, so parts appended in order
  // join up. Five rows as [0, 3) and [3, 5) give "[a,b,c" and ",d,e]". An empty list with begin
  // and end 0 meets both conditions and gives "[]".
  if (begin == 0) out += '[';
  for (std::size_t i = begin; i < end && i < rows.size(); ++i) {
    if (i > 0) out += ',';
    write(w, rows[i]);
  }
  if (end >= rows.size()) out += ']';
}

// The meter of the master data that an entry belongs to, looked up by
// number without a walk over all meters per entry.
class MeterFinder {
 public:
  // Keeps pointers into `md.Meters`, so the master data must outlive the finder and its meter list
  // must not change meanwhile.
  explicit MeterFinder(const masterdata::MasterData& md) {
    for (const auto& m : md.Meters) byNumber_[m.Number].push_back(&m);
  }
  // One number may occur in several meters; the first in master data order that is active on the
  // day is taken. Null means that the number is unknown or no such meter is active then.
  const masterdata::Meter* Find(const std::string& number, const telegram::Day& day) const {
    const auto it = byNumber_.find(number);
    if (it == byNumber_.end()) return nullptr;
    for (const auto* m : it->second) {
      if (m->Active(day)) return m;
    }
    return nullptr;
  }

 private:
  std::unordered_map<std::string, std::vector<const masterdata::Meter*>> byNumber_;
};

}  // namespace

// A point without a unit is shown as a house meter, and one whose unit isn't in the master data
// shows the unit's ID as its name. An unknown point gives an empty Place.
Place placeOf(const masterdata::MasterData& md, std::string_view meterPointID) {
  for (const auto& p : md.MeterPoints) {
    if (p.ID != meterPointID) continue;
    if (p.UnitID.empty()) return {"", "Hauszähler", p.Room};
    for (const auto& u : md.Units) {
      if (u.ID == p.UnitID) return {p.UnitID, u.Label(), p.Room};
    }
    return {p.UnitID, p.UnitID, p.Room};
  }
  return {};
}

namespace {

// Makes the row of one entry; shared read-only by the threads that fill rows.
class RowMaker {
 public:
  RowMaker(const masterdata::MasterData& md, const std::string& analyzerBase)
      : meters_(md), analyzerBase_(analyzerBase) {
    // Looked up once per point, as placeOf walks the lists and would otherwise do so for every
    // entry. For a repeated ID the first stays, which is also the one placeOf finds.
    for (const auto& p : md.MeterPoints) places_.try_emplace(p.ID, placeOf(md, p.ID));
  }

  // An entry with no active meter still becomes a row, with its place fields and freeze month left
  // at their defaults. Nothing in the maker is changed here, which is what lets two threads call
  // it at once.
  ReadingRow Make(const archive::Entry& e) const {
    ReadingRow r;
    r.MeterID = e.MeterID;
    r.Day = e.Day.String();
    r.ReceivedAt = archive::formatShownTimestamp(e.ReceivedAt);
    r.RSSI = e.RSSI;
    masterdata::AESKey key{};
    // The entry's own day decides, not today's, so a telegram from before a meter swap keeps the
    // meter point it belonged to then.
    if (const masterdata::Meter* m = meters_.Find(e.MeterID, e.Day)) {
      r.MeterPointID = m->MeterPointID;
      r.FreezeMonth = m->FreezeMonth;
      r.Factor = m->Factor;
      key = m->AESKey;
      if (const auto it = places_.find(m->MeterPointID); it != places_.end()) {
        r.UnitID = it->second.UnitID;
        r.UnitName = it->second.UnitName;
        r.Room = it->second.Room;
      }
    }
    const EntryFacts facts = inspectEntry(e, key);
    if (facts.HasIdentity) {
      r.Manufacturer = facts.Identity.Manufacturer;
      r.ManufacturerName = telegram::ManufacturerName(r.Manufacturer).value_or("");
      if (const auto type = telegram::IdentifyDeviceType(facts.Identity.Medium)) {
        r.DeviceType = std::string(type->Abbr);
        r.DeviceTypeName = std::string(type->Name);
      }
    }
    // Handled apart from the identity, so a telegram without a usable value can still show its
    // manufacturer and device type.
    if (facts.Value) {
      r.Evaluable = true;
      r.Value = facts.Value->Value;
      r.ValueUnit = std::string(decode::UnitString(facts.Value->Unit));
    }
    r.Error = facts.ReportsError;
    r.DecodeURL = DecodeURL(analyzerBase_, e.RawHex, key);
    return r;
  }

 private:
  const MeterFinder meters_;
  // Held by reference; the string has to outlive the maker.
  const std::string& analyzerBase_;
  std::unordered_map<std::string, Place> places_;
};

// Below this many rows a second thread costs more than it saves.
constexpr std::size_t kRowsPerThread = 2000;

}  // namespace

// An empty `meterIDs` selects all meters. A failed archive read is handed on as the error, with no
// rows.
Result<std::vector<ReadingRow>> buildReadingRows(archive::Store& store, const telegram::Day& from,
                                                 const telegram::Day& to, std::span<const std::string> meterIDs,
                                                 const masterdata::MasterData& md, const std::string& analyzerBase) {
  auto entries = store.Range(from, to);
  if (!entries) return std::unexpected(entries.error());
  // Points into `entries`, which therefore has to stay alive and unchanged until the rows are
  // filled.
  std::vector<const archive::Entry*> chosen;
  chosen.reserve(entries->size());
  for (const archive::Entry& e : *entries) {
    if (meterIDs.empty() || std::find(meterIDs.begin(), meterIDs.end(), e.MeterID) != meterIDs.end()) {
      chosen.push_back(&e);
    }
  }
  const RowMaker maker(md, analyzerBase);
  // Made at full size beforehand, so each thread writes only to its own elements and the vector
  // never reallocates under them; no lock is needed.
  std::vector<ReadingRow> rows(chosen.size());
  const auto fill = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) rows[i] = maker.Make(*chosen[i]);
  };
  // Decoding thousands of telegrams is the page's main work: two halves
  // side by side where there are two cores.
  if (rows.size() >= 2 * kRowsPerThread && std::thread::hardware_concurrency() > 1) {
    const std::size_t half = rows.size() / 2;
    // The jthread joins at the end of this block, so both halves are complete before the order is
    // checked. That also holds if the other half throws.
    std::jthread second(fill, half, rows.size());
    fill(0, half);
  } else {
    fill(0, rows.size());
  }
  // Days compare as text, which matches the calendar because they are written year first with
  // fixed width.
  const auto byDayAndMeter = [](const ReadingRow& a, const ReadingRow& b) {
    return a.Day != b.Day ? a.Day < b.Day : a.MeterID < b.MeterID;
  };
  // Stable, so several telegrams of one meter on one day keep the order the archive gave them.
  if (!std::is_sorted(rows.begin(), rows.end(), byDayAndMeter)) std::stable_sort(rows.begin(), rows.end(), byDayAndMeter);
  return rows;
}

std::vector<ReadingRow> summarizeMeters(std::span<const ReadingRow> rows) {
  std::unordered_map<std::string, std::size_t> last;
  // Later rows overwrite earlier ones: for meters A, B, A the index of A ends at 2. With rows in
  // the order of buildReadingRows, that is the meter's latest one.
  for (std::size_t i = 0; i < rows.size(); ++i) last[rows[i].MeterID] = i;
  std::vector<ReadingRow> out;
  out.reserve(last.size());
  for (const auto& [meter, i] : last) out.push_back(rows[i]);
  // The hash map yields its entries in no particular order; sorting makes the result repeatable.
  // Each meter occurs once, so there are no ties.
  std::sort(out.begin(), out.end(), [](const ReadingRow& a, const ReadingRow& b) { return a.MeterID < b.MeterID; });
  return out;
}

std::string readingRowsJSON(std::span<const ReadingRow> rows) {
  std::string out;
  appendReadingRowsJSON(out, rows, 0, rows.size());
  return out;
}

// Lets a caller write a long list in pieces; the pieces have to follow each other without gaps
// from 0 to the end.
void appendReadingRowsJSON(std::string& out, std::span<const ReadingRow> rows, std::size_t begin, std::size_t end) {
  AppendJSONList(out, rows, begin, end, WriteRow);
}

std::string meterSummaryJSON(std::span<const ReadingRow> summaries) {
  std::string out;
  AppendJSONList(out, summaries, 0, summaries.size(), WriteSummary);
  return out;
}

std::string readingsCSV(std::span<const ReadingRow> rows) {
  std::string out;
  AppendLine(out, {"Wohnung", "Zählerplatz", "Raum", "Typ", "Hersteller", "Zähler", "Tag", "Empfangen", "RSSI", "Wert",
                   "Einheit"});
  for (const auto& r : rows) {
    const std::string rssi = std::to_string(r.RSSI);
    // An empty cell instead of 0, which would read as a real meter reading.
    const std::string value = r.Evaluable ? std::to_string(r.Value) : "";
    AppendLine(out, {r.UnitName, r.MeterPointID, r.Room, r.DeviceType, r.Manufacturer, r.MeterID, r.Day, r.ReceivedAt,
                     rssi, value, r.Evaluable ? r.ValueUnit : ""});
  }
  return out;
}

std::string ratedReading(masterdata::Kind kind, std::int64_t raw, double factor) {
  // Only a sound factor keeps the exact product within 128 bits and its
  // divisor above zero: 10^6 × 100 × 1000 × the largest raw value.
  if (masterdata::FactorProblem(factor)) return "";
  const Decimal f = DecimalOf(factor);
  // raw × factor in thousandths; water raw values are litres, so already
  // thousandths of a cubic metre.
  const Wide product = static_cast<Wide>(raw) * f.Mantissa * (kind.Water() ? 1 : 1000);
  return ThousandthsText(DivideRounded(product, f.Decimals));
}

// Gives a row for each meter active on the day, in the order of units and then meter points. A
// search that finds nothing only leaves a note, but one that fails ends the whole list with its
// error.
Result<std::vector<KeyDayRow>> buildKeyDayRows(archive::Store& store, const telegram::Day& day,
                                               const masterdata::MasterData& md) {
  // Positions in the master data serve as sort keys. try_emplace keeps the first of equal IDs, in
  // line with placeOf.
  std::unordered_map<std::string, std::size_t> unitAt, pointAt;
  for (std::size_t i = 0; i < md.Units.size(); ++i) unitAt.try_emplace(md.Units[i].ID, i);
  for (std::size_t i = 0; i < md.MeterPoints.size(); ++i) pointAt.try_emplace(md.MeterPoints[i].ID, i);
  // Past the end of both lists, so it sorts behind every real position and also marks a missing
  // point. With 3 units and 8 points it is 8, and house meters, having no unit, come after the
  // units 0 to 2.
  const std::size_t after = std::max(md.Units.size(), md.MeterPoints.size());
  struct Item {
    const masterdata::Meter* Meter;
    std::size_t Unit, Point;
  };
  std::vector<Item> items;
  for (const auto& m : md.Meters) {
    if (!m.Active(day)) continue;
    Item item{&m, after, after};
    if (const auto p = pointAt.find(m.MeterPointID); p != pointAt.end()) {
      item.Point = p->second;
      const auto& unitID = md.MeterPoints[p->second].UnitID;
      if (const auto u = unitAt.find(unitID); !unitID.empty() && u != unitAt.end()) item.Unit = u->second;
    }
    items.push_back(item);
  }
  // Stable, so meters sharing a point keep their master data order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.Unit != b.Unit ? a.Unit < b.Unit : a.Point < b.Point;
  });
  std::vector<KeyDayRow> rows;
  for (const Item& item : items) {
    const masterdata::Meter& m = *item.Meter;
    const masterdata::Kind kind = item.Point < md.MeterPoints.size() ? md.MeterPoints[item.Point].Kind : masterdata::Kind{};
    const Place place = placeOf(md, m.MeterPointID);
    KeyDayRow r;
    r.UnitName = place.UnitName;
    r.MeterPointID = m.MeterPointID;
    r.Room = place.Room;
    r.Kind = masterdata::KindLabel(kind);
    r.MeterID = m.Number;
    r.Unit = masterdata::KindUnit(kind);
    // A factor of 0 leaves the factor and the rated reading empty and raises no note.
    if (m.Factor != 0) r.Factor = masterdata::factorLabel(m.Factor);
    const auto factorProblem = m.Factor != 0 ? masterdata::FactorProblem(m.Factor) : std::nullopt;
    auto found = FindReading(store, m.Number, m.AESKey, day, kKeyDayLookbackDays);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      r.Found = true;
      r.Value = masterdata::formatReadingValue(kind, (*found)->Value);
      // Stays empty for a factor that FactorProblem objects to; the note added below then tells
      // the reader why.
      if (m.Factor != 0) r.Rated = ratedReading(kind, (*found)->Value, m.Factor);
      r.ReadingDay = (*found)->Day.String();
      // An older reading is still shown, but its age is stated: one from 29 December for 31
      // December is noted as 2 days before the key day.
      if ((*found)->Day != day) {
        r.Note = fmt::format("Wert vom {}, {} Tag(e) vor dem Stichtag", GermanDay(r.ReadingDay),
                             (*found)->Day.DaysUntil(day));
      }
      if (factorProblem) {
        // The reading's age may already be noted, so the two remarks are joined by a semicolon.
        if (!r.Note.empty()) r.Note += "; ";
        r.Note += fmt::format("Faktor {} {}: bitte in den Stammdaten berichtigen", r.Factor, *factorProblem);
      }
    } else {
      r.Note = fmt::format("kein auswertbarer Wert in den {} Tagen bis zum Stichtag", kKeyDayLookbackDays);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string keyDayCSV(const telegram::Day& day, std::span<const KeyDayRow> rows) {
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding and show the
  // umlauts correctly.
  std::string out = "\xEF\xBB\xBF";
  AppendLine(out, {"Wohnung", "Zählerplatz", "Raum", "Art", "Zähler", "Stichtag", "Zählerstand", "Einheit", "Faktor",
                   "Stand bewertet", "Telegramm vom", "Hinweis"});
  const std::string keyDay = GermanDay(day.String());
  for (const auto& r : rows) {
    // Without a reading there is no day to format, so the cell stays empty.
    const std::string readingDay = r.Found ? GermanDay(r.ReadingDay) : "";
    AppendLine(out, {r.UnitName, r.MeterPointID, r.Room, r.Kind, r.MeterID, keyDay, r.Value, r.Unit, r.Factor, r.Rated,
                     readingDay, r.Note});
  }
  return out;
}

}  // namespace orvanta::billing
