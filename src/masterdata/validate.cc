/*
 * Checks the master data as a whole and gathers its findings in one Diagnostics instead of
 * stopping at the first. Validate runs one check per concern, and each appends to the same object,
 * so messages follow the order of the calls and, within a check, the order of the data. The checks
 * change nothing in the data and do not build on one another's results, so one record can be named
 * by several. A meter point without a meter is a warning; the other findings are errors.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"
#include "orvanta/masterdata/forms.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {
namespace {

// The access code itself is never printed, only its last four bytes.
std::string TokenTail(const std::string& token) {
  // With four bytes or fewer the tail would be the whole code, so only the ellipsis is shown.
  // "abcdefgh" becomes "…efgh".
  return token.size() > 4 ? "…" + token.substr(token.size() - 4) : "…";
}

std::string UnitOrNone(const std::string& unitID) { return unitID.empty() ? "(no unit)" : unitID; }


template <class T>
bool HasID(const std::vector<T>& items, const std::string& id) {
  return std::any_of(items.begin(), items.end(), [&](const T& item) { return item.ID == id; });
}

void CheckUnitsUnique(const MasterData& md, Diagnostics& d) {
  std::set<std::string> seen;
  for (const Unit& u : md.Units) {
    // Each repetition is reported: three units with one ID give two errors.
    if (!seen.insert(u.ID).second) d.Errors.push_back(fmt::format("unit {}: ID is not unique", Quote(u.ID)));
  }
}

void CheckMeterPoints(const MasterData& md, Diagnostics& d) {
  std::set<std::string> seen;
  for (const MeterPoint& p : md.MeterPoints) {
    if (!seen.insert(p.ID).second) {
      d.Errors.push_back(fmt::format("meter point {}: ID is not unique", Quote(p.ID)));
    }
    if (!p.Kind.Known()) {
      d.Errors.push_back(fmt::format("meter point {}: unknown consumption type {}", Quote(p.ID), p.Kind.Value));
    }
    // An empty unit ID is allowed and means that the point belongs to no unit.
    if (!p.UnitID.empty() && !HasID(md.Units, p.UnitID)) {
      d.Errors.push_back(
          fmt::format("meter point {}: refers to unknown unit {}", Quote(p.ID), Quote(p.UnitID)));
    }
  }
}

void CheckAccesses(const MasterData& md, Diagnostics& d) {
  std::set<std::string> tokens;
  for (const Access& a : md.Accesses) {
    if (a.Token.empty()) {
      d.Errors.push_back(fmt::format("access for unit {}: empty token", Quote(UnitOrNone(a.UnitID))));
      // Skips the other checks of this access; otherwise a second empty token would also be
      // reported as a duplicate.
      continue;
    }
    if (!tokens.insert(a.Token).second) {
      d.Errors.push_back(fmt::format("access for unit {}: token is not unique", Quote(UnitOrNone(a.UnitID))));
    }
    if (!HasID(md.Units, a.UnitID)) {
      d.Errors.push_back(
          fmt::format("access {}: refers to unknown unit {}", TokenTail(a.Token), Quote(a.UnitID)));
    }
    // An access without an end is open, and one that ends on its first day is accepted.
    if (a.End && a.End->Before(a.Start)) {
      d.Errors.push_back(fmt::format("access {}: ends ({}) before it starts ({})", TokenTail(a.Token),
                                     a.End->String(), a.Start.String()));
    }
  }
}

void CheckMeters(const MasterData& md, Diagnostics& d) {
  // Maps each well-formed number to the meter point where it was first seen.
  std::map<std::string, std::string> firstPoint;
  for (const Meter& m : md.Meters) {
    if (!IsMeterNumber(m.Number)) {
      // emplace leaves an existing entry alone, so "it" keeps pointing at the first place. If
      // 12345678 stands at A, again at A and then at B, only the third gives an error, naming A
      // and B. A malformed number never enters the map.
      d.Errors.push_back(fmt::format("meter {}: number must be exactly 8 digits", Quote(m.Number)));
    } else if (auto [it, fresh] = firstPoint.emplace(m.Number, m.MeterPointID);
               !fresh && it->second != m.MeterPointID) {
      d.Errors.push_back(fmt::format("meter {}: appears at both meter point {} and {}", Quote(m.Number),
                                     Quote(it->second), Quote(m.MeterPointID)));
    }
    if (!HasID(md.MeterPoints, m.MeterPointID)) {
      d.Errors.push_back(fmt::format("meter {}: refers to unknown meter point {}", Quote(m.Number),
                                     Quote(m.MeterPointID)));
    }
    // Comparing the two flags with != is true when exactly one of the values is set.
    if (m.RemovedAt.has_value() != m.EndReading.has_value()) {
      d.Errors.push_back(
          fmt::format("meter {}: removal date and end reading must both be set, or neither", Quote(m.Number)));
    }
    // 0 means that no freeze month is set; a negative value is an error.
    if (m.FreezeMonth != 0 && (m.FreezeMonth < 1 || m.FreezeMonth > 12)) {
      d.Errors.push_back(fmt::format("meter {}: freeze month must be between 1 and 12", Quote(m.Number)));
    }
    if (m.Factor != 0) {
      if (const auto problem = FactorProblem(m.Factor)) {
        d.Errors.push_back(fmt::format("Zähler {}: Faktor {} {}", Quote(m.Number), ShortestDecimal(m.Factor), *problem));
      }
    }
  }
}

void CheckAreas(const MasterData& md, Diagnostics& d) {
  for (const Unit& u : md.Units) {
    bool measured = std::any_of(md.MeterPoints.begin(), md.MeterPoints.end(),
                                [&](const MeterPoint& p) { return p.UnitID == u.ID; });
    // Applies only to a unit that a meter point refers to, because consumption per square metre
    // needs an area to divide by.
    if (measured && u.AreaM2 <= 0) {
      d.Errors.push_back(fmt::format("unit {}: area must be greater than zero", Quote(u.ID)));
    } else if (!std::isfinite(u.AreaM2) || u.AreaM2 > kMaxArea) {
      // Only a file written by hand holds such an area; every form refuses it.
      d.Errors.push_back(fmt::format("Wohnung {}: Die Fläche {}.", Quote(u.ID), *AreaProblem(u.AreaM2)));
    }
  }
}

// Only a succession where the old meter leaves on the day the new one
// arrives is clean; of the faults of one pair only the first is told.
void CheckSuccessions(const MasterData& md, Diagnostics& d) {
  for (const MeterPoint& p : md.MeterPoints) {
    // The loop below compares neighbours only and so relies on MetersAt listing the meters by
    // installation day.
    const std::vector<Meter> meters = md.MetersAt(p.ID);
    if (meters.empty()) {
      d.Warnings.push_back(fmt::format("meter point {}: has no meter", Quote(p.ID)));
      continue;
    }
    for (std::size_t i = 1; i < meters.size(); ++i) {
      const Meter& earlier = meters[i - 1];
      const Meter& later = meters[i];
      // Only a meter with a successor must have been removed; the last one may still be running.
      // With a removal on 10 March, a successor installed on the 10th passes, one on the 9th
      // overlaps and one on the 11th leaves a gap.
      if (!earlier.RemovedAt) {
        d.Errors.push_back(fmt::format(
            "meter point {}: meter {} was never closed off (no removal date) before meter {} was installed",
            Quote(p.ID), Quote(earlier.Number), Quote(later.Number)));
      } else if (later.InstalledAt.Before(*earlier.RemovedAt)) {
        d.Errors.push_back(fmt::format("meter point {}: meter {} is installed before meter {} was removed (overlap)",
                                       Quote(p.ID), Quote(later.Number), Quote(earlier.Number)));
      } else if (earlier.RemovedAt->Before(later.InstalledAt)) {
        d.Errors.push_back(fmt::format(
            "meter point {}: gap between meter {}'s removal ({}) and meter {}'s installation ({})", Quote(p.ID),
            Quote(earlier.Number), earlier.RemovedAt->String(), Quote(later.Number), later.InstalledAt.String()));
      }
    }
  }
}

}  // namespace

// The size counts bytes. Table parsing and Validate share this rule, so a change here affects
// both.
bool IsMeterNumber(std::string_view text) {
  return text.size() == 8 && AllDigits(text);
}

Diagnostics Validate(const MasterData& md) {
  Diagnostics d;
  CheckUnitsUnique(md, d);
  CheckMeterPoints(md, d);
  CheckAccesses(md, d);
  CheckMeters(md, d);
  CheckAreas(md, d);
  CheckSuccessions(md, d);
  return d;
}

}  // namespace orvanta::masterdata
