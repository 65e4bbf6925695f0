// What the store's reads and writes and its upkeep share: the lock of a
// write and its figure, a statement on the store's own connection, a day
// read back.
#pragma once

#include <mutex>
#include <optional>

#include "orvanta/archive/store.h"
#include "sqlite.h"

namespace orvanta::archive {

// The store's lock for a write, and the figure of Changes around it: odd
// from just before the write's rows can be seen (the commit, or the first
// statement of a write without a transaction) until the write has ended,
// then even again and higher. What was computed while the figure was even
// and unmoved holds as long as it stays.
class Store::WriteLock {
 public:
  // `atOnce`: a write without a transaction, seen statement by statement.
  WriteLock(Store& s, bool atOnce) : s_(s), lock_(s.mu_) {
    if (atOnce) Announce();
  }
  ~WriteLock() {
    if (!announced_) return;
    {
      std::lock_guard settle(s_.settleMu_);
      ++s_.committed_;
    }
    s_.settled_.notify_all();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  // Just before a transaction's commit.
  void Announce() {
    if (!announced_) ++s_.committed_;
    announced_ = true;
  }

 private:
  Store& s_;
  std::lock_guard<std::mutex> lock_;
  bool announced_ = false;
};

// A statement on the store's own connection, for a write under its lock.
#define ORVANTA_PREPARE(var, sql)                   \
  if (!db_) return Fail("archive: store is closed"); \
  auto var##_prepared = db_->Prepare(sql);          \
  if (!var##_prepared) return Fail(var##_prepared.error()); \
  Stmt& var = **var##_prepared

// A day column of the statement's one row; none when there is no row.
Result<std::optional<Day>> ReadOptionalDay(Stmt& stmt);

}  // namespace orvanta::archive
