/*
 * Shared builders for the tests: a day from text, a meter from a few strings, and a complete house
 * made of both. Tests take a house by value and alter their own copy, relying on its IDs and list
 * positions.
 */
#pragma once

#include "orvanta/masterdata/masterdata.h"

namespace orvanta::masterdata {

// The text must be a valid day, as the result is taken without a check.
inline Day D(std::string_view text) { return telegram::ParseDay(text).value(); }

inline Meter M(std::string number, std::string point, std::string_view installed,
               std::optional<std::string_view> removed = std::nullopt) {
  Meter m;
  m.Number = std::move(number);
  m.MeterPointID = std::move(point);
  // Empty text leaves the installation day unset.
  if (!installed.empty()) m.InstalledAt = D(installed);
  if (removed) {
    m.RemovedAt = D(*removed);
    // A removed meter also gets an end reading.
    m.EndReading = 100;
  }
  return m;
}

// A small valid house: two units, heat and water in each.
inline MasterData SmallHouse() {
  MasterData md;
  // Zero constants stand for the defaults.
  md.Building = {"Lindenweg 4", 0, 0, false};
  md.Units = {{"W1", "Erdgeschoss", 62.5}, {"W2", "Obergeschoss", 71}};
  md.MeterPoints = {{"W1-HKV", "W1", "Wohnen", kHeatCostAllocator},
                    {"W1-WW", "W1", "Bad", kHotWater},
                    {"W2-HKV", "W2", "Wohnen", kHeatCostAllocator},
                    {"HAUS", "", "Keller", kColdWater}};
  // The two meters at W2-HKV share May 10 as removal and installation day, which makes them a
  // chain without a gap.
  md.Meters = {M("10000001", "W1-HKV", ""), M("10000002", "W1-WW", "2023-01-01"),
               M("10000003", "W2-HKV", "", "2024-05-10"), M("10000004", "W2-HKV", "2024-05-10"),
               M("10000005", "HAUS", "")};
  md.Accesses = {{"ABCDEFGH", "W1", D("2024-01-01"), std::nullopt, "mieter@example.org"}};
  return md;
}

}  // namespace orvanta::masterdata
