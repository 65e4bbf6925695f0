/*
 * Builds errors as shared, constant nodes that may link to a cause, with Wrap joining both texts
 * as "outer: cause".
 */
#include "orvanta/common/error.h"

namespace orvanta {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error Error::Wrap(std::string_view outer, const Error& cause) {
  std::string text(outer);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(cause)}));
}

// Compares nodes, not texts, along the chain of causes: two errors made separately with equal text
// do not match.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace orvanta
