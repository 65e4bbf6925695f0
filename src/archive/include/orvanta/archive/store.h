#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/common/instant.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::archive {

using telegram::Day;

// One archived telegram: at most one per meter and day.
struct Entry {
  std::string MeterID;
  telegram::Day Day;
  Instant ReceivedAt;
  int RSSI = 0;
  std::string RawHex;
};

// RSSI of an entry written by a manual correction; no reception gives it.
inline constexpr int kCorrectedRSSI = 127;

// Which meter and day an entry is stored under.
struct Key {
  std::string MeterID;
  telegram::Day Day;
};

// What a step that removes entries would remove.
struct RemovalCounts {
  std::int64_t Entries = 0;
  std::int64_t Meters = 0;
  std::int64_t Days = 0;
};

struct Stats {
  std::int64_t TotalEntries = 0;
  telegram::Day EarliestDay;
  telegram::Day LatestDay;
  std::int64_t MetersYesterday = 0;
};

struct SeenMeter {
  std::string ID;
  telegram::Day LastDay;
  std::string RawHex;
};

struct PurgedMeter {
  std::string ID;
  std::int64_t Entries = 0;
};

// The result of a walk that may stop half-way: what was done, and why it
// stopped, if it did.
struct PartialCount {
  std::int64_t Count = 0;
  std::optional<Error> Err;
};

inline const Error ErrConflict{"archive: existing entry differs from the one being migrated"};

class Db;
class Reader;

// The archive of one house (archive.db). One connection writes, and every
// write holds it until done, so writers on many threads run one after
// another and a transaction is never interleaved with another write. Reads
// go through pooled read-only connections of their own: they see what was
// committed before they began and never wait for a long write to end.
struct ReaderPool;

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Close();

  // Inserts or replaces the entry of its meter and day.
  Status Correct(const Entry& entry);
  // Adds the entry only when its meter and day are not stored yet; an equal
  // stored entry gives false, a different one an error wrapping ErrConflict.
  Result<bool> InsertHistorical(const Entry& entry);
  // InsertHistorical for each entry, in order, within one transaction; the
  // outcome of every entry is the one InsertHistorical would give.
  // `watch`: told how far it is, and asked whether to stop; a stopped
  // batch is rolled back whole and fails with ErrCancelled.
  struct Watch {
    std::function<void(std::size_t done, std::size_t total)> Progress;
    std::function<bool()> Cancelled;
  };
  Result<std::vector<Result<bool>>> InsertHistoricalAll(std::span<const Entry> entries, const Watch& watch = {});

  // What an import did with its entries.
  struct Merged {
    int New = 0;        // stored, or replacing an entry received earlier
    int Conflicts = 0;  // the same reception as a stored entry, other content
  };
  // Takes each entry, in order and within one transaction, where nothing is
  // stored for its meter and day or the stored entry was received earlier
  // (receptions compared as stored); an equal or older one is passed over.
  // All or nothing; `watch` as for InsertHistoricalAll.
  Result<Merged> MergeAll(std::span<const Entry> entries, const Watch& watch = {});

  Result<std::optional<Entry>> Get(std::string_view meterID, const Day& day);
  Result<std::vector<Entry>> All(std::string_view meterID);
  Result<std::vector<Entry>> AllEntries();
  Result<std::vector<Entry>> Range(const Day& from, const Day& to);
  // The keys of the entries with from <= day <= to, by meter and day; no
  // telegrams read.
  Result<std::vector<Key>> Keys(const Day& from, const Day& to);
  // One meter's entries with from <= day <= to, in day order.
  Result<std::vector<Entry>> MeterRange(std::string_view meterID, const Day& from, const Day& to);

  Result<std::optional<Day>> FirstDay(std::string_view meterID);
  Result<std::optional<Day>> LastDayAtOrBefore(std::string_view meterID, const Day& notAfter);
  Result<std::optional<Day>> NearestDay(std::string_view meterID, const Day& target);
  Result<std::optional<Day>> LastSeen(std::string_view meterID);
  // The last day of every meter of the archive, in one walk, kept until the
  // next write: a page that shows every meter asks once, not once per meter.
  using LastDays = std::shared_ptr<const std::map<std::string, Day, std::less<>>>;
  Result<LastDays> LastSeenByMeter();
  Result<std::vector<SeenMeter>> MetersSeenSince(const Day& from);
  Result<archive::Stats> Stats(const Day& today);
  // A figure that moves with every write to the archive: odd from just
  // before the write can be seen until it has ended, even and higher after.
  // What was computed from the archive while the figure was even, read
  // before the computing began, holds as long as the figure stays; nothing
  // computed at an odd figure is to be kept.
  std::int64_t Changes();
  // Changes once no write is being committed, waiting up to `limit` for the
  // one that is: odd when the wait ran out. A figure to keep work for.
  std::int64_t SettledChanges(std::chrono::milliseconds limit);

  Result<std::int64_t> DeleteRange(const Day& from, const Day& to);
  Result<std::int64_t> DeleteEntries(std::string_view meterID, std::span<const Day> days);
  // Removes the entries of from..to of every meter not in `keep`, all in one
  // transaction; `watch` counts the meters and may stop the whole, which
  // then removes nothing (ErrCancelled).
  Result<std::vector<PurgedMeter>> PurgeUnknownMeters(const Day& from, const Day& to,
                                                      std::span<const std::string> keep, const Watch& watch = {});
  // Keeps, per meter and whole month inside [from, to], only the newest
  // entry of the month's last lookbackDays + 1 days. Not atomic.
  // `watch` counts months and may stop between two: the months done stay
  // compressed, Err is ErrCancelled.
  PartialCount CompressRange(const Day& from, const Day& to, int lookbackDays, const Watch& watch = {});

  // A read-only connection of its own that sees one snapshot of the
  // archive until it is closed: long evaluations read through it without
  // taking the store's connection or a lock per statement.
  Result<std::unique_ptr<Reader>> OpenReader();

  // A consistent copy of the whole database in a new file.
  Status BackupTo(const std::string& destPath);

  // Writes the entries with from <= day <= to into a new, self-contained
  // archive database; refuses an existing path. Gives the number written.
  Result<std::int64_t> ExportRange(const Day& from, const Day& to, const std::string& destPath);

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& path);

  explicit Store(std::unique_ptr<Db> db);

  Status put(const Entry& entry);
  Result<bool> insertHistorical(const Entry& entry);
  Result<std::optional<Entry>> get(std::string_view meterID, const Day& day);
  Result<std::vector<std::string>> metersIn(const Day& from, const Day& to);
  Result<std::int64_t> compressMeterMonth(const std::string& meter, const Day& monthStart,
                                          const Day& monthEnd, const Day& windowStart);
  PartialCount compressMonth(const Day& monthStart, const Day& monthEnd, int lookbackDays);

  class WriteLock;
  Result<std::unique_ptr<Reader>> openReader(ReaderPool& pool, bool evaluation);
  Result<std::unique_ptr<Reader>> openLookup();

  std::mutex mu_;  // held by every write, never by a read
  std::unique_ptr<Db> db_;
  std::atomic<std::int64_t> committed_ = 0;  // Changes
  std::mutex settleMu_;
  std::condition_variable settled_;  // committed_ became even
  std::mutex memoMu_;
  std::string path_;
  // Reader connections kept for the next evaluation: a fresh connection
  // starts with a cold page cache and maps the file anew.
  std::shared_ptr<ReaderPool> readers_;
  // Connections for the store's own reads: a row, a range, the figures.
  std::shared_ptr<ReaderPool> lookups_;
  // What was worked out from the archive, with the figure of Changes it was
  // read at and what it was asked for: pages ask for the figures on every
  // view, and working them out walks every meter.
  template <typename T>
  struct Kept {
    std::int64_t Changes = -1;
    std::string Key;
    T Value;
  };
  // `make()` unless `kept` holds a value for `key` made at the figure now;
  // what is made is kept when no write moved the figure meanwhile. A closed
  // store answers with an error, not with what it remembers.
  template <typename T, typename Make>
  Result<T> keep(Kept<T>& kept, const std::string& key, Make make);
  Kept<archive::Stats> statsMemo_;  // by day asked for
  Kept<LastDays> lastDaysMemo_;
};

