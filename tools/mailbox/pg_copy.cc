// Moving a folder store into PostgreSQL: each mailbox as one transaction
// that replaces what the database held under its identifier, so that the
// copy can run again after an interruption; and the check afterwards.

#include <sodium.h>

#include <map>

#include "pg.h"
#include "pg_store.h"

namespace orvanta::tools {
namespace {

// The digest as lowercase hex, the same form PostgreSQL's encode(sha256(...), 'hex') gives, so
// that Matches can compare the two as strings. The buffer holds two digits a byte and the closing
// NUL: 2 * 32 + 1 = 65.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Keeps only the text of a fault: the copy makes a single attempt, so What and Retry are not
// looked at here.
std::unexpected<Error> Refused(const PgFault& fault) { return std::unexpected(Error(fault.Text)); }

// For statements whose rows nobody reads; the result is freed on return.
std::expected<void, PgFault> Run(PGconn* conn, const char* sql, std::initializer_list<PgParam> params = {}) {
  auto r = PgExec(conn, sql, params);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The envelopes a mailbox holds: slot, body, and its description.
std::vector<std::tuple<std::string, const std::string*, const StoredEnvelope*>> EnvelopesOf(const MailboxCopy& box) {
  // The entries point into `box`, so the list must not outlive it. A body without a description
  // points at the static default instead, which lets callers follow the description without a null
  // check.
  std::vector<std::tuple<std::string, const std::string*, const StoredEnvelope*>> envelopes;
  static const StoredEnvelope kUndescribed;
  if (box.DataBody) envelopes.emplace_back("data", &*box.DataBody, box.State.Data ? &*box.State.Data : &kUndescribed);
  if (box.ConfigBody) {
    envelopes.emplace_back("config", &*box.ConfigBody, box.State.Config ? &*box.State.Config : &kUndescribed);
  }
  return envelopes;
}

}  // namespace

// Writes the mailbox, its envelopes and its pages, but leaves usage_shards alone: the service's
// counts are right again only once Recount has run. The byte total is summed from the bodies
// themselves, envelopes and pages together, while the page count covers pages only.
orvanta::Status PgStore::CopyMailbox(const MailboxCopy& box) {
  if (box.Token.empty()) return Fail("no token in mailbox " + box.ID);
  std::uint64_t bytes = 0;
  for (const auto& [name, body] : box.Pages) bytes += body.size();
  for (const auto& [slot, body, description] : EnvelopesOf(box)) bytes += body->size();
  auto lease = connections_->Take();
  if (!lease) return Fail("cannot reach the database: " + lease.error().Text);
  PGconn* conn = lease->get();
  // An early return leaves the transaction open; the lease then rolls it back when it goes out of
  // scope, so what the database held before the DELETE stays. The DELETE takes the old envelopes
  // and pages with it through ON DELETE CASCADE, which keeps the inserts below from meeting their
  // keys.
  auto copied = [&]() -> std::expected<void, PgFault> {
    if (auto r = Run(conn, "BEGIN"); !r) return r;
    if (auto r = Run(conn, "DELETE FROM mailboxes WHERE id = $1", {{box.ID}}); !r) return r;
    const std::string hash = TokenHash(box.Token), shard = std::to_string(ShardOf(box.ID));
    const std::string count = std::to_string(box.Pages.size()), size = std::to_string(bytes);
    // A PgParam cannot carry NULL, so $8 tells whether there is a reminder at all and the CASE
    // leaves both columns NULL when there is none. Status takes a NULL notify_email as no
    // reminder.
    const auto& notify = box.State.Notify;
    const std::string email = notify ? notify->Email : "", label = notify ? notify->Label : "";
    if (auto r = Run(conn, R"sql(
INSERT INTO mailboxes (id, token_hash, mac, created, shard, pages, bytes, notify_email, notify_label)
VALUES ($1, $2, $3, $4, $5, $6, $7, CASE WHEN $8 THEN $9 END, CASE WHEN $8 THEN $10 END))sql",
                     {{box.ID}, PgBytes(hash), {box.State.Mac}, {box.State.Created}, {shard}, {count}, {size},
                      {notify ? "true" : "false"}, {email}, {label}});
        !r) {
      return r;
    }
    for (const auto& [slot, body, d] : EnvelopesOf(box)) {
      const std::string etag = ETagOf(*body), length = std::to_string(body->size()), meters = std::to_string(d->Meters);
      if (auto r = Run(conn, R"sql(
INSERT INTO envelopes (mailbox, slot, body, etag, size, stored_at, created, meters)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8))sql",
                       {{box.ID}, {slot}, PgBytes(*body), {etag}, {length}, {d->At}, {d->Created}, {meters}});
          !r) {
        return r;
      }
    }
    for (const auto& [name, body] : box.Pages) {
      const std::string length = std::to_string(body.size());
      if (auto r = Run(conn, "INSERT INTO pages (mailbox, name, size, stored_at, body) VALUES ($1, $2, $3, '', $4)",
                       {{box.ID}, {name}, {length}, PgBytes(body)});
          !r) {
        return r;
      }
    }
    // Nothing is kept before this succeeds, so its fault must reach the caller like any other.
    return Run(conn, "COMMIT");
  }();
  if (!copied) return Refused(copied.error());
  return {};
}

