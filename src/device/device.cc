/*
 * Talks to a device over HTTP: reads its status and backup, sets a secret, asks for an upload and
 * restarts it. Device::New reduces the typed address to scheme, host and port; the methods append
 * their path and go through Send, which performs one request. Status and Backup ask without a
 * login, while the others use call, which answers a 401 with a digest login and repeats the
 * request once. Send keeps transport failures apart from HTTP answers, whose codes its callers
 * judge.
 */
#include "orvanta/device/device.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "orvanta/common/curl_stop.h"
#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"

namespace orvanta::device {
namespace {

constexpr std::string_view kUser = "admin";

struct Answer {
  long Code = 0;
  std::string Body;
  std::string Challenge;  // WWW-Authenticate
};

struct Transfer {
  std::size_t Limit = 0;
  std::string Body;
  std::string Challenge;
  bool Cut = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Body never grows past Limit, so this cannot wrap below zero. With Limit 10 and 8 bytes stored,
  // a chunk of 5 adds 2, and the 0 returned makes curl stop.
  const std::size_t room = t->Limit - t->Body.size();
  t->Body.append(data, std::min(n, room));
  if (n > room) {
    t->Cut = true;  // the rest is not read
    return 0;
  }
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const auto colon = line.find(':');
  // The first challenge that is not empty wins. A status line such as HTTP/1.1 401 has no colon
  // and falls through.
  if (colon != std::string_view::npos && t->Challenge.empty() &&
      ToLower(line.substr(0, colon)) == "www-authenticate") {
    t->Challenge = Trim(line.substr(colon + 1));
  }
  // Anything but the full count would make curl abort the transfer.
  return size * count;
}

// Recognised through its wrappings: a restart may drop the connection.
const Error kUnreachable("Gerät nicht erreichbar");

// Wrapping kUnreachable lets Restart recognise the failure whatever the cause says.
Error Unreachable(const std::string& cause) {
  return Error::WithCause("Gerät nicht erreichbar: " + cause, kUnreachable);
}

// One request; a transport failure is an error, any answer a value.
Result<Answer> Send(const std::string& url, const char* method, const std::string* form,
                    const std::string& authorization, std::size_t limit, long timeoutSeconds,
                    const std::stop_token& cancel) {
  // curl wants its global setup finished before the first handle; threads that arrive meanwhile
  // wait in call_once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return std::unexpected(Unreachable("no request handle"));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  // curl_slist_append returns the old head unless the list was empty. release must give it up
  // first, otherwise reset would free the list that is still in use.
  const auto add = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  // An empty value removes the header, so curl does not wait for a 100 Continue before sending a
  // body.
  add("Expect:");
  if (!authorization.empty()) add("Authorization: " + authorization);
  if (form) add("Content-Type: application/x-www-form-urlencoded");
  Transfer t{limit, {}, {}, false};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  EndOnStop(h, cancel);
  // A redirect comes back as an ordinary answer with its 3xx code, which the callers refuse as not
  // being 200.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // New lets other schemes through; they fail here, as a transport error.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (form) {
    // curl keeps the pointer without copying, so the form must live until the transfer ends. The
    // explicit size lets an empty form go out as a body of 0 bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (cancel.stop_requested()) return std::unexpected(ErrCancelled);
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(ErrCancelled);
  // A write error caused by the size limit still counts as an answer: the code has arrived, and
  // the body holds its first Limit bytes.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.Cut)) {
    return std::unexpected(Unreachable(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)));
  }
  Answer a;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.Code);
  a.Body = std::move(t.Body);
  a.Challenge = std::move(t.Challenge);
  return a;
}

Error AnswerError(long code, std::string_view body) {
  // call has already tried the login by now, so a remaining 401 means the device refused it.
  if (code == 401) return Error("Das Gerätepasswort stimmt nicht.");
  if (code == 403) return Error("Am Gerät ist noch kein Passwort gesetzt. Bitte zuerst in seiner Weboberfläche festlegen.");
  return Error(fmt::format("Gerät antwortet {}: {}", code, Trim(body)));
}

// MD5 gives 32 characters, SHA-256 64. digest hashes this text again, so a change of letter case
// would change the result.
std::string HexDigest(const EVP_MD* md, std::string_view text) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), sum, &n, md, nullptr);
  return HexEncode(ByteView(sum, n));
}

