#pragma once

#include <array>
#include <cctz/time_zone.h>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"
#include "orvanta/common/instant.h"

namespace orvanta::telegram {

// ---- Days ----------------------------------------------------------------

// A calendar day in the zone Europe/Berlin, held as "YYYY-MM-DD"; the text
// order is the date order. The default value is the empty "no day".
class Day {
 public:
  Day() = default;

  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }
  bool Before(const Day& other) const { return text_ < other.text_; }
  Day AddDays(int n) const;
  int Month() const;
  int DaysUntil(const Day& other) const;
  Day FirstOfMonth() const;
  Day LastOfMonth() const;

  friend bool operator==(const Day&, const Day&) = default;
  friend auto operator<=>(const Day& a, const Day& b) { return a.text_ <=> b.text_; }

 private:
  friend Result<Day> ParseDay(std::string_view text);
  friend Day DayOf(Instant instant);
  explicit Day(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

Result<Day> ParseDay(std::string_view text);
Day DayOf(Instant instant);
// Days of a month, leap years counted (month 1 to 12).
int DaysInMonth(int year, int month);

// The system's one zone, Europe/Berlin, from the data inside the program.
const cctz::time_zone& Local();

// Loads the start-up tables (zone, manufacturer names); the program calls it
// once at start and stops on an error.
Status Init();

// ---- Frames --------------------------------------------------------------

inline const Error ErrTooShort{"telegram: frame shorter than header"};
inline const Error ErrMeterNumber{"telegram: invalid meter number (non-BCD digit)"};

struct Identity {
  std::uint16_t M = 0;
  std::array<std::uint8_t, 4> A{};
  std::uint8_t Ver = 0;
  std::uint8_t Med = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// One telegram from the L-field on, without link layer CRCs. Rest and Raw
// are views of the caller's bytes, which must outlive the frame.
struct Frame {
  std::uint8_t L = 0;
  std::uint8_t C = 0;
  std::uint16_t M = 0;
  std::array<std::uint8_t, 4> A{};
  std::uint8_t Ver = 0;
  std::uint8_t Med = 0;
  std::uint8_t CI = 0;
  ByteView Rest;
  ByteView Raw;

  Result<std::string> MeterNumber() const;
  telegram::Identity Identity() const;
};

Result<Frame> ParseWMBus(ByteView bytes);

// Where the transport header of a frame puts things; offsets count from the
// L-field.
struct TransportHeader {
  bool HasConfigWord = false;
  int ConfigWordOffset = 0;
  int DataOffset = 0;
  int AccessNumberOffset = 0;  // -1: the frame has no access number
  friend bool operator==(const TransportHeader&, const TransportHeader&) = default;
};

// The header layout, or nothing when the CI is not one the system reads.
std::optional<TransportHeader> IdentifyTransportHeader(std::uint8_t ci, ByteView raw);

bool ManufacturerSpecificCI(std::uint8_t ci);

// ---- Tables --------------------------------------------------------------

std::string Manufacturer(std::uint16_t m);
std::optional<std::string> ManufacturerName(std::string_view code);

struct DeviceType {
  std::uint8_t Code = 0;
  std::string_view Abbr;
  std::string_view Name;
};
std::optional<DeviceType> IdentifyDeviceType(std::uint8_t med);

}  // namespace orvanta::telegram
