#pragma once

// A small layer over libpq for the PostgreSQL store: a bounded set of
// connections opened on demand, statements with positional parameters,
// and how a failure maps onto the service's answers.

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace orvanta::tools {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// Why a statement failed, as the service answers it; Retry when the whole
// transaction may simply run again (a conflict with another writer).
struct PgFault {
  Outcome What = Outcome::CannotStore;
  bool Retry = false;
  std::string Text;
  bool Stale = false;  // the connection was found broken
};

// A parameter: text, or bytes sent as they are.
struct PgParam {
  std::string_view Value;
  bool Binary = false;
};

// What a client is told to wait when the database is away.
inline constexpr long long kRetryAfterSeconds = 5;

// A dump of the database opens no mailbox: the token is kept as its
// BLAKE2b-256 (the token is high in entropy, so a plain hash is enough).
std::string TokenHash(std::string_view token);
// Which of the 16 rows of the service's counts a mailbox counts in.
int ShardOf(std::string_view id);

inline PgParam PgBytes(std::string_view bytes) { return {bytes, true}; }

// Runs `sql`; results come as text, or as raw bytes with binaryResult.
std::expected<PgResult, PgFault> PgExec(PGconn* conn, const char* sql, std::initializer_list<PgParam> params = {},
                                        bool binaryResult = false);

// The value of a field as text; empty when it is null.
inline std::string PgText(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}
inline bool PgNull(const PGresult* r, int row, int col) { return PQgetisnull(r, row, col) != 0; }

class PgConnections {
 public:
  PgConnections(std::string conninfo, int size) : conninfo_(std::move(conninfo)), size_(size) {}
  ~PgConnections();

  // A connection, opened when none is idle; none when the database cannot
  // be reached or every connection stays busy for a few seconds.
  class Lease {
   public:
    Lease(PgConnections* owner, PGconn* conn) : owner_(owner), conn_(conn) {}
    Lease(Lease&& other) noexcept : owner_(other.owner_), conn_(std::exchange(other.conn_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_ != nullptr) owner_->give(conn_);
    }
    PGconn* get() const { return conn_; }

   private:
    PgConnections* owner_;
    PGconn* conn_;
  };
  std::expected<Lease, PgFault> Take();
  // A connection outside the set, for work at start.
  std::expected<PGconn*, PgFault> Connect() const;

 private:
  void give(PGconn* conn);

  std::string conninfo_;
  int size_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<PGconn*> idle_;
  int open_ = 0;
};

// Runs `body` in one transaction on a connection of `connections`, again
// when it met a conflict; commits only when it answers Done or Created (a
// connection given back inside a transaction is rolled back).
// A fault, or a commit that fails, answers the fault: nothing acknowledged.
// `body` answers std::expected<Stored, PgFault>.
template <class Body>
Stored InTransaction(PgConnections& connections, Body&& body) {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    auto lease = connections.Take();
    if (!lease) return {lease.error().What, kRetryAfterSeconds};
    PGconn* conn = lease->get();
    auto step = [&]() -> std::expected<Stored, PgFault> {
      if (auto begun = PgExec(conn, "BEGIN"); !begun) {
        // A connection that died while idle (the database restarted): one
        // opened anew may well work, and nothing was done yet.
        PgFault fault = begun.error();
        fault.Retry = fault.Retry || fault.Stale;
        return std::unexpected(fault);
      }
      auto done = body(conn);
      if (!done || (done->What != Outcome::Done && done->What != Outcome::Created)) return done;
      if (auto committed = PgExec(conn, "COMMIT"); !committed) return std::unexpected(committed.error());
      return done;
    }();
    if (step) return *step;
    if (!step.error().Retry || attempt == kAttempts) {
      return {step.error().Retry ? Outcome::Unavailable : step.error().What, kRetryAfterSeconds};
    }
  }
}

// Runs `read` (std::expected<Fetched, PgFault>(PGconn*)) on a connection,
// once more on a fresh one when the first was found broken.
template <class Read>
Fetched WithConnection(PgConnections& connections, Read&& read) {
  for (int attempt = 1;; ++attempt) {
    auto lease = connections.Take();
    auto got = lease ? read(lease->get()) : std::expected<Fetched, PgFault>(std::unexpected(lease.error()));
    if (got) return *got;
    if (!got.error().Stale || attempt == 2) {
      Fetched none(got.error().What);
      none.RetryAfter = kRetryAfterSeconds;
      return none;
    }
  }
}

}  // namespace orvanta::tools