// "auth, auth-int" → {"auth", "auth-int"}, in lower case.
std::vector<std::string> QopOptions(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    out.push_back(ToLower(Trim(list.substr(0, comma))));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Drawn anew for each login, which is why digest can keep its request counter at 1.
std::string ClientNonce() {
  std::uint8_t bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  return HexEncode(ByteView(bytes, sizeof bytes));
}

// Only text is folded, so prefix must be given in lower case.
bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ToLower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

// Each round takes one name and value. A comma inside quotes belongs to the value: realm="a, b",
// qop=auth gives two entries, not three. A name that appears twice keeps its last value, and a
// quote left open takes the rest of the text.
std::map<std::string, std::string> parseParams(std::string_view s) {
  std::map<std::string, std::string> out;
  while (true) {
    while (!s.empty() && (s.front() == ' ' || s.front() == ',')) s.remove_prefix(1);
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) break;
    const std::string name = ToLower(Trim(s.substr(0, eq)));
    s.remove_prefix(eq + 1);
    std::string_view value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      const auto close = s.find('"');
      value = s.substr(0, close);
      s = close == std::string_view::npos ? std::string_view() : s.substr(close + 1);
    } else {
      const auto comma = s.find(',');
      value = s.substr(0, comma);
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma);
    }
    out[name] = Trim(value);
  }
  return out;
}

Result<std::string> digest(std::string_view challenge, std::string_view method, std::string_view uri,
                           std::string_view user, std::string_view password, std::string_view cnonce,
                           std::string_view body) {
  if (!StartsWithFolded(challenge, "digest ")) return Fail("Das Gerät verlangt eine unbekannte Anmeldung.");
  auto params = parseParams(challenge.substr(7));
  // operator[] adds an empty entry for a missing name. Both references survive later insertions,
  // as map nodes do not move.
  const std::string& realm = params["realm"];
  const std::string& nonce = params["nonce"];
  // RFC 7616: the algorithm named (MD5 when none), its "-sess" form, and
  // the protection asked for ("auth" taken before "auth-int").
  const std::string algorithm = params.contains("algorithm") ? params["algorithm"] : "MD5";
  // The lower-case copy is for comparing; the header repeats the algorithm as the device wrote it.
  // MD5-sess becomes md5 with session set.
  std::string name = ToLower(algorithm);
  const bool session = name.ends_with("-sess");
  if (session) name.resize(name.size() - 5);
  const EVP_MD* md = name == "md5" ? EVP_md5() : name == "sha-256" ? EVP_sha256() : nullptr;
  const bool hasQop = params.contains("qop");
  const auto offered = hasQop ? QopOptions(params["qop"]) : std::vector<std::string>{};
  const std::string qop = Contains(offered, "auth") ? "auth" : Contains(offered, "auth-int") ? "auth-int" : "";
  // Refused are an unknown hash, a qop list without a known entry, and a session form without qop:
  // its hash needs cnonce, which goes to the device only along with qop.
  if (md == nullptr || (hasQop && qop.empty()) || (session && !hasQop)) {
    return Fail(fmt::format("Das Gerät verlangt ein Anmeldeverfahren, das der orvanta nicht kennt ({}{}).", algorithm,
                            hasQop && qop.empty() ? ", qop=" + params["qop"] : ""));
  }
  const auto h = [md](std::string_view text) { return HexDigest(md, text); };
  std::string ha1 = h(fmt::format("{}:{}:{}", user, realm, password));
  if (session) ha1 = h(fmt::format("{}:{}:{}", ha1, nonce, cnonce));
  const std::string ha2 = qop == "auth-int" ? h(fmt::format("{}:{}:{}", method, uri, h(body)))
                                            : h(fmt::format("{}:{}", method, uri));
  // The counter hashed here must equal the nc sent below, or the device arrives at another
  // response.
  const std::string response = hasQop ? h(fmt::format("{}:{}:00000001:{}:{}:{}", ha1, nonce, cnonce, qop, ha2))
                                      : h(fmt::format("{}:{}:{}", ha1, nonce, ha2));
  std::string out = fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}")", user, realm, nonce, uri);
  if (hasQop) out += fmt::format(R"(, qop={}, nc=00000001, cnonce="{}")", qop, cnonce);
  out += fmt::format(R"(, response="{}")", response);
  if (!params["opaque"].empty()) out += fmt::format(R"(, opaque="{}")", params["opaque"]);
  return out + ", algorithm=" + algorithm;
}

