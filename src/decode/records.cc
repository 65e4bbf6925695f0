/*
 * Splits the data part of a telegram into records and turns single records into readings, dates
 * and flags. Standard finds where the data starts and walkRecords cuts it up; the lookups then
 * search the resulting list. Record data and fields are views into the payload, so the payload
 * must outlive them. Field::Overwrite uses those views to write a new value back in place, with
 * encoders that mirror the decoders.
 */
#include <limits>
#include <fmt/format.h>

#include "orvanta/decode/decode.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::decode {
namespace {

constexpr std::uint8_t kFiller = 0x2F;
constexpr std::uint8_t kDifManufacturerData = 0x0F;
constexpr std::uint8_t kDifManufacturerDataMore = 0x1F;
constexpr std::uint8_t kDifGlobalReadout = 0x7F;
constexpr std::uint8_t kVifDateTypeG = 0x6C;
constexpr std::uint8_t kVifEnhancedIdentification = 0x79;
constexpr std::uint8_t kVifFirstExtension = 0xFD;
constexpr std::uint8_t kVifeErrorFlags = 0x17;
constexpr int kStorageCurrent = 0;
constexpr int kStorageBillingReset = 1;
// The value VIFs in the order they are tried.
constexpr std::pair<std::uint8_t, Unit> kValueVIFs[] = {
    {0x6E, Unit::HeatCostAllocator}, {0x06, Unit::KWh}, {0x13, Unit::Liters}};

}  // namespace

std::string_view UnitString(Unit unit) {
  switch (unit) {
    case Unit::HeatCostAllocator: return "HCA units";
    case Unit::Liters: return "l";
    case Unit::KWh: return "kWh";
    default: return "unknown";
  }
}

std::string_view EncodingString(Encoding encoding) {
  switch (encoding) {
    case Encoding::BCD: return "BCD";
    case Encoding::Binary: return "binary";
    default: return "unknown";
  }
}

Result<Length> dataLength(std::uint8_t dif) {
  // Indexed by the low four bits of the DIF; -1 marks a length given by a further byte, -2 a code
  // that is refused. DIF 0x0C selects entry 12, so 4 bytes.
  static constexpr int kLengths[16] = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, -1, 6, -2};
  const int field = dif & 0x0F;
  if (kLengths[field] == -1) return Length{0, true};
  if (kLengths[field] == -2) return Fail("decode: unsupported DIF data field");
  return Length{kLengths[field], false};
}

// Each range counts from its own base: 0xC5 gives 5 bytes, 0xF2 gives 4 * 2 = 8. Above 0xF4 there
// is no length, and the walk cannot go on.
std::optional<int> lvarLength(std::uint8_t lvar) {
  if (lvar <= 0xBF) return lvar;
  if (lvar <= 0xCF) return lvar - 0xC0;
  if (lvar <= 0xDF) return lvar - 0xD0;
  if (lvar <= 0xEF) return lvar - 0xE0;
  if (lvar <= 0xF4) return 4 * (lvar - 0xF0);
  return std::nullopt;
}

int storageNumber(std::uint8_t dif) { return (dif >> 6) & 0x01; }

// Codes 0, 5, 8 and D have no encoding here: walkRecords can step over such a record, but no
// reading comes from it.
std::optional<Encoding> recordEncoding(std::uint8_t dif) {
  switch (dif & 0x0F) {
    case 0x1: case 0x2: case 0x3: case 0x4: case 0x6: case 0x7: return Encoding::Binary;
    case 0x9: case 0xA: case 0xB: case 0xC: case 0xE: return Encoding::BCD;
    default: return std::nullopt;
  }
}

