#pragma once

// Values read back out of the archive: the current value of a telegram, the
// value that stands for a day, the value a meter froze at its billing date,
// and whether a meter reports a fault.

#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "orvanta/archive/store.h"
#include "orvanta/decode/decode.h"
#include "orvanta/masterdata/masterdata.h"

namespace orvanta::billing {

using telegram::Day;

inline const Error errUndecodable{"telegram content not decodable"};

struct MonthlyValue {
  std::string Meter;
  telegram::Day Day;
  std::int64_t Value = 0;
};

struct BillingResetValue {
  std::string Meter;
  std::int64_t Value = 0;
  decode::Date Date;
  bool HasDate = false;
  // FindBillingReset: the day the value stands for, the billing date or,
  // for a meter that freezes at the end of a leap February, the 29th.
  telegram::Day Day;
};

struct SwapCorrection {
  std::string OutgoingMeter;
  std::int64_t EndReading = 0;
  std::string IncomingMeter;
  std::int64_t StartReading = 0;
};

struct MonthResult {
  std::string Month;
  MonthlyValue Previous;
  MonthlyValue Current;
  std::optional<SwapCorrection> Swap;
  bool BillingReset = false;
  double Factor = 1;
  double RawConsumption = 0;
  double Consumption = 0;

  // Percent change against `other`; nothing when there is none or it is 0.
  std::optional<double> PercentChange(const std::optional<MonthResult>& other) const;
};

// The meters of a master data document by meter point and by number, each
// list in document order.
struct MeterIndex {
  using List = std::vector<const masterdata::Meter*>;
  using Points = std::vector<const masterdata::MeterPoint*>;
  std::unordered_map<std::string, List> ByPoint;
  std::unordered_map<std::string, List> ByNumber;
  // The billable meter points of each unit (MeterPoint::InUnit).
  std::unordered_map<std::string, Points> ByUnit;
  explicit MeterIndex(const masterdata::MasterData& md);
  // Only what the evaluation of one meter point asks for: its meters, and
  // the meters of their numbers.
  MeterIndex(const masterdata::MasterData& md, const std::string& pointID);
  const List& Point(const std::string& id) const;
  const List& Numbered(const std::string& number) const;
  const Points& InUnit(const std::string& unitID) const;
};

// Remembers, for one evaluation, each meter's archived rows, each decoded
// telegram, each meter point's month-end readings and the building averages.
// A series is put together afresh from the remembered month ends: cheaper
// than copying a remembered one. Not for concurrent use. An evaluation runs
// on one master data document: figures that depend on it are only
// remembered for the first document given.
class Cache {
 public:
  explicit Cache(archive::Store& store);
  archive::Store& Store() { return store_; }

  // The index of `md` when it is the evaluation's document, else nothing.
  const MeterIndex* Index(const masterdata::MasterData& md);
  // Takes over what `other` has worked out, for an evaluation of the same
  // master data document: its index, the building averages and the month
  // ends it has read (of the meter points of unit `unitID` only, when one
  // is given) where this cache has not read them itself; none of its rows.
  // Many evaluations share what one has read.
  void Adopt(const Cache& other, const std::string* unitID = nullptr);
  // Lets go of the archive's rows and their decoded values read so far,
  // keeping every month end and average worked out from them: for an
  // evaluation that moves through the house month by month.
  void ReleaseRows();

  Result<std::optional<archive::Entry>> Get(const std::string& meter, const Day& day);
  // Reads a meter's rows of a window in one query, so that the Gets inside
  // it need none.
  void Preload(const std::string& meter, const Day& from, const Day& to);
  Result<std::optional<decode::Reading>> Value(const archive::Entry& entry, const masterdata::AESKey& key);
  Result<std::optional<BillingResetValue>> BillingReset(const archive::Entry& entry, const masterdata::AESKey& key);

  // A meter point's month ends, one slot per calendar month from the
  // earliest asked for, each read once; and each month's result, worked out
  // with the nearest earlier month end that had a value. By point and
  // look-back. Every series and month of a point is cut from these.
  struct MonthSlot {
    bool Read = false;
    Result<std::optional<MonthlyValue>> Value = std::nullopt;
    int PairedWith = -1;  // the month the result was worked out with
    // Apart: most slots never hold one; none when the month has no figure.
    std::unique_ptr<Result<std::optional<MonthResult>>> Pair;
  };
  struct PointMonths {
    int First = 0;  // the first slot's month: year * 12 + month - 1
    std::deque<MonthSlot> Slots;  // a deque: slots keep their place as it grows at both ends
  };
  std::map<std::pair<std::string, int>, PointMonths> Points;
  // Building averages by kind, target day and look-back.
  std::map<std::tuple<int, std::string, int>, Result<double>> Comparisons;

