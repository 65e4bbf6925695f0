#pragma once

// The tables as semicolon text for spreadsheets: the export of each table,
// and the import of pasted text with German or English column names in any
// order and any subset, planned row by row before anything is applied.
// Also the whole master data as one JSON file.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {

struct CSVTable {
  std::string_view Key, Label, Header;
};
// "units", "meterpoints", "meters", or none.
std::optional<CSVTable> csvTable(std::string_view key);

std::string csvUnits(const MasterData& md);
std::string csvMeterPoints(const MasterData& md);
std::string csvMeters(const MasterData& md);
std::string csvOf(std::string_view table, const MasterData& md);

// A header cell's column ("unit", "name", "area", "place", "room", "kind",
// "number", "aes", "installed", "start", "factor", "freeze", "removed",
// "end"), or empty.
std::string csvColumnName(std::string_view cell);

struct CSVRecord {
  int Line = 0;
  std::map<std::string, std::string> Values;
  bool has(const std::string& column) const { return Values.contains(column); }
};
struct ParsedCSV {
  std::vector<CSVRecord> Records;
  std::vector<std::string> Unknown;
};
// A message when nothing can be read.
Result<ParsedCSV> parseCSV(std::string_view text);

struct ImportRow {
  int Line = 0;
  std::string Key, Action, Values, Problem;
  bool OK() const { return Problem.empty(); }
};
struct ImportPreview {
  std::string Table, Label, CSV;
  std::vector<std::string> Unknown;
  std::vector<ImportRow> Rows;
  int Accept = 0;
};
struct Applied {
  std::vector<ImportRow> Rows;
  MasterData Result;
};
Applied applyRecords(std::string_view table, const std::vector<CSVRecord>& records, const MasterData& md);
Result<ImportPreview> planImport(std::string_view table, std::string_view text, const MasterData& md);

std::optional<Kind> kindFromCSV(std::string_view text);
// Shortest decimal, first "." as ",".
std::string germanNumber(double value);

// The whole master data as the export file, every element on its own line;
// `exportedAt` as "2006-01-02T15:04:05".
std::string masterDataExport(const MasterData& md, std::string_view exportedAt);

}  // namespace orvanta::masterdata
