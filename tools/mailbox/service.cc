#include "service.h"

#include <sodium.h>

#include <chrono>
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

// Beside the target first and then renamed, so a reader never sees half a file.
void WriteFile(const fs::path& path, std::string_view content) { (void)WriteFileAtomic(path.string(), content); }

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

constexpr char kViewer[] = R"(<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Verbrauchsinformation</title>
<style>body{font-family:system-ui,sans-serif;margin:3rem auto;max-width:34rem;padding:0 1rem;color:#222}</style>
</head>
<body>
<p id="msg">Die Verbrauchsinformation wird geöffnet …</p>
<script>
(async function () {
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
    document.open();
    document.write(new TextDecoder().decode(plain));
    document.close();
  } catch (e) {
    msg.textContent = 'Die Seite lässt sich mit diesem Link nicht öffnen. Bitte den Link aus dem Brief vollständig übernehmen.';
  }
})();
</script>
</body>
</html>
)";

}  // namespace

MailboxService::MailboxService(fs::path dir, int dailyLimit) : dir_(std::move(dir)), dailyLimit_(dailyLimit) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be used");
  fs::create_directories(dir_);
}

void MailboxService::Register(httplib::Server& server, const std::string& prefix) {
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
  auto& [day, count] = changes_[id];
  if (day != Today()) {
    day = Today();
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
  const auto meta = ReadJSON(*box / (slot + ".json"));
  if (!meta.is_object()) return Answer(res, 404, "nothing stored");
  const std::string etag = meta.value("etag", "");
  res.set_header("ETag", etag);
  if (req.has_header("If-None-Match") && req.get_header_value("If-None-Match") == etag) {
    res.status = 304;
    return;
  }
  res.set_content(ReadFile(*box / (slot + ".bin")), "application/octet-stream");
}

void MailboxService::HandlePutBlob(const httplib::Request& req, httplib::Response& res, const std::string& slot) {
  std::lock_guard lock(mu_);
  const std::string id = req.matches[1].str();
  const fs::path box = dir_ / id;
  const bool exists = fs::exists(box / "token");
  if (!exists && slot == "data") {
    // A collector creates its mailbox with its first upload; the token it
    // brings is bound to the identifier from then on.
    const std::string token = BearerToken(req);
    if (!IsTokenHex(token)) return Answer(res, 401, "a new mailbox needs a bearer token");
    fs::create_directories(box);
    WriteFile(box / "token", token);
    WriteFile(box / "meta.json",
              nlohmann::ordered_json{{"mac", req.get_header_value("X-Collector-MAC")}, {"created", Now()}}.dump());
  } else if (!Authorize(req, res)) {
    return;
  }
  const ByteView env(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size());
  auto head = mailbox::ParseHead(env);
  const mailbox::Kind want = slot == "data" ? mailbox::KindData : mailbox::KindConfig;
  if (!head || head->Kind != want) return Answer(res, 400, "not an envelope of this kind");
  if (!CountChange(id, res)) return;
  WriteFile(box / (slot + ".bin"), req.body);
  const Instant created{std::chrono::seconds(head->Created)};
  WriteFile(box / (slot + ".json"), nlohmann::ordered_json{{"at", Now()},
                                                           {"size", req.body.size()},
                                                           {"created", FormatRFC3339(created, cctz::utc_time_zone())},
                                                           {"meters", head->Meters},
                                                           {"etag", ETagOf(req.body)}}
                                        .dump());
  res.status = exists ? 204 : 201;
}

void MailboxService::HandleNotify(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto box = Authorize(req, res);
  if (!box) return;
  const auto doc = nlohmann::json::parse(req.body, nullptr, false);
  if (!doc.is_object() || !doc.value("email", nlohmann::json()).is_string()) {
    return Answer(res, 400, "want {\"email\": …, \"label\": …}");
  }
  if (!CountChange(req.matches[1].str(), res)) return;
  const std::string email = doc["email"].get<std::string>();
  if (email.empty()) {
    fs::remove(*box / "notify.json");
  } else {
    WriteFile(*box / "notify.json", nlohmann::ordered_json{{"email", email}, {"label", doc.value("label", "")}}.dump());
  }
  res.status = 204;
}

void MailboxService::HandlePutPage(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto box = Authorize(req, res);
  if (!box) return;
  if (!CountChange(req.matches[1].str(), res)) return;
  fs::create_directories(*box / "pages");
  WriteFile(*box / "pages" / (req.matches[2].str() + ".bin"), req.body);
  res.status = 204;
}

void MailboxService::HandleDeletePage(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto box = Authorize(req, res);
  if (!box) return;
  const fs::path page = *box / "pages" / (req.matches[2].str() + ".bin");
  if (!fs::exists(page)) return Answer(res, 404, "no such page");
  if (!CountChange(req.matches[1].str(), res)) return;
  fs::remove(page);
  res.status = 204;
}

void MailboxService::HandleDeleteBox(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto box = Authorize(req, res);
  if (!box) return;
  fs::remove_all(*box);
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
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_content(kViewer, "text/html; charset=utf-8");
}

}  // namespace orvanta::tools
