// The PostgreSQL store: schema, migration at start, and each operation as
// one statement (reads) or one transaction (writes).

#include "pg_store.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "orvanta/common/rfc3339.h"
#include "pg.h"

namespace orvanta::tools {
namespace {

// Step n takes the schema from version n-1 to n.
// Pages keep their bytes in the row, or, with `location`, elsewhere (an
// object store) under that name: the protocol does not change for it.
// The whole service's counts are spread over 16 rows, so that writes to
// different mailboxes seldom wait for each other.
const char* const kSchemaSteps[] = {
    R"sql(
CREATE TABLE mailboxes (
  id text PRIMARY KEY,
  token_hash bytea NOT NULL,
  mac text NOT NULL,
  created text NOT NULL,
  shard smallint NOT NULL,
  pages integer NOT NULL DEFAULT 0,
  bytes bigint NOT NULL DEFAULT 0,
  change_day text NOT NULL DEFAULT '',
  changes integer NOT NULL DEFAULT 0,
  notify_email text,
  notify_label text
);
CREATE TABLE envelopes (
  mailbox text NOT NULL REFERENCES mailboxes ON DELETE CASCADE,
  slot text NOT NULL CHECK (slot IN ('data', 'config')),
  body bytea NOT NULL,
  etag text NOT NULL,
  size bigint NOT NULL,
  stored_at text NOT NULL,
  created text NOT NULL,
  meters bigint NOT NULL,
  PRIMARY KEY (mailbox, slot)
);
CREATE TABLE pages (
  mailbox text NOT NULL REFERENCES mailboxes ON DELETE CASCADE,
  name text NOT NULL,
  size bigint NOT NULL,
  stored_at text NOT NULL,
  body bytea,
  location text,
  CHECK ((body IS NULL) <> (location IS NULL)),
  PRIMARY KEY (mailbox, name)
);
CREATE TABLE creations (
  client text NOT NULL,
  hour bigint NOT NULL,
  count integer NOT NULL,
  PRIMARY KEY (client, hour)
);
CREATE INDEX creations_hour ON creations (hour);
CREATE TABLE usage_shards (
  shard smallint PRIMARY KEY,
  boxes bigint NOT NULL,
  bytes bigint NOT NULL
);
INSERT INTO usage_shards SELECT s, 0, 0 FROM generate_series(0, 15) AS s;
)sql",
};
// Ties the number of steps to the version Migrate aims for. With more versions than steps its loop
// would read past the array; with fewer, the last steps would never run.
static_assert(std::size(kSchemaSteps) == kMailboxSchema);

constexpr std::int64_t kHour = 3600;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(SystemNow().time_since_epoch()).count();
}

// Passes a fault on from a lambda or helper whose expected type differs from the one the fault
// came in.
std::unexpected<PgFault> Fault(const PgFault& fault) { return std::unexpected(fault); }

// Brings the schema up to kMailboxSchema in one transaction, so a failed step leaves the database
// at its former version. On an early error the transaction stays open; Open closes the connection
// right after, which ends it and releases the advisory lock.
Status Migrate(PGconn* conn) {
  auto run = [&](const char* sql, std::initializer_list<PgParam> params = {}) -> Result<PgResult> {
    auto r = PgExec(conn, sql, params);
    if (!r) return Fail("the database refused the schema: " + r.error().Text);
    return std::move(*r);
  };
  if (auto r = run("BEGIN"); !r) return Fail(r.error());
  // Replicas starting at the same time migrate one after the other.
  if (auto r = run("SELECT pg_advisory_xact_lock(7243917301)"); !r) return Fail(r.error());
  // Asked only after the lock is held: a replica that waited then finds the table its predecessor
  // made. to_regclass gives NULL for an unknown table where a plain SELECT would fail and abort
  // the transaction.
  auto exists = run("SELECT to_regclass('orvanta_schema') IS NOT NULL");
  if (!exists) return Fail(exists.error());
  int version = 0;
  if (PgText(exists->get(), 0, 0) == "t") {
    auto v = run("SELECT version FROM orvanta_schema");
    if (!v) return Fail(v.error());
    version = PQntuples(v->get()) == 1 ? std::stoi(PgText(v->get(), 0, 0)) : 0;
  } else if (auto r = run("CREATE TABLE orvanta_schema (version integer NOT NULL)"); !r) {
    return Fail(r.error());
  } else if (auto r2 = run("INSERT INTO orvanta_schema VALUES (0)"); !r2) {
    return Fail(r2.error());
  }
  // Checked before any step runs, so a database from a later program is left as it is.
  if (version > kMailboxSchema) {
    (void)PgExec(conn, "ROLLBACK");
    return Fail(fmt::format("the database holds mailbox schema version {}, this orvanta-mailbox knows up to {}: "
                            "run a newer orvanta-mailbox",
                            version, kMailboxSchema));
  }
  // Step `version` leads to version + 1: a new database at 0 runs kSchemaSteps[0] and ends at 1,
  // one already at 1 runs nothing. A step holds several statements, which PgExec allows only when
  // no parameters are given.
  for (; version < kMailboxSchema; ++version) {
    if (auto r = run(kSchemaSteps[version]); !r) return Fail(r.error());
  }
  const std::string v = std::to_string(version);
  if (auto r = run("UPDATE orvanta_schema SET version = $1", {{v}}); !r) return Fail(r.error());
  if (auto r = run("COMMIT"); !r) return Fail(r.error());
  return {};
}

