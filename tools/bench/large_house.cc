/*
 * Builds a repeatable house of meters with an archive of encrypted daily telegrams, and works out
 * which archive rows a month report needs. House() creates the master data and sends a MeterWalk
 * over each meter; readings follow from the meter number and the day alone, so runs agree with
 * each other. The first run stores the telegrams of that walk, while later runs open the kept
 * archive and walk only to set the end readings. MonthReportRows chooses keys from the archive,
 * and ReadFloor fetches and decrypts the rows behind them.
 */
#include "large_house.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <fmt/format.h>

#include "orvanta/billing/series.h"
#include "orvanta/crypto/telegram.h"
#include "orvanta/decode/decode.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::bench {
namespace {

using telegram::Day;

const Day kFirst = telegram::ParseDay("2023-12-01").value();
const Day kLast = telegram::ParseDay("2026-11-30").value();

// Used as a pure hash: the same input gives the same number in every run, with no generator state
// to carry along.
std::uint64_t Mix(std::uint64_t x) { return testsupport::SplitMix64(x); }

// Builds the frame in plain form first, because Encrypt needs the parsed frame as well as its
// bytes. Both readings are written low byte first, so 1000 becomes E8 03 00 00.
Bytes Telegram(const masterdata::Meter& m, const Day& day, std::int64_t value, std::int64_t billing, bool hca) {
  Bytes data{0x2F, 0x2F, 0x04, static_cast<std::uint8_t>(hca ? 0x6E : 0x13)};
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  // 0x44 is the 0x04 data field with the storage bit 0x40 set, which marks this as the stored
  // billing value rather than the current one.
  data.insert(data.end(), {0x44, static_cast<std::uint8_t>(hca ? 0x6E : 0x13)});
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(billing >> (8 * i)));
  // The billing date is 31 December of the year before the telegram's: 2026-11-30 gives y = 25 and
  // so 2025-12-31.
  const int y = std::stoi(day.String().substr(0, 4)) - 1 - 2000;
  const auto billingDate = testsupport::DateG(2000 + y, 12, 31);
  data.insert(data.end(), {0x42, 0x6C, billingDate[0], billingDate[1]});
  while (data.size() % 16) data.push_back(0x2F);
  // The 18 data bytes are padded to 32, which makes two cipher blocks and a configuration word of
  // 0x0500 | 2 << 4 = 0x0520. The count is taken from the padded size, so padding has to come
  // first.
  const Bytes plain = testsupport::TelegramBuilder().Meter(m.Number).Medium(hca ? 0x08 : 0x07)
                          .ShortHeader(static_cast<std::uint8_t>(day.Month()), 0, static_cast<std::uint16_t>(0x0500 | (data.size() / 16) << 4))
                          .Append(data).Build();
  return crypto::Encrypt(telegram::ParseWMBus(plain).value(), plain, m.AESKey).value();
}

}  // namespace

masterdata::MasterData InventedMasterData(int units, bool wideNumbers) {
  masterdata::MasterData md;
  md.Building = {"Großhaus", 0.8, 0, false};
  // Eight digits either way: three for the unit up to 999, four beyond.
  auto number = [&](int p, int u, int n) {
    // Point, unit and sequence number each have their own digits, so numbers stay unique: p = 3, u
    // = 17, n = 2 gives 10301702, or 13001702 when wide. MeterWalk also needs them to be purely
    // numeric, since it seeds from them.
    return wideNumbers ? fmt::format("{}{:04}{:02}", 10 + p, u, n) : fmt::format("{}{:03}{:02}", 100 + p, u, n);
  };
  for (int u = 1; u <= units; ++u) {
    const std::string unit = wideNumbers ? fmt::format("W{:04}", u) : fmt::format("W{:03}", u);
    md.Units.push_back({unit, "", 40.0 + u % 60});
    const std::pair<masterdata::Kind, const char*> points[] = {{masterdata::kHeatCostAllocator, "H1"},
                                                               {masterdata::kHeatCostAllocator, "H2"},
                                                               {masterdata::kHotWater, "WW"},
                                                               {masterdata::kColdWater, "KW"}};
    for (int p = 0; p < 4; ++p) {
      const std::string point = unit + "-" + points[p].second;
      md.MeterPoints.push_back({point, unit, "", points[p].first});
      masterdata::Meter m;
      m.Number = number(p, u, 1);
      m.MeterPointID = point;
      if (points[p].first == masterdata::kHeatCostAllocator) m.FreezeMonth = 12;
      // Keys are derived, not random, so that a later run can decrypt the archive kept by an
      // earlier one.
      for (std::size_t i = 0; i < 16; ++i) m.AESKey[i] = static_cast<std::uint8_t>(Mix(u * 10 + p + i));
      md.Meters.push_back(m);
      // Among 120 units this picks 17, 34 and so on up to 119: seven swaps, hence 487 meters on
      // 480 points.
      if (u % 17 == 0 && p == 3) {  // a swapped cold water meter
        md.Meters.back().RemovedAt = telegram::ParseDay("2025-06-15").value();
        masterdata::Meter fresh = m;
        fresh.Number = number(p, u, 2);
        // Read while back() is still the old meter. Both meters include the swap day, so
        // 2025-06-15 is walked for each.
        fresh.InstalledAt = *md.Meters.back().RemovedAt;
        fresh.RemovedAt.reset();
        fresh.StartReading = 0;
        md.Meters.push_back(fresh);
      }
    }
  }
  return md;
}

