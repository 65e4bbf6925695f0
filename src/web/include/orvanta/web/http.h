#pragma once

// Requests, answers and routing of the local web interface, over cpp-httplib.
// Routing follows the pattern rules of Go's ServeMux: "METHOD /path",
// "{name}" for one segment, a trailing "/" for a subtree, "{$}" for the exact
// path; GET also answers HEAD; 404 for unknown paths, 405 for a known path
// with another method.

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::web {

// A POST body larger than this cannot be read as a form.
inline constexpr std::size_t kMaxBody = 4 << 20;

// A POST body to a route that takes large uploads may be this large; its
// files are written to disk as they arrive, never held in memory.
inline constexpr std::size_t kMaxUploadBody = std::size_t{200} << 20;

// The routes whose form carries a large file: the archive import.
inline bool TakesUpload(std::string_view path) {
  return path.starts_with("/house/") && path.ends_with("/archive/import");
}

// One part of a multipart form that carries a file.
struct FormFile {
  std::string Name;
  std::string FileName;
  std::string ContentType;
  std::string Content;
  // For a file written to disk as it arrived (Content stays empty): where it
  // is, what went wrong writing it, and the folder that goes with the request.
  std::string Path;
  std::optional<std::string> SpoolError;
  std::shared_ptr<void> Folder;
};

class Request {
 public:
  // `body` is what was read of the body; `bodyComplete` is false when
  // reading failed or stopped at kMaxBody.
  Request(const httplib::Request& raw, std::string body = {}, bool bodyComplete = true);
  // A multipart form: its text fields join the form values, its files are
  // kept apart.
  Request(const httplib::Request& raw, const std::vector<httplib::MultipartFormData>& parts, bool bodyComplete,
          std::vector<FormFile> spooled = {});

  const std::string& Method() const { return raw_->method; }
  const std::string& Path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }
  const httplib::Request& Raw() const { return *raw_; }

  std::string Param(const std::string& name) const;
  void SetParam(const std::string& name, std::string value) { params_[name] = std::move(value); }

  std::string Header(const std::string& name) const { return raw_->get_header_value(name); }
  std::string Cookie(std::string_view name) const;
  std::string Query(const std::string& name) const;
  // Like Go's FormValue: a url-encoded POST body first, then the query.
  std::string FormValue(const std::string& name) const;
  bool HasFormValue(const std::string& name) const;
  // Every value of the field: those of a url-encoded POST body, else those
  // of the query.
  std::vector<std::string> FormValues(const std::string& name) const;
  // False when the body could not be read (too large, broken off).
  bool FormReadable() const { return bodyComplete_; }
  const std::string& Body() const { return body_; }
  // The first file sent under this field name, or none.
  const FormFile* File(const std::string& name) const;

 private:
  const httplib::Request* raw_;
  std::string path_;
  std::string body_;
  bool bodyComplete_;
  std::multimap<std::string, std::string> form_;
  std::vector<FormFile> files_;
  std::map<std::string, std::string> params_;
};

using Response = httplib::Response;
using Handler = std::function<void(Request&, Response&)>;

// The Content-Security-Policy of a page: nothing from elsewhere, no framing,
// forms only to this server; inline scripts and styles of `html` are allowed
// by their SHA-256 hashes, never wholesale.
std::string ContentSecurityPolicy(std::string_view html);

// Replaces the header (httplib's set_header adds one more).
void SetHeader(Response& res, const std::string& key, const std::string& value);
void Text(Response& res, int status, std::string_view text);
void NotFound(Response& res);
void HTML(Response& res, std::string body);
// A CSV file to download under `fileName`.
void Attachment(Response& res, const std::string& fileName, std::string body);
// A page sent while it is made: the fixed texts with a part between each two
// (one text more than parts). A part appends its next piece to `out` and
// says whether another follows. The policy is made from the fixed texts,
// so parts must hold no inline scripts or styles.
using Piece = std::function<bool(std::string& out)>;
void HTMLParts(Response& res, std::vector<std::string> texts, std::vector<Piece> parts);
// A redirect; a relative location is resolved against the request's path.
void Redirect(const Request& req, Response& res, const std::string& location, int status = 303);

class Router {
 public:
  // pattern: "[METHOD ]/path"
  void Handle(std::string_view pattern, Handler handler);
  void Serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string Method;                 // empty: every method
    std::vector<std::string> Segments;  // "{name}" or literal
    bool Subtree = false;
    Handler Run;
  };
  static bool Match(const Route& route, const std::vector<std::string>& segments,
                    std::map<std::string, std::string>& params);
  std::vector<Route> routes_;
};

// URL pieces as Go's net/url writes them.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
std::string QueryUnescape(std::string_view s);
// Sorted by key, "a=1&b=2".
std::string EncodeQuery(const std::map<std::string, std::string>& values);
std::multimap<std::string, std::string> ParseQuery(std::string_view query);

}  // namespace orvanta::web
