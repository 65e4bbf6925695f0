#include "orvanta/archive/store.h"
#include "orvanta/common/file.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fmt/format.h>
#include <iterator>
#include <tuple>
#include <sys/stat.h>

#include "sqlite.h"
#include "store_write.h"

namespace orvanta::archive {
namespace {

// Entries between two looks at an import's watch.
constexpr std::size_t kWatchStep = 1000;

constexpr char kSchema[] =
    "\nCREATE TABLE IF NOT EXISTS telegrams (\n\tmeter_id    TEXT    NOT NULL,\n\tday         TEXT    "
    "NOT NULL,\n\treceived_at TEXT    NOT NULL,\n\trssi        INTEGER NOT NULL,\n\traw_hex     TEXT  "
    "  NOT NULL,\n\tPRIMARY KEY (meter_id, day)\n);";
constexpr const char* kPragmas[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                                    "PRAGMA foreign_keys=ON"};
constexpr char kPut[] =
    "\nINSERT INTO telegrams (meter_id, day, received_at, rssi, raw_hex)\nVALUES (?, ?, ?, ?, ?)\nON "
    "CONFLICT (meter_id, day) DO UPDATE SET\n\treceived_at = excluded.received_at,\n\trssi        = "
    "excluded.rssi,\n\traw_hex     = excluded.raw_hex;";
constexpr char kGet[] =
    "SELECT received_at, rssi, raw_hex FROM telegrams WHERE meter_id = ? AND day = ?;";
constexpr char kAll[] =
    "SELECT day, received_at, rssi, raw_hex FROM telegrams WHERE meter_id = ? ORDER BY day;";
constexpr char kAllEntries[] =
    "SELECT meter_id, day, received_at, rssi, raw_hex FROM telegrams ORDER BY day, meter_id;";
constexpr char kRange[] =
    "SELECT meter_id, day, received_at, rssi, raw_hex FROM telegrams\n\t\tWHERE day >= ? AND day <= ? "
    "ORDER BY day, meter_id;";
constexpr char kNextMeter[] = "SELECT meter_id FROM telegrams WHERE meter_id > ? ORDER BY meter_id LIMIT 1;";
constexpr char kFirstMeter[] = "SELECT meter_id FROM telegrams ORDER BY meter_id LIMIT 1;";
// A range of up to this many days is read meter by meter along the primary
// key, a few rows each, instead of passing over the whole table: the table
// has no index by day, and a week of a large house is a few thousand rows
// among millions. Beyond it one pass costs less than the look-ups.
constexpr int kMeterByMeterDays = 62;
constexpr char kKeysInRange[] =
    "SELECT meter_id, day FROM telegrams WHERE day >= ? AND day <= ? ORDER BY meter_id, day;";
constexpr char kMeterRange[] =
    "SELECT day, received_at, rssi, raw_hex FROM telegrams WHERE meter_id = ? AND day >= ? AND day <= ? ORDER BY day;";
constexpr char kFirstDay[] = "SELECT day FROM telegrams WHERE meter_id = ? ORDER BY day ASC LIMIT 1;";
constexpr char kLastDayAtOrBefore[] =
    "SELECT day FROM telegrams WHERE meter_id = ? AND day <= ? ORDER BY day DESC LIMIT 1;";
constexpr char kFirstDayAtOrAfter[] =
    "SELECT day FROM telegrams WHERE meter_id = ? AND day >= ? ORDER BY day ASC LIMIT 1;";
constexpr char kLastSeen[] = "SELECT MAX(day) FROM telegrams WHERE meter_id = ?;";
constexpr char kNewestSince[] =
    "SELECT day, raw_hex FROM telegrams WHERE meter_id = ? AND day >= ? ORDER BY day DESC LIMIT 1;";
constexpr char kStatsCount[] = "SELECT COUNT(*) FROM telegrams;";

// Days come from the database as text that this store wrote; a text that is
// not a day means the file was written by something else.
Result<Day> ReadDay(const std::string& text) { return telegram::ParseDay(text); }

// Reads an entry whose columns start at `first` with the meter id, or at
// `first` with the day when the meter is given.
Result<Entry> ReadEntry(const Stmt& row, int first, std::optional<std::string_view> meterID) {
  Entry e;
  int col = first;
  e.MeterID = meterID ? std::string(*meterID) : row.Text(col++);
  auto day = ReadDay(row.Text(col++));
  if (!day) return Fail(day.error());
  e.Day = *day;
  auto at = parseTimestamp(row.Text(col++));
  if (!at) return Fail(at.error());
  e.ReceivedAt = *at;
  e.RSSI = static_cast<int>(row.Int(col++));
  e.RawHex = row.Text(col);
  return e;
}

Result<std::vector<Entry>> ReadEntries(Stmt& stmt, std::optional<std::string_view> meterID) {
  std::vector<Entry> entries;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return Fail(row.error());
    if (!*row) return entries;
    auto entry = ReadEntry(stmt, 0, meterID);
    if (!entry) return Fail(entry.error());
    entries.push_back(std::move(*entry));
  }
}

// The first column of the first row as a day, if there is a row and the
// value is not null.

// The reads that the store and a reader share, on either's connection.
Result<std::optional<Entry>> GetFrom(Db& db, std::string_view meterID, const Day& day) {
  auto prepared = db.Prepare(kGet);
  if (!prepared) return Fail(prepared.error());
  Stmt& stmt = **prepared;
  stmt.Bind(meterID, day.String());
  auto row = stmt.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::nullopt;
  Entry e{std::string(meterID), day, {}, static_cast<int>(stmt.Int(1)), stmt.Text(2)};
  auto at = parseTimestamp(stmt.Text(0));
  if (!at) return Fail(at.error());
  e.ReceivedAt = *at;
  return e;
}

Result<std::vector<Entry>> MeterRangeFrom(Db& db, std::string_view meterID, const Day& from, const Day& to) {
  auto prepared = db.Prepare(kMeterRange);
  if (!prepared) return Fail(prepared.error());
  (*prepared)->Bind(meterID, from.String(), to.String());
  return ReadEntries(**prepared, meterID);
}

// The meter after `after` in the archive's order, or its first meter.
Result<std::optional<std::string>> NextMeter(Db& db, const std::optional<std::string>& after) {
  auto prepared = db.Prepare(after ? kNextMeter : kFirstMeter);
  if (!prepared) return Fail(prepared.error());
  if (after) (*prepared)->Bind(*after);
  auto row = (*prepared)->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::nullopt;
  return (*prepared)->Text(0);
}

// The day of a one-day query on a meter and a day.
Result<std::optional<Day>> OneDay(Db& db, const char* sql, std::string_view meterID, const Day& day) {
  auto prepared = db.Prepare(sql);
  if (!prepared) return Fail(prepared.error());
  (*prepared)->Bind(meterID, day.String());
  return ReadOptionalDay(**prepared);
}

// Calls `each` with every meter of the archive in its order, found along the
// primary key: the table has no index by day, and a look-up or two per
// meter costs far less than a pass over all of it. Stops at the first error.
Status ForEachMeter(Db& db, const std::function<Status(const std::string&)>& each) {
  std::optional<std::string> meter;
  for (;;) {
    auto next = NextMeter(db, meter);
    if (!next) return Fail(next.error());
    if (!*next) return {};
    meter = std::move(**next);
    if (auto ok = each(*meter); !ok) return ok;
  }
}

// The first column of a query on one meter, as a day.
Result<std::optional<Day>> MeterDay(Db& db, const char* sql, const std::string& meterID) {
  auto prepared = db.Prepare(sql);
  if (!prepared) return Fail(prepared.error());
  (*prepared)->Bind(meterID);
  return ReadOptionalDay(**prepared);
}

// The entries of from..to, by day and meter, read meter by meter.
Result<std::vector<Entry>> RangeByMeter(Db& db, const Day& from, const Day& to) {
  std::vector<Entry> out;
  auto walked = ForEachMeter(db, [&](const std::string& meter) -> Status {
    auto rows = MeterRangeFrom(db, meter, from, to);
    if (!rows) return Fail(rows.error());
    std::move(rows->begin(), rows->end(), std::back_inserter(out));
    return {};
  });
  if (!walked) return Fail(walked.error());
  // Byte order of the meter numbers, as the database sorts its texts.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.Day, a.MeterID) < std::tie(b.Day, b.MeterID);
  });
  return out;
}

}  // namespace

