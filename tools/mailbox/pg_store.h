#pragma once

// The mailboxes in PostgreSQL, through libpq: any number of service
// processes with the same database serve the same mailboxes and count the
// same quotas. Each write is one transaction that first locks its
// mailbox's row, so writes to one mailbox through several processes each
// end whole, and is acknowledged only after its commit. Tokens are kept as
// hashes. When the database cannot be reached the operations answer
// Unavailable and the connections are opened anew on the next request.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvanta/common/error.h"
#include "store.h"

struct pg_conn;

namespace orvanta::tools {

// The schema version this program writes; it refuses a newer one.
inline constexpr int kMailboxSchema = 1;

class PgConnections;

class PgStore : public MailboxStore {
 public:
  // Connects, creates or migrates the schema, and keeps up to `connections`
  // connections open.
  static Result<std::unique_ptr<PgStore>> Open(const std::string& conninfo, const Quotas& quotas, int connections);
  ~PgStore() override;

  Stored Status(std::string_view id, std::string_view token, MailboxState& state) override;
  Fetched GetEnvelope(std::string_view id, std::string_view token, std::string_view slot,
                      std::string_view ifNoneMatch) override;
  Stored PutEnvelope(std::string_view id, std::string_view token, const Upload& upload) override;
  Stored SetReminder(std::string_view id, std::string_view token, const std::optional<Reminder>& reminder) override;
  Stored PutPage(std::string_view id, std::string_view token, std::string_view page, std::string_view body) override;
  Stored DeletePage(std::string_view id, std::string_view token, std::string_view page) override;
  Stored DeleteMailbox(std::string_view id, std::string_view token) override;
  Fetched GetPage(std::string_view id, std::string_view page) override;

  // Puts `box` into the database as it is, replacing what the database held
  // under its identifier.
  orvanta::Status CopyMailbox(const MailboxCopy& box);
  // Counts the whole service's mailboxes and bytes anew from the tables.
  orvanta::Status Recount();
  // Whether the database holds `box` whole: token, tags of the envelopes,
  // pages with their digests.
  Result<bool> Matches(const MailboxCopy& box);

 private:
  PgStore(std::unique_ptr<PgConnections> connections, const Quotas& quotas);

  std::unique_ptr<PgConnections> connections_;
  Quotas quotas_;
};

}  // namespace orvanta::tools
