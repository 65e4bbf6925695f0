#include "service.h"

#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvanta/common/file.h"
#include "orvanta/common/hex.h"
#include "orvanta/common/rfc3339.h"
#include "orvanta/mailbox/crypto.h"

namespace orvanta::tools {
namespace fs = std::filesystem;
namespace {

constexpr char kId[] = "([0-9a-f]{32})";
constexpr char kPage[] = "([0-9a-f]{1,128})";

std::string ReadFile(const fs::path& path) { return ReadWholeFile(path.string()).value_or(""); }

// Beside the target first, flushed, then renamed: a reader or a crash never
// leaves half a file. False when any step failed; the old file then stays.
bool WriteFile(const fs::path& path, std::string_view content) { return WriteFileAtomic(path.string(), content).has_value(); }

std::string Now() {
  return FormatRFC3339(SystemNow(),
                       cctz::utc_time_zone());
}

std::string Today() { return Now().substr(0, 10); }

std::string BearerToken(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (auth.rfind(kPrefix, 0) != 0) return {};
  return auth.substr(kPrefix.size());
}

bool IsTokenHex(const std::string& token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void Answer(httplib::Response& res, int code, const std::string& text) {
  res.status = code;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

nlohmann::ordered_json ReadJSON(const fs::path& path) {
  if (!fs::exists(path)) return nullptr;
  return nlohmann::ordered_json::parse(ReadFile(path), nullptr, false);
}

std::string ETagOf(const std::string& body) {
  std::array<std::uint8_t, 16> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(body.data()),
                     body.size(), nullptr, 0);
  return "\"" + HexEncode(digest) + "\"";
}

// The tenant's link opens this page. It fetches the sealed page, opens it
// with the key from the address's fragment and hands the page to a frame
// that runs in a sandbox of its own (no origin, no network), so nothing in
// a page can act on this service's origin.
constexpr char kViewerStyle[] =
    "html,body{margin:0;height:100%}body{font-family:system-ui,sans-serif;color:#222}"
    "#msg{margin:3rem auto;max-width:34rem;padding:0 1rem}"
    "iframe{display:block;border:0;width:100%;height:100%}";
constexpr char kViewerScript[] = R"((async function () {
  const msg = document.getElementById('msg');
  const parts = location.pathname.split('/');
  const page = parts.pop(), id = parts.pop();
  parts.pop();  // "w"
  const base = parts.join('/');
  try {
    const b64 = location.hash.slice(1).replace(/-/g, '+').replace(/_/g, '/');
    const raw = Uint8Array.from(atob(b64 + '='.repeat((4 - b64.length % 4) % 4)), c => c.charCodeAt(0));
    if (raw.length !== 32) throw new Error('key');
    const res = await fetch(base + '/mailbox/' + id + '/pages/' + page, {cache: 'no-store'});
    if (res.status === 404) { msg.textContent = 'Diese Seite gibt es nicht (mehr).'; return; }
    if (!res.ok) throw new Error('status ' + res.status);
    const body = new Uint8Array(await res.arrayBuffer());
    const key = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['decrypt']);
    const plain = await crypto.subtle.decrypt(
        {name: 'AES-GCM', iv: body.slice(0, 12), additionalData: new TextEncoder().encode(id + '/' + page)},
        key, body.slice(12));
    const html = new TextDecoder().decode(plain);
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts allow-modals');  // modals: its print button
    frame.setAttribute('title', 'Verbrauchsinformation');
    frame.addEventListener('load', () => {
      // The frame has no origin of its own: "*" is the only way to reach it.
      frame.contentWindow.postMessage(html, '*');
      msg.remove();
      document.title = 'Verbrauchsinformation';
    }, {once: true});
    frame.src = base + '/frame';
    document.body.appendChild(frame);
  } catch (e) {
    msg.textContent = 'Die Seite lässt sich mit diesem Link nicht öffnen. Bitte den Link aus dem Brief vollständig übernehmen.';
  }
})();
)";

// The frame: writes the page it is handed by the viewer around it, once.
constexpr char kFrameScript[] = R"(addEventListener('message', function show(event) {
  if (event.source !== parent || event.origin !== new URL(location.href).origin) return;
  removeEventListener('message', show);
  document.open();
  document.write(String(event.data));
  document.close();
});
)";

