#pragma once

// Where the mailbox service keeps its mailboxes. The service speaks the
// protocol (routes, envelope rule, limits, answers); a store keeps the
// mailboxes, checks their tokens and counts what the quotas count. Each
// operation checks the token and does its work as one whole: a reader never
// sees half a write, and the tag given always belongs to the bytes stored.
// Two kinds: a folder (one process) and PostgreSQL (any number of
// stateless processes sharing one database).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::tools {

// How a store operation ended; the service turns it into an answer.
enum class Outcome {
  Done,
  Created,           // a new mailbox
  NotModified,       // the stored tag is the one the client has
  NoMailbox,         // 404
  WrongToken,        // 401
  TokenNeeded,       // a new mailbox needs a token of 64 hex digits: 401
  NothingStored,     // no such envelope or page: 404
  MailboxFull,       // 507
  NoRoomForMailbox,  // the whole service: 507
  NoRoomForBytes,    // the whole service: 507
  TooManyChanges,    // the mailbox's changes of the day: 429
  TooManyNewBoxes,   // new mailboxes of one client address this hour: 429
  StorageFull,       // the store's own disk: 507
  Unavailable,       // the store cannot be reached now: 503
  CannotStore,       // 500; the old content stays
};

// What the store counts, and where it refuses.
// The defaults leave room for the tenant pages of a house of 1,000
// dwellings (about 330 KB each with two years shown) and as many again for
// tenants who moved in or out.
struct Quotas {
  int PagesPerBox = 2000;
  std::uint64_t BoxBytes = std::uint64_t{1} << 30;  // pages, data and configuration together
  std::uint64_t ServiceBoxes = 100000;
  std::uint64_t ServiceBytes = std::uint64_t{64} << 30;
  int DailyChanges = 0;  // per mailbox and (UTC) day; 0: no limit
  int NewBoxesPerHour = 20;  // per client address
};

// An envelope as stored, described as the status shows it.
struct StoredEnvelope {
  std::string At;       // when it was stored, RFC 3339
  std::uint64_t Size = 0;
  std::string Created;  // the envelope's own time, RFC 3339
  std::uint64_t Meters = 0;
  std::string ETag;
};

struct Reminder {
  std::string Email, Label;
};

struct MailboxState {
  std::string Mac, Created;
  std::optional<StoredEnvelope> Data, Config;
  std::optional<Reminder> Notify;
};

// An envelope to store in the slot "data" or "config".
struct Upload {
  std::string_view Slot;
  std::string_view Body;
  std::string Created;  // the envelope's head: its time, RFC 3339
  std::uint64_t Meters = 0;
  std::string_view Mac;     // the collector's, kept with a new mailbox
  std::string_view Client;  // the key its creation is counted by
};

// A read's outcome; Body and ETag are set when it is Done.
struct Fetched {
  Fetched(Outcome what = Outcome::Done, std::string body = {}, std::string etag = {})
      : What(what), Body(std::move(body)), ETag(std::move(etag)) {}
  Outcome What;
  std::string Body, ETag;
  long long RetryAfter = 0;  // seconds, with Unavailable
};

struct Stored {
  Stored(Outcome what = Outcome::Done, long long retryAfter = 0) : What(what), RetryAfter(retryAfter) {}
  Outcome What;
  long long RetryAfter = 0;  // seconds, with TooManyNewBoxes and Unavailable
};

class MailboxStore {
 public:
  virtual ~MailboxStore() = default;

  virtual Stored Status(std::string_view id, std::string_view token, MailboxState& state) = 0;
  // NotModified (with the tag, without the body) when `ifNoneMatch` is the stored tag.
  virtual Fetched GetEnvelope(std::string_view id, std::string_view token, std::string_view slot,
                              std::string_view ifNoneMatch) = 0;
  // The first data envelope creates the mailbox and binds `token` to it.
  virtual Stored PutEnvelope(std::string_view id, std::string_view token, const Upload& upload) = 0;
  // No reminder removes it.
  virtual Stored SetReminder(std::string_view id, std::string_view token, const std::optional<Reminder>& reminder) = 0;
  virtual Stored PutPage(std::string_view id, std::string_view token, std::string_view page, std::string_view body) = 0;
  virtual Stored DeletePage(std::string_view id, std::string_view token, std::string_view page) = 0;
  virtual Stored DeleteMailbox(std::string_view id, std::string_view token) = 0;
  // Without a token: a page is sealed and its name cannot be guessed.
  virtual Fetched GetPage(std::string_view id, std::string_view page) = 0;
};

// Everything a mailbox holds, as one store hands it to another.
struct MailboxCopy {
  std::string ID, Token;
  MailboxState State;  // Data and Config describe DataBody and ConfigBody
  std::optional<std::string> DataBody, ConfigBody;
  std::vector<std::pair<std::string, std::string>> Pages;  // name, body
};

// The tag of stored bytes, as the service answers it: 32 hex digits of
// BLAKE2b in quotes.
std::string ETagOf(std::string_view body);

// Now in UTC, RFC 3339: when something is stored. Its first ten characters
// are the day the daily changes are counted by.
std::string StoredAt();

// The quotas' rules, the same for every store. `replaced` is the size of
// what a write replaces (0 for something new).
Outcome FitsInMailbox(const Quotas& quotas, int pages, std::uint64_t bytes, std::uint64_t replaced,
                      std::uint64_t size, bool newPage);
Outcome FitsInService(const Quotas& quotas, std::uint64_t boxes, std::uint64_t bytes, std::uint64_t replaced,
                      std::uint64_t size, bool newBox);
// The mailbox's changes of `today` with this one, when the limit lets it
// through; `counted` changes were counted on `countedDay`.
std::optional<int> ChangesWithThis(const Quotas& quotas, std::string_view countedDay, int counted,
                                   std::string_view today);

// Whether a token can open a new mailbox: 64 lowercase hex digits.
bool IsNewToken(std::string_view token);

}  // namespace orvanta::tools
