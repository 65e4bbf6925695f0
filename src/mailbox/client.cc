/*
 * Carries out the requests to the mailbox service over libcurl and turns its answers into values
 * or errors. A Client method builds a Request; Call adds the token and the mailbox's path and
 * repeats the request when the service asks for a pause; Send performs one transfer, during which
 * the callbacks fill a Transfer. Status codes are judged only after that, by Refusal and Accept2xx
 * or by the method itself. Copies of a client share nothing mutable but the run's wait budget,
 * which is atomic.
 */
#include "orvanta/mailbox/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <nlohmann/json.hpp>

#include "orvanta/common/curl_stop.h"
#include "orvanta/common/rfc3339.h"
#include "orvanta/common/strings.h"

namespace orvanta::mailbox {
namespace {

// The path is put straight after the mailbox's ID, so it is empty or begins with "/". The body is
// only a view: its bytes must live until Call returns, repeats included.
struct Request {
  const char* method = "GET";
  std::string path;
  std::vector<std::string> headers;
  std::optional<ByteView> body;
  std::size_t limit = kMaxAnswerBytes;  // of the answer's body
};

struct Answer {
  long code = 0;
  Bytes body;
  std::string etag;
  bool cut = false;  // the body went on beyond the request's limit
  long long retryAfter = -1;  // seconds, when the answer says so
};

// What the curl callbacks write to through their user pointer; it must outlive the transfer.
struct Transfer {
  std::size_t limit = kMaxAnswerBytes;
  Bytes body;
  std::string etag;
  bool cut = false;
  long long retryAfter = -1;
};

// The seconds of a Retry-After field; a date or anything else is ignored.
long long RetryAfterSeconds(std::string_view value) {
  const std::string text = Trim(value);
  // At most nine digits, so the conversion cannot overflow: "120" gives 120, a date gives -1.
  return AllDigits(text) && text.size() <= 9 ? std::stoll(text) : -1;
}

// curl's global setup must be done once before any handle is made, whichever thread comes first.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning fewer bytes than were offered makes curl end the transfer with a write error. With a
// limit of 10, 8 bytes held and 5 arriving, 2 are kept, `cut` is set and 0 is returned; a body of
// exactly the limit is not cut.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Cannot wrap around, as the body never grows beyond the limit.
  const std::size_t room = t->limit - t->body.size();
  if (n > room) {
    // Whatever follows the limit is not read.
    t->body.insert(t->body.end(), data, data + room);
    t->cut = true;
    return 0;
  }
  t->body.insert(t->body.end(), data, data + n);
  return n;
}

// Called once per header line, the status line included, which is passed over if it has no colon.
// The full size must be returned, or curl ends the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Header names may arrive in any case, so they are compared in lower case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "etag") t->etag = Trim(line.substr(colon + 1));
    if (name == "retry-after") t->retryAfter = RetryAfterSeconds(line.substr(colon + 1));
  }
  return size * count;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Fails only when there is no usable answer: a bad URL, a transport error or a cancel. An answer
// with any status code, even 500, is a success here and is judged by the caller.
Result<Answer> Send(const std::string& url, const Client::Limits& limits, const Request& req) {
  InitCurlOnce();
  // Parsed only to report a malformed URL with its text; the transfer itself takes the string.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  }
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Fail("mailbox: cannot create a request");
  Headers headers(nullptr, curl_slist_free_all);
  // Appending returns the list's head, so ownership is given up for the call and taken back with
  // the result.
  for (const std::string& h : req.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  // No "100-continue" round trip: the service answers at once.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  Transfer transfer;
  transfer.limit = req.limit;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Sets the verb by name, because giving curl POSTFIELDS would otherwise make the request a POST.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.TimeoutSeconds);
  // Keeps curl from using signals for its timeouts, which do not go together with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  EndOnStop(h, limits.Cancel);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.body) {
    // curl does not copy these bytes. The size is given as well, since sealed data may contain
    // zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  } else if (std::string_view(req.method) == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // A stop requested before this point opens no connection at all.
  if (limits.Cancel.stop_requested()) return Fail(ErrCancelled);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(ErrCancelled);
  // A write error caused by OnBody reaching the limit still counts as an answer; `cut` tells the
  // caller that the body is incomplete.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.cut)) {
    std::string cause = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc);
    return Fail(Error::Wrap("Mailbox nicht erreichbar", Error(cause)));
  }
  Answer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.code);
  answer.body = std::move(transfer.body);
  answer.etag = std::move(transfer.etag);
  answer.cut = transfer.cut;
  answer.retryAfter = transfer.retryAfter;
  return answer;
}