std::string Base64Of(const std::uint8_t* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string HashSource(std::string_view source) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(source.data()), source.size());
  return "'sha256-" + Base64Of(digest.data(), digest.size()) + "'";
}

std::string ViewerPage() {
  return std::string(R"(<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Verbrauchsinformation</title>
<style>)") + kViewerStyle + R"(</style>
</head>
<body>
<p id="msg">Die Verbrauchsinformation wird geöffnet …</p>
<script>)" + kViewerScript + R"(</script>
</body>
</html>
)";
}

std::string FramePage() {
  return std::string("<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><script>") + kFrameScript +
         "</script></head><body></body></html>\n";
}

// The page itself runs scripts and styles of its own, but only in a
// sandbox without origin, without network and inside this service's pages.
constexpr char kFramePolicy[] =
    "sandbox allow-scripts allow-modals; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; font-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";

bool LooksLikeEmail(const std::string& text) {
  const auto at = text.find('@');
  if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos || text.size() > 254) {
    return false;
  }
  const std::string domain = text.substr(at + 1);
  const auto dot = domain.find('.');
  if (dot == std::string::npos || dot == 0 || domain.back() == '.') return false;
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '<' || c == '>'; });
}

std::uint64_t SizeOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

MailboxService::MailboxService(fs::path dir, int dailyLimit, MailboxLimits limits)
    : dir_(std::move(dir)), dailyLimit_(dailyLimit), limits_(limits) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be used");
  fs::create_directories(dir_);
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!fs::exists(it->path() / "token")) continue;
    ++boxes_;
    bytes_ += UsageOf(it->path()).Bytes;
  }
  viewerPolicy_ = "default-src 'none'; script-src " + HashSource(kViewerScript) + "; style-src " +
                  HashSource(kViewerStyle) +
                  "; connect-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string MailboxService::ClientOf(const httplib::Request& req) const {
  if (limits_.TrustProxy && req.has_header("X-Forwarded-For")) {
    // The proxy appends the address it saw: the last entry is the one it vouches for.
    std::string list = req.get_header_value("X-Forwarded-For");
    std::string last = list.substr(list.rfind(',') == std::string::npos ? 0 : list.rfind(',') + 1);
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t") + 1);
    if (!last.empty()) return last;
  }
  return req.remote_addr;
}

bool MailboxService::AllowRequest(const std::string& client, httplib::Response& res) {
  const auto wait = clients_.Request(ClientKey(client), ClientLimits::Clock::now());
  if (!wait) return true;
  res.set_header("Retry-After", std::to_string(*wait));
  Answer(res, 429, "too many requests from this address");
  return false;
}

bool MailboxService::AllowNewBox(const std::string& client, httplib::Response& res) {
  const auto wait = clients_.NewBox(ClientKey(client), ClientLimits::Clock::now());
  if (!wait) return true;
  res.set_header("Retry-After", std::to_string(*wait));
  Answer(res, 429, "too many new mailboxes from this address");
  return false;
}

std::size_t RouteBodyLimit(const MailboxLimits& limits, std::string_view method, std::string_view path) {
  if (method != "PUT") return 0;
  if (path.ends_with("/data")) return limits.DataBytes;
  if (path.ends_with("/config")) return limits.ConfigBytes;
  if (path.ends_with("/notify")) return limits.NotifyBytes;
  if (path.find("/pages/") != std::string_view::npos) return limits.PageBytes;
  return 0;
}

std::size_t MailboxService::BodyLimit(const httplib::Request& req) const {
  return RouteBodyLimit(limits_, req.method, req.path);
}

MailboxService::Usage MailboxService::UsageOf(const fs::path& box) {
  Usage usage{0, SizeOf(box / "data.bin") + SizeOf(box / "config.bin")};
  std::error_code ec;
  for (fs::directory_iterator it(box / "pages", ec), end; !ec && it != end; it.increment(ec)) {
    ++usage.Pages;
    usage.Bytes += SizeOf(it->path());
  }
  return usage;
}

bool MailboxService::FitsInService(const fs::path& replaced, std::size_t size, bool newBox, httplib::Response& res) {
  if (newBox && boxes_ + 1 > limits_.ServiceBoxes) {
    Answer(res, 507, "service full: no room for another mailbox");
    return false;
  }
  if (bytes_ - std::min(bytes_, SizeOf(replaced)) + size > limits_.ServiceBytes) {
    Answer(res, 507, "service full: no room for more bytes");
    return false;
  }
  return true;
}

