#pragma once

// The collector (trelvik) on the local network, spoken to through its own
// web interface: its state, its backup file, entering the secret, asking
// for an upload and restarting it.

#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"

namespace orvanta::device {

// What the device reports on /json; unknown keys are ignored.
struct Status {
  std::string Version;     // "qz"."version"
  bool Auth = false;       // "qz"."auth": a device password is set
  std::string EvalURL;     // "eval"."url"
  std::string EvalSecret;  // "eval"."secret": "mailbox" once the secret serves the mailbox
  bool MailboxActive = false;
};

inline constexpr std::size_t kMaxBackupBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxStatusBytes = 65536;
inline constexpr std::size_t kMaxAnswerBytes = 4096;

class Device {
 public:
  // From the address as typed ("192.168.1.20", "http://trelvik.local/x");
  // the password serves this one action and is kept nowhere else.
  static Result<Device> New(std::string_view addr, std::string password);

  const std::string& Base() const { return base_; }
  // Each request may take this long in all.
  long TimeoutSeconds = 20;
  // A stop request ends every request under way at once (ErrCancelled).
  std::stop_token Cancel;

  Result<device::Status> Status() const;
  Result<Bytes> Backup() const;
  orvanta::Status SetSecret(std::string_view secret) const;
  orvanta::Status RequestUpload() const;
  // A dropped connection counts as success: the device restarts.
  orvanta::Status Restart() const;

 private:
  Device(std::string base, std::string password) : base_(std::move(base)), password_(std::move(password)) {}
  orvanta::Status call(const char* method, const std::string& path, const std::string* form) const;

  std::string base_;
  std::string password_;
};

// The collector's status answer ("/json"); a text that is no JSON object is
// "Das ist kein trelvik: …".
Result<Status> parseStatus(std::string_view body);

// The parameters of a challenge after its scheme: names in lower case,
// quoted values without their quotes, a later name replacing an earlier.
std::map<std::string, std::string> parseParams(std::string_view text);
// The Authorization value answering a Digest challenge (RFC 7616): MD5 or
// SHA-256, each also in its "-sess" form, with qop "auth" or "auth-int"
// (over `body`) or none. Any other algorithm or protection is refused with
// a message of its own: it is not a wrong password.
Result<std::string> digest(std::string_view challenge, std::string_view method, std::string_view uri,
                           std::string_view user, std::string_view password, std::string_view cnonce,
                           std::string_view body = {});

}  // namespace orvanta::device
