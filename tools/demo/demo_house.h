#pragma once

// The invented "Testhaus": its master data and, for every meter and day,
// the telegram the meter would send. Deterministic: the same inputs give
// the same house, values and bytes (apart from the nonces and salts of
// sealed files).

#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/common/hex.h"
#include "orvanta/common/instant.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::demo {

enum class Style { HCA, Water, QundisHeat, TechemHCA };

struct DemoMeter {
  masterdata::Meter Meter;
  demo::Style Style = demo::Style::HCA;
  std::string Manufacturer;
  std::uint8_t Medium = 0;
  std::uint8_t Version = 1;
  double DailyBase = 0;          // consumption per day at full season
  double Seasonal = 0;           // 1: heating (winter only), 0: all year
  std::int64_t InitialRegister = 0;
  bool Encrypted = true;
};

struct DemoHouse {
  masterdata::MasterData MasterData;
  std::vector<DemoMeter> Meters;
  telegram::Day First;
  telegram::Day Last;
};

DemoHouse BuildDemoHouse();

// The register value at the end of `day` (cumulative for water and heat
// meters; since the last billing date for heat cost allocators) and the
// value at the last billing date before it.
struct Registers {
  std::int64_t Current = 0;
  std::int64_t AtBillingDate = 0;
  telegram::Day BillingDate;  // empty before the first billing date
};

// Walks a meter's days in order; each step gives that day's registers.
class MeterWalk {
 public:
  MeterWalk(const DemoMeter& meter, telegram::Day from);
  Registers Next();
  const telegram::Day& Day() const { return day_; }

 private:
  const DemoMeter& meter_;
  telegram::Day day_;
  double cumulative_ = 0;
  double sinceBilling_ = 0;
  Registers last_;
  bool started_ = false;
};

// Whether the collector received the meter on that day (some days are lost).
bool Received(const DemoMeter& meter, const telegram::Day& day);
// When the collector received it (Berlin time of day varies by meter and day).
Instant ReceptionTime(const DemoMeter& meter, const telegram::Day& day);
// The telegram as the meter sends it, encrypted when the meter does.
Bytes TelegramFor(const DemoMeter& meter, const telegram::Day& day, const Registers& registers);

}  // namespace orvanta::demo
