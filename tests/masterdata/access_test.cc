/*
 * Checks how grid rows become the access list. parseAccessGridRows takes the rows, the units they
 * may name and the accesses that already exist; it returns either a new list with a count of new
 * entries or an error for the first bad row. The random tokens and the JSON form of the grid are
 * tested on their own. No state is shared between the tests.
 */
#include "orvanta/masterdata/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fixture.h"

namespace orvanta::masterdata {
namespace {

TEST(Access, NewRowsGetDistinctTokensOfThreeGroups) {
  const MasterData md = SmallHouse();
  // The third row holds nothing but a space, so it is dropped instead of failing for its missing
  // unit; that leaves two accesses.
  const auto list = parseAccessGridRows(
      {{"", "W1", "1.2.2025", "", ""}, {"", "W2", "01.02.2025", "", "a@b"}, {"", "", " ", "", ""}}, md.Units, {});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Accesses.size(), 2U);
  EXPECT_EQ(list->New, 2);
  // The classes leave out 0, 1, I, L and O, which are easily misread.
  const std::regex form("^[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}$");
  EXPECT_TRUE(std::regex_match(list->Accesses[0].Token, form)) << list->Accesses[0].Token;
  EXPECT_NE(list->Accesses[0].Token, list->Accesses[1].Token);
  EXPECT_EQ(list->Accesses[0].Start, D("2025-02-01"));
  EXPECT_EQ(list->Accesses[1].Start, D("2025-02-01"));
  EXPECT_EQ(list->Accesses[1].Email, "a@b");
}

TEST(Access, TokensUseTheWholeAlphabet) {
  std::set<char> seen;
  // At twelve characters a token this draws 2400 times from 31 characters, so a missing one by
  // chance is practically impossible.
  for (int i = 0; i < 200; ++i) {
    const auto token = randomGroupedSecret(3);
    ASSERT_TRUE(token);
    for (char c : *token) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 32U);  // 31 characters and the dash
}

TEST(Access, RowsKeepTheirTokenAndChangeTheRest) {
  const MasterData md = SmallHouse();
  // The token matches an existing access, so it stays as it is, even without the dashes of new
  // tokens.
  const auto list = parseAccessGridRows({{"ABCDEFGH", "W2", "2024-01-01", "31.12.2025", " neu@example.org "}},
                                        md.Units, md.Accesses);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Accesses.size(), 1U);
  EXPECT_EQ(list->New, 0);
  EXPECT_EQ(list->Accesses[0].Token, "ABCDEFGH");
  EXPECT_EQ(list->Accesses[0].UnitID, "W2");
  EXPECT_EQ(list->Accesses[0].End, D("2025-12-31"));
  EXPECT_EQ(list->Accesses[0].Email, "neu@example.org");

  // The rows are the whole list, not a set of changes: an existing access without a row is gone
  // afterwards.
  const auto none = parseAccessGridRows({}, md.Units, md.Accesses);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Accesses.empty());
}

TEST(Access, TheFirstInvalidRowNamesItself) {
  const MasterData md = SmallHouse();
  const struct {
    AccessGridRow row;
    const char* message;
  } cases[] = {
      {{"", "", "", "", "mieter@example.org"}, "Zugang Zeile 2: unbekannte Wohnung."},
      {{"", "W9", "1.1.2025", "", ""}, "Zugang Zeile 2: unbekannte Wohnung."},
      {{"", "W1", "31.02.2025", "", ""}, "Zugang Zeile 2: ungültiges Beginn-Datum."},
      {{"", "W1", "1.1.2025", "morgen", ""}, "Zugang Zeile 2: ungültiges Ende-Datum."},
      {{"", "W1", "1.1.2025", "", "@example.org"}, "Zugang Zeile 2: E-Mail-Adresse sieht ungültig aus."},
      {{"", "W1", "1.1.2025", "", "mieter@"}, "Zugang Zeile 2: E-Mail-Adresse sieht ungültig aus."},
      {{"", "W1", "1.1.2025", "", "mie ter@example.org"}, "Zugang Zeile 2: E-Mail-Adresse sieht ungültig aus."},
      {{"GONE-GONE", "W1", "1.1.2025", "", ""},
       "Zugang GONE-GONE: unbekannt oder in der Zwischenzeit entfernt — bitte Seite neu laden."},
  };
  for (const auto& c : cases) {
    // The valid row in front makes the bad one row 2, counted from 1. The first case also lacks a
    // start date, yet the unit is reported, so units are checked before dates.
    const auto list = parseAccessGridRows({{"ABCDEFGH", "W1", "1.1.2024", "", ""}, c.row}, md.Units, md.Accesses);
    ASSERT_FALSE(list) << c.message;
    EXPECT_EQ(list.error().Text(), c.message);
  }
  EXPECT_TRUE(looksLikeEmail("a@b"));
  EXPECT_FALSE(looksLikeEmail("a\t@b"));
}

TEST(Access, GridJSON) {
  const auto rows = accessGridRowsFrom(SmallHouse().Accesses);
  const std::string text = accessGridJSON(rows);
  EXPECT_EQ(text, R"([{"token":"ABCDEFGH","unit_id":"W1","start":"01.01.2024","end":"","email":"mieter@example.org","name":""}])");
  const auto back = accessGridRowsFromJSON(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0).Start, "01.01.2024");
  // In turn: no text, an object instead of a list, an element that is no object, a number where
  // text belongs, and a truncated list.
  for (const char* bad : {"", "{}", "[1]", R"([{"unit_id":5}])", "[{"}) {
    EXPECT_FALSE(accessGridRowsFromJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvanta::masterdata
