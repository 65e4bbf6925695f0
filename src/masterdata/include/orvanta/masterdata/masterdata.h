#pragma once

// What is measured where: building, units, meter points, meters over time,
// tenant accesses; their JSON form, lookups, validation and the encrypted
// master data file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::masterdata {

using telegram::Day;

inline const Error ErrWrongPasswordOrCorrupt{
    "masterdata: wrong password, or the file is corrupted or was tampered with"};

// The consumption kind of a meter point.
struct Kind {
  int Value = 0;

  std::string_view String() const;
  bool Known() const { return Value >= 0 && Value <= 4; }
  bool Billable() const { return Value >= 0 && Value <= 3; }
  bool CountsKWh() const { return Value == 3; }
  // Hot and cold water: registers count litres, pages show m³.
  bool Water() const { return Value == 1 || Value == 2; }
  friend bool operator==(Kind, Kind) = default;
};
inline constexpr Kind kHeatCostAllocator{0};
inline constexpr Kind kHotWater{1};
inline constexpr Kind kColdWater{2};
inline constexpr Kind kHeatMeter{3};
inline constexpr Kind kGas{4};

struct Building {
  std::string Name;
  double HeatingKWhPerUnit = 0;
  double HotWaterKWhPerM3 = 0;
  bool UVICompact = false;

  double EffectiveHeatingKWhPerUnit() const { return HeatingKWhPerUnit != 0 ? HeatingKWhPerUnit : 1.0; }
  double EffectiveHotWaterKWhPerM3() const { return HotWaterKWhPerM3 != 0 ? HotWaterKWhPerM3 : 125.0; }
  friend bool operator==(const Building&, const Building&) = default;
};

struct Unit {
  std::string ID;
  std::string Name;
  double AreaM2 = 0;

  // How pages and files name the unit: its name, else its ID.
  const std::string& Label() const { return Name.empty() ? ID : Name; }
  friend bool operator==(const Unit&, const Unit&) = default;
};

struct MeterPoint {
  std::string ID;
  std::string UnitID;
  std::string Room;
  masterdata::Kind Kind;

  bool PartOfBilling() const { return !UnitID.empty() && Kind.Billable(); }
  bool InUnit(std::string_view unitID) const {
    return !unitID.empty() && unitID == UnitID && Kind.Billable();
  }
  friend bool operator==(const MeterPoint&, const MeterPoint&) = default;
};

using AESKey = std::array<std::uint8_t, 16>;

struct Meter {
  std::string Number;
  std::string MeterPointID;
  masterdata::AESKey AESKey{};
  Day InstalledAt;  // empty: installed since always
  std::int64_t StartReading = 0;
  std::optional<Day> RemovedAt;
  std::optional<std::int64_t> EndReading;
  double Factor = 0;
  int FreezeMonth = 0;

  bool Active(const Day& day) const;
  double EffectiveFactor() const { return Factor != 0 ? Factor : 1.0; }
  // The billing date in the month of `monthEnd`, when that is the freeze
  // month: its last day, February counted as 28 days.
  std::optional<Day> BillingDate(const Day& monthEnd) const;
  friend bool operator==(const Meter&, const Meter&) = default;
};

struct Access {
  std::string Token;
  std::string UnitID;
  Day Start;
  std::optional<Day> End;
  std::string Email;
  std::string Name;  // optional; files from before names have none
  friend bool operator==(const Access&, const Access&) = default;
};

struct MasterData {
  masterdata::Building Building;
  std::vector<Unit> Units;
  std::vector<MeterPoint> MeterPoints;
  std::vector<Meter> Meters;
  std::vector<Access> Accesses;
  // An empty list is written as [] once it was filled (or read as a list),
  // as null before.
  struct Filled {
    bool Units = false, MeterPoints = false, Meters = false, Accesses = false;
  } ListsFilled;

  std::vector<Meter> MetersAt(std::string_view meterPointID) const;
  std::optional<Meter> ActiveMeter(std::string_view meterPointID, const Day& day) const;
  std::optional<Meter> MeterByNumber(std::string_view number, const Day& day) const;
};

struct Diagnostics {
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
};

Diagnostics Validate(const MasterData& md);

// A meter number as printed on the device: exactly 8 ASCII digits.
bool IsMeterNumber(std::string_view text);

// The JSON document (keys in order, two-space indent, final line feed), and
// its reader; a bad document gives an error and nothing.
std::string ToJSON(const MasterData& md);
Result<MasterData> FromJSON(std::string_view text);

// Reads the password-encrypted master data file.
Result<MasterData> Load(const std::string& path, std::string_view password);

// The key of the encrypted file: Argon2id, 3 passes, 64 MiB, 4 lanes.
Result<std::array<std::uint8_t, 32>> FileKey(std::string_view password, const std::uint8_t* salt16);

}  // namespace orvanta::masterdata