// A mailbox's row, locked for the rest of the transaction, with the whole
// service's use as it was when the lock was asked for.
struct LockedBox {
  // TokenOpens means something only when Exists is true. For a missing mailbox its own counts stay
  // 0 and the service's are filled in all the same, since creating one needs them.
  bool Exists = false, TokenOpens = false;
  int Pages = 0;
  std::int64_t Bytes = 0;
  std::string ChangeDay;
  int Changes = 0;
  std::int64_t ServiceBoxes = 0, ServiceBytes = 0;
};

// Counts are kept signed: one below zero is a fault of the counting, said
// in the log and taken as zero, never read as a huge number that would
// refuse every write.
std::int64_t NotBelowZero(std::int64_t n, std::string_view what, std::string_view id = {}) {
  // Used both on counts read from a row and on those about to be written, so a wrong count is also
  // put right by the mailbox's next change.
  if (n >= 0) return n;
  std::cerr << "orvanta-mailbox: count below zero, taken as 0: " << what << (id.empty() ? "" : " of mailbox ") << id
            << " = " << n << std::endl;
  return 0;
}
std::int64_t Count(const PGresult* r, int col, std::string_view what, std::string_view id = {}) {
  return NotBelowZero(std::stoll(PgText(r, 0, col)), what, id);
}

// The size of what is replaced or removed is never read here: at READ
// COMMITTED a subquery of this statement would see the rows as they were
// before a writer that held the lock first committed. The statement that
// changes the row, run after the lock, returns it. The service's use comes
// along, also when there is no such mailbox yet.
constexpr char kLock[] = R"sql(
SELECT m.token_hash = $2, m.pages, m.bytes, m.change_day, m.changes, u.boxes, u.bytes
FROM (SELECT coalesce(sum(boxes), 0) AS boxes, coalesce(sum(bytes), 0) AS bytes FROM usage_shards) u
LEFT JOIN LATERAL (SELECT * FROM mailboxes WHERE id = $1 FOR UPDATE) m ON true)sql";

// Must run first in a write's transaction: the row lock makes other writers to the same mailbox
// wait until this one commits or rolls back. A mailbox that does not exist gives nothing to lock,
// so two creators can both pass; the second INSERT then fails on the primary key, and
// InTransaction runs that body again.
std::expected<LockedBox, PgFault> LockBox(PGconn* conn, std::string_view id, std::string_view token) {
  const std::string hash = TokenHash(token);
  auto r = PgExec(conn, kLock, {{id}, PgBytes(hash)});
  if (!r) return Fault(r.error());
  LockedBox box;
  const PGresult* row = r->get();
  // Row 0 is there even without a mailbox: the sums give exactly one row, and the LEFT JOIN keeps
  // it with NULLs in the mailbox's columns.
  box.ServiceBoxes = Count(row, 5, "mailboxes of the service");
  box.ServiceBytes = Count(row, 6, "bytes of the service");
  // token_hash is NOT NULL, so a NULL comparison can only mean that no mailbox was joined.
  if (PgNull(row, 0, 0)) return box;
  box.Exists = true;
  box.TokenOpens = PgText(row, 0, 0) == "t";
  box.Pages = static_cast<int>(Count(row, 1, "pages", id));
  box.Bytes = Count(row, 2, "bytes", id);
  box.ChangeDay = PgText(row, 0, 3);
  box.Changes = std::stoi(PgText(row, 0, 4));
  return box;
}

