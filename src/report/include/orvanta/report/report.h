#pragma once

// The month report of a house (one line per unit and kind) and the German
// forms of numbers and month names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/billing/series.h"

namespace orvanta::report {

struct Amount {
  std::string Month;
  double Value = 0;
  double KWh = 0;
  bool HasKWh = false;
};

struct Kind {
  masterdata::Kind Kind;
  std::string Label;
  std::string Unit;
  Amount Current;
  std::optional<Amount> Prior;
  std::optional<Amount> PriorYear;
  bool HasComparison = false;
  double OwnPerM2 = 0;
  double AvgPerM2 = 0;
  bool NoKWh = false;

  std::string Format(const Amount& amount) const;
  std::string PerM2(double v) const;
  std::string Change() const;
};

struct Unit {
  std::string ID;
  std::string Name;
  std::string Month;
  std::vector<report::Kind> Kinds;
  std::vector<masterdata::Access> Tenants;

  std::vector<std::string> Problems() const;
};

// The report of the month "YYYY-MM" for every unit, in master data order.
Result<std::vector<Unit>> Build(billing::Source src, const masterdata::MasterData& md, std::string_view month,
                                int lookbackDays);

std::string Number(double v, int decimals);
// The name of the first unit with this ID and a name; else the ID.
std::string UnitName(const masterdata::MasterData& md, const std::string& id);
std::string MonthLabel(std::string_view month);
// "Januar" … "Dezember" for 1 … 12.
std::string_view MonthName(int month);

}  // namespace orvanta::report
