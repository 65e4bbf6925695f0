/*
 * Turns a house's configuration into JSON text and back, and derives a few values for display from
 * it. Writing goes from ConfigToJSON down through device, settings and fetch state, and reading
 * goes the same way back through ConfigFromJSON. Both sides must agree on the keys: many empty
 * values are left out or written as null, and the readers give them their defaults. The reading
 * helpers throw on bad values, and ConfigFromJSON turns that into a failed result. The older form
 * with one device is still read, but writing uses the list of devices.
 */
#include <cctz/civil_time.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "orvanta/common/json.h"
#include "orvanta/common/strings.h"
#include "orvanta/house/house.h"

namespace orvanta::house {
namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Times in the system's zone; the never-set time in UTC as 0001-01-01T00:00:00Z.
std::string TimeText(Instant t) {
  return t == kZeroInstant ? "0001-01-01T00:00:00Z" : FormatRFC3339(t, telegram::Local());
}

// null instead of an empty array; Member treats null like a missing key, so it comes back as an
// empty list.
OJson TextList(const std::vector<std::string>& list) { return list.empty() ? OJson(nullptr) : OJson(list); }

OJson SettingsJSON(const DeviceSettings& s) {
  OJson j;
  j["version"] = s.Version;
  j["allow_list"] = TextList(s.AllowList);
  // Starts as null and becomes an array with the first push_back, so settings without rules store
  // null, as TextList does.
  OJson rules = nullptr;
  for (const FilterRule& r : s.FilterRules) {
    rules.push_back(OJson{{"meter_id", r.MeterID}, {"blocked_prefixes", TextList(r.BlockedPrefixes)}});
  }
  j["filter_rules"] = rules;
  j["config_poll_seconds"] = s.ConfigPollSeconds;
  // 0 is the value a missing key reads as, so leaving it out loses nothing.
  if (s.DailyPushHour != 0) j["daily_push_hour"] = s.DailyPushHour;
  return j;
}

OJson FetchJSON(const FetchState& f) {
  OJson j;
  j["at"] = TimeText(f.At);
  if (!f.ETag.empty()) j["etag"] = f.ETag;
  if (f.Created != 0) j["created"] = f.Created;
  j["uploaded"] = TimeText(f.Uploaded);
  if (f.Status) j["status"] = zuvt::StatusToJSON(*f.Status);
  j["imported"] = f.Imported;
  j["conflicts"] = f.Conflicts;
  j["skipped"] = f.Skipped;
  if (!f.Reminder.empty()) j["reminder"] = f.Reminder;
  if (f.Waiting) j["waiting"] = true;
  if (!f.Error.empty()) j["error"] = f.Error;
  if (!f.Warning.empty()) j["warning"] = f.Warning;
  return j;
}

OJson DeviceJSON(const Device& d) {
  OJson j;
  if (!d.Name.empty()) j["name"] = d.Name;
  j["secret"] = d.Secret;
  j["device"] = SettingsJSON(d.Settings);
  j["config_sent"] = d.ConfigSent;
  j["notify"] = OJson{{"email", d.Notify.Email}, {"label", d.Notify.Label}};
  if (!d.Addr.empty()) j["device_addr"] = d.Addr;
  j["fetch"] = FetchJSON(d.Fetch);
  return j;
}

// ---- reading ---------------------------------------------------------------

const Json* Member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

template <class T>
T Value(const Json& obj, const char* key) {
  // A missing key gives the type's empty value, but a value of the wrong type throws, so damage is
  // not mistaken for absence.
  const Json* v = Member(obj, key);
  return v == nullptr ? T{} : v->get<T>();
}

Instant TimeValue(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return kZeroInstant;
  auto t = ParseRFC3339(v->get<std::string>());
  // Thrown and not returned, so that the readers can hand back plain values; the catch in
  // ConfigFromJSON collects it.
  if (!t) throw std::invalid_argument(t.error().Text());
  return *t;
}

DeviceSettings ReadSettings(const Json& j) {
  DeviceSettings s;
  s.Version = Value<std::uint32_t>(j, "version");
  s.AllowList = Value<std::vector<std::string>>(j, "allow_list");
  if (const Json* rules = Member(j, "filter_rules")) {
    for (const Json& r : *rules) {
      s.FilterRules.push_back({Value<std::string>(r, "meter_id"), Value<std::vector<std::string>>(r, "blocked_prefixes")});
    }
  }
  s.ConfigPollSeconds = Value<int>(j, "config_poll_seconds");
  s.DailyPushHour = Value<int>(j, "daily_push_hour");
  return s;
}

FetchState ReadFetch(const Json& j) {
  FetchState f;
  f.At = TimeValue(j, "at");
  f.ETag = Value<std::string>(j, "etag");
  f.Created = Value<std::int64_t>(j, "created");
  f.Uploaded = TimeValue(j, "uploaded");
  if (const Json* status = Member(j, "status")) {
    auto s = zuvt::StatusFromJSON(*status);
    if (!s) throw std::invalid_argument(s.error().Text());
    f.Status = *s;
  }
  f.Imported = Value<int>(j, "imported");
  f.Conflicts = Value<int>(j, "conflicts");
  f.Skipped = Value<int>(j, "skipped");
  f.Reminder = Value<std::string>(j, "reminder");
  f.Waiting = Value<bool>(j, "waiting");
  f.Error = Value<std::string>(j, "error");
  f.Warning = Value<std::string>(j, "warning");
  return f;
}

// A device from an object with the device keys; the older single-device
// form keeps them at the top level of house.json.
Device ReadDevice(const Json& j) {
  Device d;
  d.Name = Value<std::string>(j, "name");
  d.Secret = Value<std::string>(j, "secret");
  if (const Json* s = Member(j, "device")) d.Settings = ReadSettings(*s);
  d.ConfigSent = Value<std::uint32_t>(j, "config_sent");
  if (const Json* n = Member(j, "notify")) d.Notify = {Value<std::string>(*n, "email"), Value<std::string>(*n, "label")};
  d.Addr = Value<std::string>(j, "device_addr");
  if (const Json* f = Member(j, "fetch")) d.Fetch = ReadFetch(*f);
  return d;
}

}  // namespace