// One round reads at most one record: 0C 06 78 56 34 12 is DIF, VIF and 4 data bytes, which
// readingFromRecord turns into 12345678 kWh. pos never passes the end, as each read is checked
// first.
Records walkRecords(ByteView data) {
  Records out;
  out.Standard = true;
  std::size_t pos = 0;
  auto fail = [&](const Error& e) {
    out.Err = e;
    return out;
  };
  while (pos < data.size()) {
    Record r;
    r.DIF = data[pos++];
    // These two take everything that is left and have no VIF, so the walk ends here.
    if (r.DIF == kDifManufacturerData || r.DIF == kDifManufacturerDataMore) {
      r.Data = data.subspan(pos);
      out.List.push_back(r);
      return out;
    }
    // Neither starts a record. Both end in the bits 0xF, which dataLength would refuse, so they
    // must be skipped before it is asked.
    if (r.DIF == kFiller || r.DIF == kDifGlobalReadout) continue;
    // Bit 7 of a byte announces one more: 8C 10 has one DIFE, since 0x10 lacks the bit.
    for (std::uint8_t last = r.DIF; last & 0x80;) {
      if (pos >= data.size()) return fail(errShortRecord);
      last = data[pos++];
      r.DIFE.push_back(last);
    }
    if (pos >= data.size()) return fail(errShortRecord);
    r.VIF = data[pos++];
    for (std::uint8_t last = r.VIF; last & 0x80;) {
      if (pos >= data.size()) return fail(errShortRecord);
      last = data[pos++];
      r.VIFE.push_back(last);
    }
    auto length = dataLength(r.DIF);
    if (!length) return fail(length.error());
    std::size_t n = static_cast<std::size_t>(length->Bytes);
    if (length->Variable) {
      if (pos >= data.size()) return fail(errShortRecord);
      auto lvar = lvarLength(data[pos++]);
      if (!lvar) return fail(errReservedVariableLength);
      n = static_cast<std::size_t>(*lvar);
    }
    // Written as a subtraction because pos is never above the size, so nothing can overflow.
    if (data.size() - pos < n) return fail(errShortRecord);
    r.Data = data.subspan(pos, n);
    pos += n;
    out.List.push_back(r);
  }
  return out;
}

Records Standard(std::uint8_t ci, ByteView payload) {
  auto header = telegram::IdentifyTransportHeader(ci, payload);
  if (!header) return {};
  const auto offset = static_cast<std::size_t>(header->DataOffset);
  // subspan past the end is undefined, so a short telegram is reported here, with Standard set to
  // tell it from a CI without records.
  if (payload.size() < offset) {
    Records out;
    out.Standard = true;
    out.Err = Error("decode: telegram shorter than its transport header");
    return out;
  }
  return walkRecords(payload.subspan(offset));
}

const Record* findRecord(const std::vector<Record>& records, int storage, std::uint8_t vif) {
  for (const Record& r : records) {
    // storageNumber sees one bit of the DIF, so records with a DIFE are passed over rather than
    // matched under an incomplete number.
    if (r.DIFE.empty() && storageNumber(r.DIF) == storage && r.VIF == vif) return &r;
  }
  return nullptr;
}

bool validBCD(ByteView data) {
  for (std::uint8_t b : data) {
    if ((b >> 4) > 9 || (b & 0x0F) > 9) return false;
  }
  return true;
}

std::optional<std::int64_t> decodeBCD(ByteView data) {
  if (!validBCD(data)) return std::nullopt;
  std::int64_t value = 0;
  // The last byte is the highest: 34 12 gives 12, then 12 * 100 + 34 = 1234.
  for (std::size_t i = data.size(); i-- > 0;) value = value * 100 + (data[i] >> 4) * 10 + (data[i] & 0x0F);
  return value;
}

std::uint64_t decodeUintLE(ByteView data) {
  std::uint64_t value = 0;
  for (std::size_t i = data.size(); i-- > 0;) value = (value << 8) | data[i];
  return value;
}

std::optional<std::pair<Reading, Field>> readingFromRecord(const Record& record) {
  Unit unit = Unit::Unknown;
  for (auto [vif, u] : kValueVIFs) {
    if (record.VIF == vif) unit = u;
  }
  auto encoding = recordEncoding(record.DIF);
  // Empty data would decode as 0 and pass for a real reading.
  if (!encoding || record.Data.empty()) return std::nullopt;
  std::int64_t value = 0;
  if (*encoding == Encoding::BCD) {
    auto bcd = decodeBCD(record.Data);
    if (!bcd) return std::nullopt;
    value = *bcd;
  } else {
    const std::uint64_t raw = decodeUintLE(record.Data);
    // Registers are signed 64-bit values: a larger one cannot be a reading.
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    value = static_cast<std::int64_t>(raw);
  }
  return std::pair{Reading{value, unit}, Field{record.Data, *encoding}};
}

Value valueRecordAtStorage(const std::vector<Record>& records, int storage) {
  // The VIF order outranks the record order: a heat cost value is taken even if an energy value
  // stands earlier in the telegram.
  for (auto [vif, unit] : kValueVIFs) {
    const Record* r = findRecord(records, storage, vif);
    if (r == nullptr) continue;
    auto read = readingFromRecord(*r);
    if (!read) return {};  // found but unreadable: the search ends here
    return {read->first, read->second, true, std::nullopt};
  }
  return {};
}

Value CurrentValue(const std::vector<Record>& records) { return valueRecordAtStorage(records, kStorageCurrent); }
Value CurrentValueField(const std::vector<Record>& records) { return valueRecordAtStorage(records, kStorageCurrent); }
Value BillingResetValue(const std::vector<Record>& records) {
  return valueRecordAtStorage(records, kStorageBillingReset);
}

