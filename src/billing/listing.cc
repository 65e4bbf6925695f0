#include "orvanta/billing/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "orvanta/billing/readings.h"
#include "orvanta/common/hex.h"
#include "orvanta/common/json.h"
#include "orvanta/common/strings.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::billing {
namespace {

using json = nlohmann::ordered_json;

bool IsWater(masterdata::Kind kind) { return kind == masterdata::kHotWater || kind == masterdata::kColdWater; }

std::string ReceivedText(Instant at) {
  std::string text = archive::formatTimestamp(at);
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

bool KeyIsZero(const masterdata::AESKey& key) {
  return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

std::string DecodeURL(const std::string& base, const std::string& hex, const masterdata::AESKey& key) {
  std::string url = base + "analyze/" + hex;
  if (!KeyIsZero(key)) url += ":auto:" + ToLower(HexEncode(ByteView(key.data(), key.size())));
  return url;
}

// A field of the semicolon dialect: quoted only where a reader needs it.
std::string CSVField(std::string_view field) {
  const bool quote = field.find_first_of(";\"\r\n") != std::string_view::npos ||
                     (!field.empty() && (field[0] == ' ' || field[0] == '\t' || field[0] == '\v' || field[0] == '\f'));
  if (!quote) return std::string(field);
  std::string out = "\"";
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

void AppendLine(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const auto field : fields) {
    if (!first) out += ';';
    first = false;
    out += CSVField(field);
  }
  out += '\n';
}

std::string KindLabel(masterdata::Kind kind) {
  switch (kind.Value) {
    case 0: return "Heizung";
    case 1: return "Warmwasser";
    case 2: return "Kaltwasser";
    case 3: return "Heizung (Wärmemenge)";
    default: return "unbekannt";
  }
}

std::string UnitLabel(masterdata::Kind kind) {
  if (kind == masterdata::kHeatCostAllocator) return "Einheiten";
  return kind == masterdata::kHeatMeter ? "kWh" : "m³";
}

// The factor as an exact decimal: mantissa × 10^-decimals.
struct Decimal {
  __int128 Mantissa = 0;
  int Decimals = 0;
};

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
__int128 DivideRounded(__int128 n, int places) {
  __int128 divisor = 1;
  for (int i = 0; i < places; ++i) divisor *= 10;
  const __int128 magnitude = (n < 0 ? -n : n);
  const __int128 q = (magnitude + divisor / 2) / divisor;
  return n < 0 ? -q : q;
}

// Thousandths as the shortest decimal text with a comma.
std::string ThousandthsText(__int128 thousandths) {
  const bool negative = thousandths < 0;
  if (negative) thousandths = -thousandths;
  std::string text = fmt::format("{}", static_cast<long long>(thousandths / 1000));
  std::string fraction = fmt::format("{:03}", static_cast<int>(thousandths % 1000));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "," + fraction;
  return (negative && text != "0" ? "-" : "") + text;
}

json RowJSON(const ReadingRow& r) {
  return {{"meter_id", r.MeterID},
          {"day", r.Day},
          {"received_at", r.ReceivedAt},
          {"rssi", r.RSSI},
          {"unit_id", r.UnitID},
          {"unit_name", r.UnitName},
          {"meter_point_id", r.MeterPointID},
          {"room", r.Room},
          {"device_type", r.DeviceType},
          {"device_type_name", r.DeviceTypeName},
          {"manufacturer", r.Manufacturer},
          {"manufacturer_name", r.ManufacturerName},
          {"freeze_month", r.FreezeMonth},
          {"evaluable", r.Evaluable},
          {"value", r.Value},
          {"value_unit", r.ValueUnit},
          {"error", r.Error},
          {"decode_url", r.DecodeURL}};
}

json SummaryJSON(const ReadingRow& r) {
  return {{"meter_id", r.MeterID},
          {"unit_id", r.UnitID},
          {"unit_name", r.UnitName},
          {"meter_point_id", r.MeterPointID},
          {"room", r.Room},
          {"device_type", r.DeviceType},
          {"device_type_name", r.DeviceTypeName},
          {"manufacturer", r.Manufacturer},
          {"manufacturer_name", r.ManufacturerName},
          {"freeze_month", r.FreezeMonth},
          {"factor", r.Factor}};
}

// The meter of the master data that an entry belongs to, looked up by
// number without a walk over all meters per entry.
class MeterFinder {
 public:
  explicit MeterFinder(const masterdata::MasterData& md) {
    for (const auto& m : md.Meters) byNumber_[m.Number].push_back(&m);
  }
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

Place placeOf(const masterdata::MasterData& md, std::string_view meterPointID) {
  for (const auto& p : md.MeterPoints) {
    if (p.ID != meterPointID) continue;
    if (p.UnitID.empty()) return {"", "Hauszähler", p.Room};
    for (const auto& u : md.Units) {
      if (u.ID == p.UnitID) return {p.UnitID, u.Name.empty() ? u.ID : u.Name, p.Room};
    }
    return {p.UnitID, p.UnitID, p.Room};
  }
  return {};
}

Result<std::vector<ReadingRow>> buildReadingRows(archive::Store& store, const telegram::Day& from,
                                                 const telegram::Day& to, std::span<const std::string> meterIDs,
                                                 const masterdata::MasterData& md, const std::string& analyzerBase) {
  auto entries = store.Range(from, to);
  if (!entries) return std::unexpected(entries.error());
  const MeterFinder meters(md);
  std::unordered_map<std::string, Place> places;
  std::vector<ReadingRow> rows;
  rows.reserve(entries->size());
  for (const archive::Entry& e : *entries) {
    if (!meterIDs.empty() && std::find(meterIDs.begin(), meterIDs.end(), e.MeterID) == meterIDs.end()) continue;
    ReadingRow r;
    r.MeterID = e.MeterID;
    r.Day = e.Day.String();
    r.ReceivedAt = ReceivedText(e.ReceivedAt);
    r.RSSI = e.RSSI;
    masterdata::AESKey key{};
    if (const masterdata::Meter* m = meters.Find(e.MeterID, e.Day)) {
      r.MeterPointID = m->MeterPointID;
      r.FreezeMonth = m->FreezeMonth;
      r.Factor = m->Factor;
      key = m->AESKey;
      auto [it, fresh] = places.try_emplace(m->MeterPointID);
      if (fresh) it->second = placeOf(md, m->MeterPointID);
      r.UnitID = it->second.UnitID;
      r.UnitName = it->second.UnitName;
      r.Room = it->second.Room;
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
    if (facts.Value) {
      r.Evaluable = true;
      r.Value = facts.Value->Value;
      r.ValueUnit = std::string(decode::UnitString(facts.Value->Unit));
    }
    r.Error = facts.ReportsError;
    r.DecodeURL = DecodeURL(analyzerBase, e.RawHex, key);
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ReadingRow& a, const ReadingRow& b) {
    return a.Day != b.Day ? a.Day < b.Day : a.MeterID < b.MeterID;
  });
  return rows;
}

std::vector<ReadingRow> summarizeMeters(std::span<const ReadingRow> rows) {
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < rows.size(); ++i) last[rows[i].MeterID] = i;
  std::vector<ReadingRow> out;
  out.reserve(last.size());
  for (const auto& [meter, i] : last) out.push_back(rows[i]);
  std::sort(out.begin(), out.end(), [](const ReadingRow& a, const ReadingRow& b) { return a.MeterID < b.MeterID; });
  return out;
}

std::string readingRowsJSON(std::span<const ReadingRow> rows) {
  json list = json::array();
  for (const auto& r : rows) list.push_back(RowJSON(r));
  return WriteJSON(list, {.Indent = 0});
}

std::string meterSummaryJSON(std::span<const ReadingRow> summaries) {
  json list = json::array();
  for (const auto& r : summaries) list.push_back(SummaryJSON(r));
  return WriteJSON(list, {.Indent = 0});
}

std::string readingsCSV(std::span<const ReadingRow> rows) {
  std::string out;
  AppendLine(out, {"Wohnung", "Zählerplatz", "Raum", "Typ", "Hersteller", "Zähler", "Tag", "Empfangen", "RSSI", "Wert",
                   "Einheit"});
  for (const auto& r : rows) {
    const std::string rssi = std::to_string(r.RSSI);
    const std::string value = r.Evaluable ? std::to_string(r.Value) : "";
    AppendLine(out, {r.UnitName, r.MeterPointID, r.Room, r.DeviceType, r.Manufacturer, r.MeterID, r.Day, r.ReceivedAt,
                     rssi, value, r.Evaluable ? r.ValueUnit : ""});
  }
  return out;
}

std::string ratedReading(masterdata::Kind kind, std::int64_t raw, double factor) {
  const Decimal f = DecimalOf(factor);
  // raw × factor in thousandths; water raw values are litres, so already
  // thousandths of a cubic metre.
  const __int128 product = static_cast<__int128>(raw) * f.Mantissa * (IsWater(kind) ? 1 : 1000);
  return ThousandthsText(DivideRounded(product, f.Decimals));
}

Result<std::vector<KeyDayRow>> buildKeyDayRows(archive::Store& store, const telegram::Day& day,
                                               const masterdata::MasterData& md) {
  std::unordered_map<std::string, std::size_t> unitAt, pointAt;
  for (std::size_t i = 0; i < md.Units.size(); ++i) unitAt.try_emplace(md.Units[i].ID, i);
  for (std::size_t i = 0; i < md.MeterPoints.size(); ++i) pointAt.try_emplace(md.MeterPoints[i].ID, i);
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
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.Unit != b.Unit ? a.Unit < b.Unit : a.Point < b.Point;
  });
  std::vector<KeyDayRow> rows;
  for (const Item& item : items) {
    const masterdata::Meter& m = *item.Meter;
    const masterdata::Kind kind = item.Point < md.MeterPoints.size() ? md.MeterPoints[item.Point].Kind : masterdata::Kind{};
    const Place place = placeOf(md, m.MeterPointID);
    KeyDayRow r{.UnitName = place.UnitName, .MeterPointID = m.MeterPointID, .Room = place.Room,
                .Kind = KindLabel(kind), .MeterID = m.Number, .Unit = UnitLabel(kind)};
    if (m.Factor != 0) r.Factor = masterdata::factorLabel(m.Factor);
    auto found = FindReading(store, m.Number, m.AESKey, day, kKeyDayLookbackDays);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      r.Found = true;
      r.Value = masterdata::formatReadingValue(kind, (*found)->Value);
      if (m.Factor != 0) r.Rated = ratedReading(kind, (*found)->Value, m.Factor);
      r.ReadingDay = (*found)->Day.String();
      if ((*found)->Day != day) {
        r.Note = fmt::format("Wert vom {}, {} Tag(e) vor dem Stichtag", GermanDay(r.ReadingDay),
                             (*found)->Day.DaysUntil(day));
      }
    } else {
      r.Note = fmt::format("kein auswertbarer Wert in den {} Tagen bis zum Stichtag", kKeyDayLookbackDays);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string keyDayCSV(const telegram::Day& day, std::span<const KeyDayRow> rows) {
  std::string out = "\xEF\xBB\xBF";
  AppendLine(out, {"Wohnung", "Zählerplatz", "Raum", "Art", "Zähler", "Stichtag", "Zählerstand", "Einheit", "Faktor",
                   "Stand bewertet", "Telegramm vom", "Hinweis"});
  const std::string keyDay = GermanDay(day.String());
  for (const auto& r : rows) {
    const std::string readingDay = r.Found ? GermanDay(r.ReadingDay) : "";
    AppendLine(out, {r.UnitName, r.MeterPointID, r.Room, r.Kind, r.MeterID, keyDay, r.Value, r.Unit, r.Factor, r.Rated,
                     readingDay, r.Note});
  }
  return out;
}

}  // namespace orvanta::billing
