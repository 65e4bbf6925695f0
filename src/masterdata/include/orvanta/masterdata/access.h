#pragma once

// The tenants' accesses as the page's grid shows them, the checks on
// saving the list and the access tokens.

#include <string>
#include <string_view>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {

// One grid row; days as DD.MM.YYYY, the token empty for a new row.
struct AccessGridRow {
  std::string Token, UnitID, Start, End, Email, Name;
};

AccessGridRow accessGridRowFromAccess(const Access& a);
std::vector<AccessGridRow> accessGridRowsFrom(const std::vector<Access>& accesses);
// The rows as the grid exchanges them: a JSON list of objects with the keys
// "token", "unit_id", "start", "end", "email".
std::string accessGridJSON(const std::vector<AccessGridRow>& rows);
Result<std::vector<AccessGridRow>> accessGridRowsFromJSON(std::string_view text);

struct AccessList {
  std::vector<Access> Accesses;
  int New = 0;
};
// The new list in row order, or the message of the first invalid row. Rows
// without token get a new one; stored accesses not among the rows are gone.
Result<AccessList> parseAccessGridRows(const std::vector<AccessGridRow>& rows, const std::vector<Unit>& units,
                                       const std::vector<Access>& existing);

bool looksLikeEmail(std::string_view text);

// `groups` groups of four characters from "23456789ABCDEFGHJKMNPQRSTUVWXYZ",
// joined by "-", from the system's random source.
Result<std::string> randomGroupedSecret(int groups);

}  // namespace orvanta::masterdata