// The size returned by a write that replaced or removed a row, if there was one.
std::optional<std::int64_t> Replaced(const PgResult& r) {
  // An upsert returns one row holding NULL when there was no old row, a DELETE returns no row at
  // all; both mean nothing was replaced. A size of 0 is different: an empty page that is
  // overwritten gives 0, not nullopt, and so does not count as a new page.
  if (PQntuples(r.get()) == 0 || PgNull(r.get(), 0, 0)) return std::nullopt;
  return std::stoll(PgText(r.get(), 0, 0));
}

// The check for operations that need an existing mailbox. PutEnvelope does its own, because there
// a missing mailbox may be created.
Outcome Opened(const LockedBox& box) {
  if (!box.Exists) return Outcome::NoMailbox;
  return box.TokenOpens ? Outcome::Done : Outcome::WrongToken;
}

}  // namespace

PgStore::PgStore(std::unique_ptr<PgConnections> connections, const Quotas& quotas)
    : connections_(std::move(connections)), quotas_(quotas) {}

// Defined here, where pg.h is included, because destroying the unique_ptr needs the complete type
// PgConnections.
PgStore::~PgStore() = default;

// The way to get a store: by the time one exists, libsodium is ready for TokenHash and the schema
// is current. sodium_init returns 1 when it was already set up, so only a negative value is a
// failure.
Result<std::unique_ptr<PgStore>> PgStore::Open(const std::string& conninfo, const Quotas& quotas, int connections) {
  if (sodium_init() < 0) return Fail("libsodium cannot be used");
  // At least one connection, since with a size of 0 every Take would wait its five seconds and
  // fail. The pool opens nothing yet.
  auto pool = std::make_unique<PgConnections>(conninfo, std::max(1, connections));
  // Connect hands over a connection that the pool does not track, so it must be closed here on
  // success and on failure of the migration alike.
  auto conn = pool->Connect();
  if (!conn) return Fail("cannot reach the database: " + conn.error().Text);
  // Qualified because inside PgStore the plain name Status is the method.
  const orvanta::Status migrated = Migrate(*conn);
  PQfinish(*conn);
  if (!migrated) return Fail(migrated.error());
  // A plain new, as make_unique could not reach a constructor that is not public.
  return std::unique_ptr<PgStore>(new PgStore(std::move(pool), quotas));
}

namespace {

// The room a change needs: the mailbox's own, then the whole service's.
Outcome Room(const Quotas& q, const LockedBox& box, std::int64_t replaced, std::uint64_t size, bool newPage,
             bool newBox) {
  // The size of the old row is passed on its own because box's counts date from LockBox, before
  // the write, and still include it. The clamp keeps a negative size from turning into a huge
  // unsigned one.
  const auto old = static_cast<std::uint64_t>(std::max<std::int64_t>(replaced, 0));
  // A mailbox being created has no counts of its own yet, so only the service's limits are asked.
  if (box.Exists) {
    const Outcome fits = FitsInMailbox(q, box.Pages, static_cast<std::uint64_t>(box.Bytes), old, size, newPage);
    if (fits != Outcome::Done) return fits;
  }
  // Uses the sums LockBox read, which do not contain this change.
  return FitsInService(q, static_cast<std::uint64_t>(box.ServiceBoxes), static_cast<std::uint64_t>(box.ServiceBytes),
                       old, size, newBox);
}

// The day's changes of the mailbox with this one, or TooManyChanges.
std::expected<int, Outcome> CountChange(const Quotas& q, const LockedBox& box, const std::string& today) {
  // Called after the write in each operation: a refusal here also rolls that write back, and the
  // new number is kept only when Account stores it.
  const auto changes = ChangesWithThis(q, box.ChangeDay, box.Changes, today);
  if (!changes) return std::unexpected(Outcome::TooManyChanges);
  return *changes;
}

// The mailbox's counts after a change, and the service's, in one statement.
std::expected<void, PgFault> Account(PGconn* conn, std::string_view id, std::int64_t pages, std::int64_t bytes,
                                     const std::string& day, int changes, int boxDelta, std::int64_t byteDelta) {
  // The mailbox's counts are written as whole values, which is right only because its row has been
  // locked since they were read. The shard row is shared with other mailboxes and was not locked,
  // so it gets differences that add up whatever the order of the writers. It is touched last, so
  // its lock is held only until the COMMIT that follows.
  const std::string p = std::to_string(NotBelowZero(pages, "pages", id)),
                    b = std::to_string(NotBelowZero(bytes, "bytes", id)), c = std::to_string(changes),
                    shard = std::to_string(ShardOf(id)), dBoxes = std::to_string(boxDelta),
                    dBytes = std::to_string(byteDelta);
  // PostgreSQL runs the UPDATE inside WITH even though the main statement never refers to it.
  auto r = PgExec(conn, R"sql(
WITH box AS (UPDATE mailboxes SET pages = $2, bytes = $3, change_day = $4, changes = $5 WHERE id = $1)
UPDATE usage_shards SET boxes = boxes + $7, bytes = bytes + $8 WHERE shard = $6)sql",
                  {{id}, {p}, {b}, {day}, {c}, {shard}, {dBoxes}, {dBytes}});
  if (!r) return Fault(r.error());
  return {};
}

}  // namespace

