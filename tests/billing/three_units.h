#pragma once

// A small house whose billing year 2025 is worked out by hand: three units
// of 60, 90 and 50 m²; unit B changes tenants on 15 April and has its hot
// water meter swapped on 17 June; unit C's allocator falls silent after
// September. Allocators count from zero after their billing date, 31
// December. A heat meter of the house measures the hot water's heat.
//
// Allocator month ends of 2025 (A; B twice A, factor 1.5; C as A to
// September): 100 190 260 300 320 320 320 320 330 380 470 580; B on 15
// April 560.
// Hot water in litres: A 10000 → 40000 (+2500 a month); B 5000, 5300,
// 5600, 5900, 15 April 6200, 6300, 6600, swapped at 6800 for a meter
// starting at 10: 210 at June's end, then +300 a month to 2010; C 1000 →
// 25000 (+2000 a month). House heat meter 50000 → 54500 kWh.

#include "fixture.h"

namespace orvanta::billing {

class ThreeUnitHouse : public ArchiveTest {
 protected:
  static constexpr std::uint8_t kUnits = 0x6E;
  static constexpr std::uint8_t kLitres = 0x13;
  static constexpr std::uint8_t kKWh = 0x06;

  void SetUp() override {
    ArchiveTest::SetUp();
    md_.Building = {"Dreiparteienhaus", 0, 0, false};
    md_.Units = {{"A", "Erdgeschoss", 60}, {"B", "Obergeschoss", 90}, {"C", "Dachgeschoss", 50}};
    md_.MeterPoints = {{"A-H", "A", "Wohnen", masterdata::kHeatCostAllocator},
                       {"A-W", "A", "Bad", masterdata::kHotWater},
                       {"B-H", "B", "Wohnen", masterdata::kHeatCostAllocator},
                       {"B-W", "B", "Bad", masterdata::kHotWater},
                       {"C-H", "C", "Wohnen", masterdata::kHeatCostAllocator},
                       {"C-W", "C", "Bad", masterdata::kHotWater},
                       {"HAUS-WM", "", "Heizraum", masterdata::kHeatMeter}};
    auto allocator = [](std::string number, std::string point, double factor) {
      masterdata::Meter m = Meter(std::move(number), std::move(point));
      m.Factor = factor;
      m.FreezeMonth = 12;
      return m;
    };
    md_.Meters = {allocator("11110001", "A-H", 0), Meter("11110002", "A-W"),
                  allocator("22220001", "B-H", 1.5), Meter("22220002", "B-W", "", "2025-06-17", 6800),
                  Meter("22220003", "B-W", "2025-06-17"), allocator("33330001", "C-H", 0),
                  Meter("33330002", "C-W"), Meter("99990001", "HAUS-WM")};
    md_.Meters[4].StartReading = 10;
    md_.Accesses = {{"tokenA0001", "A", D("2020-01-01"), std::nullopt, "a@example.org"},
                    {"tokenB0001", "B", D("2019-05-01"), D("2025-04-15"), "b1@example.org"},
                    {"tokenB0002", "B", D("2025-04-16"), std::nullopt, "b2@example.org"},
                    {"tokenC0001", "C", D("2023-03-01"), std::nullopt, ""}};

    const std::int64_t shape[] = {100, 190, 260, 300, 320, 320, 320, 320, 330, 380, 470, 580};
    PutAllocator("11110001", 850, shape, 1, 12);
    PutAllocator("22220001", 1700, shape, 2, 12);
    PutAllocator("33330001", 800, shape, 1, 9);
    Put("22220001", "2025-04-15", 560, kUnits);
    Put("11110002", "2024-12-31", 10000);
    Put("33330002", "2024-12-31", 1000);
    Put("22220002", "2024-12-31", 5000);
    for (int m = 1; m <= 12; ++m) {
      const std::string end = D(fmt::format("2025-{:02}-01", m)).LastOfMonth().String();
      Put("11110002", end, 10000 + 2500 * m);
      Put("33330002", end, 1000 + 2000 * m);
      if (m <= 5) Put("22220002", end, 5000 + 300 * m + (m >= 4 ? 100 : 0));
      if (m >= 6) Put("22220003", end, 210 + 300 * (m - 6));
    }
    Put("22220002", "2025-04-15", 6200);
    Put("99990001", "2024-12-31", 50000, kKWh);
    Put("99990001", "2025-12-31", 54500, kKWh);
  }

  // Month ends of 2025 up to `last` with the count since the billing date;
  // the billing date's value sent in the following January.
  void PutAllocator(const std::string& meter, std::int64_t before, const std::int64_t (&shape)[12], int scale,
                    int last) {
    Put(meter, "2024-12-31", before, kUnits);
    for (int m = 1; m <= last; ++m) {
      const std::string end = D(fmt::format("2025-{:02}-01", m)).LastOfMonth().String();
      if (m == 1) {
        Put(meter, end, shape[0] * scale, kUnits, before, "2024-12-31");
      } else {
        Put(meter, end, shape[m - 1] * scale, kUnits);
      }
    }
    if (last == 12) Put(meter, "2026-01-31", 90 * scale, kUnits, shape[11] * scale, "2025-12-31");
  }

  masterdata::MasterData md_;
};

}  // namespace orvanta::billing
