/*
 * Wraps SQLite's C calls so that failures come back as Result or Status values and cleanup follows
 * scope. Db owns the connection and each statement it has compiled; Prepare lends one out as a
 * Stmt, which is bound, stepped and read, then reset on destruction. A Stmt must therefore end
 * before its Db, and two live ones for the same query would share one cursor.
 */
#include "sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace orvanta::archive {

Stmt::~Stmt() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Stmt::BindOne(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since callers bind temporaries such as
  // day.String() that are gone before the first Step.
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void Stmt::BindOne(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(db_.LastError());
}

Result<std::int64_t> Stmt::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
  }
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

std::string Stmt::Text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its byte count.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Stmt::NullableText(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return Text(column);
}

std::int64_t Stmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, bool readOnly) {
  sqlite3* handle = nullptr;
  const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null when memory ran out.
    Error err(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return Fail(err);
  }
  sqlite3_busy_timeout(handle, 5000);
  return std::unique_ptr<Db>(new Db(handle));
}

namespace {

// "file:/tmp/a%20b.db?immutable=1": every byte that could end the path or
// start a parameter is escaped.
std::string ImmutableURI(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.size() > 1 && path[1] == ':') path = "/" + path;
#endif
  static constexpr std::string_view kPlain = "-._~/:";
  std::string uri = "file:";
  for (const char c : path) {
    // Unsigned, because isalnum is undefined for negative values; the two bytes of a UTF-8 ü
    // become %C3%BC.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kPlain.find(c) != std::string_view::npos) {
      uri += c;
    } else {
      uri += fmt::format("%{:02X}", u);
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

Result<std::unique_ptr<Db>> Db::OpenImmutable(const std::string& path) {
  sqlite3* handle = nullptr;
  const std::string uri = ImmutableURI(path);
  const int rc = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error err(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return Fail(err);
  }
  sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  return std::unique_ptr<Db>(new Db(handle));
}

Db::~Db() {
  // Statements go first: sqlite3_close_v2 keeps a connection alive while any remain unfinalized.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(handle_);
}

std::int64_t Db::TotalChanges() const { return sqlite3_total_changes64(handle_); }

Error Db::LastError() const { return Error(sqlite3_errmsg(handle_)); }

Result<std::unique_ptr<Stmt>> Db::Prepare(const char* sql) {
  // The lookup compares the pointer, not the characters, so sql must be a constant that outlives
  // this Db.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(handle_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      return Fail(LastError());
    }
    it = cache_.emplace(sql, stmt).first;
  }
  return std::make_unique<Stmt>(*this, it->second);
}

Status Db::Exec(const char* sql) {
  if (sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(LastError());
  return {};
}

Result<Transaction> Transaction::Begin(Db& db) {
  if (auto ok = db.Exec("BEGIN;"); !ok) return Fail(ok.error());
  // Moving the object out empties its source, so no temporary rolls back on the way.
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->Exec("ROLLBACK;");
}

Status Transaction::Commit() {
  Status ok = db_->Exec("COMMIT;");
  // Cleared only on success: after a failed COMMIT the destructor still rolls back.
  if (ok) db_ = nullptr;
  return ok;
}

}  // namespace orvanta::archive
