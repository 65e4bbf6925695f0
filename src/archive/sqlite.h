#pragma once

// A thin owner of one SQLite connection with cached prepared statements.
// Not thread-safe by itself: Store serialises all use.

#include <cstdint>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvanta/common/error.h"

namespace orvanta::archive {

class Db;

// A prepared statement in use; reset and cleared when it goes out of scope.
class Stmt {
 public:
  Stmt(Db& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  template <class... Args>
  Stmt& Bind(const Args&... args) {
    int index = 1;
    (BindOne(index++, args), ...);
    return *this;
  }

  // True while a row is there; an error ends the walk.
  Result<bool> Step();
  // Runs to completion and gives the number of changed rows.
  Result<std::int64_t> Exec();

  std::string Text(int column) const;
  std::optional<std::string> NullableText(int column) const;
  std::int64_t Int(int column) const;

 private:
  void BindOne(int index, std::string_view value);
  void BindOne(int index, const std::string& value) { BindOne(index, std::string_view(value)); }
  void BindOne(int index, const char* value) { BindOne(index, std::string_view(value)); }
  void BindOne(int index, std::int64_t value);
  void BindOne(int index, int value) { BindOne(index, static_cast<std::int64_t>(value)); }

  Db& db_;
  sqlite3_stmt* stmt_;
};

class Db {
 public:
  static Result<std::unique_ptr<Db>> Open(const std::string& path, bool readOnly = false);
  // A file taken as it is, such as an upload: read-only, without locks and
  // without replaying or converting a journal, its schema not trusted to
  // run anything.
  static Result<std::unique_ptr<Db>> OpenImmutable(const std::string& path);
  // False once SQLite has ended a transaction by itself (after a full disk,
  // an I/O error or lack of memory).
  bool InTransaction() const { return sqlite3_get_autocommit(handle_) == 0; }
  ~Db();

  // The cached statement of this text (prepared on first use).
  Result<std::unique_ptr<Stmt>> Prepare(const char* sql);
  // Runs a statement without parameters or rows.
  Status Exec(const char* sql);
  Error LastError() const;
  // Rows changed through this connection since it was opened; a figure that
  // did not move means nothing was written.
  std::int64_t TotalChanges() const;

 private:
  explicit Db(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// Begins a transaction and rolls it back unless Commit() ran.
class Transaction {
 public:
  static Result<Transaction> Begin(Db& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status Commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

}  // namespace orvanta::archive