Result<std::optional<Day>> ReadOptionalDay(Stmt& stmt) {
  auto row = stmt.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::nullopt;
  auto text = stmt.NullableText(0);
  if (!text) return std::nullopt;
  auto day = ReadDay(*text);
  if (!day) return Fail(day.error());
  return *day;
}

Result<std::vector<Entry>> ReadArchiveFile(const std::string& path) {
  static constexpr char kKindOf[] = "SELECT type FROM sqlite_schema WHERE lower(name) = 'telegrams';";
  static constexpr char kColumns[] = "SELECT lower(name) FROM pragma_table_info(?);";
  static const std::string kNeeded[] = {"meter_id", "day", "received_at", "rssi", "raw_hex"};
  const Error notAnArchive("archive file: no table telegrams with the columns meter_id, day, received_at, rssi, raw_hex");
  auto db = Db::OpenImmutable(path);
  if (!db) return Fail(db.error());
  auto kinds = (*db)->Prepare(kKindOf);
  if (!kinds) return Fail(kinds.error());
  std::vector<std::string> found;
  for (auto row = (*kinds)->Step(); row && *row; row = (*kinds)->Step()) found.push_back((*kinds)->Text(0));
  if (found != std::vector<std::string>{"table"}) return Fail(notAnArchive);
  auto columns = (*db)->Prepare(kColumns);
  if (!columns) return Fail(columns.error());
  (*columns)->Bind("telegrams");
  std::vector<std::string> names;
  for (auto row = (*columns)->Step(); row && *row; row = (*columns)->Step()) names.push_back((*columns)->Text(0));
  for (const std::string& column : kNeeded) {
    if (std::find(names.begin(), names.end(), column) == names.end()) return Fail(notAnArchive);
  }
  auto all = (*db)->Prepare(kAllEntries);
  if (!all) return Fail(all.error());
  return ReadEntries(**all, std::nullopt);
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& path) {
  std::filesystem::path dir = PathOf(path).parent_path();
  if (!dir.empty() && dir != ".") {
    // Only folders made here get 0700; an existing folder keeps its rights.
    if (auto made = MakeDirs(dir.string()); !made) {
      return Fail(Error::Wrap(fmt::format("archive: creating {}", dir.string()), made.error()));
    }
  }
  auto db = Db::Open(path);
  if (!db) return Fail(db.error());
  for (const char* pragma : kPragmas) {
    if (auto ok = (*db)->Exec(pragma); !ok) {
      return Fail(Error::Wrap(fmt::format("archive: {}", pragma), ok.error()));
    }
  }
  if (auto ok = (*db)->Exec(kSchema); !ok) {
    return Fail(Error::Wrap("archive: creating schema", ok.error()));
  }
  auto store = std::unique_ptr<Store>(new Store(std::move(*db)));
  store->path_ = path;
  return store;
}

