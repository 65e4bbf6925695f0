// The mailbox protocol: routes, the envelope rule, the limits of bodies and
// clients, and the answers; what is stored and counted is the store's.

#include "service.h"

#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "file_store.h"
#include "orvanta/common/rfc3339.h"
#include "orvanta/common/strings.h"
#include "orvanta/mailbox/crypto.h"

namespace orvanta::tools {
namespace fs = std::filesystem;
namespace {

// The parentheses are capture groups: handlers read the identifier as matches[1] and the page name
// as matches[2]. A route's pattern must match the whole path, so an identifier of 31 digits or
// with capital letters reaches no handler.
constexpr char kId[] = "([0-9a-f]{32})";
constexpr char kPage[] = "([0-9a-f]{1,128})";

// Yields an empty token when the header is missing or names another scheme. What an empty token
// means is left to the store, which can answer TokenNeeded or WrongToken. The rfind with position
// 0 tests only the start of the text.
std::string BearerToken(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (auth.rfind(kPrefix, 0) != 0) return {};
  return auth.substr(kPrefix.size());
}

// The newline is added here, so callers pass their text without one.
void Answer(httplib::Response& res, int code, const std::string& text) {
  res.status = code;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The tenant's link opens this page. It fetches the sealed page, opens it
// with the key from the address's fragment and hands the page to a frame
// that runs in a sandbox of its own (no origin, no network), so nothing in
// a page can act on this service's origin.
constexpr char kViewerStyle[] =
    "html,body{margin:0;height:100%}body{font-family:system-ui,sans-serif;color:#222}"
    "#msg{margin:3rem auto;max-width:34rem;padding:0 1rem}"
    "iframe{display:block;border:0;width:100%;height:100%}";
// Takes the path apart from its end, so it works under any prefix: "/p/w/ID/PAGE" leaves the base
// "/p". A 32-byte key is 43 characters of unpadded base64url and gets (4 - 3) % 4 = 1 "=" back.
// The body is a 12-byte IV followed by the ciphertext; "ID/PAGE" is authenticated with it, so a
// page stored under another name does not open. This text is hashed for the policy and embedded in
// HTML, so it must not contain a closing script tag.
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

// The encoded length counts the terminating NUL: 32 bytes give 44 characters and a buffer of 45.
// The resize cuts the NUL off, which would otherwise end up inside the policy header.
std::string Base64Of(const std::uint8_t* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Builds a hash source for a Content-Security-Policy, single quotes included. The browser hashes
// the exact bytes between the tags, so the source given here must be the very text that is
// embedded.
std::string HashSource(std::string_view source) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(source.data()), source.size());
  return "'sha256-" + Base64Of(digest.data(), digest.size()) + "'";
}

// Style and script stand directly between their tags: a single added space or line break would
// change their hashes, and the browser would block them under viewerPolicy_. The script comes
// after the "msg" paragraph because it looks that element up as soon as it runs.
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

// The script in the head registers its listener while the document is parsed, thus before the load
// event on which the viewer posts the page. Moved to a later moment, it could miss that one
// message.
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
  // The domain can be empty here, as in "a@". The search for a dot then fails, and so
  // domain.back() is never called on an empty string.
  const std::string domain = text.substr(at + 1);
  const auto dot = domain.find('.');
  if (dot == std::string::npos || dot == 0 || domain.back() == '.') return false;
  // The cast matters where char is signed: bytes of non-ASCII letters would be negative there,
  // count as below the space and be refused.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '<' || c == '>'; });
}

// Text a client gives that the service keeps and shows again: printable
// UTF-8, no control characters. The library hands header values on
// percent-decoded, so "%00" and "%ff" arrive here as the bytes they stand
// for; both stores must see the same refusal, never a database's error.
bool IsPrintableText(std::string_view text) {
  // Empty text passes, which HandlePutBlob needs for a missing header and HandleNotify for an
  // empty address.
  for (std::size_t i = 0; i < text.size();) {
    const auto [rune, length] = DecodeRune(text, i);
    // A length of zero has to be refused before it is added, or the loop would never advance. The
    // second range is DEL and the C1 controls; U+00A0 is the first character allowed after it.
    // Tabs and line breaks are refused as well.
    if (length == 0 || rune < 0x20 || (rune >= 0x7f && rune < 0xa0)) return false;
    i += length;
  }
  return true;
}

}  // namespace