// One statement, so the mailbox and both envelopes come from the same moment. The LEFT JOINs keep
// the mailbox's row when a slot is empty, and the key (mailbox, slot) allows at most one match for
// each. `state` is written only when the token opens the mailbox.
Stored PgStore::Status(std::string_view id, std::string_view token, MailboxState& state) {
  static constexpr char kSql[] = R"sql(
SELECT m.token_hash = $2, m.mac, m.created, m.notify_email, m.notify_label,
       d.stored_at, d.size, d.created, d.meters, d.etag,
       c.stored_at, c.size, c.created, c.meters, c.etag
FROM mailboxes m
LEFT JOIN envelopes d ON d.mailbox = m.id AND d.slot = 'data'
LEFT JOIN envelopes c ON c.mailbox = m.id AND c.slot = 'config'
WHERE m.id = $1)sql";
  const std::string hash = TokenHash(token);
  const Fetched got = WithConnection(*connections_, [&](PGconn* conn) -> std::expected<Fetched, PgFault> {
    auto r = PgExec(conn, kSql, {{id}, PgBytes(hash)});
    if (!r) return Fault(r.error());
    const PGresult* row = r->get();
    if (PQntuples(row) == 0) return Fetched(Outcome::NoMailbox);
    if (PgText(row, 0, 0) != "t") return Fetched(Outcome::WrongToken);
    state.Mac = PgText(row, 0, 1);
    state.Created = PgText(row, 0, 2);
    if (!PgNull(row, 0, 3)) state.Notify = Reminder{PgText(row, 0, 3), PgText(row, 0, 4)};
    // Reads five columns from `col` on: 5 to 9 for data, 10 to 14 for config. stored_at is NOT
    // NULL in the table, so a NULL there means the slot has no row.
    auto envelope = [&](int col) -> std::optional<StoredEnvelope> {
      if (PgNull(row, 0, col)) return std::nullopt;
      return StoredEnvelope{PgText(row, 0, col), std::stoull(PgText(row, 0, col + 1)), PgText(row, 0, col + 2),
                            std::stoull(PgText(row, 0, col + 3)), PgText(row, 0, col + 4)};
    };
    state.Data = envelope(5);
    state.Config = envelope(10);
    return Fetched();
  });
  return {got.What, got.RetryAfter};
}