// Sets the counts from the mailboxes' rows instead of adding to them, so running it twice gives
// the same result. generate_series with the LEFT JOIN yields all 16 shards, so one without
// mailboxes is set to 0 rather than left at an old value.
orvanta::Status PgStore::Recount() {
  auto lease = connections_->Take();
  if (!lease) return Fail("cannot reach the database: " + lease.error().Text);
  auto r = Run(lease->get(), R"sql(
UPDATE usage_shards u SET boxes = s.boxes, bytes = s.bytes
FROM (SELECT g AS shard, count(m.id) AS boxes, coalesce(sum(m.bytes), 0) AS bytes
      FROM generate_series(0, 15) AS g LEFT JOIN mailboxes m ON m.shard = g
      GROUP BY g) s
WHERE u.shard = s.shard)sql");
  if (!r) return Refused(r.error());
  return {};
}

// False means the database answered and differs; an error means it could not be asked. Token,
// envelope tags and page digests are compared, not the mac, the dates, the reminder or the counts.
Result<bool> PgStore::Matches(const MailboxCopy& box) {
  auto lease = connections_->Take();
  if (!lease) return Fail("cannot reach the database: " + lease.error().Text);
  PGconn* conn = lease->get();
  const std::string hash = TokenHash(box.Token);
  auto opens = PgExec(conn, "SELECT token_hash = $2 FROM mailboxes WHERE id = $1", {{box.ID}, PgBytes(hash)});
  if (!opens) return Refused(opens.error());
  if (PQntuples(opens->get()) != 1 || PgText(opens->get(), 0, 0) != "t") return false;
  auto tags = PgExec(conn, "SELECT slot, etag FROM envelopes WHERE mailbox = $1", {{box.ID}});
  if (!tags) return Refused(tags.error());
  // Maps make the order of the rows irrelevant, and comparing them whole also finds a slot that
  // only one side has.
  std::map<std::string, std::string> stored, expected;
  for (int i = 0; i < PQntuples(tags->get()); ++i) stored[PgText(tags->get(), i, 0)] = PgText(tags->get(), i, 1);
  for (const auto& [slot, body, description] : EnvelopesOf(box)) expected[slot] = ETagOf(*body);
  if (stored != expected) return false;
  // The database does the hashing, so no page body travels back. A page without a body gives NULL,
  // read as empty text, which equals no digest.
  auto pages = PgExec(conn, "SELECT name, encode(sha256(body), 'hex') FROM pages WHERE mailbox = $1", {{box.ID}});
  if (!pages) return Refused(pages.error());
  std::map<std::string, std::string> storedPages, folderPages;
  for (int i = 0; i < PQntuples(pages->get()); ++i) storedPages[PgText(pages->get(), i, 0)] = PgText(pages->get(), i, 1);
  for (const auto& [name, body] : box.Pages) folderPages[name] = Sha256Hex(body);
  return storedPages == folderPages;
}

}  // namespace orvanta::tools