// Turns an answer that was not accepted into an error. A 429 with a Retry-After of 30 means too
// many requests at once; without one it goes on to ServiceError as too many changes today.
Error Refusal(const Answer& answer) {
  // The day's changes are refused without a time to come back.
  if (answer.code == 429 && answer.retryAfter >= 0) return ErrTooManyRequests;
  std::string text = Trim(std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
  if (text.size() > 200) text.resize(200);
  return ServiceError{static_cast<int>(answer.code), std::move(text)}.AsError();
}

bool Is2xx(long code) { return code >= 200 && code < 300; }

// A missing or null member gives the default instant, but a malformed one throws, so this and the
// two helpers below belong inside DecodeStatus's try block.
Instant TimeMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Instant{};
  auto at = ParseRFC3339(it->get<std::string>());
  if (!at) throw std::invalid_argument(at.error().Text());
  return *at;
}

std::string TextMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? std::string() : it->get<std::string>();
}

std::optional<File> FileMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  File f;
  f.At = TimeMember(*it, "at");
  // value() falls back to 0 only when the member is missing; a null throws, unlike in the helpers
  // above.
  f.Size = it->value("size", std::int64_t{0});
  f.Created = TimeMember(*it, "created");
  f.Meters = it->value("meters", std::int64_t{0});
  f.ETag = TextMember(*it, "etag");
  return f;
}