Fetched PgStore::GetEnvelope(std::string_view id, std::string_view token, std::string_view slot,
                             std::string_view ifNoneMatch) {
  // The body only when the client does not hold it already.
  static constexpr char kSql[] = R"sql(
SELECT (m.token_hash = $2)::text, e.etag, CASE WHEN e.etag = $4 THEN NULL ELSE e.body END
FROM mailboxes m LEFT JOIN envelopes e ON e.mailbox = m.id AND e.slot = $3
WHERE m.id = $1)sql";
  const std::string hash = TokenHash(token);
  return WithConnection(*connections_, [&](PGconn* conn) -> std::expected<Fetched, PgFault> {
    // Binary results give the body as raw bytes, with no escaping to undo. In that format a
    // boolean would be a single byte, so the query casts it to text, which reads "true" here and
    // not the "t" of the other queries.
    auto r = PgExec(conn, kSql, {{id}, PgBytes(hash), {slot}, {ifNoneMatch}}, true);
    if (!r) return Fault(r.error());
    const PGresult* row = r->get();
    if (PQntuples(row) == 0) return Fetched(Outcome::NoMailbox);
    if (PgText(row, 0, 0) != "true") return Fetched(Outcome::WrongToken);
    // The order counts: without an envelope both etag and body are NULL, so the etag is looked at
    // first. After that a NULL body can only come from the CASE, meaning the client's tag matches,
    // since the column itself is NOT NULL.
    if (PgNull(row, 0, 1)) return Fetched(Outcome::NothingStored);
    if (PgNull(row, 0, 2)) return Fetched(Outcome::NotModified, "", PgText(row, 0, 1));
    return Fetched(Outcome::Done, PgText(row, 0, 2), PgText(row, 0, 1));
  });
}

Stored PgStore::PutEnvelope(std::string_view id, std::string_view token, const Upload& upload) {
  // Taken once, outside the transaction's body, so that an attempt run again after a conflict
  // stores the same time and counts on the same day.
  const std::string etag = ETagOf(upload.Body), now = StoredAt(), today = now.substr(0, 10);
  return InTransaction(*connections_, [&](PGconn* conn) -> std::expected<Stored, PgFault> {
    auto box = LockBox(conn, id, token);
    if (!box) return Fault(box.error());
    // Before anything is written: a wrong token must not touch an existing mailbox, while a
    // missing one is no refusal yet.
    if (box->Exists && !box->TokenOpens) return Stored(Outcome::WrongToken);
    const bool isNew = !box->Exists;
    if (isNew) {
      // Only a data envelope can create a mailbox; a config sent first is answered NoMailbox.
      if (upload.Slot != "data") return Stored(Outcome::NoMailbox);
      if (!IsNewToken(token)) return Stored(Outcome::TokenNeeded);
      // Hours are numbered from the Unix epoch, so each client gets a new row, and a count from 1,
      // at every full hour.
      const std::int64_t hour = UnixNow() / kHour;
      const std::string h = std::to_string(hour);
      // Adding and reading in one statement makes two requests of the same client wait for each
      // other instead of both seeing the old count.
      auto count = PgExec(conn, R"sql(
INSERT INTO creations (client, hour, count) VALUES ($1, $2, 1)
ON CONFLICT (client, hour) DO UPDATE SET count = creations.count + 1
RETURNING count)sql",
                          {{upload.Client}, {h}});
      if (!count) return Fault(count.error());
      // With a limit of 10 the eleventh creation reads 11 and is refused; the rollback sets the
      // count back to 10, so refused attempts do not add up. The wait runs to the next full hour:
      // at second 7300 the hour is 2, the next starts at 10800, and the answer is 3500 seconds.
      if (std::stoi(PgText(count->get(), 0, 0)) > quotas_.NewBoxesPerHour) {
        return Stored(Outcome::TooManyNewBoxes, (hour + 1) * kHour - UnixNow());
      }
      // Hours gone by say nothing any more.
      if (auto gone = PgExec(conn, "DELETE FROM creations WHERE client = $1 AND hour < $2", {{upload.Client}, {h}});
          !gone) {
        return Fault(gone.error());
      }
      const std::string hash = TokenHash(token), shard = std::to_string(ShardOf(id));
      // Pages and bytes start at their default 0; Account fills them in below, so the row must
      // exist before it and before the envelope that refers to it.
      auto made = PgExec(conn, "INSERT INTO mailboxes (id, token_hash, mac, created, shard) VALUES ($1, $2, $3, $4, $5)",
                         {{id}, PgBytes(hash), {upload.Mac}, {now}, {shard}});
      if (!made) return Fault(made.error());
    }
    // Written first, then weighed: a refusal rolls it back.
    const std::string size = std::to_string(upload.Body.size()), meters = std::to_string(upload.Meters);
    // The WITH reads the row as it was before this statement's own write, so RETURNING gives the
    // size of the replaced envelope, or NULL for an empty slot.
    auto put = PgExec(conn, R"sql(
WITH old AS (SELECT size FROM envelopes WHERE mailbox = $1 AND slot = $2)
INSERT INTO envelopes (mailbox, slot, body, etag, size, stored_at, created, meters)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
ON CONFLICT (mailbox, slot) DO UPDATE SET body = excluded.body, etag = excluded.etag, size = excluded.size,
  stored_at = excluded.stored_at, created = excluded.created, meters = excluded.meters
RETURNING (SELECT size FROM old))sql",
                      {{id}, {upload.Slot}, PgBytes(upload.Body), {etag}, {size}, {now}, {upload.Created}, {meters}});
    if (!put) return Fault(put.error());
    const std::int64_t replaced = Replaced(*put).value_or(0);
    if (const Outcome room = Room(quotas_, *box, replaced, upload.Body.size(), false, isNew); room != Outcome::Done) {
      return Stored(room);
    }
    const auto changes = CountChange(quotas_, *box, today);
    if (!changes) return Stored(changes.error());
    // Signed, since a smaller body frees room: 500 bytes over 300 give +200, 300 over 500 give
    // -200. For a new mailbox box->Bytes is 0, so its total becomes the body's size.
    const std::int64_t delta = static_cast<std::int64_t>(upload.Body.size()) - replaced;
    // The page count stays as it is: envelopes count in the bytes only.
    auto counted = Account(conn, id, box->Pages, box->Bytes + delta, today, *changes, isNew ? 1 : 0, delta);
    if (!counted) return Fault(counted.error());
    return Stored(isNew ? Outcome::Created : Outcome::Done);
  });
}

