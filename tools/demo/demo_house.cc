/*
 * Simulates a house of radio meters whose readings and telegrams can be reproduced at will.
 * BuildDemoHouse lays out units, meters and accesses; a MeterWalk then steps one meter through the
 * days, turning daily use into registers that TelegramFor encodes. Received and ReceptionTime
 * decide separately whether and when a day's telegram arrives. The variation comes from hashing
 * the meter number with the day, so no random state is carried between calls. Readings do depend
 * on the day a walk starts, so walks to be compared must share it.
 */
#include "demo_house.h"

#include <cctz/civil_time.h>
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <numbers>

#include "orvanta/crypto/telegram.h"
#include "orvanta/decode/decode.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::demo {
namespace {

using masterdata::Kind;
using telegram::Day;

Day D(std::string_view text) { return telegram::ParseDay(text).value(); }

using testsupport::SplitMix64;

// Dropping 11 of 64 bits leaves 53, as many as a double holds exactly, and dividing by 2^53 gives
// a value from 0 up to but not including 1.
double Uniform(std::uint64_t seed) { return static_cast<double>(SplitMix64(seed) >> 11) / 9007199254740992.0; }

// The number must be decimal digits, or stoull throws. The factor puts neighbouring meters about a
// million apart, so mixing in a day index of a few thousand does not make their seeds meet.
std::uint64_t MeterSeed(const DemoMeter& m) { return std::stoull(m.Meter.Number) * 1000003ULL; }

// Days since the start of 2000; 1 September 2024 is 9010.
int DayIndex(const Day& day) { return D("2000-01-01").DaysUntil(day); }

// 1 in the depth of winter, near 0 in summer.
double HeatingSeason(const Day& day) {
  const double t = DayIndex(day) / 365.2425;
  // The offset 0.04 puts the peak about 15 days into the year. From mid-April to mid-October the
  // cosine is negative and is cut to 0, leaving the floor of 0.02; without the cut, pow would give
  // NaN for a negative base.
  const double c = std::cos(2 * std::numbers::pi * (t - std::floor(t) - 0.04));
  return 0.02 + 0.98 * std::pow(std::max(0.0, c), 1.3);
}

double DailyUse(const DemoMeter& m, const Day& day) {
  // Noise lies between 0.75 and 1.25 and is fixed for a given meter and day, so repeated walks
  // agree.
  const double noise = 0.75 + 0.5 * Uniform(MeterSeed(m) ^ static_cast<std::uint64_t>(DayIndex(day)));
  // Meters without a heating season run flat except in August, at 70 percent: a base of 92 becomes
  // 64.4 before noise.
  double season = m.Seasonal > 0 ? HeatingSeason(day) : (day.Month() == 8 ? 0.7 : 1.0);
  return m.DailyBase * season * noise;
}

masterdata::AESKey KeyFor(std::uint64_t seed) {
  masterdata::AESKey key{};
  for (std::size_t i = 0; i < key.size(); i += 8) {
    std::uint64_t r = SplitMix64(seed + i);
    // One hash fills eight key bytes, low byte first, so the key size must be a multiple of eight.
    for (std::size_t k = 0; k < 8; ++k) key[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  return key;
}

std::string Token(std::uint64_t seed) {
  // There are exactly 32 characters, matching the modulus below, so each is equally likely; I, O,
  // 0 and 1 are left out. Changing the set means changing the modulus.
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string token;
  for (int i = 0; i < 12; ++i) token += kAlphabet[SplitMix64(seed + static_cast<std::uint64_t>(i)) % 32];
  return token;
}

void PutBCD(Bytes& out, std::int64_t value, int bytes) {
  // Each byte holds two digits, so three bytes reach 999999. A value that cannot be encoded makes
  // value() throw.
  const Bytes digits = decode::encodeBCD(value, bytes).value();
  out.insert(out.end(), digits.begin(), digits.end());
}

std::array<std::uint8_t, 2> DateG(const Day& day) {
  // Relies on the day's text being YYYY-MM-DD, with the year in columns 0 to 3 and the day in 8
  // and 9.
  return testsupport::DateG(std::stoi(day.String().substr(0, 4)), day.Month(), std::stoi(day.String().substr(8, 2)));
}

std::uint16_t TechemDate(const Day& day) {
  const int y = std::stoi(day.String().substr(0, 4)) - 2000;
  const int d = std::stoi(day.String().substr(8, 2));
  // The day takes the low five bits, the month the next four and the years since 2000 the rest: 31
  // December 2025 is 31 + 384 + 12800 = 13215, or 0x339F.
  return static_cast<std::uint16_t>(d | day.Month() << 5 | y << 9);
}

Bytes StandardRecords(const DemoMeter& m, const Registers& r) {
  Bytes data{0x2F, 0x2F};
  if (m.Style == Style::HCA) {
    // The two bytes before each value go with its width, three BCD bytes here and four for water,
    // so they must change together.
    data.insert(data.end(), {0x0B, 0x6E});
    PutBCD(data, r.Current, 3);
    data.insert(data.end(), {0x4B, 0x6E});
    PutBCD(data, r.AtBillingDate, 3);
  } else if (m.Style == Style::Water) {
    data.insert(data.end(), {0x0C, 0x13});
    PutBCD(data, r.Current, 4);
    data.insert(data.end(), {0x4C, 0x13});
    PutBCD(data, r.AtBillingDate, 4);
  } else {  // the Qundis heat block keeps the total energy in its own record
    Bytes block(53, 0x00);
    block[1] = 0x82;
    block[2] = 0x12;
    block[7] = 0x07;
    block[8] = 0xC0;
    block[9] = 0x06;
    Bytes total;
    PutBCD(total, r.Current, 4);
    // The reading fills bytes 12 to 15 of the block; the other bytes are fixed.
    std::copy(total.begin(), total.end(), block.begin() + 12);
    // The last byte here, 0x35, equals the block's length of 53 and must follow any change of it.
    data.insert(data.end(), {0x0D, 0xFF, 0x5F, 0x35});
    data.insert(data.end(), block.begin(), block.end());
  }
  // The record is left out until the walk has passed a 31 December.
  if (!r.BillingDate.Empty() && m.Style != Style::QundisHeat) {
    auto g = DateG(r.BillingDate);
    data.insert(data.end(), {0x42, 0x6C, g[0], g[1]});
  }
  data.insert(data.end(), {0x02, 0xFD, 0x17, 0x00, 0x00});
  while (data.size() % 16 != 0) data.push_back(0x2F);
  // The length is now a multiple of 16, as block encryption and the block count in TelegramFor's
  // config word need: 32 bytes for allocators and water, 64 for the heat block.
  return data;
}

Bytes TechemTelegram(const DemoMeter& m, const Day& day, const Registers& r) {
  Bytes t = testsupport::TelegramBuilder()
                .C(0x44)
                .Manufacturer(m.Manufacturer)
                .Meter(m.Meter.Number)
                .Version(m.Version)
                .Medium(m.Medium)
                .CI(0xA2)
                .Build();
  // The builder supplies only the start of the telegram, so its length byte no longer fits after
  // resizing. It is set to 50 because it does not count itself.
  t.resize(51, 0x00);
  t[0] = 50;
  t[11] = 0x10;
  const std::uint16_t billingDate = r.BillingDate.Empty() ? 0 : TechemDate(r.BillingDate);
  const std::uint16_t today = TechemDate(day);
  // Stores the low byte first and keeps only 16 bits: 300 becomes 0x2C 0x01.
  const auto put16 = [&](std::size_t at, std::int64_t v) {
    t[at] = static_cast<std::uint8_t>(v);
    t[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(12, billingDate);
  put16(14, r.AtBillingDate);
  put16(16, today);
  put16(18, r.Current);
  return t;
}

struct Plan {
  std::string unit;
  std::string room;
  Kind kind;
  Style style;
  double base;
};

}  // namespace

MeterWalk::MeterWalk(const DemoMeter& meter, telegram::Day from) : meter_(meter), day_(std::move(from)) {}

Registers MeterWalk::Next() {
  // The first call reports the starting day itself; later calls move on by one day first.
  if (started_) day_ = day_.AddDays(1);
  started_ = true;
  const double use = DailyUse(meter_, day_);
  // Both sums keep their fractions and are cut to whole numbers only when reported, so small daily
  // amounts are not lost.
  cumulative_ += use;
  sinceBilling_ += use;
  const bool hca = meter_.Style == Style::HCA || meter_.Style == Style::TechemHCA;
  // The copy is taken before last_ changes below, so a billing value first appears the day after.
  // An allocator reaching 1500 on 31 December reports 1500 as current that day; on 1 January it
  // reports 1500 as the billing value, and its current count holds just that day's use.
  Registers r = last_;
  r.Current = hca ? static_cast<std::int64_t>(sinceBilling_)
                  : meter_.InitialRegister + static_cast<std::int64_t>(cumulative_);
  if (day_.String().substr(5) == "12-31") {
    // The billing date: the value is kept, allocators start from zero.
    last_.AtBillingDate = r.Current;
    last_.BillingDate = day_;
    if (hca) sinceBilling_ = 0;
  }
  return r;
}

bool Received(const DemoMeter& m, const Day& day) {
  // Dates in this form sort as text in calendar order, so plain string comparison is enough.
  const std::string& d = day.String();
  if (d >= "2025-12-25" && d <= "2025-12-26") return false;  // the collector was unplugged
  // The number belongs to the hot water meter W5-4, which gets a gap of six days.
  if (m.Meter.Number == "60205004" && d >= "2026-02-10" && d <= "2026-02-15") return false;
  // About 3 days in 100 are lost at random. The constant and the shift keep this draw apart from
  // the one for daily use, so a lost day says nothing about consumption.
  return Uniform(MeterSeed(m) ^ 0xABCDULL ^ static_cast<std::uint64_t>(DayIndex(day)) << 20) >= 0.03;
}

Instant ReceptionTime(const DemoMeter& m, const Day& day) {
  const std::uint64_t h = SplitMix64(MeterSeed(m) ^ static_cast<std::uint64_t>(DayIndex(day)) << 8);
  const int year = std::stoi(day.String().substr(0, 4));
  const int month = day.Month();
  const int dom = std::stoi(day.String().substr(8, 2));
  // The hash is split like a clock, so hour, minute and second vary separately: 10000 gives
  // 05:56:07. Hours run from 1 to 21, which keeps the reception on the telegram's own day.
  const cctz::civil_second at(year, month, dom, 1 + static_cast<int>(h % 21), static_cast<int>(h / 21 % 60),
                              static_cast<int>(h / 1260 % 60));
  return Instant(cctz::convert(at, telegram::Local()));
}

Bytes TelegramFor(const DemoMeter& m, const Day& day, const Registers& r) {
  if (m.Style == Style::TechemHCA) return TechemTelegram(m, day, r);
  const Bytes data = StandardRecords(m, r);
  // Rises by one each day and wraps at 256, with a different start for different meters.
  const auto access = static_cast<std::uint8_t>(DayIndex(day) + static_cast<int>(MeterSeed(m) % 251));
  // The block count goes into bits 4 and up: 32 bytes give 0x0520, 64 give 0x0540. Plain telegrams
  // carry 0.
  const std::uint16_t config = m.Encrypted ? static_cast<std::uint16_t>(0x0500 | (data.size() / 16) << 4) : 0;
  const Bytes plain = testsupport::TelegramBuilder()
                          .C(0x44)
                          .Manufacturer(m.Manufacturer)
                          .Meter(m.Meter.Number)
                          .Version(m.Version)
                          .Medium(m.Medium)
                          .ShortHeader(access, 0x00, config)
                          .Append(data)
                          .Build();
  if (!m.Encrypted) return plain;
  // Encrypt takes the parsed frame besides the bytes, so the telegram is first built in plain,
  // with its config word already set for encryption.
  auto frame = telegram::ParseWMBus(plain).value();
  return crypto::Encrypt(frame, plain, m.Meter.AESKey).value();
}

DemoHouse BuildDemoHouse() {
  DemoHouse house;
  house.First = D("2024-09-01");
  house.Last = D("2026-11-30");
  masterdata::MasterData& md = house.MasterData;
  // Warming water from 10 °C to 60 °C takes about 58 kWh per cubic metre.
  md.Building = {"Testhaus", 0.8, 58, false};
  md.Units = {{"W1", "EG links", 48.5},  {"W2", "EG rechts", 62},   {"W3", "1. OG links", 75.25},
              {"W4", "1. OG rechts", 54}, {"W5", "2. OG links", 91}, {"W6", "2. OG rechts", 68},
              {"W7", "Dachgeschoss", 103.5}};
  md.ListsFilled = {true, true, true, true};

  // Order matters: a meter's position within its unit sets its point ID and number, and the number
  // seeds its key, use and reception. Inserting a row in front of others changes them, and also
  // shifts IDs named literally in this file, such as W3-5.
  const std::vector<Plan> plans = {
      {"W1", "Wohnen", masterdata::kHeatCostAllocator, Style::HCA, 6.5},
      {"W1", "Schlafen", masterdata::kHeatCostAllocator, Style::HCA, 3.8},
      {"W1", "Bad", masterdata::kHotWater, Style::Water, 38},
      {"W1", "Bad", masterdata::kColdWater, Style::Water, 92},
      {"W2", "Wohnen", masterdata::kHeatCostAllocator, Style::HCA, 7.4},
      {"W2", "Kinderzimmer", masterdata::kHeatCostAllocator, Style::HCA, 4.1},
      {"W2", "Schlafen", masterdata::kHeatCostAllocator, Style::HCA, 3.6},
      {"W2", "Bad", masterdata::kHotWater, Style::Water, 61},
      {"W2", "Bad", masterdata::kColdWater, Style::Water, 148},
      {"W3", "Wohnen", masterdata::kHeatCostAllocator, Style::HCA, 8.2},
      {"W3", "Küche", masterdata::kHeatCostAllocator, Style::TechemHCA, 3.1},
      {"W3", "Schlafen", masterdata::kHeatCostAllocator, Style::HCA, 4.4},
      {"W3", "Bad", masterdata::kHotWater, Style::Water, 72},
      {"W3", "Bad", masterdata::kColdWater, Style::Water, 165},
      {"W4", "Wohnen", masterdata::kHeatCostAllocator, Style::HCA, 2.2},
      {"W4", "Schlafen", masterdata::kHeatCostAllocator, Style::HCA, 1.1},
      {"W4", "Bad", masterdata::kHotWater, Style::Water, 4},
      {"W4", "Bad", masterdata::kColdWater, Style::Water, 9},
      {"W5", "Wohnen", masterdata::kHeatCostAllocator, Style::HCA, 9.6},
      {"W5", "Arbeiten", masterdata::kHeatCostAllocator, Style::HCA, 5.2},
      {"W5", "Schlafen", masterdata::kHeatCostAllocator, Style::HCA, 4.0},
      {"W5", "Bad", masterdata::kHotWater, Style::Water, 55},
      {"W5", "Bad", masterdata::kColdWater, Style::Water, 131},
      {"W6", "Wohnen", masterdata::kHeatCostAllocator, Style::HCA, 7.0},
      {"W6", "Schlafen", masterdata::kHeatCostAllocator, Style::HCA, 3.9},
      {"W6", "Bad", masterdata::kHotWater, Style::Water, 47},
      {"W6", "Bad", masterdata::kColdWater, Style::Water, 103},
      {"W7", "Flur", masterdata::kHeatMeter, Style::QundisHeat, 41},
      {"W7", "Bad", masterdata::kHotWater, Style::Water, 66},
      {"W7", "Bad", masterdata::kColdWater, Style::Water, 139},
      {"", "Keller", masterdata::kColdWater, Style::Water, 0},
  };
  std::map<std::string, int> perUnit;
  std::uint64_t counter = 0;
  for (const Plan& p : plans) {
    const std::string unitKey = p.unit.empty() ? "HAUS" : p.unit;
    const int n = ++perUnit[unitKey];
    const std::string pointID = fmt::format("{}-{}", unitKey, n);
    md.MeterPoints.push_back({pointID, p.unit, p.room, p.kind});

    DemoMeter m;
    m.Style = p.style;
    const int prefix = p.style == Style::HCA || p.style == Style::TechemHCA ? 4010
                       : p.kind == masterdata::kHeatMeter                 ? 5030
                                                                          : 6020;
    const int unitNumber = p.unit.empty() ? 9 : p.unit[1] - '0';
    // Prefix, unit digit and position make eight digits: the fifth meter of W3, cold water, is
    // 60203005. The unit digit is a single character, so unit names must stay within W0 to W9; the
    // house itself takes 9.
    m.Meter.Number = fmt::format("{:04}{}{:03}", prefix, unitNumber, n);
    m.Meter.MeterPointID = pointID;
    m.DailyBase = p.base;
    m.Seasonal = (p.kind == masterdata::kHeatCostAllocator || p.kind == masterdata::kHeatMeter) ? 1 : 0;
    switch (p.style) {
      case Style::HCA: m.Manufacturer = "QDS"; m.Medium = 0x08; m.Version = 0x35; break;
      case Style::TechemHCA: m.Manufacturer = "TCH"; m.Medium = 0x80; m.Version = 0x94; break;
      case Style::QundisHeat: m.Manufacturer = "QDS"; m.Medium = 0x04; m.Version = 0x1C; break;
      case Style::Water:
        m.Manufacturer = "ZRI";
        m.Medium = p.kind == masterdata::kHotWater ? 0x06 : 0x07;
        m.Version = 0x01;
        break;
    }
    // Matches MeterWalk, which resets allocators after 31 December.
    if (p.style == Style::HCA || p.style == Style::TechemHCA) m.Meter.FreezeMonth = 12;
    if (p.unit.empty()) m.DailyBase = 0;  // the main meter sums the others below
    // Water starts between 20000 and 199999. The counter advances for water meters only, so adding
    // one changes the start of those after it.
    m.InitialRegister = p.style == Style::Water ? 20000 + static_cast<std::int64_t>(SplitMix64(++counter) % 180000) : 0;
    m.Encrypted = p.style != Style::TechemHCA && !(p.kind == masterdata::kColdWater && (p.unit == "W1" || p.unit == "W2"));
    if (m.Encrypted) m.Meter.AESKey = KeyFor(std::stoull(m.Meter.Number));
    house.Meters.push_back(m);
  }
  // The house's main cold water meter sees the whole house.
  for (DemoMeter& m : house.Meters) {
    // A fixed figure, not computed: the units' water bases add up to 1130, so it needs adjusting
    // by hand when they change.
    if (m.Meter.MeterPointID == "HAUS-1") m.DailyBase = 1100;
  }

  // The cold water meter of W3 was swapped on 17 June 2025.
  for (std::size_t i = 0; i < house.Meters.size(); ++i) {
    DemoMeter& old = house.Meters[i];
    if (old.Meter.MeterPointID != "W3-5") continue;
    const Day swap = D("2025-06-17");
    // Backup also starts at this day for meters without an installation date, so the end reading
    // equals the register in the old meter's telegram of the swap day.
    MeterWalk walk(old, house.First);
    Registers r = walk.Next();
    while (walk.Day() != swap) r = walk.Next();
    old.Meter.RemovedAt = swap;
    old.Meter.EndReading = r.Current;
    // Copied before the insert below, which can invalidate `old`. The copy keeps the meter point,
    // so both meters belong to W3-5, while number, dates, readings and key are replaced.
    DemoMeter fresh = old;
    fresh.Meter.Number = "60203099";
    fresh.Meter.InstalledAt = swap;
    fresh.Meter.RemovedAt.reset();
    fresh.Meter.EndReading.reset();
    fresh.InitialRegister = 12;
    fresh.Meter.StartReading = 12;
    fresh.Meter.AESKey = KeyFor(60203099);
    house.Meters.insert(house.Meters.begin() + static_cast<long>(i) + 1, fresh);
    break;
  }
  // Done after the swap so that the master data has the removal and the new meter.
  for (const DemoMeter& m : house.Meters) md.Meters.push_back(m.Meter);

  auto access = [&](std::string unit, std::string_view start, std::optional<std::string_view> end,
                    std::string email) {
    // The token depends on how many accesses exist already, so the order of the calls below
    // decides who gets which. A missing end leaves the access open.
    masterdata::Access a{Token(0xACCE55 + md.Accesses.size()), std::move(unit), D(start), std::nullopt, std::move(email), ""};
    if (end) a.End = D(*end);
    md.Accesses.push_back(a);
  };
  access("W1", "2021-04-01", std::nullopt, "j.becker@example.org");
  access("W2", "2019-10-01", "2025-07-31", "familie.yilmaz@example.org");
  access("W2", "2025-08-01", std::nullopt, "s.hoffmann@example.org");
  access("W3", "2022-02-01", std::nullopt, "");
  access("W5", "2016-06-01", std::nullopt, "k.wagner@example.org");
  access("W6", "2024-03-01", std::nullopt, "m.schulz@example.org");
  access("W7", "2020-09-01", std::nullopt, "p.neumann@example.org");
  return house;
}

}  // namespace orvanta::demo