bool MailboxService::FitsInBox(const fs::path& box, const fs::path& replaced, std::size_t size, bool newPage,
                               httplib::Response& res) {
  const Usage usage = UsageOf(box);
  const std::uint64_t total = usage.Bytes - std::min(usage.Bytes, SizeOf(replaced)) + size;
  if ((newPage && usage.Pages + 1 > limits_.PagesPerBox) || total > limits_.BoxBytes) {
    Answer(res, 507, "mailbox full");
    return false;
  }
  return true;
}

bool MailboxServer::process_and_close_socket(socket_t sock) {
  if (perClient_ == 0) return web::HttpServer::process_and_close_socket(sock);
  const std::string client = ClientKey(PeerAddress(sock));
  {
    std::lock_guard lock(mu_);
    if (open_[client] >= perClient_) {
      static constexpr std::string_view kRefusal =
          "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 30\r\n"
          "Retry-After: 10\r\nConnection: close\r\n\r\ntoo many connections at once\r\n";
      (void)::send(sock, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL);
      ::shutdown(sock, SHUT_WR);
      // Unread bytes would make the close a reset, which can take the
      // answer with it before the client reads it.
      char discard[4096];
      while (::recv(sock, discard, sizeof discard, MSG_DONTWAIT) > 0) {
      }
      ::close(sock);
      return true;
    }
    ++open_[client];
  }
  const bool done = web::HttpServer::process_and_close_socket(sock);
  std::lock_guard lock(mu_);
  if (--open_[client] == 0) open_.erase(client);
  return done;
}

void MailboxService::Register(httplib::Server& server, const std::string& prefix) {
  // Bodies are refused by their announced length before they are read; a
  // body without a length is read up to the largest limit and then checked.
  server.set_payload_max_length(std::max({limits_.DataBytes, limits_.ConfigBytes, limits_.NotifyBytes, limits_.PageBytes}));
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.set_keep_alive_timeout(5);
  // Idle or slow connections each hold a worker until their time runs out:
  // enough workers that they do not hold up everyone else.
  server.new_task_queue = [] { return new httplib::ThreadPool(96); };
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!AllowRequest(ClientOf(req), res)) return httplib::Server::HandlerResponse::Handled;
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      const unsigned long long announced = std::strtoull(length.c_str(), nullptr, 10);
      if (announced > BodyLimit(req)) {
        res.set_header("Connection", "close");
        Answer(res, 413, "body too large");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    if (!res.has_header("Content-Security-Policy")) {
      res.set_header("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    }
  });

  const std::string box = prefix + "/mailbox/" + kId;
  server.Get(box + "/status", [this](const auto& req, auto& res) { HandleStatus(req, res); });
  server.Get(box + "/data", [this](const auto& req, auto& res) { HandleGetBlob(req, res, "data"); });
  server.Put(box + "/data", [this](const auto& req, auto& res) { HandlePutBlob(req, res, "data"); });
  server.Get(box + "/config", [this](const auto& req, auto& res) { HandleGetBlob(req, res, "config"); });
  server.Put(box + "/config", [this](const auto& req, auto& res) { HandlePutBlob(req, res, "config"); });
  server.Put(box + "/notify", [this](const auto& req, auto& res) { HandleNotify(req, res); });
  server.Put(box + "/pages/" + kPage, [this](const auto& req, auto& res) { HandlePutPage(req, res); });
  server.Delete(box + "/pages/" + kPage, [this](const auto& req, auto& res) { HandleDeletePage(req, res); });
  server.Get(box + "/pages/" + kPage, [this](const auto& req, auto& res) { HandleGetPage(req, res); });
  server.Delete(box, [this](const auto& req, auto& res) { HandleDeleteBox(req, res); });
  server.Get(prefix + "/w/" + kId + "/" + kPage, [this](const auto& req, auto& res) { HandleViewer(req, res); });
  server.Get(prefix + "/frame", [](const auto&, auto& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", kFramePolicy);
    res.set_content(FramePage(), "text/html; charset=utf-8");
  });
}