// Path, query and login parts of the input are dropped: box:8080/setup leaves scheme http, host
// box and port 8080.
Result<Device> Device::New(std::string_view addr, std::string password) {
  std::string text = Trim(addr);
  if (text.empty()) return Fail("Bitte die Adresse des Geräts angeben.");
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const Error invalid(Quote(text) + " ist keine Adresse.");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected(invalid);
  }
  const auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return "";
    std::string out(value);
    curl_free(value);
    return out;
  };
  const std::string host = part(CURLUPART_HOST);
  if (host.empty()) return std::unexpected(invalid);
  const std::string port = part(CURLUPART_PORT);
  return Device(part(CURLUPART_SCHEME) + "://" + host + (port.empty() ? "" : ":" + port), std::move(password));
}

Result<device::Status> Device::Status() const {
  const auto answer = Send(base_ + "/json", "GET", nullptr, "", kMaxStatusBytes, TimeoutSeconds, Cancel);
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code != 200) return Fail(fmt::format("Gerät antwortet {}.", answer->Code));
  return parseStatus(answer->Body);
}

Result<device::Status> parseStatus(std::string_view body) {
  try {
    const auto doc = nlohmann::json::parse(body);
    device::Status s;
    // A missing key or one of another type is no error: it reads as empty text here and as false
    // in flag, where a 1 does not count as true.
    const auto text = [](const nlohmann::json& obj, const char* key) {
      const auto it = obj.find(key);
      return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto flag = [](const nlohmann::json& obj, const char* key) {
      const auto it = obj.find(key);
      return it != obj.end() && it->is_boolean() && it->get<bool>();
    };
    // member hands out references to this object, so it must live as long as they are used.
    const nlohmann::json none = nlohmann::json::object();
    const auto member = [&](const char* key) -> const nlohmann::json& {
      const auto it = doc.find(key);
      return it != doc.end() && it->is_object() ? *it : none;
    };
    // Thrown so that the handler below turns a bare array or number into the same error as broken
    // JSON.
    if (!doc.is_object()) throw nlohmann::json::type_error::create(302, "the status is no object", nullptr);
    s.Version = text(member("qz"), "version");
    s.Auth = flag(member("qz"), "auth");
    s.EvalURL = text(member("eval"), "url");
    s.EvalSecret = text(member("eval"), "secret");
    s.MailboxActive = flag(member("mailbox"), "active");
    return s;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::Wrap("Das ist kein trelvik", Error(e.what())));
  }
}

Result<Bytes> Device::Backup() const {
  const auto answer = Send(base_ + "/backup.bin", "GET", nullptr, "", kMaxBackupBytes, TimeoutSeconds, Cancel);
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code == 404) return Fail("Das Gerät hat noch kein backup.bin.");
  if (answer->Code != 200) return Fail(fmt::format("Gerät antwortet {}.", answer->Code));
  return Bytes(answer->Body.begin(), answer->Body.end());
}

orvanta::Status Device::call(const char* method, const std::string& path, const std::string* form) const {
  auto answer = Send(base_ + path, method, form, "", kMaxAnswerBytes, TimeoutSeconds, Cancel);
  if (!answer) return std::unexpected(answer.error());
  // The first request goes out without a login because the nonce is known only from its answer.
  // The path stays the same, as the hash covers it, and a second 401 is not tried again.
  if (answer->Code == 401) {
    const auto authorization =
        digest(answer->Challenge, method, path, kUser, password_, ClientNonce(), form ? *form : std::string_view());
    if (!authorization) return std::unexpected(authorization.error());
    answer = Send(base_ + path, method, form, *authorization, kMaxAnswerBytes, TimeoutSeconds, Cancel);
    if (!answer) return std::unexpected(answer.error());
  }
  if (answer->Code != 200) return std::unexpected(AnswerError(answer->Code, answer->Body));
  return {};
}

orvanta::Status Device::SetSecret(std::string_view secret) const {
  // Escaping keeps & and = inside the secret from splitting the form.
  char* escaped = curl_easy_escape(nullptr, secret.data(), static_cast<int>(secret.size()));
  const std::string form = "secret=" + std::string(escaped ? escaped : "");
  curl_free(escaped);
  return call("POST", "/secret", &form);
}

orvanta::Status Device::RequestUpload() const {
  // Empty but not null: a null form would make Send choose its GET setup.
  const std::string form;
  return call("POST", "/mailboxUpload", &form);
}

orvanta::Status Device::Restart() const {
  auto done = call("GET", "/reset", nullptr);
  // A refusal by HTTP code is still returned; a failed transfer passes as done.
  if (!done && done.error().Is(kUnreachable)) return {};
  return done;
}

}  // namespace orvanta::device