 private:
  using EntryKey = std::tuple<std::string, std::string, masterdata::AESKey>;
  archive::Store& store_;
  const masterdata::MasterData* md_ = nullptr;
  std::shared_ptr<const MeterIndex> index_;
  // The evaluation's own snapshot; without one it reads through the store.
  std::unique_ptr<archive::Reader> reader_;
  // The rows read so far and the windows they cover; a window that could
  // not be read whole is left to the day-by-day reads, so that only a
  // damaged day fails.
  struct MeterRows {
    std::map<std::string, archive::Entry> rows;
    std::map<std::string, std::string> windows;  // first day → last day
    bool Covers(const std::string& from, const std::string& to) const;
  };
  std::map<std::string, MeterRows, std::less<>> meters_;
  Result<std::vector<archive::Entry>> Range(const std::string& meter, const Day& from, const Day& to);
  Result<std::optional<archive::Entry>> Read(const std::string& meter, const Day& day);
  std::map<EntryKey, Result<std::optional<decode::Reading>>> values_;
  std::map<EntryKey, Result<std::optional<BillingResetValue>>> resets_;
};

// Where the evaluation reads: the archive itself, or through a cache.
class Source {
 public:
  Source(archive::Store& store) : store_(&store) {}  // NOLINT: an archive is a source
  Source(Cache& cache) : store_(&cache.Store()), cache_(&cache) {}  // NOLINT
  archive::Store& Store() const { return *store_; }
  Cache* GetCache() const { return cache_; }

 private:
  archive::Store* store_;
  Cache* cache_ = nullptr;
};

// Nothing (no error) when the telegram gives no value, for example under a
// wrong key; an error wrapping errUndecodable when its content is damaged.
Result<std::optional<decode::Reading>> ReadValue(const archive::Entry& entry, const masterdata::AESKey& key);

Result<std::optional<BillingResetValue>> ReadBillingReset(const archive::Entry& entry, const masterdata::AESKey& key);
Result<std::optional<MonthlyValue>> FindReading(Source src, const std::string& meter, const masterdata::AESKey& key,
                                                const Day& target, int lookbackDays);
// The value a meter froze at `resetDay`, from the telegrams of the days
// after it. Billing date 28 February of a leap year also takes a value
// named 29 February: meters that freeze at the month's end name that day.
Result<std::optional<BillingResetValue>> FindBillingReset(Source src, const std::string& meter,
                                                          const masterdata::AESKey& key, const Day& resetDay,
                                                          int lookaheadDays);
bool EntryReportsError(const archive::Entry& entry, const masterdata::AESKey& key);
Result<bool> MeterReportsError(archive::Store& store, const std::string& meterNumber, const masterdata::AESKey& key);

// The three-letter manufacturer and the device type of a raw telegram,
// from its identity and, when it decrypts, its enhanced identification.
struct DeviceIdentity {
  std::string Manufacturer;
  std::uint8_t Medium = 0;
};
DeviceIdentity deviceIdentity(ByteView raw, const masterdata::AESKey& key);

// What one archived telegram says, read with one decryption: its identity
// (when it holds more than nine bytes), its current value when one can be
// read without error, and whether it reports a fault.
struct EntryFacts {
  bool HasIdentity = false;
  DeviceIdentity Identity;
  std::optional<decode::Reading> Value;
  bool ReportsError = false;
};
EntryFacts inspectEntry(const archive::Entry& entry, const masterdata::AESKey& key);

// Meters the collectors hear that the master data do not know.
struct DetectedMeter {
  std::string Number;
  masterdata::Kind Kind;
  bool KindOK = false;
  std::string TypeName;
  std::string LastSeen;  // DD.MM.YYYY
};
std::vector<DetectedMeter> detectedMeters(archive::Store* store, const Day& today, const masterdata::MasterData& md);

}  // namespace orvanta::billing
