// Moving a folder store into PostgreSQL: each mailbox as one transaction
// that replaces what the database held under its identifier, so that the
// copy can run again after an interruption; and the check afterwards.

#include <sodium.h>

#include <map>
#include <nlohmann/json.hpp>

#include "orvanta/common/file.h"
#include "pg.h"
#include "pg_store.h"

namespace orvanta::tools {
namespace fs = std::filesystem;
namespace {

std::string ReadFile(const fs::path& path) { return ReadWholeFile(path.string()).value_or(""); }

nlohmann::json ReadJSON(const fs::path& path) {
  if (!fs::exists(path)) return nlohmann::json::object();
  auto doc = nlohmann::json::parse(ReadFile(path), nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

std::string TokenHash(std::string_view token) {
  std::string hash(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  return hash;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

struct Page {
  std::string Name, Body;
};

std::vector<Page> PagesOf(const fs::path& box) {
  std::vector<Page> pages;
  std::error_code ec;
  for (fs::directory_iterator it(box / "pages", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".bin") continue;
    pages.push_back({it->path().stem().string(), ReadFile(it->path())});
  }
  return pages;
}

std::unexpected<Error> Refused(const PgFault& fault) { return std::unexpected(Error(fault.Text)); }

std::expected<void, PgFault> Run(PGconn* conn, const char* sql, std::initializer_list<PgParam> params = {}) {
  auto r = PgExec(conn, sql, params);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

orvanta::Status PgStore::CopyMailbox(const fs::path& box) {
  const std::string id = box.filename().string();
  const std::string token = ReadFile(box / "token");
  if (token.empty()) return Fail("no token in " + box.string());
  const auto meta = ReadJSON(box / "meta.json");
  const auto notify = ReadJSON(box / "notify.json");
  const std::vector<Page> pages = PagesOf(box);
  std::uint64_t bytes = 0;
  for (const Page& p : pages) bytes += p.Body.size();
  std::vector<std::pair<std::string, std::string>> envelopes;  // slot, body
  for (const char* slot : {"data", "config"}) {
    if (fs::exists(box / (std::string(slot) + ".bin"))) {
      envelopes.emplace_back(slot, ReadFile(box / (std::string(slot) + ".bin")));
      bytes += envelopes.back().second.size();
    }
  }
  auto lease = connections_->Take();
  if (!lease) return Fail("cannot reach the database: " + lease.error().Text);
  PGconn* conn = lease->get();
  auto copied = [&]() -> std::expected<void, PgFault> {
    if (auto r = Run(conn, "BEGIN"); !r) return r;
    if (auto r = Run(conn, "DELETE FROM mailboxes WHERE id = $1", {{id}}); !r) return r;
    const std::string hash = TokenHash(token), shard = std::to_string(id.empty() ? 0 : std::stoi(id.substr(0, 1), nullptr, 16));
    const std::string count = std::to_string(pages.size()), size = std::to_string(bytes);
    const bool reminded = notify.contains("email");
    const std::string email = notify.value("email", ""), label = notify.value("label", "");
    if (auto r = Run(conn, R"sql(
INSERT INTO mailboxes (id, token_hash, mac, created, shard, pages, bytes, notify_email, notify_label)
VALUES ($1, $2, $3, $4, $5, $6, $7, CASE WHEN $8 THEN $9 END, CASE WHEN $8 THEN $10 END))sql",
                     {{id}, {hash, true}, {meta.value("mac", "")}, {meta.value("created", "")}, {shard}, {count}, {size},
                      {reminded ? "true" : "false"}, {email}, {label}});
        !r) {
      return r;
    }
    for (const auto& [slot, body] : envelopes) {
      const auto d = ReadJSON(box / (slot + ".json"));
      const std::string etag = ETagOf(body), length = std::to_string(body.size()),
                        meters = std::to_string(d.value("meters", std::uint64_t{0}));
      if (auto r = Run(conn, R"sql(
INSERT INTO envelopes (mailbox, slot, body, etag, size, stored_at, created, meters)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8))sql",
                       {{id}, {slot}, {body, true}, {etag}, {length}, {d.value("at", "")}, {d.value("created", "")},
                        {meters}});
          !r) {
        return r;
      }
    }
    for (const Page& p : pages) {
      const std::string length = std::to_string(p.Body.size());
      if (auto r = Run(conn, "INSERT INTO pages (mailbox, name, size, stored_at, body) VALUES ($1, $2, $3, '', $4)",
                       {{id}, {p.Name}, {length}, {p.Body, true}});
          !r) {
        return r;
      }
    }
    return Run(conn, "COMMIT");
  }();
  if (!copied) return Refused(copied.error());
  return {};
}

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

Result<bool> PgStore::Matches(const fs::path& box) {
  const std::string id = box.filename().string();
  auto lease = connections_->Take();
  if (!lease) return Fail("cannot reach the database: " + lease.error().Text);
  PGconn* conn = lease->get();
  const std::string hash = TokenHash(ReadFile(box / "token"));
  auto opens = PgExec(conn, "SELECT token_hash = $2 FROM mailboxes WHERE id = $1", {{id}, {hash, true}});
  if (!opens) return Refused(opens.error());
  if (PQntuples(opens->get()) != 1 || PgText(opens->get(), 0, 0) != "t") return false;
  auto tags = PgExec(conn, "SELECT slot, etag FROM envelopes WHERE mailbox = $1 ORDER BY slot", {{id}});
  if (!tags) return Refused(tags.error());
  std::map<std::string, std::string> stored;
  for (int i = 0; i < PQntuples(tags->get()); ++i) stored[PgText(tags->get(), i, 0)] = PgText(tags->get(), i, 1);
  std::map<std::string, std::string> expected;
  for (const char* slot : {"data", "config"}) {
    const fs::path file = box / (std::string(slot) + ".bin");
    if (fs::exists(file)) expected[slot] = ETagOf(ReadFile(file));
  }
  if (stored != expected) return false;
  auto pages = PgExec(conn, "SELECT name, encode(sha256(body), 'hex') FROM pages WHERE mailbox = $1", {{id}});
  if (!pages) return Refused(pages.error());
  std::map<std::string, std::string> storedPages, folderPages;
  for (int i = 0; i < PQntuples(pages->get()); ++i) storedPages[PgText(pages->get(), i, 0)] = PgText(pages->get(), i, 1);
  for (const Page& p : PagesOf(box)) folderPages[p.Name] = Sha256Hex(p.Body);
  return storedPages == folderPages;
}

}  // namespace orvanta::tools