// Keeps a reference to the meter and writes the end reading through it, so the meter must outlive
// the walk and its vector must not grow meanwhile.
MeterWalk::MeterWalk(masterdata::Meter& meter, masterdata::Kind kind)
    : meter_(meter), hca_(kind == masterdata::kHeatCostAllocator), value_(meter.StartReading),
      seed_(std::stoull(meter.Number)) {}

Day MeterWalk::First() const { return meter_.InstalledAt.Empty() ? kFirst : meter_.InstalledAt; }
Day MeterWalk::Last() const { return meter_.RemovedAt ? *meter_.RemovedAt : kLast; }

std::optional<archive::Entry> MeterWalk::Step(const Day& day, bool withTelegram) {
  const auto n = static_cast<std::uint64_t>(kFirst.DaysUntil(day));
  // Adds 0 to 19 a day. This comes before the year-end step, so 31 December still counts towards
  // the closing year: 3500 plus 12 gives a billing value of 3512 and a current value of 0.
  value_ += static_cast<std::int64_t>(Mix(seed_ ^ n) % 20);
  if (hca_ && day.String().ends_with("-12-31")) {
    billing_ = value_;
    value_ = 0;
  }
  if (day == Last() && meter_.RemovedAt) meter_.EndReading = value_;
  // Decided only after the readings have moved on, so a lost day leaves a gap in the archive but
  // not in the consumption, and walks with and without telegrams end on the same reading.
  const bool lost = Mix(seed_ * 7 + n) % 100 < 3;
  if (lost || !withTelegram) return std::nullopt;
  return archive::Entry{meter_.Number, day, Instant(std::chrono::seconds(1700000000)), -70,
                        HexEncode(Telegram(meter_, day, value_, billing_, hca_))};
}

LargeHouse& House() {
  // A local static is built once, on the first call, even when several threads arrive together.
  static LargeHouse house = [] {
    LargeHouse h;
    h.md = InventedMasterData(kUnits, false);
    masterdata::MasterData& md = h.md;
    // An existing file is taken as it is. Whoever changes the invented numbers, keys or readings
    // must change this name too, or the old archive no longer matches the master data.
    const auto path = std::filesystem::temp_directory_path() / "orvanta-bench-large-house-v1.db";
    const bool exists = std::filesystem::exists(path);
    h.path = path.string();
    // A new archive is written under a name of this process first: one cut
    // short by a stopped run is never taken for the house, and two runs
    // making it at once do not write into one file.
    const auto fresh = std::filesystem::path(h.path + ".new-" + std::to_string(::getpid()));
    if (!exists) std::filesystem::remove(fresh);
    h.store = archive::OpenStore(exists ? h.path : fresh.string()).value();
    // Walk every meter to know its end readings, writing the archive when it is new.
    std::map<std::string, masterdata::Kind> kinds;
    for (const masterdata::MeterPoint& p : md.MeterPoints) kinds.emplace(p.ID, p.Kind);
    std::vector<archive::Entry> batch;
    for (masterdata::Meter& m : md.Meters) {
      MeterWalk walk(m, kinds.at(m.MeterPointID));
      // The end is tested after the step, so the last day is walked too and a removed meter gets
      // its end reading.
      for (Day day = walk.First();; day = day.AddDays(1)) {
        if (auto entry = walk.Step(day, !exists)) batch.push_back(std::move(*entry));
        if (day == walk.Last()) break;
      }
    }
    if (!exists) {
      (void)h.store->InsertHistoricalAll(batch);
      h.store->Close();
      // Linking fails when another run was first: then its house is taken.
      std::error_code ec;
      std::filesystem::create_hard_link(fresh, path, ec);
      // Drops only this process's name for the file; after a successful link the data lives on
      // under the shared path.
      std::filesystem::remove(fresh);
      h.store = archive::OpenStore(h.path).value();
    }
    return h;
  }();
  return house;
}

