#pragma once

// Values read back out of the archive: the current value of a telegram, the
// value that stands for a day, the value a meter froze at its billing date,
// and whether a meter reports a fault.

#include <cstdint>
#include <optional>
#include <string>

#include "orvanta/archive/store.h"
#include "orvanta/decode/decode.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::billing {

using telegram::Day;

inline const Error errUndecodable{"telegram content not decodable"};

struct MonthlyValue {
  std::string Meter;
  telegram::Day Day;
  std::int64_t Value = 0;
};

struct BillingResetValue {
  std::string Meter;
  std::int64_t Value = 0;
  decode::Date Date;
  bool HasDate = false;
};

// Nothing (no error) when the telegram gives no value, for example under a
// wrong key; an error wrapping errUndecodable when its content is damaged.
Result<std::optional<decode::Reading>> ReadValue(const archive::Entry& entry, const masterdata::AESKey& key);
Result<std::optional<MonthlyValue>> FindReading(archive::Store& store, const std::string& meterNumber,
                                                const masterdata::AESKey& key, const Day& target, int lookbackDays);
Result<std::optional<BillingResetValue>> ReadBillingReset(const archive::Entry& entry, const masterdata::AESKey& key);
Result<std::optional<BillingResetValue>> FindBillingReset(archive::Store& store, const std::string& meterNumber,
                                                          const masterdata::AESKey& key, const Day& resetDay,
                                                          int lookaheadDays);
bool EntryReportsError(const archive::Entry& entry, const masterdata::AESKey& key);
Result<bool> MeterReportsError(archive::Store& store, const std::string& meterNumber, const masterdata::AESKey& key);

// The three-letter manufacturer and the device type of a raw telegram,
// from its identity and, when it decrypts, its enhanced identification.
struct DeviceIdentity {
  std::string Manufacturer;
  std::uint8_t Medium = 0;
};
DeviceIdentity deviceIdentity(ByteView raw, const masterdata::AESKey& key);

// Meters the collectors hear that the master data do not know.
struct DetectedMeter {
  std::string Number;
  masterdata::Kind Kind;
  bool KindOK = false;
  std::string TypeName;
  std::string LastSeen;  // DD.MM.YYYY
};
std::vector<DetectedMeter> detectedMeters(archive::Store* store, const Day& today, const masterdata::MasterData& md);

}  // namespace orvanta::billing
