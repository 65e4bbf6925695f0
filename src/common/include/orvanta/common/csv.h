#pragma once

// The semicolon dialect of the program's CSV files, written and read the
// one way: cells that a spreadsheet would run as a formula are neutralised
// with a leading apostrophe, cells that hold the separator, a double quote
// or a line break are quoted.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// True when a spreadsheet would take the text for a formula ("=…", "+…",
// "@…", "-…" that is no number, a leading tab or carriage return), also
// behind apostrophes that a neutralised cell already carries.
bool FormulaLike(std::string_view text);
// The text with an apostrophe in front when it is FormulaLike;
// UnneutralisedCell takes exactly that apostrophe off again.
std::string NeutralisedCell(std::string_view text);
std::string UnneutralisedCell(std::string_view text);

// One cell as written: neutralised, then quoted where a reader needs it.
std::string CSVCell(std::string_view text);
// Cells joined by ";", each written by CSVCell.
std::string CSVLine(const std::vector<std::string>& cells);

// The records of a text in the dialect: quoted cells may hold separators,
// doubled quotes and line breaks (CR LF inside them read as LF); unquoted
// cells are trimmed. `separator` is ';' or '\t'. Empty lines are skipped.
struct CSVRow {
  int Line = 0;  // where the record begins, counted from 1
  std::vector<std::string> Cells;
};
std::vector<CSVRow> ParseCSVRows(std::string_view text, char separator);

}  // namespace orvanta
