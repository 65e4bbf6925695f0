/*
 * Writes cells and lines of semicolon-separated text and parses delimited text back into rows.
 * CSVLine runs each cell through CSVCell, which first puts an apostrophe before text a spreadsheet
 * could take for a formula and then adds quotes if needed. ParseCSVRows undoes the quoting but
 * leaves the apostrophe, which UnneutralisedCell takes off.
 */
#include "orvanta/common/csv.h"

#include <algorithm>

#include "orvanta/common/strings.h"

namespace orvanta {
namespace {

// "-5", "-1.234,5": a negative number stays as it is.
bool NegativeNumber(std::string_view text) {
  if (!text.starts_with('-') || text.size() < 2) return false;
  const std::string_view rest = text.substr(1);
  // At least one digit is required, so "-.," is not a number; "-5+3" fails on the plus sign.
  return std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }) &&
         std::any_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool NeedsQuotes(std::string_view cell) {
  // Blanks at either end need quotes because ParseCSVRows trims unquoted cells.
  return cell.find_first_of(";\"\r\n") != std::string_view::npos ||
         (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t' || cell.back() == ' ' || cell.back() == '\t'));
}

}  // namespace

bool FormulaLike(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '@':
    case '\t':
    case '\r':
      return true;
    case '-':
      return !NegativeNumber(text);
    case '\'':
      // An apostrophe before a formula counts too, so "'=1" is written as "''=1" and
      // UnneutralisedCell, taking off one, gives back "'=1". "'abc" is written unchanged.
      return FormulaLike(text.substr(1));
    default:
      return false;
  }
}

std::string NeutralisedCell(std::string_view text) {
  return FormulaLike(text) ? "'" + std::string(text) : std::string(text);
}

std::string UnneutralisedCell(std::string_view text) {
  return text.starts_with('\'') && FormulaLike(text.substr(1)) ? std::string(text.substr(1)) : std::string(text);
}

std::string CSVCell(std::string_view text) {
  const std::string cell = NeutralisedCell(text);
  if (!NeedsQuotes(cell)) return cell;
  std::string out = "\"";
  for (const char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string CSVLine(const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ';';
    line += CSVCell(cells[i]);
  }
  return line;
}

std::vector<CSVRow> ParseCSVRows(std::string_view text, char separator) {
  std::vector<CSVRow> records;
  CSVRow record;
  std::string cell;
  bool quoted = false;       // inside quotes
  bool wasQuoted = false;    // the cell began with a quote: kept as it is
  bool cellStarted = false;  // anything but blanks seen in the cell
  int line = 1;
  record.Line = 1;
  const auto endCell = [&] {
    record.Cells.push_back(wasQuoted ? cell : Trim(cell));
    cell.clear();
    wasQuoted = cellStarted = false;
  };
  const auto endRecord = [&] {
    endCell();
    // A blank line ends as one empty cell and is dropped, as is the empty rest after a final line
    // break.
    const bool empty = record.Cells.size() == 1 && record.Cells[0].empty();
    if (!empty) records.push_back(std::move(record));
    record = CSVRow{};
    record.Line = line;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        continue;
      } else {
        if (c == '\n') ++line;
        cell += c;
      }
      continue;
    }
    if (c == '"' && !cellStarted) {
      // A quote opens a quoted cell only at the cell's start; in 5" it is an ordinary character.
      quoted = wasQuoted = cellStarted = true;
      cell.clear();  // blanks before the quote
    } else if (c == separator) {
      endCell();
    } else if (c == '\n') {
      // Counted before endRecord, which gives the new value to the next record as its Line.
      ++line;
      endRecord();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    } else if (!(wasQuoted && (c == ' ' || c == '\t'))) {
      // Blanks after a closing quote are dropped; anything else is taken
      // into the cell as written rather than lost.
      cell += c;
      if (c != ' ' && c != '\t') cellStarted = true;
    }
  }
  // Takes in a last line without a line break; a quote that is never closed also ends here, with
  // the rest of the text in its cell.
  endRecord();
  return records;
}

}  // namespace orvanta
