// The one CSV dialect of the program's downloads and imports.

#include "orvanta/common/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvanta {
namespace {

using ::testing::ElementsAre;

// The apostrophe goes in before the quoting: =A1;B1 first becomes '=A1;B1 and is then quoted for
// its semicolon. A leading minus is left alone where the cell reads as a number, as in -5 or
// -1.234,5, but not in -Keller. Text that already has an apostrophe before such a character gets a
// second one, while 'x needs none.
TEST(CSV, CellsAreNeutralisedAndQuotedWhereNeeded) {
  const struct {
    const char* text;
    const char* cell;
  } cases[] = {
      {"Bad", "Bad"},
      {"", ""},
      {"-5", "-5"},
      {"-1.234,5", "-1.234,5"},
      {"12,5", "12,5"},
      {"=SUMME(A1)", "'=SUMME(A1)"},
      {"+49 30", "'+49 30"},
      {"@x", "'@x"},
      {"-Keller", "'-Keller"},
      {"'=x", "''=x"},
      {"'x", "'x"},
      {"\tx", "'\tx"},
      {"a;b", "\"a;b\""},
      {"sagt \"hallo\"", "\"sagt \"\"hallo\"\"\""},
      {"zwei\nZeilen", "\"zwei\nZeilen\""},
      {" Rand ", "\" Rand \""},
      {"=A1;B1", "\"'=A1;B1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CSVCell(c.text), c.cell) << c.text;
}

TEST(CSV, WrittenCellsReadBackAsTheyWere) {
  const std::vector<std::string> cells = {"=SUMME(A1)", "+49", "@x", "-x", "-5", "'=x", "''=x", "'x", "Bad", "",
                                          "a;b", "\"q\"", "zwei\nZeilen", " Rand ", "\tTab"};
  const std::string text = CSVLine(cells) + "\r\n" + CSVLine({"2", "x"}) + "\n";
  const auto rows = ParseCSVRows(text, ';');
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> back;
  // Parsing undoes only the quoting; the added apostrophe comes off here. '=x is the delicate
  // case: written as ''=x, it must lose exactly one.
  for (const auto& cell : rows[0].Cells) back.push_back(UnneutralisedCell(cell));
  EXPECT_EQ(back, cells);
  EXPECT_EQ(rows[1].Line, 3);  // the quoted line break counts
  EXPECT_THAT(rows[1].Cells, ElementsAre("2", "x"));
}

TEST(CSV, ReadingAsPeopleWriteIt) {
  const auto rows = ParseCSVRows(" a ; \"b;c\" ;d\n\n\"x\"\"y\" \r\n\"open\nto the end", ';');
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0].Cells, ElementsAre("a", "b;c", "d"));
  EXPECT_EQ(rows[1].Line, 3);
  EXPECT_THAT(rows[1].Cells, ElementsAre("x\"y"));
  EXPECT_THAT(rows[2].Cells, ElementsAre("open\nto the end"));  // an unclosed quote runs to the end
  EXPECT_THAT(ParseCSVRows("a\tb;c\n", '\t')[0].Cells, ElementsAre("a", "b;c"));
}

}  // namespace
}  // namespace orvanta