// Whole minutes, rounded up and at least one: 0 seconds are raised to 60 and give 1, and 90 give
// (90 + 59) / 60 = 2.
int DeviceSettings::Poll() const {
  const int seconds = std::max(ConfigPollSeconds, 60);
  return (seconds + 59) / 60;
}

// The index counts from 0 but the label from 1. A name of blanks counts as none, and an index past
// the end also gets a numbered label.
std::string Config::DeviceName(std::size_t i) const {
  std::string name = i < Devices.size() ? Trim(Devices[i].Name) : std::string();
  return name.empty() ? fmt::format("Gerät {}", i + 1) : name;
}

FetchState Config::Summary() const {
  // A single device passes on its whole state. For several, fields such as the ETag, status and
  // reminder stay at their defaults, as they cannot be merged.
  if (Devices.size() == 1) return Devices[0].Fetch;
  FetchState sum;
  for (std::size_t i = 0; i < Devices.size(); ++i) {
    const FetchState& f = Devices[i].Fetch;
    // The oldest time counts, so the house looks no fresher than its most outdated device. The
    // first device sets the start value; otherwise the default in `sum` would take part in the
    // comparison.
    if (i == 0 || f.At < sum.At) sum.At = f.At;
    if (i == 0 || f.Uploaded < sum.Uploaded) sum.Uploaded = f.Uploaded;
    sum.Waiting = sum.Waiting || f.Waiting;
    sum.Imported += f.Imported;
    sum.Conflicts += f.Conflicts;
    sum.Skipped += f.Skipped;
    // Each message carries its device's name, and Trim removes the blank in front of the first
    // one.
    if (!f.Error.empty()) sum.Error = Trim(sum.Error + " " + DeviceName(i) + ": " + f.Error);
    if (!f.Warning.empty()) sum.Warning = Trim(sum.Warning + " " + DeviceName(i) + ": " + f.Warning);
  }
  return sum;
}

std::string ConfigToJSON(const Config& cfg) {
  OJson j;
  j["name"] = cfg.Name;
  OJson devices = OJson::array();
  for (const Device& d : cfg.Devices) devices.push_back(DeviceJSON(d));
  j["devices"] = devices;
  OJson pages;
  if (!cfg.Pages.Month.empty()) pages["month"] = cfg.Pages.Month;
  pages["at"] = TimeText(cfg.Pages.At);
  if (!cfg.Pages.IDs.empty()) pages["ids"] = cfg.Pages.IDs;
  j["pages"] = pages;
  if (cfg.Demo) j["demo"] = true;
  if (cfg.AutoProvide) j["auto_provide"] = true;
  return WriteJSON(j) + "\n";
}

// Anything thrown on the way, from the parser, a wrong type or a bad time, ends in the one catch
// below. A config is returned whole or not at all.
Result<Config> ConfigFromJSON(std::string_view text) {
  try {
    const Json j = Json::parse(text);
    if (!j.is_object()) throw std::invalid_argument("house.json is not a JSON object");
    Config cfg;
    cfg.Name = Value<std::string>(j, "name");
    if (const Json* devices = Member(j, "devices")) {
      for (const Json& d : *devices) cfg.Devices.push_back(ReadDevice(d));
    }
    // Also taken for an empty list, so a loaded config has at least one device.
    if (cfg.Devices.empty()) {
      // The older form keeps the one device's keys at the top level, where
      // "name" is the house's name, not the device's.
      Device legacy = ReadDevice(j);
      legacy.Name.clear();
      cfg.Devices.push_back(std::move(legacy));
    }
    if (const Json* p = Member(j, "pages")) {
      cfg.Pages.Month = Value<std::string>(*p, "month");
      cfg.Pages.At = TimeValue(*p, "at");
      cfg.Pages.IDs = Value<std::vector<std::string>>(*p, "ids");
    }
    cfg.Demo = Value<bool>(j, "demo");
    cfg.AutoProvide = Value<bool>(j, "auto_provide");
    return cfg;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// Makes a name usable as a folder name, also on Windows. "Haus 5/7: Süd." becomes "Haus 5_7_ Süd".
// Different names can end up the same, such as "a/b" and "a:b".
std::string folderName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // U+0080..U+009F arrive as C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      // The two bytes are one control character and become one underscore; the second is skipped,
      // or half a character would remain. Other characters beginning with C2, such as §, pass
      // unchanged.
      out += '_';
      ++i;
    } else if (c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  const auto first = out.find_first_not_of(" .");
  // Nothing but blanks and dots is left, as with "..", which would otherwise mean the parent
  // folder.
  if (first == std::string::npos) return "Haus";
  out = out.substr(first, out.find_last_not_of(" .") - first + 1);
  return out;
}

// Day, month, year and time in the program's local zone; the seconds are dropped.
std::string formatUnix(std::int64_t seconds) {
  const auto c = cctz::convert(std::chrono::sys_seconds(std::chrono::seconds(seconds)), telegram::Local());
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", c.day(), c.month(), c.year(), c.hour(), c.minute());
}

}  // namespace orvanta::house