// The arguments swap places for DaysInMonth; both are int, so the compiler would not notice a
// mix-up.
int daysIn(int month, int year) { return telegram::DaysInMonth(year, month); }

Result<Date> decodeDateG(ByteView data) {
  if (data.size() != 2) return Fail(fmt::format("decode: type G date needs 2 bytes, got {}", data.size()));
  const int b0 = data[0], b1 = data[1];
  const int day = b0 & 0x1F;
  const int month = b1 & 0x0F;
  // The year is split: its three low bits top the first byte, its four high bits the second. FF 2C
  // gives day 31, month 12 and year 7 + 16 = 23.
  const int year = (b0 >> 5) | ((b1 >> 4) << 3);
  if (year >= 100 || month < 1 || month > 12 || day < 1 || day > daysIn(month, 2000 + year)) {
    return Fail(fmt::format("decode: type G date {:02X} {:02X} is not a valid date", b0, b1));
  }
  return Date{day, month, 2000 + year};
}

DateLookup BillingResetDate(const std::vector<Record>& records) {
  const Record* r = findRecord(records, kStorageBillingReset, kVifDateTypeG);
  if (r == nullptr) return {};
  auto date = decodeDateG(r->Data);
  // A broken date fills Err, while a missing record leaves it empty.
  if (!date) return {{}, false, date.error()};
  return {*date, true, std::nullopt};
}

std::optional<std::uint8_t> EnhancedMedium(const std::vector<Record>& records) {
  for (const Record& r : records) {
    if (r.VIF == kVifEnhancedIdentification && r.VIFE.empty() && r.Data.size() == 8) return r.Data[7];
  }
  return std::nullopt;
}

bool ErrorFlagsSet(const std::vector<Record>& records) {
  for (const Record& r : records) {
    // The mask drops the extension bit, so the code also matches when further VIFEs follow. A
    // record whose bytes are all zero does not end the search.
    if (r.VIF != kVifFirstExtension || r.VIFE.empty() || (r.VIFE[0] & 0x7F) != kVifeErrorFlags) continue;
    for (std::uint8_t b : r.Data) {
      if (b != 0) return true;
    }
  }
  return false;
}

// Together the masks cover bits 1 to 4: 0x04 reports an error, 0x01 and 0x20 do not.
bool StatusReportsError(std::uint8_t status) { return (status & 0x02) != 0 || (status & 0x1C) != 0; }

Result<Bytes> encodeBCD(std::int64_t value, int length) {
  std::int64_t limit = 1;
  // limit becomes 100 to the power of length, 100000000 for 4 bytes, and stops growing before it
  // could overflow. Ten bytes hold 20 digits, more than an int64 can have, so from there on the
  // comparison is dropped.
  for (int i = 0; i < length && limit <= INT64_MAX / 100; ++i) limit *= 100;
  if (value < 0) return Fail("decode: value must not be negative");
  if (length < 10 && value >= limit) {
    return Fail(fmt::format("decode: value {} does not fit in {} BCD bytes", value, length));
  }
  Bytes out;
  for (int i = 0; i < length; ++i) {
    const int two = static_cast<int>(value % 100);
    out.push_back(static_cast<std::uint8_t>((two / 10) << 4 | (two % 10)));
    value /= 100;
  }
  return out;
}

Result<Bytes> encodeUintLE(std::int64_t value, int length) {
  if (value < 0) return Fail("decode: value must not be negative");
  // Shifting by 64 bits would be undefined, and 8 bytes hold every value anyway.
  if (length < 8 && static_cast<std::uint64_t>(value) >> (8 * length) != 0) {
    return Fail(fmt::format("decode: value {} does not fit in {} bytes", value, length));
  }
  Bytes out;
  for (int i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
  return out;
}

Status Field::Overwrite(std::span<std::uint8_t> payload, std::int64_t value) const {
  if (value < 0) return Fail("decode: value must not be negative");
  // This error stands unless one of the two encodings below replaces it.
  Result<Bytes> bytes = Fail(fmt::format("decode: cannot write a value in encoding {}", EncodingString(Encoding)));
  const int length = static_cast<int>(Data.size());
  if (Encoding == Encoding::BCD) bytes = encodeBCD(value, length);
  if (Encoding == Encoding::Binary) bytes = encodeUintLE(value, length);
  if (!bytes) return Fail(bytes.error());
  const auto* start = payload.data();
  // payload must be the buffer the field was read from, not a copy: the place is the distance
  // between the two pointers. All checks come before the copy, so a failure changes nothing.
  if (Data.data() < start || Data.data() + Data.size() > start + payload.size()) {
    return Fail("decode: field does not lie in this payload");
  }
  std::copy(bytes->begin(), bytes->end(), payload.begin() + (Data.data() - start));
  return {};
}

}  // namespace orvanta::decode
