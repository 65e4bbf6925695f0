/*
 * Turns master data into its JSON text and back. ToJSON builds an order-keeping document, so keys
 * come out in the order written here; FromJSON fills the same records through small typed readers,
 * which take an absent or null member as an empty or zero value and throw on a wrong type.
 * FromJSON catches what they throw, so the first bad value ends the read and a caller gets the
 * whole document or an error. The two sides share the key names and the ListsFilled flags, so a
 * renamed key has to change in both.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "orvanta/common/json.h"
#include "orvanta/common/quote.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A refusal of the document with its own text (no decoder prefix).
struct DocumentError {
  Error err;
};

[[noreturn]] void Refuse(std::string text) { throw DocumentError{Error(std::move(text))}; }

// Makes absent and null look alike to the readers below. The pointer leads into obj, so it holds
// only as long as the document does.
const Json* Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Text(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) throw std::invalid_argument(fmt::format("{}: want a text", key));
  return v->get<std::string>();
}

std::int64_t Int(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return 0;
  // nlohmann counts unsigned values as integers too, and one above INT64_MAX would not fit the
  // result, so 9223372036854775808 is refused. A number written as 5.0 is a float and is refused
  // as well.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
    throw std::invalid_argument(fmt::format("{}: want a whole number", key));
  }
  return v->get<std::int64_t>();
}

int SmallInt(const Json& obj, const char* key) {
  std::int64_t n = Int(obj, key);
  // Checked before the cast, so 4294967297 is refused instead of being cut down to 1.
  if (n < INT32_MIN || n > INT32_MAX) throw std::invalid_argument(fmt::format("{}: number out of range", key));
  return static_cast<int>(n);
}

double Float(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return 0;
  if (!v->is_number()) throw std::invalid_argument(fmt::format("{}: want a number", key));
  return v->get<double>();
}

bool Flag(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) throw std::invalid_argument(fmt::format("{}: want true or false", key));
  return v->get<bool>();
}

// Days are texts; the empty text is the empty day.
Day DayText(const std::string& text, const char* key) {
  if (text.empty()) return Day();
  auto day = telegram::ParseDay(text);
  if (!day) throw std::invalid_argument(fmt::format("{}: {}", key, day.error().Text()));
  return *day;
}

std::optional<Day> OptionalDay(const Json& obj, const char* key) {
  if (Member(obj, key) == nullptr) return std::nullopt;
  return DayText(Text(obj, key), key);
}

Meter ReadMeter(const Json& obj) {
  if (!obj.is_object()) throw std::invalid_argument("a meter is not a JSON object");
  Meter m;
  m.Number = Text(obj, "number");
  m.MeterPointID = Text(obj, "meter_point_id");
  const std::string key = Text(obj, "aes_key");
  // Both checks come before decoding: value() below needs valid hex, and the copy needs 16 bytes.
  // A meter without a key reads as an empty text and cannot pass the length check.
  if (auto complaint = HexComplaint(key)) {
    Refuse(fmt::format("masterdata: meter {}: AES key is not valid hex: {}", m.Number, *complaint));
  }
  if (key.size() != 32) {
    Refuse(fmt::format("masterdata: meter {}: AES key must be 16 bytes (32 hex characters), got {}", m.Number,
                       key.size() / 2));
  }
  auto bytes = HexDecode(key).value();
  std::copy(bytes.begin(), bytes.end(), m.AESKey.begin());
  m.InstalledAt = DayText(Text(obj, "installed_at"), "installed_at");
  m.StartReading = Int(obj, "start_reading");
  m.RemovedAt = OptionalDay(obj, "removed_at");
  // Tests for presence first, so a recorded end reading of 0 stays apart from no end reading.
  if (Member(obj, "end_reading") != nullptr) m.EndReading = Int(obj, "end_reading");
  m.Factor = Float(obj, "factor");
  // A factor that is absent, null or 0 gives way to kc_factor. MeterJSON writes only factor, so
  // such a value is saved under the other key.
  if (m.Factor == 0) m.Factor = Float(obj, "kc_factor");
  m.FreezeMonth = SmallInt(obj, "freeze_month");
  return m;
}

// An absent or null list leaves filled as it was, while an empty array sets it; WriteList uses
// that to give back null or []. A null element is read as an empty object: for a unit that means
// empty texts, for a meter a refusal, as it has no key.
template <class T, class ReadOne>
std::vector<T> ReadList(const Json& doc, const char* key, bool& filled, ReadOne readOne) {
  std::vector<T> items;
  const Json* list = Member(doc, key);
  if (list == nullptr) return items;
  if (!list->is_array()) throw std::invalid_argument(fmt::format("{}: want a list", key));
  filled = true;
  for (const Json& el : *list) {
    if (!el.is_object() && !el.is_null()) throw std::invalid_argument(fmt::format("{}: want objects", key));
    items.push_back(readOne(el.is_null() ? Json::object() : el));
  }
  return items;
}

OrderedJson MeterJSON(const Meter& m) {
  OrderedJson j;
  j["number"] = m.Number;
  j["meter_point_id"] = m.MeterPointID;
  j["aes_key"] = HexEncode(m.AESKey);
  j["installed_at"] = m.InstalledAt.String();
  j["start_reading"] = m.StartReading;
  // The optionals are tested for being set, not for 0, so an end reading of 0 is written. Factor
  // and freeze month are left out at 0, which is what ReadMeter makes of their absence.
  if (m.RemovedAt) j["removed_at"] = m.RemovedAt->String();
  if (m.EndReading) j["end_reading"] = *m.EndReading;
  if (m.Factor != 0) j["factor"] = m.Factor;
  if (m.FreezeMonth != 0) j["freeze_month"] = m.FreezeMonth;
  return j;
}

template <class T, class WriteOne>
OrderedJson WriteList(const std::vector<T>& items, bool filled, WriteOne writeOne) {
  if (items.empty() && !filled) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) list.push_back(writeOne(item));
  return list;
}

}  // namespace

std::string ToJSON(const MasterData& md) {
  OrderedJson doc;
  OrderedJson building;
  building["name"] = md.Building.Name;
  building["heating_kwh_per_unit"] = md.Building.HeatingKWhPerUnit;
  building["hot_water_kwh_per_m3"] = md.Building.HotWaterKWhPerM3;
  if (md.Building.UVICompact) building["uvi_compact"] = true;
  doc["Building"] = building;
  doc["Units"] = WriteList(md.Units, md.ListsFilled.Units, [](const Unit& u) {
    return OrderedJson{{"ID", u.ID}, {"Name", u.Name}, {"AreaM2", u.AreaM2}};
  });
  doc["MeterPoints"] = WriteList(md.MeterPoints, md.ListsFilled.MeterPoints, [](const MeterPoint& p) {
    return OrderedJson{{"ID", p.ID}, {"UnitID", p.UnitID}, {"Room", p.Room}, {"Kind", p.Kind.Value}};
  });
  doc["Meters"] = WriteList(md.Meters, md.ListsFilled.Meters, MeterJSON);
  doc["Accesses"] = WriteList(md.Accesses, md.ListsFilled.Accesses, [](const Access& a) {
    // An open End is written as null, not left out as removed_at is; OptionalDay reads both as no
    // day.
    OrderedJson o{{"Token", a.Token},
                  {"UnitID", a.UnitID},
                  {"Start", a.Start.String()},
                  {"End", a.End ? OrderedJson(a.End->String()) : OrderedJson(nullptr)},
                  {"Email", a.Email}};
    // Only where there is one: a file without names stays as it was.
    if (!a.Name.empty()) o["Name"] = a.Name;
    return o;
  });
  return WriteJSON(doc) + "\n";
}

Result<MasterData> FromJSON(std::string_view text) {
  try {
    const Json doc = Json::parse(text);
    MasterData md;
    // A document of just null gives empty master data; an empty text does not, as the parser
    // throws on it.
    if (doc.is_null()) return md;
    if (!doc.is_object()) throw std::invalid_argument("master data are not a JSON object");
    if (const Json* b = Member(doc, "Building")) {
      if (!b->is_object()) throw std::invalid_argument("Building: want an object");
      // Filled by position: the two Float values have the same type, so swapping them would
      // compile and exchange the heating and hot water figures.
      md.Building = {Text(*b, "name"), Float(*b, "heating_kwh_per_unit"), Float(*b, "hot_water_kwh_per_m3"),
                     Flag(*b, "uvi_compact")};
    }
    md.Units = ReadList<Unit>(doc, "Units", md.ListsFilled.Units, [](const Json& o) {
      return Unit{Text(o, "ID"), Text(o, "Name"), Float(o, "AreaM2")};
    });
    md.MeterPoints = ReadList<MeterPoint>(doc, "MeterPoints", md.ListsFilled.MeterPoints, [](const Json& o) {
      return MeterPoint{Text(o, "ID"), Text(o, "UnitID"), Text(o, "Room"), Kind{SmallInt(o, "Kind")}};
    });
    md.Meters = ReadList<Meter>(doc, "Meters", md.ListsFilled.Meters, ReadMeter);
    md.Accesses = ReadList<Access>(doc, "Accesses", md.ListsFilled.Accesses, [](const Json& o) {
      return Access{Text(o, "Token"), Text(o, "UnitID"), DayText(Text(o, "Start"), "Start"),
                    OptionalDay(o, "End"), Text(o, "Email"), Text(o, "Name")};
    });
    return md;
  } catch (const DocumentError& e) {
    return Fail(e.err);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace orvanta::masterdata