// The JSON library's exceptions end here and become an error result.
Result<mailbox::Status> DecodeStatus(const Bytes& body) {
  try {
    const auto doc = nlohmann::json::parse(body.begin(), body.end());
    mailbox::Status s;
    // A JSON null stands for a status in which nothing is set.
    if (doc.is_null()) return s;
    s.MAC = TextMember(doc, "mac");
    s.Created = TimeMember(doc, "created");
    s.Data = FileMember(doc, "data");
    s.Config = FileMember(doc, "config");
    if (auto it = doc.find("notify"); it != doc.end() && !it->is_null()) {
      s.Notify = mailbox::Notify{TextMember(*it, "email"), TextMember(*it, "label")};
    }
    return s;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

std::string ServiceError::Message() const {
  switch (Code) {
    case 401: return ErrUnauthorized.Text();
    case 404: return ErrNotFound.Text();
    case 429: return ErrTooManyChanges.Text();
    default: return Text.empty() ? fmt::format("Antwort {}", Code) : fmt::format("Antwort {}: {}", Code, Text);
  }
}

// Hands out the shared error objects themselves, so that checks such as IsNotFound recognise them;
// other codes carry just their text, such as "Antwort 500: busy".
orvanta::Error ServiceError::AsError() const {
  switch (Code) {
    case 401: return ErrUnauthorized;
    case 404: return ErrNotFound;
    case 429: return ErrTooManyChanges;
    default: return orvanta::Error(Message());
  }
}

bool IsNotFound(const orvanta::Error& err) { return err.Is(ErrNotFound); }

Client::Client(std::string_view base, long timeoutSeconds) : base_(base), limits_{timeoutSeconds, {}, nullptr} {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Each call starts a fresh budget, shared by all copies of the returned client. The stop token is
// copied too, so a later CancelWith on the original does not reach the run.
Client Client::ForRun(std::chrono::seconds budget) const {
  Client run = *this;
  run.limits_.WaitLeft = std::make_shared<std::atomic<long long>>(budget.count());
  return run;
}

namespace {

// In seconds; an answer asking for a longer pause is returned to the caller at once.
constexpr long long kLongestRetryAfter = 60;

// Takes `seconds` from a run's wait budget; false when it has not that many left.
bool TakeWait(const Client::Limits& limits, long long seconds) {
  // Without a budget, as in a client not made by ForRun, there is no waiting.
  if (!limits.WaitLeft) return false;
  long long left = limits.WaitLeft->load();
  // A failed exchange reloads `left`, so the check runs again on what other threads have left
  // over. From 90 a wait of 60 leaves 30; a second 60 is refused, while 20 would still pass.
  while (left >= seconds) {
    if (limits.WaitLeft->compare_exchange_weak(left, left - seconds)) return true;
  }
  return false;
}

// Sleeps `seconds`, or less when the program is being ended.
void WaitFor(const Client::Limits& limits, long long seconds) {
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  // The condition stays false and nobody notifies, so only the time or a stop request ends the
  // wait.
  woken.wait_for(lock, limits.Cancel, std::chrono::seconds(seconds), [] { return false; });
}

Result<Answer> Call(const std::string& base, const Client::Limits& limits, const Keys& keys, Request req) {
  // Added before the loop, so that a repeated request does not carry the token twice.
  req.headers.insert(req.headers.begin(), "Authorization: Bearer " + keys.TokenHex());
  while (true) {
    auto answer = Send(base + "/mailbox/" + keys.IDHex() + req.path, limits, req);
    if (!answer || answer->code != 429 || answer->retryAfter < 0 || answer->retryAfter > kLongestRetryAfter) {
      return answer;
    }
    // A Retry-After of 0 counts as one second, so each repeat uses up budget and the loop must
    // come to an end.
    const long long wait = std::max(answer->retryAfter, 1LL);
    // When the budget is too small the 429 itself goes back, and the caller reports it as too many
    // requests.
    if (!TakeWait(limits, wait)) return answer;
    WaitFor(limits, wait);
    if (limits.Cancel.stop_requested()) return Fail(ErrCancelled);
  }
}

orvanta::Status Accept2xx(const Result<Answer>& answer) {
  if (!answer) return Fail(answer.error());
  if (!Is2xx(answer->code)) return Fail(Refusal(*answer));
  return {};
}

ByteView TextBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<mailbox::Status> Client::Status(const Keys& keys) const {
  auto answer = Call(base_, limits_, keys, {"GET", "/status", {}, std::nullopt});
  if (!answer) return Fail(answer.error());
  // Exactly 200, not any 2xx, because a body to decode is needed.
  if (answer->code != 200) return Fail(Refusal(*answer));
  return DecodeStatus(answer->body);
}

Result<DataAnswer> Client::Data(const Keys& keys, std::string_view etag) const {
  Request req{"GET", "/data", {}, std::nullopt, kMaxDataAnswerBytes};
  // Without an ETag the request is unconditional and the service sends the data in full.
  if (!etag.empty()) req.headers.push_back("If-None-Match: " + std::string(etag));
  auto answer = Call(base_, limits_, keys, std::move(req));
  if (!answer) return Fail(answer.error());
  // Hands the caller's own ETag back with an empty envelope, so `Unchanged` must be checked before
  // opening it.
  if (answer->code == 304) return DataAnswer{{}, std::string(etag), true};
  if (answer->code != 200) return Fail(Refusal(*answer));
  // Cut off, the envelope would only fail to open as if sealed with
  // another key.
  if (answer->cut) return Fail(fmt::format("Die Daten in der Mailbox sind größer als {} MiB.", kMaxDataAnswerBytes >> 20));
  return DataAnswer{std::move(answer->body), std::move(answer->etag), false};
}

orvanta::Status Client::PutConfig(const Keys& keys, ByteView env) const {
  return Accept2xx(
      Call(base_, limits_, keys, {"PUT", "/config", {"Content-Type: application/octet-stream"}, env}));
}

orvanta::Status Client::PutNotify(const Keys& keys, std::string_view email, std::string_view label) const {
  nlohmann::ordered_json doc;
  doc["email"] = email;
  doc["label"] = label;
  // Kept in a named variable, since the request holds only a view of it while it is sent.
  const std::string body = doc.dump();
  return Accept2xx(Call(base_, limits_, keys,
                        {"PUT", "/notify", {"Content-Type: application/json"}, TextBytes(body)}));
}

orvanta::Status Client::PutPage(const Keys& keys, std::string_view page, ByteView blob) const {
  return Accept2xx(Call(base_, limits_, keys,
                        {"PUT", "/pages/" + std::string(page), {"Content-Type: application/octet-stream"}, blob}));
}

orvanta::Status Client::Delete(const Keys& keys) const {
  auto answer = Call(base_, limits_, keys, {"DELETE", "", {}, std::nullopt});
  // A mailbox that is already gone counts as deleted, so a deletion can be repeated after a later
  // step failed.
  if (answer && answer->code == 404) return {};
  return Accept2xx(answer);
}

// Unlike Delete, a 404 is reported as an error here.
orvanta::Status Client::DeletePage(const Keys& keys, std::string_view page) const {
  return Accept2xx(Call(base_, limits_, keys, {"DELETE", "/pages/" + std::string(page), {}, std::nullopt}));
}

}  // namespace orvanta::mailbox
