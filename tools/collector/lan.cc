/*
 * Plays a device's web interface over HTTP: open routes report its state and hand out a backup,
 * guarded ones take a secret, restart it and start an upload. A posted secret waits in pending_
 * until a reset moves it to active_, and state() then decides whether an upload may run. The
 * server calls handlers from several threads, so the mutable members are used under mu_. Handlers
 * capture this, so the device must outlive the server.
 */
#include "lan.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "orvanta/common/hex.h"
#include "orvanta/device/device.h"
#include "orvanta/mailbox/crypto.h"

namespace orvanta::tools {
namespace {

// Gives hex text rather than raw bytes, because the digest scheme joins the inner hashes as text
// before hashing again.
std::string MD5Hex(const std::string& text) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), sum, &n, EVP_md5(), nullptr);
  return HexEncode(ByteView(sum, n));
}

}  // namespace

std::string LanDevice::ActiveSecret() {
  std::lock_guard lock(mu_);
  return active_;
}

int LanDevice::Restarts() {
  std::lock_guard lock(mu_);
  return restarts_;
}

int LanDevice::Uploads() {
  std::lock_guard lock(mu_);
  return uploads_;
}

// "mailbox" once a valid secret serves the mailbox; an evaluator address
// takes the secret for the evaluator instead.
std::string LanDevice::state() {
  // Expects the caller to hold mu_; locking here would deadlock, as the mutex is not recursive.
  // The order sets priority: an evaluator address hides a configured state, which in turn hides
  // the check of the secret itself.
  if (active_.empty()) return "none";
  if (!s_.EvalURL.empty()) return "evaluator";
  if (!s_.StateAfterRestart.empty()) return s_.StateAfterRestart;
  return mailbox::Derive(active_) ? "mailbox" : "invalid";
}

// Returns true for matching credentials; otherwise the 403 or 401 is already in res and the
// handler just returns. It locks mu_ itself, so handlers must call it before taking their own
// lock.
bool LanDevice::authorized(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  if (s_.Password.empty()) {
    res.status = 403;
    res.set_content("no password set", "text/plain");
    return false;
  }
  // Made on first need and then kept, since a new nonce for each request would invalidate the one
  // a client is just answering.
  if (nonce_.empty()) {
    std::uint8_t bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    nonce_ = HexEncode(ByteView(bytes, sizeof bytes));
  }
  const std::string header = req.get_header_value("Authorization");
  if (header.size() > 7 && header.substr(0, 7) == "Digest ") {
    auto p = device::parseParams(std::string_view(header).substr(7));
    const std::string ha1 = MD5Hex(p["username"] + ":" + p["realm"] + ":" + s_.Password);
    const std::string ha2 = MD5Hex(req.method + ":" + p["uri"]);
    // A client that sends qop also hashes its counter and its own nonce; one that does not uses
    // the shorter form.
    const std::string want =
        p.contains("qop") ? MD5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2)
                          : MD5Hex(ha1 + ":" + p["nonce"] + ":" + ha2);
    // The hash is computed from values the client sent, so they must also be compared with what
    // this device expects. Otherwise a hash made for another nonce or path would match.
    if (p["username"] == "admin" && p["realm"] == "trelvik" && p["nonce"] == nonce_ && p["uri"] == req.path &&
        p["response"] == want) {
      return true;
    }
  }
  res.status = 401;
  res.set_header("WWW-Authenticate",
                 "Digest realm=\"trelvik\", qop=\"auth\", nonce=\"" + nonce_ + "\", opaque=\"0a1b\", algorithm=MD5");
  res.set_content("unauthorized", "text/plain");
  return false;
}

void LanDevice::Register(httplib::Server& http) {
  http.Get("/json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string st = state();
    nlohmann::json doc = {{"qz", {{"version", "orvanta-collector 1"}, {"auth", !s_.Password.empty()}}},
                          {"eval", {{"url", s_.EvalURL}, {"secret", st}}},
                          {"mailbox", {{"active", st == "mailbox" && s_.ReachesMailbox}}}};
    res.set_content(doc.dump(), "application/json");
  });
  http.Get("/backup.bin", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!s_.HasBackup) {
      res.status = 404;
      return;
    }
    // The backup is the device's own; any valid secret serves to make it.
    auto collector = Collector::New(mailbox::Derive(active_) ? active_ : *mailbox::NewSecret(), s_.MailboxBase);
    // A new collector has an empty allow list, so the backup is not narrowed to selected meters.
    const Bytes backup = collector ? collector->Backup(s_.Meters, s_.From, s_.To) : Bytes{};
    res.set_content(std::string(backup.begin(), backup.end()), "application/octet-stream");
  });
  http.Post("/secret", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    std::lock_guard lock(mu_);
    pending_ = req.get_param_value("secret");
    res.set_content("ok", "text/plain");
  });
  http.Get("/reset", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    std::lock_guard lock(mu_);
    // A restart without a posted secret keeps the active one and still counts.
    if (!pending_.empty()) active_ = pending_;
    ++restarts_;
    res.set_content("restarting", "text/plain");
  });
  http.Post("/mailboxUpload", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    std::lock_guard lock(mu_);
    if (state() != "mailbox") {
      res.status = 409;
      res.set_content("not connected to the mailbox", "text/plain");
      return;
    }
    auto collector = Collector::New(active_, s_.MailboxBase);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The lock is held during the whole upload, so other handlers and getters that need mu_ wait
    // for the mailbox's answer.
    auto sent = collector ? collector->Upload(s_.Meters, s_.From, s_.To, static_cast<std::uint32_t>(now))
                          : Result<int>(std::unexpected(collector.error()));
    if (!sent) {
      res.status = 502;
      res.set_content(sent.error().Text(), "text/plain");
      return;
    }
    ++uploads_;
    res.set_content("ok", "text/plain");
  });
}

}  // namespace orvanta::tools
