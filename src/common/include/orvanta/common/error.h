#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvanta {

// An error value: a text and optionally the error it wraps.
//
// Copies share their identity, so a fixed error (a named constant that
// callers compare against) is recognised through any number of wrappings
// with Is().
class Error {
 public:
  explicit Error(std::string text);

  // The text is "outer: cause".
  static Error Wrap(std::string_view outer, const Error& cause);
  // The text is given whole (it usually contains the cause's text somewhere,
  // as in "%w: meter %s, day %s"), the cause is kept for Is().
  static Error WithCause(std::string text, const Error& cause);

  const std::string& Text() const { return node_->text; }
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Work ended by a stop request: the program is being ended.
inline const Error ErrCancelled{"Abgebrochen: Der orvanta wird beendet."};

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }

}  // namespace orvanta
