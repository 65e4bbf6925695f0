#pragma once

// Mustache templates parsed once and rendered many times, straight into one
// output text, from a light value tree whose keys are literals. Made for the
// tenant pages, which are rendered by the hundred: the output is the one
// the template library gives from the same template and data (variables,
// {{{raw}}}, sections, inverted sections, and its rule of dropping a line
// that holds only section tags and blanks).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/common/error.h"

namespace orvanta {

// What a tag finds: nothing (false), true, a text, a list or an object.
// Empty texts count as false, as {{#Flash}} means "there is a flash".
class TemplateValue {
 public:
  TemplateValue() = default;
  TemplateValue(bool flag) : kind_(flag ? Kind::True : Kind::False) {}  // NOLINT: a flag is a value
  TemplateValue(std::string text)  // NOLINT: so is a text
      : kind_(text.empty() ? Kind::False : Kind::Text), text_(std::move(text)) {}
  TemplateValue(const char* text) : TemplateValue(std::string(text)) {}  // NOLINT
  // A text that outlives every render of this value (an embedded file).
  static TemplateValue Borrowed(std::string_view text);
  // A value built once and shown in many places (the same table under
  // each month of a year); it must outlive every render of this value.
  static TemplateValue Shared(const TemplateValue& value);
  static TemplateValue List(std::size_t reserve = 0);
  static TemplateValue Object(std::size_t reserve = 0);

  // `key` is kept as given: a literal, or text that outlives the value.
  TemplateValue& Set(std::string_view key, TemplateValue value);
  TemplateValue& Add(TemplateValue item);

  bool Falsy() const;
  std::size_t Size() const { return items_.size(); }

 private:
  friend class Template;
  enum class Kind : unsigned char { False, True, Text, List, Object };
  const TemplateValue* Get(std::string_view key) const;
  const TemplateValue& Resolved() const { return shared_ != nullptr ? *shared_ : *this; }
  std::string_view Text() const { return borrowed_.data() != nullptr ? borrowed_ : std::string_view(text_); }

  Kind kind_ = Kind::False;
  std::string text_;
  std::string_view borrowed_;
  const TemplateValue* shared_ = nullptr;
  std::vector<std::pair<std::string_view, TemplateValue>> fields_;
  std::vector<TemplateValue> items_;
};

class Template {
 public:
  // Refuses tags it does not render (partials, comments, delimiters,
  // dotted names) and unbalanced sections.
  static Result<Template> Parse(std::string_view text);
  // Appends the page to `out`. Safe to call from many threads at once.
  void Render(const TemplateValue& root, std::string& out) const;

 private:
  enum class Op : unsigned char { Text, Newline, Escaped, Raw, Section, Inverted };
  struct Node {
    Op Type;
    std::string Text;  // the text, or the tag's name
    std::vector<Node> Children;
  };
  struct State;
  void Walk(const std::vector<Node>& nodes, State& s) const;
  std::vector<Node> nodes_;
};

// HTML's five special characters as entities, appended to `out`.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace orvanta
