/*
 * Converts accesses between stored records, the texts of an editable grid and the grid's JSON, and
 * checks what comes back. Outward, records become rows and then a JSON array. Inward,
 * accessGridRowsFromJSON tests only the shape of the JSON, and parseAccessGridRows then tests the
 * content against the known units and the stored accesses. A row without a token is a new access
 * and gets a random one; a row with a token must match a stored access.
 */
#include "orvanta/masterdata/access.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "orvanta/common/strings.h"
#include "orvanta/masterdata/forms.h"

namespace orvanta::masterdata {
namespace {

// Digits and capitals without 0, 1, I, L and O, which are easily misread: 8 digits and 23 letters,
// 31 characters.
constexpr std::string_view kTokenAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

}  // namespace

AccessGridRow accessGridRowFromAccess(const Access& a) {
  return {a.Token, a.UnitID, formatDay(a.Start.String()), a.End ? formatDay(a.End->String()) : "", a.Email, a.Name};
}

std::vector<AccessGridRow> accessGridRowsFrom(const std::vector<Access>& accesses) {
  std::vector<AccessGridRow> rows;
  rows.reserve(accesses.size());
  for (const auto& a : accesses) rows.push_back(accessGridRowFromAccess(a));
  return rows;
}

std::string accessGridJSON(const std::vector<AccessGridRow>& rows) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    list.push_back({{"token", r.Token}, {"unit_id", r.UnitID}, {"start", r.Start}, {"end", r.End}, {"email", r.Email},
                    {"name", r.Name}});
  }
  return list.dump();
}

// Parses without exceptions. A key that is missing or null leaves its field empty and unknown keys
// are ignored, but a value of another type, such as a number, refuses the whole list.
Result<std::vector<AccessGridRow>> accessGridRowsFromJSON(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::unexpected(Error("not a list of rows"));
  std::vector<AccessGridRow> rows;
  for (const auto& item : doc) {
    if (!item.is_object()) return std::unexpected(Error("a row is no object"));
    AccessGridRow row;
    const std::pair<const char*, std::string*> fields[] = {
        {"token", &row.Token}, {"unit_id", &row.UnitID}, {"start", &row.Start},
        {"end", &row.End},     {"email", &row.Email},    {"name", &row.Name}};
    for (const auto& [key, target] : fields) {
      const auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return std::unexpected(Error(fmt::format("{} is no text", key)));
      *target = it->get<std::string>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A coarse test: a@b passes, while @b, a@ and a text with a blank or tab fail. Only the position
// of the first @ counts.
bool looksLikeEmail(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at == text.size() - 1) return false;
  return text.find_first_of(" \t") == std::string_view::npos;
}

Result<std::string> randomGroupedSecret(int groups) {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return std::unexpected(Error("random source unavailable"));
  std::string out;
  for (int i = 0; i < groups * 4; ++i) {
    // Three groups give 12 random characters and two hyphens, in the form XXXX-XXXX-XXXX.
    if (i > 0 && i % 4 == 0) out += '-';
    // Uniform over the alphabet: a plain byte modulo 31 would favour its
    // first eight characters.
    out += kTokenAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kTokenAlphabet.size()))];
  }
  return out;
}

// The first row with a problem refuses the whole list, so the caller gets either the non-blank
// rows in grid order or an error.
Result<AccessList> parseAccessGridRows(const std::vector<AccessGridRow>& rows, const std::vector<Unit>& units,
                                       const std::vector<Access>& existing) {
  const auto fail = [](std::string message) -> Result<AccessList> { return std::unexpected(Error(std::move(message))); };
  AccessList out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AccessGridRow& row = rows[i];
    const std::string unit = Trim(row.UnitID);
    const std::string start = Trim(row.Start);
    const std::string end = Trim(row.End);
    const std::string email = Trim(row.Email);
    const std::string name = Trim(row.Name);
    // Blank rows are skipped but still counted, so "Zeile 3" is the third row of the grid even if
    // the second is blank.
    if (row.Token.empty() && unit.empty() && start.empty() && end.empty() && email.empty() && name.empty()) continue;
    const std::string label = row.Token.empty() ? fmt::format("Zeile {}", i + 1) : row.Token;
    if (std::none_of(units.begin(), units.end(), [&](const Unit& u) { return u.ID == unit; })) {
      return fail(fmt::format("Zugang {}: unbekannte Wohnung.", label));
    }
    Access a;
    a.UnitID = unit;
    const auto startDay = parseGridDay(start);
    if (!startDay) return fail(fmt::format("Zugang {}: ungültiges Beginn-Datum.", label));
    a.Start = *startDay;
    if (!end.empty()) {
      const auto endDay = parseGridDay(end);
      if (!endDay) return fail(fmt::format("Zugang {}: ungültiges Ende-Datum.", label));
      if (*endDay < a.Start) return fail(fmt::format("Zugang {}: Das Ende liegt vor dem Beginn.", label));
      a.End = *endDay;
    }
    if (!email.empty() && !looksLikeEmail(email)) {
      return fail(fmt::format("Zugang {}: E-Mail-Adresse sieht ungültig aus.", label));
    }
    a.Email = email;
    if (name.size() > 200) return fail(fmt::format("Zugang {}: der Name ist länger als 200 Zeichen.", label));
    a.Name = name;
    if (!row.Token.empty()) {
      // A token is accepted only while it is still stored; otherwise an access removed in the
      // meantime would come back through an outdated page.
      if (std::none_of(existing.begin(), existing.end(), [&](const Access& e) { return e.Token == row.Token; })) {
        return fail(
            fmt::format("Zugang {}: unbekannt oder in der Zwischenzeit entfernt — bitte Seite neu laden.", label));
      }
      a.Token = row.Token;
    } else {
      auto token = randomGroupedSecret(3);
      if (!token) return fail("Token konnte nicht erzeugt werden.");
      a.Token = *token;
      ++out.New;
    }
    out.Accesses.push_back(std::move(a));
  }
  return out;
}

}  // namespace orvanta::masterdata