Stored PgStore::SetReminder(std::string_view id, std::string_view token, const std::optional<Reminder>& reminder) {
  const std::string today = StoredAt().substr(0, 10);
  return InTransaction(*connections_, [&](PGconn* conn) -> std::expected<Stored, PgFault> {
    auto box = LockBox(conn, id, token);
    if (!box) return Fault(box.error());
    if (const Outcome o = Opened(*box); o != Outcome::Done) return Stored(o);
    // A reminder takes no room, so only the day's changes are limited; removing one counts as a
    // change too.
    const auto changes = CountChange(quotas_, *box, today);
    if (!changes) return Stored(changes.error());
    auto set = reminder ? PgExec(conn, "UPDATE mailboxes SET notify_email = $2, notify_label = $3 WHERE id = $1",
                                 {{id}, {reminder->Email}, {reminder->Label}})
                        : PgExec(conn, "UPDATE mailboxes SET notify_email = NULL, notify_label = NULL WHERE id = $1",
                                 {{id}});
    if (!set) return Fault(set.error());
    // Writes the unchanged pages and bytes back with differences of 0; what it is needed for is
    // the day and its number of changes.
    auto counted = Account(conn, id, box->Pages, box->Bytes, today, *changes, 0, 0);
    if (!counted) return Fault(counted.error());
    return Stored();
  });
}

Stored PgStore::PutPage(std::string_view id, std::string_view token, std::string_view page, std::string_view body) {
  const std::string now = StoredAt(), today = now.substr(0, 10);
  return InTransaction(*connections_, [&](PGconn* conn) -> std::expected<Stored, PgFault> {
    auto box = LockBox(conn, id, token);
    if (!box) return Fault(box.error());
    if (const Outcome o = Opened(*box); o != Outcome::Done) return Stored(o);
    // Written first, then weighed: a refusal rolls it back.
    const std::string size = std::to_string(body.size());
    // Clearing location keeps the table's CHECK true, which wants exactly one of body and
    // location: a page that was held elsewhere now has its bytes in the row.
    auto put = PgExec(conn, R"sql(
WITH old AS (SELECT size FROM pages WHERE mailbox = $1 AND name = $2)
INSERT INTO pages (mailbox, name, size, stored_at, body) VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (mailbox, name) DO UPDATE SET size = excluded.size, stored_at = excluded.stored_at,
  body = excluded.body, location = NULL
RETURNING (SELECT size FROM old))sql",
                      {{id}, {page}, {size}, {now}, PgBytes(body)});
    if (!put) return Fault(put.error());
    const auto replaced = Replaced(*put);
    // Only a page that had no row raises the page count; overwriting one changes nothing but the
    // bytes.
    const bool newPage = !replaced;
    if (const Outcome room = Room(quotas_, *box, replaced.value_or(0), body.size(), newPage, false);
        room != Outcome::Done) {
      return Stored(room);
    }
    const auto changes = CountChange(quotas_, *box, today);
    if (!changes) return Stored(changes.error());
    const std::int64_t delta = static_cast<std::int64_t>(body.size()) - replaced.value_or(0);
    auto counted = Account(conn, id, box->Pages + (newPage ? 1 : 0), box->Bytes + delta, today, *changes, 0, delta);
    if (!counted) return Fault(counted.error());
    return Stored();
  });
}