// One snapshot of an archive, for one evaluation on one thread.
class Reader {
 public:
  ~Reader();
  Result<std::optional<Entry>> Get(std::string_view meterID, const Day& day);
  Result<std::vector<Entry>> MeterRange(std::string_view meterID, const Day& from, const Day& to);

 private:
  friend class Store;
  Reader(std::unique_ptr<Db> db, std::shared_ptr<ReaderPool> pool);
  std::unique_ptr<Db> db_;
  std::shared_ptr<ReaderPool> pool_;
};

Result<std::unique_ptr<Store>> OpenStore(const std::string& path);

// Every entry of an archive file taken from outside (an upload), read as it
// is: never written, converted or trusted to run anything. It must hold a
// table "telegrams" with the archive's columns; anything else is refused.
Result<std::vector<Entry>> ReadArchiveFile(const std::string& path);

// What DeleteRange, PurgeUnknownMeters and CompressRange would remove of
// these keys (sorted by meter and day, as Keys gives them).
RemovalCounts countAll(std::span<const Key> keys);
RemovalCounts countUnknown(std::span<const Key> keys, std::span<const std::string> keep);
RemovalCounts countCompressed(std::span<const Key> keys, const Day& from, const Day& to, int lookbackDays);

// Local wall-clock time in Europe/Berlin, "2006-01-02T15:04:05" form,
// fractions of a second dropped; and its reader.
std::string formatTimestamp(Instant instant);
Result<Instant> parseTimestamp(std::string_view text);
// The same time as pages show it: "2006-01-02 15:04:05".
std::string formatShownTimestamp(Instant instant);

// The instant as the archive gives it back after storing it: whole seconds
// of local wall-clock time, so in the repeated hour of an autumn night the
// first of the two.
Instant asStored(Instant instant);

bool entriesEqual(const Entry& a, const Entry& b);

}  // namespace orvanta::archive
