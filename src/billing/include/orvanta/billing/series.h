#pragma once

// Monthly consumption of meter points, unit reports and the building
// comparison. Every figure comes from the archive at the time of the call;
// a Cache shared by the calls of one evaluation only saves work, it never
// changes a result.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "orvanta/billing/readings.h"

namespace orvanta::billing {

struct MeterReading {
  std::string MeterPointID;
  std::string Room;
  MonthlyValue Previous;
  MonthlyValue Current;
  double RawConsumption = 0;
  double Factor = 1;
  double Consumption = 0;
};

struct YearPoint {
  std::string Month;
  double Value = 0;
  bool Found = false;
};

struct YearSeries {
  masterdata::Kind Kind;
  int Year = 0;
  std::array<YearPoint, 12> CurrentYear;
  std::array<YearPoint, 12> PriorYear;
};

using FreezeMonthLookup = std::function<int(const std::string& meter, const Day& day)>;
using FactorLookup = std::function<double(const std::string& meter, const Day& day)>;
using SwapLookup = std::function<std::optional<SwapCorrection>(const std::string& outgoing, const std::string& incoming)>;

std::vector<Day> MonthEnds(const Day& from, const Day& to);
// The meter a point has on a day: the one installed last on or before it,
// the earlier in master data order on equal days (MasterData::ActiveMeter).
const masterdata::Meter* ActiveAmong(const MeterIndex::List& meters, const Day& day);
// MasterData::MeterByNumber over the meters of one number: the first in
// master data order that is active on the day.
const masterdata::Meter* FirstActive(const MeterIndex::List& meters, const Day& day);
// The cache's index of the master data when it serves them, or one of the
// meters of `pointID` made in `own`.
const MeterIndex& IndexFor(Cache* cache, const masterdata::MasterData& md, const std::string& pointID,
                           std::optional<MeterIndex>& own);
Result<std::vector<MonthlyValue>> MonthlyReadingsForMeterPoint(Source src, const masterdata::MasterData& md,
                                                               const std::string& meterPointID,
                                                               const std::vector<Day>& monthEnds, int lookbackDays);
Result<MonthResult> CalculateMonth(const std::string& month, const MonthlyValue& previous, const MonthlyValue& current,
                                   const std::optional<SwapCorrection>& swap, bool billingReset, double factor);
// The last day of the freeze month on or after `day`: the billing date a
// meter of that freeze month reaches next (February's as its month end,
// as the monthly figures read it).
Day NextBillingMonthEnd(int freeze, const Day& day);
// Each month's result from neighbouring readings (month ends with a value).
// A month whose billing date restart has no value for the billing date
// itself, or whose meter has a factor no save lets through, has none.
Result<std::vector<MonthResult>> CalculateSeries(const std::vector<MonthlyValue>& readings,
                                                 const FreezeMonthLookup& freezeMonth, const FactorLookup& factor,
                                                 const SwapLookup& swap);
Result<std::vector<MonthResult>> MeterPointSeries(Source src, const masterdata::MasterData& md,
                                                  const std::string& meterPointID, const Day& start, const Day& end,
                                                  int lookbackDays);
// The results of the months `labels` ("YYYY-MM") of the series
// MeterPointSeries gives, each nothing when the series has none, read from
// only the month ends those months need.
Result<std::vector<std::optional<MonthResult>>> MeterPointMonths(Source src, const masterdata::MasterData& md,
                                                                 const std::string& meterPointID, const Day& start,
                                                                 const Day& end, const std::vector<std::string>& labels,
                                                                 int lookbackDays);
// The first result labelled `label` ("YYYY-MM"), if any.
std::optional<MonthResult> FirstLabelled(const std::vector<MonthResult>& results, const std::string& label);
SwapLookup SwapLookupFromMasterData(const masterdata::MasterData& md, const std::string& meterPointID);
std::string OffsetMonth(std::string_view label, int n);
Result<YearSeries> YearOverYearSeries(Source src, const masterdata::MasterData& md, const std::string& unitID,
                                      masterdata::Kind kind, int year, int lookbackDays);

// ---- unit reports --------------------------------------------------------------

struct KindReport {
  masterdata::Kind Kind;
  MonthResult CurrentMonth;
  std::optional<MonthResult> PriorMonth;
  std::optional<MonthResult> PriorYearMonth;
  std::vector<MonthResult> History;
  double KWh = 0;
  bool KWhApplicable = false;
  double PriorMonthKWh = 0;
  double PriorYearMonthKWh = 0;
  double ComparisonPercent = 0;
  bool ComparisonApplicable = false;
  double ComparisonOwnPerM2 = 0;
  double ComparisonAvgPerM2 = 0;
  std::vector<MeterReading> Readings;
};

struct MeterPointReport {
  std::string MeterPointID;
  std::string Room;
  MonthlyValue CurrentReading;
  MonthResult CurrentMonth;
  std::optional<MonthResult> PriorMonth;
  std::optional<MonthResult> PriorYearMonth;
  std::vector<MonthResult> History;
};

struct UnitReport {
  std::string UnitID;
  std::string Month;
  std::vector<KindReport> Kinds;
  std::map<int, double> ComparisonPerM2;  // by kind value
};

inline constexpr std::array<int, 4> kindDisplayOrder{0, 3, 1, 2};

struct KWhFigure {
  double KWh = 0;
  bool Applicable = false;
};
KWhFigure ToKWh(masterdata::Kind kind, double consumption, const masterdata::Building& building);

// What a unit report holds: every figure, or only the month's own and its
// comparisons (no History), which needs a third of the archive's rows.
enum class Detail { WithHistory, MonthOnly };

Result<UnitReport> BuildUnitReport(Source src, const masterdata::MasterData& md, const masterdata::Building& building,
                                   const std::string& unitID, const Day& targetMonth, int lookbackDays,
                                   Detail detail = Detail::WithHistory);
Result<double> BuildingComparisonForMonth(Source src, const masterdata::MasterData& md, masterdata::Kind kind,
                                          const Day& targetMonth, int lookbackDays);
Result<double> BuildingComparison(const std::map<std::string, double>& consumptionPerUnit,
                                  const std::map<std::string, double>& areaPerUnitM2);

}  // namespace orvanta::billing
