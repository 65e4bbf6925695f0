#pragma once

// Data records of a telegram (EN 13757-3) and the few values the system
// reads from them, plus the decoders of meters that keep their values in
// manufacturer-specific form.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"

namespace orvanta::decode {

inline const Error errShortRecord{"decode: payload ends in the middle of a data record"};
inline const Error errReservedVariableLength{"decode: variable-length data record with a reserved length code"};

struct Record {
  std::uint8_t DIF = 0;
  Bytes DIFE;
  std::uint8_t VIF = 0;
  Bytes VIFE;
  ByteView Data;  // inside the payload the record was read from
};

enum class Unit { Unknown = 0, HeatCostAllocator = 1, Liters = 2, KWh = 3 };
std::string_view UnitString(Unit unit);

enum class Encoding { Unknown = 0, BCD = 1, Binary = 2 };
std::string_view EncodingString(Encoding encoding);

struct Reading {
  std::int64_t Value = 0;
  decode::Unit Unit = Unit::Unknown;
  friend bool operator==(const Reading&, const Reading&) = default;
};

// Where a value sits: its bytes and how they are coded.
struct Field {
  ByteView Data;
  decode::Encoding Encoding = Encoding::Unknown;

  // Writes a new value into the field's bytes inside `payload` (the buffer
  // the field was read from); the length never changes.
  Status Overwrite(std::span<std::uint8_t> payload, std::int64_t value) const;
};

struct Date {
  int Day = 0;
  int Month = 0;
  int Year = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

struct BillingReset {
  decode::Reading Reading;
  decode::Date Date;
  bool HasDate = false;
};

// ---- standard records --------------------------------------------------------

struct Records {
  std::vector<Record> List;
  bool Standard = false;     // false: no standard record part (manufacturer-specific or unreadable CI)
  std::optional<Error> Err;  // the records read before a fault come with it
};

// The records of a whole telegram (from the L-field), the CI telling where they start.
Records Standard(std::uint8_t ci, ByteView payload);
Records walkRecords(ByteView data);

struct Length {
  int Bytes = 0;
  bool Variable = false;
};
Result<Length> dataLength(std::uint8_t dif);
std::optional<int> lvarLength(std::uint8_t lvar);
int storageNumber(std::uint8_t dif);
std::optional<Encoding> recordEncoding(std::uint8_t dif);
const Record* findRecord(const std::vector<Record>& records, int storage, std::uint8_t vif);

struct Value {
  decode::Reading Reading;
  decode::Field Field;
  bool Found = false;
  std::optional<Error> Err;
};
std::optional<std::pair<Reading, Field>> readingFromRecord(const Record& record);
Value valueRecordAtStorage(const std::vector<Record>& records, int storage);
Value CurrentValue(const std::vector<Record>& records);
Value CurrentValueField(const std::vector<Record>& records);
Value BillingResetValue(const std::vector<Record>& records);

struct DateLookup {
  decode::Date Date;
  bool Found = false;
  std::optional<Error> Err;
};
DateLookup BillingResetDate(const std::vector<Record>& records);
Result<Date> decodeDateG(ByteView data);
int daysIn(int month, int year);

std::optional<std::uint8_t> EnhancedMedium(const std::vector<Record>& records);
bool ErrorFlagsSet(const std::vector<Record>& records);
bool StatusReportsError(std::uint8_t status);

Result<Bytes> encodeBCD(std::int64_t value, int length);
Result<Bytes> encodeUintLE(std::int64_t value, int length);
std::optional<std::int64_t> decodeBCD(ByteView data);
bool validBCD(ByteView data);
std::uint64_t decodeUintLE(ByteView data);

// ---- manufacturer-specific decoders --------------------------------------------

struct ManufacturerValue {
  decode::Reading Reading;
  decode::Field Field;  // only from record decoders
  bool Found = false;
  std::optional<Error> Err;
};
struct ManufacturerBilling {
  decode::BillingReset Reset;
  bool Found = false;
  std::optional<Error> Err;
};

ManufacturerValue ManufacturerSpecific(std::string_view code, ByteView telegram);
ManufacturerValue ManufacturerRecordValue(std::string_view code, const std::vector<Record>& records);
ManufacturerBilling ManufacturerBillingReset(std::string_view code, ByteView telegram);
// False when no patcher is known for the code; otherwise the patcher's result.
Result<bool> PatchManufacturerSpecific(std::string_view code, std::span<std::uint8_t> telegram, std::int64_t value);

}  // namespace orvanta::decode
