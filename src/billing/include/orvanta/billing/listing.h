#pragma once

// The archive entry by entry, decoded and placed in the house: the rows of
// the readings page and its CSV file, one summary per meter, and the
// key-day table with one value per meter for a billing program.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvanta/archive/store.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::billing {

// How far the key-day table looks back for a readable value.
inline constexpr int kKeyDayLookbackDays = 5;

// Where a meter point sits: its room and unit; the unit named by its name,
// else its ID, or "Hauszähler" for a meter point of no unit. Empty for a
// meter point the master data do not have.
struct Place {
  std::string UnitID;
  std::string UnitName;
  std::string Room;
};
Place placeOf(const masterdata::MasterData& md, std::string_view meterPointID);

struct ReadingRow {
  std::string MeterID;
  std::string Day;
  std::string ReceivedAt;  // "2006-01-02 15:04:05", local time
  int RSSI = 0;
  std::string UnitID;
  std::string UnitName;
  std::string MeterPointID;
  std::string Room;
  std::string DeviceType;
  std::string DeviceTypeName;
  std::string Manufacturer;
  std::string ManufacturerName;
  int FreezeMonth = 0;
  double Factor = 0;
  bool Evaluable = false;
  std::int64_t Value = 0;
  std::string ValueUnit = "unknown";
  bool Error = false;
  std::string DecodeURL;
};

// The rows of the entries with from <= day <= to, of the given meters (all
// when none), sorted by day and meter number. `analyzerBase` is the address
// of the online telegram analyser the rows link to.
Result<std::vector<ReadingRow>> buildReadingRows(archive::Store& store, const telegram::Day& from,
                                                 const telegram::Day& to, std::span<const std::string> meterIDs,
                                                 const masterdata::MasterData& md, const std::string& analyzerBase);

// One row per meter number: its latest row, sorted by meter number.
std::vector<ReadingRow> summarizeMeters(std::span<const ReadingRow> rows);

// The JSON array of the rows, and of the summaries (with their factors).
std::string readingRowsJSON(std::span<const ReadingRow> rows);
// A part of readingRowsJSON: the rows [begin, end), with the list's
// brackets where the part begins or ends it; the parts in order make the
// whole text.
void appendReadingRowsJSON(std::string& out, std::span<const ReadingRow> rows, std::size_t begin, std::size_t end);
std::string meterSummaryJSON(std::span<const ReadingRow> summaries);

// The CSV download of the rows: header and one line per row.
std::string readingsCSV(std::span<const ReadingRow> rows);

struct KeyDayRow {
  std::string UnitName;
  std::string MeterPointID;
  std::string Room;
  std::string Kind;
  std::string MeterID;
  bool Found = false;
  std::string Value;
  std::string Unit;
  std::string Factor;
  std::string Rated;
  std::string ReadingDay;  // YYYY-MM-DD, empty when nothing was found
  std::string Note;
};

// One row per meter active on the key day, in the order of units and
// meter points of the master data.
Result<std::vector<KeyDayRow>> buildKeyDayRows(archive::Store& store, const telegram::Day& day,
                                               const masterdata::MasterData& md);
// The CSV download of the key-day table, byte order mark first.
std::string keyDayCSV(const telegram::Day& day, std::span<const KeyDayRow> rows);

// The raw value times the factor (water in m³), rounded to three decimals;
// empty for a factor that masterdata::FactorProblem refuses.
std::string ratedReading(masterdata::Kind kind, std::int64_t raw, double factor);

}  // namespace orvanta::billing