Stored PgStore::DeletePage(std::string_view id, std::string_view token, std::string_view page) {
  const std::string today = StoredAt().substr(0, 10);
  return InTransaction(*connections_, [&](PGconn* conn) -> std::expected<Stored, PgFault> {
    auto box = LockBox(conn, id, token);
    if (!box) return Fault(box.error());
    if (const Outcome o = Opened(*box); o != Outcome::Done) return Stored(o);
    // The DELETE returns the size it removed, read under the mailbox's lock, so the bytes taken
    // off the counts are those of the row that went.
    auto gone = PgExec(conn, "DELETE FROM pages WHERE mailbox = $1 AND name = $2 RETURNING size", {{id}, {page}});
    if (!gone) return Fault(gone.error());
    // Nothing removed: nothing counted, nothing stored.
    const auto freed = Replaced(*gone);
    // Comes before CountChange, so asking to delete a page that is not there uses up none of the
    // day's changes.
    if (!freed) return Stored(Outcome::NothingStored);
    const auto changes = CountChange(quotas_, *box, today);
    if (!changes) return Stored(changes.error());
    // Removing a page of 300 bytes from 3 pages and 1000 bytes leaves 2 and 700, and the shard
    // gets -300.
    auto counted = Account(conn, id, box->Pages - 1, box->Bytes - *freed, today, *changes, 0, -*freed);
    if (!counted) return Fault(counted.error());
    return Stored();
  });
}

// Not held to the day's limit of changes: the row that carries that count goes away with the
// mailbox.
Stored PgStore::DeleteMailbox(std::string_view id, std::string_view token) {
  return InTransaction(*connections_, [&](PGconn* conn) -> std::expected<Stored, PgFault> {
    auto box = LockBox(conn, id, token);
    if (!box) return Fault(box.error());
    if (const Outcome o = Opened(*box); o != Outcome::Done) return Stored(o);
    // The locked row's own counts are its latest: nothing else changes them now.
    auto gone = PgExec(conn, "DELETE FROM mailboxes WHERE id = $1", {{id}});
    if (!gone) return Fault(gone.error());
    const std::string shard = std::to_string(ShardOf(id)), bytes = std::to_string(box->Bytes);
    // Account would update a row that no longer exists, so the shard is corrected directly, by one
    // mailbox and all the bytes it held.
    auto counted = PgExec(conn, "UPDATE usage_shards SET boxes = boxes - 1, bytes = bytes - $2 WHERE shard = $1",
                          {{shard}, {bytes}});
    if (!counted) return Fault(counted.error());
    return Stored();
  });
}

Fetched PgStore::GetPage(std::string_view id, std::string_view page) {
  return WithConnection(*connections_, [&](PGconn* conn) -> std::expected<Fetched, PgFault> {
    // Asked for in binary, so the page comes back byte for byte. No such row and a row without a
    // body are answered alike, as NothingStored.
    auto r = PgExec(conn, "SELECT body FROM pages WHERE mailbox = $1 AND name = $2", {{id}, {page}}, true);
    if (!r) return Fault(r.error());
    if (PQntuples(r->get()) == 0 || PgNull(r->get(), 0, 0)) return Fetched(Outcome::NothingStored);
    return Fetched(Outcome::Done, PgText(r->get(), 0, 0));
  });
}

}  // namespace orvanta::tools
