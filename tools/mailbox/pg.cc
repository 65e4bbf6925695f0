// libpq for the PostgreSQL store: connections and statements, and which
// failures mean "try again later" rather than "could not store".

#include "pg.h"

#include <sodium.h>

#include <vector>

namespace orvanta::tools {
namespace {

// Classes of SQLSTATE that mean the database is away or refusing for now.
bool IsUnavailable(std::string_view state) {
  return state.starts_with("08") || state.starts_with("57P") || state == "53300" || state == "25006" ||
         state == "55P03" || state == "57014";
}

PgFault FaultOf(PGconn* conn, const PGresult* r) {
  const char* field = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const std::string state = field != nullptr ? field : "";
  PgFault fault{Outcome::CannotStore, false, PQerrorMessage(conn), PQstatus(conn) != CONNECTION_OK};
  if (state.empty() || fault.Stale || IsUnavailable(state)) {
    fault.What = Outcome::Unavailable;
  } else if (state == "40001" || state == "40P01" || state == "23505") {
    // A conflict with another writer (or a mailbox created at the same time):
    // the transaction runs again and then sees the other's result.
    fault.What = Outcome::Unavailable;
    fault.Retry = true;
  } else if (state == "53100" || state == "54000") {
    fault.What = Outcome::StorageFull;
  }
  return fault;
}

}  // namespace

std::string TokenHash(std::string_view token) {
  std::string hash(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  return hash;
}

int ShardOf(std::string_view id) {
  const char c = id.empty() ? '0' : id[0];
  return c >= 'a' ? c - 'a' + 10 : c - '0';
}

std::expected<PgResult, PgFault> PgExec(PGconn* conn, const char* sql, std::initializer_list<PgParam> params,
                                        bool binaryResult) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  // Text parameters must end in a NUL for libpq: copies of those (reserved,
  // so that their addresses hold).
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (const PgParam& p : params) {
    if (p.Binary) {
      values.push_back(p.Value.data() != nullptr ? p.Value.data() : "");
    } else {
      values.push_back(texts.emplace_back(p.Value).c_str());
    }
    lengths.push_back(static_cast<int>(p.Value.size()));
    formats.push_back(p.Binary ? 1 : 0);
  }
  // Without parameters a text may hold several statements (the schema).
  PgResult r(values.empty() && !binaryResult
                 ? PQexec(conn, sql)
                 : PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                                formats.data(), binaryResult ? 1 : 0));
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  return std::unexpected(FaultOf(conn, r.get()));
}

PgConnections::~PgConnections() {
  for (PGconn* conn : idle_) PQfinish(conn);
}

std::expected<PGconn*, PgFault> PgConnections::Connect() const {
  // The given conninfo comes last so that its own settings win; a database
  // that does not answer is given up after a few seconds, and no statement
  // or idle transaction may hold its locks for long.
  const char* keys[] = {"connect_timeout", "options", "application_name", "dbname", nullptr};
  const char* values[] = {"3", "-c statement_timeout=15000 -c idle_in_transaction_session_timeout=30000",
                          "orvanta-mailbox", conninfo_.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (PQstatus(conn) == CONNECTION_OK) return conn;
  PgFault fault{Outcome::Unavailable, false, PQerrorMessage(conn)};
  PQfinish(conn);
  return std::unexpected(fault);
}

std::expected<PgConnections::Lease, PgFault> PgConnections::Take() {
  std::unique_lock lock(mu_);
  const bool free = freed_.wait_for(lock, std::chrono::seconds(5), [&] { return !idle_.empty() || open_ < size_; });
  if (!free) return std::unexpected(PgFault{Outcome::Unavailable, false, "every database connection is busy"});
  if (!idle_.empty()) {
    PGconn* conn = idle_.back();
    idle_.pop_back();
    return Lease(this, conn);
  }
  ++open_;
  lock.unlock();
  auto conn = Connect();
  if (!conn) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return std::unexpected(conn.error());
  }
  return Lease(this, *conn);
}

void PgConnections::give(PGconn* conn) {
  if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
    PgResult(PQexec(conn, "ROLLBACK"));
  }
  const bool usable = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
  std::vector<PGconn*> stale;
  {
    std::lock_guard lock(mu_);
    if (usable) {
      idle_.push_back(conn);
    } else {
      // The idle ones were most likely cut off by the same event.
      stale.swap(idle_);
      stale.push_back(conn);
      open_ -= static_cast<int>(stale.size());
    }
  }
  freed_.notify_all();
  for (PGconn* c : stale) PQfinish(c);
}

}  // namespace orvanta::tools
