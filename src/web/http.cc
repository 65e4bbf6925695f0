/*
 * Turns an httplib request into fields, files, cookies and path values, picks the handler that
 * answers it, and fills in the response. Router::Serve first redirects a path that is not in its
 * clean form, then compares its segments with the registered routes and hands the placeholder
 * values to the request before the best route runs. Handlers answer through the free functions,
 * and the HTML ones derive their Content-Security-Policy from the page itself. Form bodies and
 * query strings share one set of escaping functions. Routes are kept without a lock, so they must
 * be registered before requests are served.
 */
#include "orvanta/web/http.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace orvanta::web {
namespace {

// Drops one leading slash and splits at the others, keeping empty segments: "/a/b" gives "a", "b";
// "/a/" gives "a", ""; both "" and "/" give a single "". The result therefore has at least one
// element, and a trailing slash stays visible to Router::Match.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The path with "." and ".." resolved and repeated slashes folded, keeping a
// trailing slash, as Go's ServeMux cleans it before matching.
std::string CleanPath(std::string_view path) {
  std::vector<std::string> kept;
  for (auto& seg : SplitPath(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(seg));
  }
  std::string out;
  for (const auto& seg : kept) out += "/" + seg;
  // Only a literal slash at the end counts: "/a/b/" keeps it, while "/a/b/.." becomes "/a". The
  // single test below also gives "/a/../" one slash, not two.
  const bool trailing = path.size() > 1 && path.back() == '/';
  if (out.empty() || trailing) out += "/";
  return out;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes of
// UTF-8 text would be as plain char.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The -1 lets QueryUnescape tell a malformed escape from the digit 0.
  return -1;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Ranks matching routes: an exact route beats a subtree, then more literal segments win, then more
// segments. "/files/{id}" scores 10000 + 100 + 2 = 10102, the subtree "/files/" 100 + 1 = 101. The
// order holds as long as a pattern has fewer than 100 segments.
int Specificity(bool subtree, const std::vector<std::string>& segments) {
  int literal = 0;
  for (const auto& s : segments) literal += s.starts_with('{') ? 0 : 1;
  return (subtree ? 0 : 10000) + literal * 100 + static_cast<int>(segments.size());
}

}  // namespace

// Keeps a pointer to raw, which must outlive this object. The form is parsed from body_, since the
// parameter has already been moved from. A body that is incomplete is not parsed, so that a
// cut-off value is not taken for a whole one.
Request::Request(const httplib::Request& raw, std::string body, bool bodyComplete)
    : raw_(&raw), path_(raw.path), body_(std::move(body)), bodyComplete_(bodyComplete) {
  const auto type = raw.get_header_value("Content-Type");
  if (bodyComplete_ && type.starts_with("application/x-www-form-urlencoded")) {
    form_ = ParseQuery(body_);
  }
}

Request::Request(const httplib::Request& raw, const std::vector<httplib::MultipartFormData>& parts, bool bodyComplete,
                 std::vector<FormFile> spooled)
    : raw_(&raw), path_(raw.path), bodyComplete_(bodyComplete) {
  // With an incomplete body both form_ and files_ stay empty, and the spooled files are not taken
  // over either.
  if (!bodyComplete_) return;
  // Spooled files come first, so File finds one of them before an in-memory part of the same name.
  files_ = std::move(spooled);
  for (const auto& part : parts) {
    // A part with neither a file name nor a content type is a plain field; having either one makes
    // it a file.
    if (part.filename.empty() && part.content_type.empty()) {
      form_.emplace(part.name, part.content);
    } else {
      FormFile file;
      file.Name = part.name;
      file.FileName = part.filename;
      file.ContentType = part.content_type;
      file.Content = part.content;
      files_.push_back(std::move(file));
    }
  }
}

// The pointer leads into files_ and is valid only as long as this request; null means that no file
// has the name.
const FormFile* Request::File(const std::string& name) const {
  for (const auto& f : files_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

std::string Request::Param(const std::string& name) const {
  const auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

// Walks all Cookie headers and returns the first match, without its surrounding double quotes: for
// sid, the header a=1; sid="x" gives x. A missing cookie and an empty one both give an empty
// string.
std::string Request::Cookie(std::string_view name) const {
  const auto [from, to] = raw_->headers.equal_range("Cookie");
  for (auto it = from; it != to; ++it) {
    const std::string& value = it->second;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        auto v = pair.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
  }
  return {};
}

std::string Request::Query(const std::string& name) const { return raw_->get_param_value(name); }

// The body wins over the query string, even when its value is empty.
std::string Request::FormValue(const std::string& name) const {
  if (const auto it = form_.find(name); it != form_.end()) return it->second;
  return Query(name);
}

// Body and query values are not merged: one value in the body hides all those in the query.
std::vector<std::string> Request::FormValues(const std::string& name) const {
  std::vector<std::string> values;
  for (auto [it, end] = form_.equal_range(name); it != end; ++it) values.push_back(it->second);
  if (!values.empty()) return values;
  for (auto [it, end] = raw_->params.equal_range(name); it != end; ++it) values.push_back(it->second);
  return values;
}

bool Request::HasFormValue(const std::string& name) const {
  return form_.contains(name) || raw_->has_param(name);
}

void SetHeader(Response& res, const std::string& key, const std::string& value) {
  // httplib keeps headers in a multimap and set_header adds to it, so without the erase an earlier
  // value would be sent as well.
  res.headers.erase(key);
  res.set_header(key, value);
}

namespace {

std::string Sha256Base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 turns the 32 bytes into 4 * 11 = 44 characters, and EVP_EncodeBlock adds a NUL, hence
  // 45. The returned n leaves the NUL out.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// The hash sources of every inline element `tag` without a src attribute.
std::string InlineHashes(std::string_view html, std::string_view tag) {
  std::string sources;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  for (auto at = html.find(open); at != std::string_view::npos; at = html.find(open, at + 1)) {
    const auto after = at + open.size();
    // The character after the name must end it, so that a search for one tag does not stop at a
    // longer name that begins alike.
    if (after >= html.size() || (html[after] != '>' && html[after] != ' ')) continue;
    const auto headEnd = html.find('>', after);
    if (headEnd == std::string_view::npos) break;
    const auto head = html.substr(after, headEnd - after);
    if (head.find("src=") != std::string_view::npos) continue;
    // A data block never runs; hashing a page's data would only cost time.
    if (head.find("type=\"application/json\"") != std::string_view::npos) continue;
    const auto end = html.find(close, headEnd);
    if (end == std::string_view::npos) break;
    // The browser hashes the exact text between the tags, so nothing may be trimmed here. The
    // leading space lets the caller append the result directly after 'self'.
    sources += " 'sha256-" + Sha256Base64(html.substr(headEnd + 1, end - headEnd - 1)) + "'";
  }
  return sources;
}

}  // namespace

// The page must be final when it comes in: changing an inline script or style afterwards makes its
// hash wrong and the browser blocks it. Without inline elements the script-src or style-src
// directive is left out and default-src applies.
std::string ContentSecurityPolicy(std::string_view html) {
  std::string csp = "default-src 'self'; img-src 'self' data:";
  if (const auto scripts = InlineHashes(html, "script"); !scripts.empty()) csp += "; script-src 'self'" + scripts;
  if (const auto styles = InlineHashes(html, "style"); !styles.empty()) csp += "; style-src 'self'" + styles;
  // These three directives do not fall back to default-src, so they have to be spelled out.
  return csp + "; frame-ancestors 'none'; form-action 'self'; base-uri 'none'";
}

void Text(Response& res, int status, std::string_view text) {
  res.status = status;
  SetHeader(res, "X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

void NotFound(Response& res) { Text(res, 404, "404 page not found\n"); }

void Attachment(Response& res, const std::string& fileName, std::string body) {
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=" + fileName);
  res.set_content(std::move(body), "text/csv; charset=utf-8");
}

void HTML(Response& res, std::string body) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // The policy has to be computed before body is moved into the response below.
  SetHeader(res, "Content-Security-Policy", ContentSecurityPolicy(body));
  res.set_content(std::move(body), "text/html; charset=utf-8");
}

// Sends texts and parts alternately, starting and ending with a text, so there must be one text
// more than parts. The policy goes out with the headers, before any part has run, and covers the
// texts alone: an inline script or style has to lie whole within one text.
void HTMLParts(Response& res, std::vector<std::string> texts, std::vector<Piece> parts) {
  std::string joined;
  for (const auto& t : texts) joined += t;
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  SetHeader(res, "Content-Security-Policy", ContentSecurityPolicy(joined));
  struct Progress {
    std::vector<std::string> Texts;
    std::vector<Piece> Parts;
    std::size_t Step = 0;  // even: a text, odd: a part
    std::string Buffer;
  };
  // The provider runs after this function has returned, so it shares ownership of the state it
  // works on.
  auto progress = std::make_shared<Progress>();
  progress->Texts = std::move(texts);
  progress->Parts = std::move(parts);
  res.set_chunked_content_provider("text/html; charset=utf-8", [progress](std::size_t, httplib::DataSink& sink) {
    Progress& p = *progress;
    // Three texts and two parts make the steps 0 to 4; at step 5 everything has been sent.
    if (p.Step >= 2 * p.Texts.size() - 1) {
      sink.done();
      return true;
    }
    p.Buffer.clear();
    bool more = false;
    if (p.Step % 2 == 0) {
      p.Buffer = p.Texts[p.Step / 2];
    } else {
      // A part returns true while it has more to give and is then called again at the same step
      // with an empty buffer, so a long one can be sent in pieces.
      more = p.Parts[p.Step / 2](p.Buffer);
    }
    if (!more) ++p.Step;
    // An empty piece counts as success without a write; a failed write returns false, which makes
    // httplib abandon the answer.
    return p.Buffer.empty() || sink.write(p.Buffer.data(), p.Buffer.size());
  });
}

void Redirect(const Request& req, Response& res, const std::string& location, int status) {
  std::string target = location;
  // A relative location is resolved against the directory of the request's path: "edit" on "/a/b"
  // becomes "/a/edit".
  if (!target.starts_with('/') && target.find("://") == std::string::npos) {
    const auto& path = req.Path();
    const auto dir = path.substr(0, path.rfind('/') + 1);
    target = dir + target;
  }
  res.status = status;
  SetHeader(res, "Location", target);
}

// Takes an optional method, a space and a path; without a method the route answers all of them.
// "/a/" covers everything below it, while "/a/{$}" matches just "/a/". A bare "/" is not a subtree
// and matches the root alone.
void Router::Handle(std::string_view pattern, Handler handler) {
  Route r;
  if (const auto space = pattern.find(' '); space != std::string_view::npos) {
    r.Method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  // Tested before the trailing slash: once "{$}" is cut off, "/a/" must keep its slash and not
  // become a subtree.
  if (pattern.ends_with("{$}")) {
    pattern.remove_suffix(3);
  } else if (pattern.size() > 1 && pattern.ends_with('/')) {
    r.Subtree = true;
    pattern.remove_suffix(1);
  }
  r.Segments = SplitPath(pattern);
  r.Run = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Router::Match(const Route& route, const std::vector<std::string>& segments,
                   std::map<std::string, std::string>& params) {
  const auto& want = route.Segments;
  // A subtree needs at least one segment more than its pattern. "/a/" is stored as "a": the path
  // "/a/" splits into two segments and matches, "/a" into one and does not.
  if (route.Subtree ? segments.size() <= want.size() : segments.size() != want.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}') {
      // A placeholder does not match an empty segment, so "/a/{id}" leaves "/a/" to other routes.
      if (segments[i].empty()) return false;
      found[want[i].substr(1, want[i].size() - 2)] = segments[i];
    } else if (want[i] != segments[i]) {
      return false;
    }
  }
  // Written only on a full match, so a route that fails halfway leaves params untouched.
  params = std::move(found);
  return true;
}

void Router::Serve(Request& req, Response& res) const {
  if (const auto clean = CleanPath(req.Path()); clean != req.Path()) {
    std::string target = clean;
    if (!req.Raw().params.empty()) {
      // The query is copied from the raw target so that it keeps the order and escaping the client
      // sent.
      const auto q = req.Raw().target.find('?');
      if (q != std::string::npos) target += req.Raw().target.substr(q);
    }
    res.status = 301;
    SetHeader(res, "Location", target);
    return;
  }
  const auto segments = SplitPath(req.Path());
  // Points into routes_, so a handler must not call Handle: growing the vector could move the
  // routes while one is running.
  const Route* best = nullptr;
  int bestRank = -1;
  std::map<std::string, std::string> bestParams;
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!Match(route, segments, params)) continue;
    const bool methodFits = route.Method.empty() || route.Method == req.Method() ||
                            (route.Method == "GET" && req.Method() == "HEAD");
    if (!methodFits) {
      // Remembers that the path exists under another method, which decides between 405 and 404
      // below. A route without a method fits every request and does not get here.
      allowed.push_back(route.Method);
      continue;
    }
    const int rank = Specificity(route.Subtree, route.Segments);
    // On equal rank the route registered first stays.
    if (rank > bestRank) {
      best = &route;
      bestRank = rank;
      bestParams = std::move(params);
    }
  }
  if (best == nullptr) {
    if (allowed.empty()) return NotFound(res);
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    // A GET route also answers HEAD, so the Allow header names both.
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allow += ", HEAD";
    res.set_header("Allow", allow);
    return Text(res, 405, "Method Not Allowed\n");
  }
  for (auto& [k, v] : bestParams) req.SetParam(k, std::move(v));
  best->Run(req, res);
}

// Escapes one path segment, not a whole path: "/" becomes "%2F", so a value containing it stays
// one segment. A space becomes "%20", because "+" stands for itself in a path.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// Splits before unescaping, so an escaped "&" or "=" stays part of its value. "a=1&&b" gives a
// with "1" and b with an empty value; "a=b=c" gives a with "b=c". Repeated names are all kept.
std::multimap<std::string, std::string> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    out.emplace(QueryUnescape(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace orvanta::web