std::optional<fs::path> MailboxService::Authorize(const httplib::Request& req, httplib::Response& res) {
  const fs::path box = dir_ / req.matches[1].str();
  const std::string stored = ReadFile(box / "token");
  if (stored.empty()) {
    Answer(res, 404, "no such mailbox");
    return std::nullopt;
  }
  const std::string given = BearerToken(req);
  if (given.size() != stored.size() || sodium_memcmp(given.data(), stored.data(), stored.size()) != 0) {
    Answer(res, 401, "token does not open this mailbox");
    return std::nullopt;
  }
  return box;
}

bool MailboxService::CountChange(const std::string& id, httplib::Response& res) {
  if (dailyLimit_ <= 0) return true;
  const std::string today = Today();
  // Counts of days gone by say nothing any more.
  if (countedDay_ != today) {
    std::erase_if(changes_, [&](const auto& entry) { return entry.second.first != today; });
    countedDay_ = today;
  }
  auto& [day, count] = changes_[id];
  if (day != today) {
    day = today;
    count = 0;
  }
  if (++count > dailyLimit_) {
    Answer(res, 429, "too many changes today");
    return false;
  }
  return true;
}

void MailboxService::HandleStatus(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto box = Authorize(req, res);
  if (!box) return;
  const auto meta = ReadJSON(*box / "meta.json");
  nlohmann::ordered_json status;
  status["mac"] = meta.is_object() ? meta.value("mac", "") : "";
  status["created"] = meta.is_object() ? meta.value("created", "") : "";
  status["data"] = ReadJSON(*box / "data.json");
  status["config"] = ReadJSON(*box / "config.json");
  status["notify"] = ReadJSON(*box / "notify.json");
  res.set_content(status.dump(), "application/json");
}

void MailboxService::HandleGetBlob(const httplib::Request& req, httplib::Response& res, const std::string& slot) {
  std::lock_guard lock(mu_);
  auto box = Authorize(req, res);
  if (!box) return;
  const fs::path blob = *box / (slot + ".bin");
  if (!fs::exists(blob)) return Answer(res, 404, "nothing stored");
  // The tag is taken from the stored bytes themselves: it cannot disagree
  // with them, whatever a crash left of the description beside them.
  const std::string body = ReadFile(blob);
  const std::string etag = ETagOf(body);
  res.set_header("ETag", etag);
  if (req.has_header("If-None-Match") && req.get_header_value("If-None-Match") == etag) {
    res.status = 304;
    return;
  }
  res.set_content(body, "application/octet-stream");
}

void MailboxService::HandlePutBlob(const httplib::Request& req, httplib::Response& res, const std::string& slot) {
  std::lock_guard lock(mu_);
  const std::string id = req.matches[1].str();
  const fs::path box = dir_ / id;
  const fs::path blob = box / (slot + ".bin");
  const bool exists = fs::exists(box / "token");
  if (req.body.size() > (slot == "data" ? limits_.DataBytes : limits_.ConfigBytes)) {
    return Answer(res, 413, "body too large");
  }
  if (!exists && slot != "data") return Answer(res, 404, "no such mailbox");
  if (exists && !Authorize(req, res)) return;
  // Only a well-formed envelope of the slot's kind is taken; above all, no
  // other body creates a mailbox or binds a token to it.
  const ByteView env(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size());
  auto head = mailbox::ParseHead(env);
  const mailbox::Kind want = slot == "data" ? mailbox::KindData : mailbox::KindConfig;
  if (!head || head->Kind != want) return Answer(res, 400, "not an envelope of this kind");
  if (!exists) {
    // A collector creates its mailbox with its first upload; the token it
    // brings is bound to the identifier from then on.
    if (!IsTokenHex(BearerToken(req))) return Answer(res, 401, "a new mailbox needs a bearer token");
    if (!AllowNewBox(ClientOf(req), res)) return;
  } else if (!FitsInBox(box, blob, req.body.size(), false, res)) {
    return;
  }
  if (!FitsInService(blob, req.body.size(), !exists, res)) return;
  if (!CountChange(id, res)) return;
  const std::uint64_t before = SizeOf(blob);
  std::error_code ec;
  fs::create_directories(box, ec);
  const Instant created{std::chrono::seconds(head->Created)};
  bool written = WriteFile(blob, req.body) &&
                 WriteFile(box / (slot + ".json"), nlohmann::ordered_json{{"at", Now()},
                                                                          {"size", req.body.size()},
                                                                          {"created", FormatRFC3339(created, cctz::utc_time_zone())},
                                                                          {"meters", head->Meters},
                                                                          {"etag", ETagOf(req.body)}}
                                                               .dump());
  if (written && !exists) {
    // The token last: until it is there, the mailbox does not exist.
    written = WriteFile(box / "meta.json", nlohmann::ordered_json{{"mac", req.get_header_value("X-Collector-MAC")},
                                                                  {"created", Now()}}
                                               .dump()) &&
              WriteFile(box / "token", BearerToken(req));
    if (!written) fs::remove_all(box, ec);
  }
  if (!written) return Answer(res, 500, "cannot store");
  bytes_ = bytes_ - std::min(bytes_, before) + req.body.size();
  if (!exists) ++boxes_;
  res.status = exists ? 204 : 201;
}

