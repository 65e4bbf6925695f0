// The store's upkeep: deleting, purging and compressing entries, and
// copies of the archive.

#include <filesystem>
#include <fmt/format.h>
#include <set>

#include "orvanta/archive/store.h"
#include "orvanta/common/file.h"
#include "sqlite.h"
#include "store_write.h"

namespace orvanta::archive {
namespace {

constexpr char kDeleteRange[] = "DELETE FROM telegrams WHERE day >= ? AND day <= ?;";
constexpr char kDeleteEntry[] = "DELETE FROM telegrams WHERE meter_id = ? AND day = ?;";
constexpr char kCountPerMeter[] =
    "SELECT meter_id, COUNT(*) FROM telegrams WHERE day >= ? AND day <= ? GROUP BY meter_id ORDER BY "
    "meter_id;";
constexpr char kDeleteMeterRange[] =
    "DELETE FROM telegrams WHERE meter_id = ? AND day >= ? AND day <= ?;";
constexpr char kMetersInRange[] = "SELECT DISTINCT meter_id FROM telegrams WHERE day >= ? AND day <= ?;";
constexpr char kNewestInWindow[] =
    "SELECT day FROM telegrams WHERE meter_id = ? AND day >= ? AND day <= ? ORDER BY day DESC LIMIT 1;";
constexpr char kDeleteOthersOfMonth[] =
    "DELETE FROM telegrams WHERE meter_id = ? AND day >= ? AND day <= ? AND day <> ?;";
constexpr char kBackup[] = "VACUUM INTO ?;";
constexpr char kExportInsert[] =
    "INSERT INTO telegrams (meter_id, day, received_at, rssi, raw_hex) VALUES (?, ?, ?, ?, ?);";

}  // namespace

// A single statement without a transaction, so the lock announces the change before any row can
// vanish.
Result<std::int64_t> Store::DeleteRange(const Day& from, const Day& to) {
  const WriteLock lock(*this, true);
  ORVANTA_PREPARE(stmt, kDeleteRange);
  stmt.Bind(from.String(), to.String());
  return stmt.Exec();
}

// One transaction covers all the days: a failed delete returns before Announce, so the rows and
// the figure of Changes stay as they were. A day listed twice adds 0 the second time.
Result<std::int64_t> Store::DeleteEntries(std::string_view meterID, std::span<const Day> days) {
  WriteLock lock(*this, false);
  if (!db_) return Fail("archive: store is closed");
  // Declared after the lock and so destroyed before it: a rollback happens while mu_ is still
  // held.
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Fail(tx.error());
  std::int64_t deleted = 0;
  for (const Day& day : days) {
    ORVANTA_PREPARE(stmt, kDeleteEntry);
    stmt.Bind(meterID, day.String());
    auto n = stmt.Exec();
    if (!n) return Fail(n.error());
    deleted += *n;
  }
  lock.Announce();
  if (auto ok = tx->Commit(); !ok) return Fail(ok.error());
  return deleted;
}

// Deletes the range's rows of every meter whose exact ID is not in `keep`; an empty `keep` spares
// none. The counts returned are taken ahead of the deletes, but under the same lock and
// transaction. The callbacks of `watch` run with mu_ held, so they must not call anything that
// locks this store.
Result<std::vector<PurgedMeter>> Store::PurgeUnknownMeters(const Day& from, const Day& to,
                                                           std::span<const std::string> keep,
                                                           const Watch& watch) {
  WriteLock lock(*this, false);
  if (!db_) return Fail("archive: store is closed");
  const std::set<std::string, std::less<>> kept(keep.begin(), keep.end());
  auto tx = Transaction::Begin(*db_);
  if (!tx) return Fail(tx.error());
  std::vector<PurgedMeter> purged;
  {
    // The block ends this statement before the deletes change the table it reads.
    ORVANTA_PREPARE(counts, kCountPerMeter);
    counts.Bind(from.String(), to.String());
    for (;;) {
      auto row = counts.Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      std::string id = counts.Text(0);
      if (!kept.contains(id)) purged.push_back({std::move(id), counts.Int(1)});
    }
  }
  for (std::size_t i = 0; i < purged.size(); ++i) {
    if (watch.Cancelled && watch.Cancelled()) return Fail(ErrCancelled);  // the transaction rolls back
    if (watch.Progress) watch.Progress(i, purged.size());
    const PurgedMeter& meter = purged[i];
    ORVANTA_PREPARE(stmt, kDeleteMeterRange);
    stmt.Bind(meter.ID, from.String(), to.String());
    if (auto n = stmt.Exec(); !n) return Fail(n.error());
  }
  lock.Announce();
  if (auto ok = tx->Commit(); !ok) return Fail(ok.error());
  if (watch.Progress) watch.Progress(purged.size(), purged.size());
  return purged;
}

// Thins the calendar months that lie wholly in the range. Months finished before a cancel or
// failure stay compressed and are included in Count, next to Err.
PartialCount Store::CompressRange(const Day& from, const Day& to, int lookbackDays, const Watch& watch) {
  const WriteLock lock(*this, true);
  PartialCount result;
  const Day stop = to.FirstOfMonth();
  std::vector<Day> months;  // the whole months of the range
  for (Day first = from.FirstOfMonth(); !stop.Before(first); first = first.LastOfMonth().AddDays(1)) {
    // From 15 January to 31 March, January begins before `from` and is skipped, while February and
    // March are taken; with `to` at 30 March, March drops out too.
    if (!first.Before(from) && !to.Before(first.LastOfMonth())) months.push_back(first);
  }
  for (std::size_t i = 0; i < months.size(); ++i) {
    if (watch.Progress) watch.Progress(i, months.size());
    if (watch.Cancelled && watch.Cancelled()) {
      result.Err = ErrCancelled;
      return result;
    }
    const Day first = months[i], last = first.LastOfMonth();
    PartialCount month = compressMonth(first, last, lookbackDays);
    // Added before Err is looked at, since a month that failed part-way may already have deleted
    // rows.
    result.Count += month.Count;
    if (month.Err) {
      result.Err = month.Err;
      return result;
    }
  }
  if (watch.Progress) watch.Progress(months.size(), months.size());
  return result;
}

// Takes no lock itself and relies on the one CompressRange holds. The list is read to its end
// first, so this select is closed when the deletes begin.
Result<std::vector<std::string>> Store::metersIn(const Day& from, const Day& to) {
  ORVANTA_PREPARE(list, kMetersInRange);
  list.Bind(from.String(), to.String());
  std::vector<std::string> meters;
  for (;;) {
    auto row = list.Step();
    if (!row) return Fail(row.error());
    if (!*row) return meters;
    meters.push_back(list.Text(0));
  }
}

// Keeps the meter's newest row between windowStart and monthEnd and deletes its other rows of the
// month. With a window from 26 to 31 January, rows of the 3rd, 27th and 29th shrink to the 29th,
// and 2 is returned.
Result<std::int64_t> Store::compressMeterMonth(const std::string& meter, const Day& monthStart,
                                               const Day& monthEnd, const Day& windowStart) {
  std::optional<Day> kept;
  {
    ORVANTA_PREPARE(newest, kNewestInWindow);
    newest.Bind(meter, windowStart.String(), monthEnd.String());
    auto day = ReadOptionalDay(newest);
    if (!day) return Fail(day.error());
    kept = *day;
  }
  // With no row in the window nothing is deleted: rows of the 3rd and 10th alone would both stay.
  if (!kept) return 0;
  ORVANTA_PREPARE(drop, kDeleteOthersOfMonth);
  drop.Bind(meter, monthStart.String(), monthEnd.String(), kept->String());
  return drop.Exec();
}

PartialCount Store::compressMonth(const Day& monthStart, const Day& monthEnd, int lookbackDays) {
  PartialCount result;
  auto meters = metersIn(monthStart, monthEnd);
  if (!meters) {
    result.Err = meters.error();
    return result;
  }
  Day windowStart = monthEnd.AddDays(-lookbackDays);
  // A look-back of 5 starts January's window on the 26th; one longer than the month stops at the
  // 1st, so the day kept is one of the month's own.
  if (windowStart.Before(monthStart)) windowStart = monthStart;
  // No transaction: each meter's delete stands by itself, and what is done
  // is counted even when a later meter fails.
  for (const std::string& meter : *meters) {
    auto n = compressMeterMonth(meter, monthStart, monthEnd, windowStart);
    if (!n) {
      result.Err = n.error();
      return result;
    }
    result.Count += *n;
  }
  return result;
}

// Locks mu_ directly instead of through WriteLock: the copy changes no row, so the figure of
// Changes need not move. SQLite refuses a target file that exists and is not empty.
Status Store::BackupTo(const std::string& destPath) {
  std::lock_guard lock(mu_);
  ORVANTA_PREPARE(stmt, kBackup);
  stmt.Bind(destPath);
  if (auto done = stmt.Exec(); !done) return Fail(done.error());
  return {};
}

Result<std::int64_t> Store::ExportRange(const Day& from, const Day& to, const std::string& destPath) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as taken. A path that cannot
  // be examined is refused too, as its type is not not_found.
  if (std::filesystem::symlink_status(PathOf(destPath), ec).type() != std::filesystem::file_type::not_found) {
    return Fail(fmt::format("archive: {} already exists", destPath));
  }
  auto entries = Range(from, to);
  if (!entries) return Fail(entries.error());
  auto dest = OpenStore(destPath);
  if (!dest) return Fail(dest.error());
  Db& db = *(*dest)->db_;
  {
    // A failed insert rolls back all the rows. The block ends the transaction before the journal
    // mode is changed, because SQLite cannot leave write-ahead logging inside one.
    auto tx = Transaction::Begin(db);
    if (!tx) return Fail(tx.error());
    for (const Entry& e : *entries) {
      auto stmt = db.Prepare(kExportInsert);
      if (!stmt) return Fail(stmt.error());
      (*stmt)->Bind(e.MeterID, e.Day.String(), formatTimestamp(e.ReceivedAt), e.RSSI, e.RawHex);
      if (auto done = (*stmt)->Exec(); !done) return Fail(done.error());
    }
    if (auto ok = tx->Commit(); !ok) return Fail(ok.error());
  }
  // The export must stand on its own, without a write-ahead log beside it.
  if (auto ok = db.Exec("PRAGMA journal_mode=DELETE;"); !ok) return Fail(ok.error());
  return static_cast<std::int64_t>(entries->size());
}

}  // namespace orvanta::archive
