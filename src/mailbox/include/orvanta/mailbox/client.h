#pragma once

// The one way the program speaks to the mailbox service.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"
#include "orvanta/common/instant.h"
#include "orvanta/mailbox/crypto.h"

namespace orvanta::mailbox {

// Answers of the service that callers tell apart (through any wrapping).
inline const Error ErrUnauthorized{"Zugang abgelehnt: Das Geheimnis passt nicht zu den Daten des Geräts."};
inline const Error ErrNotFound{"Warte auf die erste Übertragung des Geräts."};
inline const Error ErrTooManyChanges{"Heute schon zu viele Änderungen, bitte morgen wieder."};
// A 429 that says when to try again: the service's limit of requests at
// once, not of the day's changes.
inline const Error ErrTooManyRequests{
    "Zu viele Anfragen auf einmal an die Mailbox; bitte in einer Minute noch einmal versuchen."};

// An answer outside the accepted status codes.
struct ServiceError {
  int Code = 0;
  std::string Text;  // the body, trimmed, at most 200 bytes

  std::string Message() const;
  orvanta::Error AsError() const;
};

bool IsNotFound(const orvanta::Error& err);

struct File {
  Instant At{};
  std::int64_t Size = 0;
  Instant Created{};
  std::int64_t Meters = 0;
  std::string ETag;
};

struct Notify {
  std::string Email;
  std::string Label;
};

struct Status {
  std::string MAC;
  Instant Created{};
  std::optional<File> Data;
  std::optional<File> Config;
  std::optional<mailbox::Notify> Notify;
};

struct DataAnswer {
  Bytes Envelope;
  std::string ETag;
  bool Unchanged = false;
};

inline constexpr std::size_t kMaxAnswerBytes = 1'048'577;
// The data envelope is read up to the size a mailbox service accepts for it
// (4 MiB) and one byte: a collector's backup alone may hold 2 MiB.
inline constexpr std::size_t kMaxDataAnswerBytes = (std::size_t{4} << 20) + 1;

// Holds no mutable state but a run's shared wait budget; each request has
// its own connection handle, so one client serves every thread.
class Client {
 public:
  // Trailing "/" of the base are removed; every request may take 60 seconds
  // in all.
  explicit Client(std::string_view base, long timeoutSeconds = 60);

  // What bounds each request: its whole time, and a stop request; and, for
  // a run of many requests, the seconds they may still wait in all when
  // the service asks them to come back (none: no waiting).
  struct Limits {
    long TimeoutSeconds = 60;
    std::stop_token Cancel;
    std::shared_ptr<std::atomic<long long>> WaitLeft;
  };

  const std::string& Base() const { return base_; }
  // A stop request through `cancel` ends every request under way at once
  // and refuses new ones (the program is being ended).
  void CancelWith(std::stop_token cancel) { limits_.Cancel = std::move(cancel); }
  // A copy for one run of many requests (providing): a request answered
  // 429 with a Retry-After of at most a minute waits that long and is sent
  // again, as long as the run's waits stay within `budget` in all.
  Client ForRun(std::chrono::seconds budget) const;

  Result<mailbox::Status> Status(const Keys& keys) const;
  Result<DataAnswer> Data(const Keys& keys, std::string_view etag) const;
  orvanta::Status PutConfig(const Keys& keys, ByteView env) const;
  orvanta::Status PutNotify(const Keys& keys, std::string_view email, std::string_view label) const;
  orvanta::Status PutPage(const Keys& keys, std::string_view page, ByteView blob) const;
  orvanta::Status Delete(const Keys& keys) const;
  orvanta::Status DeletePage(const Keys& keys, std::string_view page) const;

 private:
  std::string base_;
  Limits limits_;
};

}  // namespace orvanta::mailbox
