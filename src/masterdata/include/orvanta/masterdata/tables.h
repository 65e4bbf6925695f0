#pragma once

// The three master data tables as the page's grid edits them: rows of
// texts, read back into records with their checks, and the check that a
// renamed key leaves nothing behind.

#include <string>
#include <string_view>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/masterdata/edit.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {

struct UnitRow {
  std::string ID, Name, AreaM2;
};
struct MeterPointRow {
  std::string ID, UnitID, Room, Kind;
};
using MeterRow = MeterForm;  // OriginalNumber unused

UnitRow unitRowOf(const Unit& u);
MeterPointRow meterPointRowOf(const MeterPoint& p);
// With the kind of its meter point (0 when there is none).
MeterRow meterRowFromMeter(const MasterData& md, const Meter& m);
MeterRow meterRowOf(const Meter& m, Kind kind);
// By the position of the meter point in the list (unknown first), then by
// installation day; stable.
std::vector<Meter> meterRowsInTableOrder(const MasterData& md);

// The rows as the grid exchanges them (JSON lists of objects of texts).
std::string unitRowsJSON(const std::vector<UnitRow>& rows);
std::string meterPointRowsJSON(const std::vector<MeterPointRow>& rows);
std::string meterRowsJSON(const std::vector<MeterRow>& rows);
Result<std::vector<UnitRow>> unitRowsFromJSON(std::string_view text);
Result<std::vector<MeterPointRow>> meterPointRowsFromJSON(std::string_view text);
Result<std::vector<MeterRow>> meterRowsFromJSON(std::string_view text);

std::vector<UnitRow> unitRowsOf(const MasterData& md);
std::vector<MeterPointRow> meterPointRowsOf(const MasterData& md);
std::vector<MeterRow> meterRowsOf(const MasterData& md);

// The records of the rows, or the message of the first bad row.
Result<std::vector<Unit>> parseUnitRows(const std::vector<UnitRow>& rows);
Result<std::vector<MeterPoint>> parseMeterPointRows(const std::vector<MeterPointRow>& rows);
Result<std::vector<Meter>> parseMeterTableRows(const std::vector<MeterRow>& rows, const MasterData& stored);

// The message when replacing a table of `stored` by `next` would leave a
// reference to a key that is gone; empty when nothing is left behind.
std::string orphanedByRename(std::string_view table, const MasterData& stored, const MasterData& next);

}  // namespace orvanta::masterdata
