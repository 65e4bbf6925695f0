/*
 * Takes a collector upload apart and turns its backup into archive entries. SplitData cuts the
 * upload into a JSON status record and the backup bytes, Parse reads those bytes into entries, and
 * ArchiveEntries decodes their telegrams and drops repeats. The JSON helpers throw on bad input,
 * and DecodeStatus and StatusFromJSON turn that into a failed Result. Numbers in the binary layout
 * are little-endian.
 */
#include "orvanta/zuvt/zuvt.h"

#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

namespace orvanta::zuvt {
namespace {

// Four bytes of magic, the version at 4 and the entry count at 6.
constexpr std::size_t kFileHeaderLen = 8;
constexpr std::size_t kEntryLen = 16;
constexpr std::uint8_t kVersion = 1;

// The caller must have checked that four bytes are there. Each byte is widened before its shift,
// since a high byte shifted by 24 would not fit a signed int.
std::uint32_t U32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t U16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Reads an integer member into `out` when present and not null; the
// number must fit the field, as a strict JSON decoder would demand.
template <class T>
void ReadInt(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  // True for signed and unsigned integers alike; a float such as 3.0 is refused.
  if (!it->is_number_integer()) {
    throw std::invalid_argument(fmt::format("cannot read {} of {} as an integer", it->dump(), key));
  }
  // Unsigned values are compared as 64-bit unsigned, so a huge one cannot wrap to a negative and
  // pass. A value of -1 for the unsigned settings takes the signed branch and fails against the
  // minimum of 0.
  bool fits = it->is_number_unsigned()
                  ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                  : it->get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                        it->get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
  if (!fits) throw std::invalid_argument(fmt::format("number {} of {} out of range", it->dump(), key));
  out = it->get<T>();
}

void ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  // Throws when the member is not a string; the callers of ReadStatus catch it.
  out = it->get<std::string>();
}

Status ReadStatus(const nlohmann::json& obj) {
    Status s;
    // A null record counts as an empty one and yields the defaults.
    if (obj.is_null()) return s;
    if (!obj.is_object()) throw std::invalid_argument("status record is not a JSON object");
    ReadText(obj, "created", s.Created);
    ReadText(obj, "version", s.Version);
    ReadText(obj, "mac", s.MAC);
    ReadInt(obj, "uptime", s.Uptime);
    ReadInt(obj, "rssi", s.RSSI);
    ReadInt(obj, "meters", s.Meters);
    ReadInt(obj, "listed", s.Listed);
    ReadInt(obj, "rxBuffer", s.RxBuffer);
    ReadInt(obj, "dropped", s.Dropped);
    ReadInt(obj, "settings", s.Settings);
    if (auto it = obj.find("allow_list"); it != obj.end() && !it->is_null()) {
      s.AllowList = it->get<std::vector<std::string>>();
    }
    return s;
}

Result<Status> DecodeStatus(ByteView bytes) {
  try {
    return ReadStatus(nlohmann::json::parse(bytes.begin(), bytes.end()));
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("zuvt: status", Error(e.what())));
  }
}

}  // namespace

Result<Split> SplitData(ByteView plain) {
  if (plain.size() < 4) return Fail(ErrFormat);
  // The length prefix does not count itself. With 10 bytes and a prefix of 2, after is 6, the
  // status takes bytes 4 and 5, and the backup is the last 4.
  const std::uint64_t n = U32(plain, 0);
  const std::size_t after = plain.size() - 4;
  if (after < n) return Fail(fmt::format("zuvt: status of {} bytes in {}", n, after));
  auto status = DecodeStatus(plain.subspan(4, n));
  if (!status) return Fail(status.error());
  ByteView backup = plain.subspan(4 + n);
  return Split{Bytes(backup.begin(), backup.end()), std::move(*status)};
}

Result<std::vector<Entry>> Parse(ByteView bytes) {
  if (bytes.size() < kFileHeaderLen || bytes[0] != 'Z' || bytes[1] != 'U' || bytes[2] != 'V' ||
      bytes[3] != 'T') {
    return Fail(ErrFormat);
  }
  if (bytes[4] != kVersion) return Fail(fmt::format("zuvt: version {} not supported", bytes[4]));
  const unsigned count = U16(bytes, 6);
  std::vector<Entry> entries;
  entries.reserve(count);
  std::size_t pos = kFileHeaderLen;
  for (unsigned i = 1; i <= count; ++i) {
    // Cannot wrap: pos moves on only by lengths already checked against left, so it never passes
    // the end.
    const std::size_t left = bytes.size() - pos;
    if (left < kEntryLen) return Fail(fmt::format("zuvt: entry {} of {} cut off", i, count));
    // The telegram's length sits in the last two bytes of the entry header; a length of 20 moves
    // pos on by 36.
    const std::size_t length = U16(bytes, pos + 14);
    if (left < kEntryLen + length) {
      return Fail(fmt::format("zuvt: telegram of entry {} of {} cut off", i, count));
    }
    Entry e;
    e.Month = U32(bytes, pos);
    e.ReceivedAt = U32(bytes, pos + 4);
    // The cast brings back the sign: 0xFFFFFFC4 becomes -60.
    e.TZOffset = static_cast<std::int32_t>(U32(bytes, pos + 8));
    e.RSSI = static_cast<std::int16_t>(U16(bytes, pos + 12));
    e.Raw.assign(bytes.begin() + pos + kEntryLen, bytes.begin() + pos + kEntryLen + length);
    entries.push_back(std::move(e));
    pos += kEntryLen + length;
  }
  // The count and the size must agree exactly, so leftover bytes fail the whole file.
  if (pos != bytes.size()) {
    return Fail(fmt::format("zuvt: {} bytes after the last entry", bytes.size() - pos));
  }
  return entries;
}

nlohmann::ordered_json StatusToJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["created"] = s.Created;
  j["version"] = s.Version;
  j["mac"] = s.MAC;
  j["uptime"] = s.Uptime;
  j["rssi"] = s.RSSI;
  j["meters"] = s.Meters;
  j["listed"] = s.Listed;
  j["rxBuffer"] = s.RxBuffer;
  j["dropped"] = s.Dropped;
  j["settings"] = s.Settings;
  // An empty list is written as null, which ReadStatus reads back as an empty list.
  j["allow_list"] = s.AllowList.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.AllowList);
  return j;
}

Result<Status> StatusFromJSON(const nlohmann::json& object) {
  try {
    return ReadStatus(object);
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("zuvt: status", Error(e.what())));
  }
}

ArchiveResult ArchiveEntries(const std::vector<Entry>& entries) {
  ArchiveResult result;
  std::set<std::tuple<std::string, std::string, std::string>> taken;
  for (const Entry& e : entries) {
    auto frame = telegram::ParseWMBus(e.Raw);
    if (!frame) {
      ++result.Skipped;
      continue;
    }
    archive::Entry entry;
    entry.MeterID = *frame->MeterNumber();
    entry.ReceivedAt = Instant(std::chrono::seconds(e.ReceivedAt));
    // The day comes from the time of receipt; the entry's own Month and TZOffset do not enter the
    // archive.
    entry.Day = telegram::DayOf(entry.ReceivedAt);
    entry.RSSI = e.RSSI;
    entry.RawHex = HexEncode(e.Raw);
    // The time of receipt is not part of the key: the same telegram twice on one day keeps the
    // first time and RSSI, while one on the next day is kept too. Repeats do not count as Skipped.
    if (!taken.emplace(entry.MeterID, entry.Day.String(), entry.RawHex).second) continue;
    result.Entries.push_back(std::move(entry));
  }
  return result;
}

}  // namespace orvanta::zuvt