// The values are matched by position, so their order must be that of the fields of Quotas. The
// limits on body sizes are not passed on, since this service enforces them itself.
Quotas QuotasOf(const MailboxLimits& limits, int dailyLimit) {
  return Quotas{limits.PagesPerBox,  limits.BoxBytes,  limits.ServiceBoxes,
                limits.ServiceBytes, dailyLimit,       limits.NewBoxesPerHour};
}

// Delegates to the constructor below, so both ways of building the service share the start of
// libsodium and the viewer's policy.
MailboxService::MailboxService(fs::path dir, int dailyLimit, MailboxLimits limits)
    : MailboxService(std::make_unique<FileStore>(std::move(dir), QuotasOf(limits, dailyLimit)), limits) {}

MailboxService::MailboxService(std::unique_ptr<MailboxStore> store, MailboxLimits limits)
    : store_(std::move(store)), limits_(limits) {
  // Comes before HashSource, which already uses the library. A repeated call returns 1 and not an
  // error, so several services can be built in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be used");
  // Computed once, from the same constants that ViewerPage embeds, so a change to either text
  // carries its hash along. 'self' is allowed for connections because the script fetches the
  // sealed page, and for frames because it loads "/frame".
  viewerPolicy_ = "default-src 'none'; script-src " + HashSource(kViewerScript) + "; style-src " +
                  HashSource(kViewerStyle) +
                  "; connect-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// The address that limits and quotas are counted under. Without TrustProxy the header is ignored,
// as a client could write anything into it.
std::string MailboxService::ClientOf(const httplib::Request& req) const {
  if (limits_.TrustProxy && req.has_header("X-Forwarded-For")) {
    // The proxy appends the address it saw: the last entry is the one it vouches for.
    std::string list = req.get_header_value("X-Forwarded-For");
    // With "a, b" the last comma is at 1, so " b" is cut out and trimmed to "b". Without a comma
    // the whole list is the entry. An entry of blanks alone becomes empty, and the address of the
    // connection is used instead.
    std::string last = list.substr(list.rfind(',') == std::string::npos ? 0 : list.rfind(',') + 1);
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t") + 1);
    if (!last.empty()) return last;
  }
  return req.remote_addr;
}

// On false the response is already filled in, and the caller must end the request there. An empty
// wait means the request is allowed; otherwise it is the value sent as Retry-After.
bool MailboxService::AllowRequest(const std::string& client, httplib::Response& res) {
  const auto wait = clients_.Request(ClientKey(client), ClientLimits::Clock::now());
  if (!wait) return true;
  res.set_header("Retry-After", std::to_string(*wait));
  Answer(res, 429, "too many requests from this address");
  return false;
}

// Works on the text of the path because it is needed before a route is chosen. Methods other than
// PUT get 0, so a DELETE that announces 5 bytes is answered 413 while one that announces 0 goes
// on. The endings are tested before "/pages/"; a page name consists of hexadecimal digits and so
// cannot end in one of them.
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

// Counts open connections for each client key around the base class's handling, which lasts as
// long as the connection does. The key comes from the peer of the socket, since no header has been
// read yet. A limit of 0 turns the counting off.
bool MailboxServer::process_and_close_socket(socket_t sock) {
  if (perClient_ == 0) return web::HttpServer::process_and_close_socket(sock);
  const std::string client = ClientKey(PeerAddress(sock));
  {
    std::lock_guard lock(mu_);
    // The lookup creates an entry of 0 for a new client. As the limit is at least 1 here, such an
    // entry is never refused but counted up just below, so no empty entries stay behind. With a
    // limit of 2, the third simultaneous connection is refused.
    if (open_[client] >= perClient_) {
      // Written by hand because no request is parsed for a refused connection. Content-Length must
      // equal the length of the text below, 29 bytes with its newline, and has to change with it.
      static const std::string kRefusal = "HTTP/1.1 429 Too Many Requests\r\n" + std::string(web::kOwnAnswerHeaders) +
                                          "Content-Length: 29\r\nRetry-After: 10\r\nConnection: close\r\n\r\n"
                                          "too many connections at once\n";
      (void)::send(sock, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL);
      ::shutdown(sock, SHUT_WR);
      // Unread bytes would make the close a reset, which can take the
      // answer with it before the client reads it.
      char discard[4096];
      // MSG_DONTWAIT takes only what has already arrived, so a client that sends nothing does not
      // hold up this thread.
      while (::recv(sock, discard, sizeof discard, MSG_DONTWAIT) > 0) {
      }
      ::close(sock);
      // The base class is bypassed on this path, which is why the socket is closed here.
      return true;
    }
    ++open_[client];
  }
  // Runs without the lock, which ended with the block above; held any longer, it would let one
  // connection be served at a time.
  const bool done = web::HttpServer::process_and_close_socket(sock);
  std::lock_guard lock(mu_);
  // Removing the entry at zero keeps the map as small as the number of clients connected right
  // now.
  if (--open_[client] == 0) open_.erase(client);
  return done;
}

// The prefix becomes part of each route's regular expression. A capture group in it would shift
// matches[1] and matches[2], on which the handlers rely.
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
  // Runs before routing and before the body is read. The client's limit comes first, so requests
  // refused for their length or for an unknown path count against it too.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!AllowRequest(ClientOf(req), res)) return httplib::Server::HandlerResponse::Handled;
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      // A number too large for the type becomes the largest value it can hold and so is refused as
      // well.
      const unsigned long long announced = std::strtoull(length.c_str(), nullptr, 10);
      if (announced > BodyLimit(req)) {
        // The refused body has not been read. On a connection kept open its bytes could be taken
        // for the next request.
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
    // The viewer and the frame have set their own policy by now. set_header adds a field and does
    // not replace one, and browsers enforce all policies they receive together, so this default
    // would block the scripts of both pages.
    if (!res.has_header("Content-Security-Policy")) {
      res.set_header("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    }
  });

  // A body is held to its route's limit once it is read, also on a server
  // that reads every body up to the largest limit.
  auto put = [&](const std::string& pattern, auto handle) {
    // The inner handler is captured by value because the route outlives this call of Register.
    server.Put(pattern, [this, handle](const httplib::Request& req, httplib::Response& res) {
      if (req.body.size() > BodyLimit(req)) return Answer(res, 413, "body too large");
      handle(req, res);
    });
  };
  const std::string box = prefix + "/mailbox/" + kId;
  server.Get(box + "/status", [this](const auto& req, auto& res) { HandleStatus(req, res); });
  // Data and config share their handlers; the slot's name tells them apart, and HandlePutBlob
  // derives the wanted kind of envelope from it.
  server.Get(box + "/data", [this](const auto& req, auto& res) { HandleGetBlob(req, res, "data"); });
  put(box + "/data", [this](const auto& req, auto& res) { HandlePutBlob(req, res, "data"); });
  server.Get(box + "/config", [this](const auto& req, auto& res) { HandleGetBlob(req, res, "config"); });
  put(box + "/config", [this](const auto& req, auto& res) { HandlePutBlob(req, res, "config"); });
  put(box + "/notify", [this](const auto& req, auto& res) { HandleNotify(req, res); });
  put(box + "/pages/" + kPage, [this](const auto& req, auto& res) { HandlePutPage(req, res); });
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

namespace {

// The answer to a store's refusal; `nothing` says what was not found.
void Refuse(httplib::Response& res, Outcome what, long long retryAfter, const std::string& nothing = "nothing stored") {
  // Without a default case a compiler can warn when a new Outcome is not handled. The last three
  // are not refusals: they leave the response untouched, and callers deal with them beforehand.
  switch (what) {
    case Outcome::NoMailbox: return Answer(res, 404, "no such mailbox");
    case Outcome::WrongToken: return Answer(res, 401, "token does not open this mailbox");
    case Outcome::TokenNeeded: return Answer(res, 401, "a new mailbox needs a bearer token");
    case Outcome::NothingStored: return Answer(res, 404, nothing);
    case Outcome::MailboxFull: return Answer(res, 507, "mailbox full");
    case Outcome::NoRoomForMailbox: return Answer(res, 507, "service full: no room for another mailbox");
    case Outcome::NoRoomForBytes: return Answer(res, 507, "service full: no room for more bytes");
    case Outcome::StorageFull: return Answer(res, 507, "storage full");
    case Outcome::TooManyChanges: return Answer(res, 429, "too many changes today");
    case Outcome::TooManyNewBoxes:
      res.set_header("Retry-After", std::to_string(retryAfter));
      return Answer(res, 429, "too many new mailboxes from this address");
    case Outcome::Unavailable:
      // At least 1, so that a store that names no waiting time does not invite an immediate retry.
      res.set_header("Retry-After", std::to_string(std::max(1LL, retryAfter)));
      return Answer(res, 503, "store unavailable, try again");
    case Outcome::CannotStore: return Answer(res, 500, "cannot store");
    case Outcome::Done:
    case Outcome::Created:
    case Outcome::NotModified: break;
  }
}

// 204 (201 for a new mailbox) when stored, the refusal otherwise.
void Acknowledge(httplib::Response& res, const Stored& stored, const std::string& nothing = "nothing stored") {
  if (stored.What == Outcome::Done) {
    res.status = 204;
  } else if (stored.What == Outcome::Created) {
    res.status = 201;
  } else {
    Refuse(res, stored.What, stored.RetryAfter, nothing);
  }
}

// An empty slot becomes JSON null, so the key is still present in the status. The ordered type
// keeps the fields in the order written here.
nlohmann::ordered_json Described(const std::optional<StoredEnvelope>& e) {
  if (!e) return nullptr;
  return {{"at", e->At}, {"size", e->Size}, {"created", e->Created}, {"meters", e->Meters}, {"etag", e->ETag}};
}

}  // namespace

void MailboxService::HandleStatus(const httplib::Request& req, httplib::Response& res) {
  MailboxState state;
  const Stored got = store_->Status(req.matches[1].str(), BearerToken(req), state);
  // The state is used only after Done; with any other outcome its content is not relied on.
  if (got.What != Outcome::Done) return Refuse(res, got.What, got.RetryAfter);
  nlohmann::ordered_json status;
  status["mac"] = state.Mac;
  status["created"] = state.Created;
  status["data"] = Described(state.Data);
  status["config"] = Described(state.Config);
  status["notify"] = state.Notify ? nlohmann::ordered_json{{"email", state.Notify->Email}, {"label", state.Notify->Label}}
                                  : nlohmann::ordered_json(nullptr);
  // dump throws on text that is not valid UTF-8. The checks with IsPrintableText in HandlePutBlob
  // and HandleNotify keep such text out of what these routes store.
  res.set_content(status.dump(), "application/json");
}

void MailboxService::HandleGetBlob(const httplib::Request& req, httplib::Response& res, const std::string& slot) {
  // Empty when the client sent no such header. The comparison is the store's task, so an unchanged
  // envelope's body need not be handed back.
  const std::string ifNoneMatch = req.get_header_value("If-None-Match");
  Fetched got = store_->GetEnvelope(req.matches[1].str(), BearerToken(req), slot, ifNoneMatch);
  // NotModified goes on as well, because a 304 carries the ETag just as the full answer does.
  if (got.What != Outcome::Done && got.What != Outcome::NotModified) return Refuse(res, got.What, got.RetryAfter);
  res.set_header("ETag", got.ETag);
  if (got.What == Outcome::NotModified) {
    res.status = 304;
    return;
  }
  res.set_content(std::move(got.Body), "application/octet-stream");
}

void MailboxService::HandlePutBlob(const httplib::Request& req, httplib::Response& res, const std::string& slot) {
  // Only a well-formed envelope of the slot's kind is taken; above all, no
  // other body creates a mailbox or binds a token to it.
  const ByteView env(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size());
  auto head = mailbox::ParseHead(env);
  const mailbox::Kind want = slot == "data" ? mailbox::KindData : mailbox::KindConfig;
  if (!head || head->Kind != want) return Answer(res, 400, "not an envelope of this kind");
  // Taken from the fields themselves: get_header_value would cut the text
  // at a NUL and so keep a part of it.
  const auto field = req.headers.find("X-Collector-MAC");
  // A missing header is taken as an empty text and does not fail the upload.
  const std::string mac = field == req.headers.end() ? "" : field->second;
  if (!IsPrintableText(mac)) return Answer(res, 400, "X-Collector-MAC is not printable text");
  // The same key that AllowRequest counts under. It travels with the upload because the store
  // limits how many new mailboxes one address may create.
  const std::string client = ClientKey(ClientOf(req));
  // The time comes from the envelope's head, in seconds, and not from this server's clock.
  const Instant created{std::chrono::seconds(head->Created)};
  const Upload upload{slot, req.body, FormatRFC3339(created, cctz::utc_time_zone()), head->Meters, mac, client};
  Acknowledge(res, store_->PutEnvelope(req.matches[1].str(), BearerToken(req), upload));
}

void MailboxService::HandleNotify(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object.
  // That test must come first, as value() throws on anything else. A missing field defaults to
  // null, is therefore not a string, and is refused.
  const auto doc = nlohmann::json::parse(req.body, nullptr, false);
  if (!doc.is_object() || !doc.value("email", nlohmann::json()).is_string() ||
      !doc.value("label", nlohmann::json()).is_string()) {
    return Answer(res, 400, "want {\"email\": …, \"label\": …}");
  }
  const std::string email = doc["email"].get<std::string>(), label = doc["label"].get<std::string>();
  // An empty address is allowed and means that no reminder is wanted: the store then gets an empty
  // optional. The label must still be present as a string, but is dropped.
  if (!email.empty() && !LooksLikeEmail(email)) return Answer(res, 400, "not an e-mail address");
  if (!IsPrintableText(email) || !IsPrintableText(label)) return Answer(res, 400, "email and label must be printable text");
  std::optional<Reminder> reminder;
  if (!email.empty()) reminder = Reminder{email, label};
  Acknowledge(res, store_->SetReminder(req.matches[1].str(), BearerToken(req), reminder));
}

// The body is stored without a look at its form, since it is sealed for the viewer; its size was
// checked by the wrapper in Register.
void MailboxService::HandlePutPage(const httplib::Request& req, httplib::Response& res) {
  Acknowledge(res, store_->PutPage(req.matches[1].str(), BearerToken(req), req.matches[2].str(), req.body));
}

void MailboxService::HandleDeletePage(const httplib::Request& req, httplib::Response& res) {
  // The text replaces only the answer to NothingStored; a missing mailbox is still reported as
  // such.
  Acknowledge(res, store_->DeletePage(req.matches[1].str(), BearerToken(req), req.matches[2].str()), "no such page");
}

void MailboxService::HandleDeleteBox(const httplib::Request& req, httplib::Response& res) {
  const Stored deleted = store_->DeleteMailbox(req.matches[1].str(), BearerToken(req));
  // Caught here because Refuse would word this outcome as "cannot store".
  if (deleted.What == Outcome::CannotStore) return Answer(res, 500, "cannot delete");
  Acknowledge(res, deleted);
}

// Asks for no token: the viewer's script fetches the page knowing only its address. A missing
// mailbox and a missing page both give 404, which the script shows as a page that no longer
// exists.
void MailboxService::HandleGetPage(const httplib::Request& req, httplib::Response& res) {
  Fetched got = store_->GetPage(req.matches[1].str(), req.matches[2].str());
  if (got.What != Outcome::Done) return Refuse(res, got.What, got.RetryAfter, "no such page");
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(got.Body), "application/octet-stream");
}

// Sends the same document for every identifier and page without asking the store. The script reads
// both from the address, and only its own fetch finds out whether the page exists.
void MailboxService::HandleViewer(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy", viewerPolicy_);
  res.set_content(ViewerPage(), "text/html; charset=utf-8");
}

}  // namespace orvanta::tools