// An import inserts all over the key's tree: with SQLite's 2 MiB of pages
// a large archive is read again page by page for every few entries. A
// large import gets 64 MiB for its time, given back when it ends.
class ImportCache {
 public:
  ImportCache(Db& db, std::size_t entries) : db_(entries >= 10000 ? &db : nullptr) {
    if (db_ != nullptr) (void)db_->Exec("PRAGMA cache_size=-65536");
  }
  ~ImportCache() {
    if (db_ == nullptr) return;
    (void)db_->Exec("PRAGMA cache_size=-2000");
    (void)db_->Exec("PRAGMA shrink_memory");
  }
  ImportCache(const ImportCache&) = delete;
  ImportCache& operator=(const ImportCache&) = delete;

 private:
  Db* db_;
};

struct ReaderPool {
  static constexpr std::size_t kKeep = 4;
  explicit ReaderPool(std::size_t most = SIZE_MAX) : most(most) {}

  const std::size_t most;  // connections lent at once
  std::mutex mu;
  std::condition_variable returned;
  bool closed = false;
  std::size_t lent = 0;
  std::vector<std::unique_ptr<Db>> idle;

  // Lends a kept connection, or none when a new one must be opened; waits
  // while `most` are lent. False once the pool is closed.
  bool Lend(std::unique_ptr<Db>& db) {
    std::unique_lock lock(mu);
    returned.wait(lock, [&] { return closed || lent < most; });
    if (closed) return false;
    ++lent;
    if (!idle.empty()) {
      db = std::move(idle.back());
      idle.pop_back();
    }
    return true;
  }
  // Takes back what was lent; none when it is not to be used again.
  void Give(std::unique_ptr<Db> db) {
    {
      std::lock_guard lock(mu);
      --lent;
      if (db && !closed && idle.size() < kKeep) idle.push_back(std::move(db));
    }
    returned.notify_one();
  }
  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
      idle.clear();
    }
    returned.notify_all();
  }
};