namespace {

// Holds which days have a row, so the searches below need no further store queries.
struct Rows {
  std::map<std::string, std::set<std::string>> days;  // by meter
  bool Has(const std::string& meter, const std::string& day) const {
    auto it = days.find(meter);
    return it != days.end() && it->second.contains(day);
  }
};

// The rows standing for one month end of a point; none when it has no value.
std::vector<archive::Key> MonthEndRows(const masterdata::MasterData& md, const Rows& rows, const std::string& point,
                                       const Day& end, int lookbackDays) {
  std::vector<archive::Key> out;
  const auto meter = md.ActiveMeter(point, end);
  if (!meter) return out;
  // Both ends count: a look-back of 5 tests six days. With nothing on 30 and 29 November, the row
  // of the 28th is taken.
  for (int i = 0; i <= lookbackDays; ++i) {
    if (rows.Has(meter->Number, end.AddDays(-i).String())) {
      out.push_back({meter->Number, end.AddDays(-i)});
      break;
    }
  }
  // Searched even when the look-back found nothing. For a billing date of 2025-12-31 the
  // candidates run from 2026-01-01 to 2026-02-14.
  if (const auto billing = meter->BillingDate(end)) {
    for (int i = 1; i <= 45; ++i) {
      if (rows.Has(meter->Number, billing->AddDays(i).String())) {
        out.push_back({meter->Number, billing->AddDays(i)});
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<archive::Key> MonthReportRows(const masterdata::MasterData& md, archive::Store& store,
                                          const std::string& month, int lookbackDays) {
  const Day target = telegram::ParseDay(month + "-01").value();
  const Day first = target.AddDays(-400).FirstOfMonth();
  Rows rows;
  // For 2026-11 with a look-back of 5, first is 2025-09-01 and the keys span 2025-08-27 to
  // 2027-01-15. The margins cover the look-back before the earliest month end and the 45 days
  // after a billing date.
  const auto keys = store.Keys(first.AddDays(-lookbackDays), target.LastOfMonth().AddDays(46)).value();
  for (const archive::Key& k : keys) {
    rows.days[k.MeterID].insert(k.Day.String());
  }
  std::vector<archive::Key> out;
  std::set<std::pair<std::string, std::string>> seen;
  auto take = [&](const std::vector<archive::Key>& found) {
    for (const archive::Key& k : found) {
      if (seen.emplace(k.MeterID, k.Day.String()).second) out.push_back(k);
    }
    // Tells whether rows were found, not whether they were new. The searches overlap, and a row
    // already listed must still end the search for an earlier month end.
    return !found.empty();
  };
  for (const masterdata::MeterPoint& p : md.MeterPoints) {
    for (int back : {0, 1, 12}) {
      const Day start = telegram::ParseDay(billing::OffsetMonth(month, -back) + "-01").value();
      if (!take(MonthEndRows(md, rows, p.ID, start.LastOfMonth(), lookbackDays))) continue;
      for (Day end = start.AddDays(-1); !end.Before(first); end = end.FirstOfMonth().AddDays(-1)) {
        if (take(MonthEndRows(md, rows, p.ID, end, lookbackDays))) break;
      }
    }
  }
  return out;
}

std::vector<FloorValue> ReadFloor(const masterdata::MasterData& md, archive::Reader& reader,
                                  const std::vector<archive::Key>& rows, bool values) {
  std::map<std::string, const masterdata::Meter*> meters;
  for (const masterdata::Meter& m : md.Meters) meters.emplace(m.Number, &m);
  std::vector<FloorValue> out;
  out.reserve(rows.size());
  for (const archive::Key& k : rows) {
    // Added before anything can fail, so the result has one element per key in the same order; a
    // row that cannot be read keeps Found = false.
    FloorValue& v = out.emplace_back(FloorValue{k.MeterID, k.Day.String()});
    auto entry = reader.Get(k.MeterID, k.Day);
    if (!entry || !*entry) continue;
    auto raw = HexDecode((*entry)->RawHex);
    if (!raw) continue;
    auto frame = telegram::ParseWMBus(*raw);
    if (!frame) continue;
    const crypto::DecryptResult plain = crypto::Decrypt(*frame, meters.at(k.MeterID)->AESKey);
    // Decryption has already happened here, so without values the cost is reading and decrypting,
    // with no decoding.
    if (!crypto::Evaluable(plain.Outcome) || !values) continue;
    const decode::Value current = decode::CurrentValue(decode::Standard(frame->CI, plain.Payload).List);
    v.Found = current.Found;
    v.Value = current.Reading.Value;
  }
  return out;
}

}  // namespace orvanta::bench