void MailboxService::HandleNotify(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto box = Authorize(req, res);
  if (!box) return;
  if (req.body.size() > limits_.NotifyBytes) return Answer(res, 413, "body too large");
  const auto doc = nlohmann::json::parse(req.body, nullptr, false);
  if (!doc.is_object() || !doc.value("email", nlohmann::json()).is_string() ||
      !doc.value("label", nlohmann::json()).is_string()) {
    return Answer(res, 400, "want {\"email\": …, \"label\": …}");
  }
  const std::string email = doc["email"].get<std::string>();
  if (!email.empty() && !LooksLikeEmail(email)) return Answer(res, 400, "not an e-mail address");
  if (!CountChange(req.matches[1].str(), res)) return;
  std::error_code ec;
  if (email.empty()) {
    fs::remove(*box / "notify.json", ec);
    if (ec) return Answer(res, 500, "cannot store");
  } else if (!WriteFile(*box / "notify.json",
                        nlohmann::ordered_json{{"email", email}, {"label", doc["label"].get<std::string>()}}.dump())) {
    return Answer(res, 500, "cannot store");
  }
  res.status = 204;
}

void MailboxService::HandlePutPage(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto box = Authorize(req, res);
  if (!box) return;
  if (req.body.size() > limits_.PageBytes) return Answer(res, 413, "body too large");
  const fs::path page = *box / "pages" / (req.matches[2].str() + ".bin");
  if (!FitsInBox(*box, page, req.body.size(), !fs::exists(page), res)) return;
  if (!FitsInService(page, req.body.size(), false, res)) return;
  if (!CountChange(req.matches[1].str(), res)) return;
  const std::uint64_t before = SizeOf(page);
  std::error_code ec;
  fs::create_directories(*box / "pages", ec);
  if (ec || !WriteFile(page, req.body)) return Answer(res, 500, "cannot store");
  bytes_ = bytes_ - std::min(bytes_, before) + req.body.size();
  res.status = 204;
}

void MailboxService::HandleDeletePage(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto box = Authorize(req, res);
  if (!box) return;
  const fs::path page = *box / "pages" / (req.matches[2].str() + ".bin");
  if (!fs::exists(page)) return Answer(res, 404, "no such page");
  if (!CountChange(req.matches[1].str(), res)) return;
  const std::uint64_t size = SizeOf(page);
  std::error_code ec;
  if (fs::remove(page, ec)) bytes_ -= std::min(bytes_, size);
  res.status = 204;
}

void MailboxService::HandleDeleteBox(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto box = Authorize(req, res);
  if (!box) return;
  const std::uint64_t size = UsageOf(*box).Bytes;
  std::error_code ec;
  fs::remove_all(*box, ec);
  if (fs::exists(*box / "token")) return Answer(res, 500, "cannot delete");
  bytes_ -= std::min(bytes_, size);
  boxes_ -= std::min<std::uint64_t>(boxes_, 1);
  res.status = 204;
}

void MailboxService::HandleGetPage(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  // Without a token: the body is sealed and its identifier cannot be guessed.
  const fs::path page = dir_ / req.matches[1].str() / "pages" / (req.matches[2].str() + ".bin");
  if (!fs::exists(page)) return Answer(res, 404, "no such page");
  res.set_header("Cache-Control", "no-store");
  res.set_content(ReadFile(page), "application/octet-stream");
}

void MailboxService::HandleViewer(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy", viewerPolicy_);
  res.set_content(ViewerPage(), "text/html; charset=utf-8");
}

}  // namespace orvanta::tools