// The store's own look-ups are short and never hold one connection while
// asking for another: a few at a time keep the pages of many views that
// read at once from piling up in memory.
Store::Store(std::unique_ptr<Db> db)
    : db_(std::move(db)),
      readers_(std::make_shared<ReaderPool>()),
      lookups_(std::make_shared<ReaderPool>(ReaderPool::kKeep)) {}
Store::~Store() {
  readers_->Close();
  lookups_->Close();
}

void Store::Close() {
  std::lock_guard lock(mu_);
  readers_->Close();
  lookups_->Close();
  db_.reset();
}

// A read on a pooled connection of its own, outside the store's lock: a
// long write holds that lock, and the reads of a page must not wait for it.
// WAL lets them read what was committed before the write began.
#define ORVANTA_READ(var, sql)                                  \
  auto var##_reader = openLookup();                             \
  if (!var##_reader) return Fail(var##_reader.error());         \
  auto var##_prepared = (*var##_reader)->db_->Prepare(sql);     \
  if (!var##_prepared) return Fail(var##_prepared.error());     \
  Stmt& var = **var##_prepared

Status Store::put(const Entry& e) {
  ORVANTA_PREPARE(stmt, kPut);
  stmt.Bind(e.MeterID, e.Day.String(), formatTimestamp(e.ReceivedAt), e.RSSI, e.RawHex);
  if (auto done = stmt.Exec(); !done) return Fail(done.error());
  return {};
}

Status Store::Correct(const Entry& entry) {
  const WriteLock lock(*this, true);
  return put(entry);
}

Result<std::optional<Entry>> Store::get(std::string_view meterID, const Day& day) {
  if (!db_) return Fail("archive: store is closed");
  return GetFrom(*db_, meterID, day);
}

Result<bool> Store::insertHistorical(const Entry& entry) {
  auto stored = get(entry.MeterID, entry.Day);
  if (!stored) return Fail(stored.error());
  if (*stored) {
    if (entriesEqual(**stored, entry)) return false;
    return Fail(Error::WithCause(
        fmt::format("{}: meter {}, day {}", ErrConflict.Text(), entry.MeterID, entry.Day.String()),
        ErrConflict));
  }
  if (auto ok = put(entry); !ok) return Fail(ok.error());
  return true;
}

Result<bool> Store::InsertHistorical(const Entry& entry) {
  const WriteLock lock(*this, true);
  return insertHistorical(entry);
}

Result<std::vector<Result<bool>>> Store::InsertHistoricalAll(std::span<const Entry> entries, const Watch& watch) {
  WriteLock lock(*this, false);
  if (!db_) return Fail("archive: store is closed");
  const ImportCache cache(*db_, entries.size());
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Fail(tx.error());
  std::vector<Result<bool>> outcomes;
  outcomes.reserve(entries.size());
  for (const Entry& entry : entries) {
    if (outcomes.size() % kWatchStep == 0) {
      if (watch.Cancelled && watch.Cancelled()) return Fail(ErrCancelled);  // the transaction rolls back
      if (watch.Progress) watch.Progress(outcomes.size(), entries.size());
    }
    outcomes.push_back(insertHistorical(entry));
    // What was inserted before is gone with the transaction: the batch as a
    // whole failed, whatever single inserts reported.
    if (!outcomes.back() && !db_->InTransaction()) {
      return Fail(Error::Wrap("archive: import rolled back", outcomes.back().error()));
    }
  }
  lock.Announce();
  if (auto ok = tx->Commit(); !ok) return Fail(ok.error());
  if (watch.Progress) watch.Progress(entries.size(), entries.size());
  return outcomes;
}

Result<Store::Merged> Store::MergeAll(std::span<const Entry> entries, const Watch& watch) {
  WriteLock lock(*this, false);
  if (!db_) return Fail("archive: store is closed");
  const ImportCache cache(*db_, entries.size());
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Fail(tx.error());
  Merged merged;
  std::size_t looked = 0;
  // Compared as the archive will hold it, or a reception in the repeated
  // autumn hour would count as later than itself on every import.
  for (Entry e : entries) {
    if (looked++ % kWatchStep == 0) {
      if (watch.Cancelled && watch.Cancelled()) return Fail(ErrCancelled);  // the transaction rolls back
      if (watch.Progress) watch.Progress(looked - 1, entries.size());
    }
    e.ReceivedAt = asStored(e.ReceivedAt);
    auto stored = get(e.MeterID, e.Day);
    if (!stored) return Fail(stored.error());
    if (*stored) {
      const Entry& old = **stored;
      if (e.ReceivedAt < old.ReceivedAt || entriesEqual(old, e)) continue;
      if (!(old.ReceivedAt < e.ReceivedAt)) {
        ++merged.Conflicts;
        continue;
      }
    }
    if (auto ok = put(e); !ok) return Fail(ok.error());
    ++merged.New;
  }
  lock.Announce();
  if (auto ok = tx->Commit(); !ok) return Fail(ok.error());
  if (watch.Progress) watch.Progress(entries.size(), entries.size());
  return merged;
}

Result<std::vector<Entry>> Store::All(std::string_view meterID) {
  ORVANTA_READ(stmt, kAll);
  stmt.Bind(meterID);
  return ReadEntries(stmt, meterID);
}

Result<std::vector<Entry>> Store::AllEntries() {
  ORVANTA_READ(stmt, kAllEntries);
  return ReadEntries(stmt, std::nullopt);
}

Result<std::vector<Entry>> Store::Range(const Day& from, const Day& to) {
  auto r = openLookup();
  if (!r) return Fail(r.error());
  if (from.DaysUntil(to) <= kMeterByMeterDays) return RangeByMeter(*(*r)->db_, from, to);
  auto stmt = (*r)->db_->Prepare(kRange);
  if (!stmt) return Fail(stmt.error());
  (*stmt)->Bind(from.String(), to.String());
  return ReadEntries(**stmt, std::nullopt);
}

Result<std::vector<Key>> Store::Keys(const Day& from, const Day& to) {
  ORVANTA_READ(stmt, kKeysInRange);
  stmt.Bind(from.String(), to.String());
  std::vector<Key> keys;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return Fail(row.error());
    if (!*row) return keys;
    auto day = ReadDay(stmt.Text(1));
    if (!day) return Fail(day.error());
    keys.push_back({stmt.Text(0), *day});
  }
}

Result<std::optional<Entry>> Store::Get(std::string_view meterID, const Day& day) {
  auto r = openLookup();
  if (!r) return Fail(r.error());
  return (*r)->Get(meterID, day);
}

Result<std::vector<Entry>> Store::MeterRange(std::string_view meterID, const Day& from, const Day& to) {
  auto r = openLookup();
  if (!r) return Fail(r.error());
  return (*r)->MeterRange(meterID, from, to);
}

Result<std::optional<Day>> Store::FirstDay(std::string_view meterID) {
  ORVANTA_READ(stmt, kFirstDay);
  stmt.Bind(meterID);
  return ReadOptionalDay(stmt);
}

Result<std::optional<Day>> Store::LastDayAtOrBefore(std::string_view meterID, const Day& notAfter) {
  auto r = openLookup();
  if (!r) return Fail(r.error());
  return OneDay(*(*r)->db_, kLastDayAtOrBefore, meterID, notAfter);
}

Result<std::optional<Day>> Store::NearestDay(std::string_view meterID, const Day& target) {
  auto r = openLookup();
  if (!r) return Fail(r.error());
  Db& db = *(*r)->db_;
  auto before = OneDay(db, kLastDayAtOrBefore, meterID, target);
  if (!before) return before;
  if (*before && **before == target) return before;
  auto after = OneDay(db, kFirstDayAtOrAfter, meterID, target);
  if (!after) return after;
  if (*before && (!*after || target.DaysUntil(**after) >= (*before)->DaysUntil(target))) {
    return before;
  }
  return after;
}

Result<std::optional<Day>> Store::LastSeen(std::string_view meterID) {
  ORVANTA_READ(stmt, kLastSeen);
  stmt.Bind(meterID);
  return ReadOptionalDay(stmt);
}

template <typename T, typename Make>
Result<T> Store::keep(Kept<T>& kept, const std::string& key, Make make) {
  if (lookups_->Closed()) return Fail("archive: store is closed");
  // The figure before the reads: a write that ends between them moves it,
  // and the next call works it out again.
  const std::int64_t changes = committed_;
  const bool settled = changes % 2 == 0;
  if (settled) {
    std::lock_guard lock(memoMu_);
    if (kept.Changes == changes && kept.Key == key) return kept.Value;
  }
  Result<T> made = make();
  if (!made || !settled || committed_ != changes) return made;
  std::lock_guard lock(memoMu_);
  kept = {changes, key, *made};
  return made;
}

Result<Store::LastDays> Store::LastSeenByMeter() {
  return keep(lastDaysMemo_, "", [&]() -> Result<LastDays> {
    auto r = openLookup();
    if (!r) return Fail(r.error());
    Db& db = *(*r)->db_;
    auto days = std::make_shared<std::map<std::string, Day, std::less<>>>();
    auto walked = ForEachMeter(db, [&](const std::string& meter) -> Status {
      auto last = MeterDay(db, kLastSeen, meter);
      if (!last) return Fail(last.error());
      if (*last) days->emplace(meter, **last);
      return {};
    });
    if (!walked) return Fail(walked.error());
    return LastDays(std::move(days));
  });
}

Result<std::vector<SeenMeter>> Store::MetersSeenSince(const Day& from) {
  auto r = openLookup();
  if (!r) return Fail(r.error());
  Db& db = *(*r)->db_;
  std::vector<SeenMeter> seen;
  auto walked = ForEachMeter(db, [&](const std::string& meter) -> Status {
    auto newest = db.Prepare(kNewestSince);
    if (!newest) return Fail(newest.error());
    (*newest)->Bind(meter, from.String());
    auto row = (*newest)->Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
    auto day = ReadDay((*newest)->Text(0));
    if (!day) return Fail(day.error());
    seen.push_back({meter, *day, (*newest)->Text(1)});
    return {};
  });
  if (!walked) return Fail(walked.error());
  return seen;
}

std::int64_t Store::Changes() { return committed_; }

std::int64_t Store::SettledChanges(std::chrono::milliseconds limit) {
  std::unique_lock lock(settleMu_);
  settled_.wait_for(lock, limit, [&] { return committed_ % 2 == 0; });
  return committed_;
}

Result<archive::Stats> Store::Stats(const Day& today) {
  return keep(statsMemo_, today.String(), [&]() -> Result<archive::Stats> {
    // Every meter's last day as the master data page reads it, before a
    // connection of its own: the store's look-ups never hold two at once.
    auto lastDays = LastSeenByMeter();
    if (!lastDays) return Fail(lastDays.error());
    auto r = openLookup();
    if (!r) return Fail(r.error());
    Db& db = *(*r)->db_;
    archive::Stats stats;
    {
      auto count = db.Prepare(kStatsCount);
      if (!count) return Fail(count.error());
      auto row = (*count)->Step();
      if (!row) return Fail(row.error());
      stats.TotalEntries = (*count)->Int(0);
    }
    const Day yesterday = today.AddDays(-1);
    for (const auto& [meter, last] : **lastDays) {
      auto first = MeterDay(db, kFirstDay, meter);
      if (!first) return Fail(first.error());
      if (*first && (stats.EarliestDay.Empty() || (*first)->Before(stats.EarliestDay))) stats.EarliestDay = **first;
      if (stats.LatestDay.Empty() || stats.LatestDay.Before(last)) stats.LatestDay = last;
      auto heard = GetFrom(db, meter, yesterday);
      if (!heard) return Fail(heard.error());
      if (*heard) ++stats.MetersYesterday;
    }
    return stats;
  });
}

Result<std::unique_ptr<Reader>> Store::OpenReader() { return openReader(*readers_, true); }

Result<std::unique_ptr<Reader>> Store::openLookup() { return openReader(*lookups_, false); }

Result<std::unique_ptr<Reader>> Store::openReader(ReaderPool& pool, bool evaluation) {
  std::unique_ptr<Db> db;
  if (!pool.Lend(db)) return Fail("archive: store is closed");
  if (!db) {
    auto opened = Db::Open(path_, true);
    if (!opened) {
      pool.Give(nullptr);
      return Fail(opened.error());
    }
    db = std::move(*opened);
    // The evaluation reads thousands of single rows all over the file; 16 MiB
    // of pages kept by each pooled connection hold what a month of a large
    // house touches. A memory map did as well for speed, but every
    // connection's map counts the file's pages again in the program's memory.
    // A page's look-ups keep SQLite's 2 MiB.
    if (evaluation) (void)db->Exec("PRAGMA cache_size=-16384");
  }
  // The snapshot begins with the first read, so it sees every write before it.
  if (auto ok = db->Exec("BEGIN;"); !ok) {
    pool.Give(nullptr);
    return Fail(ok.error());
  }
  return std::unique_ptr<Reader>(new Reader(std::move(db), evaluation ? readers_ : lookups_));
}

Reader::Reader(std::unique_ptr<Db> db, std::shared_ptr<ReaderPool> pool) : db_(std::move(db)), pool_(std::move(pool)) {}

Reader::~Reader() {
  const bool reusable = db_ && db_->Exec("COMMIT;");
  pool_->Give(reusable ? std::move(db_) : nullptr);
}

Result<std::optional<Entry>> Reader::Get(std::string_view meterID, const Day& day) {
  return GetFrom(*db_, meterID, day);
}

Result<std::vector<Entry>> Reader::MeterRange(std::string_view meterID, const Day& from, const Day& to) {
  return MeterRangeFrom(*db_, meterID, from, to);
}

}  // namespace orvanta::archive
