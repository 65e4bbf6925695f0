// Parsing and rendering of templates. Rendering writes into the output
// directly; the line rule is kept by remembering where the current line
// began and cutting it off again at its end.

#include "orvanta/common/template.h"

#include <fmt/format.h>

#include "orvanta/common/strings.h"

namespace orvanta {

// Keeps a view, not a copy, so the text must outlive the value. Empty text yields the default
// value instead of a Text one, because Falsy does not look at a text's length.
TemplateValue TemplateValue::Borrowed(std::string_view text) {
  TemplateValue v;
  if (text.empty()) return v;
  v.kind_ = Kind::Text;
  v.borrowed_ = text;
  return v;
}

// Points at the resolved value instead of copying its subtree; that value must stay alive and in
// place until rendering is done.
TemplateValue TemplateValue::Shared(const TemplateValue& value) {
  TemplateValue v;
  v.shared_ = &value.Resolved();
  return v;
}

TemplateValue TemplateValue::List(std::size_t reserve) {
  TemplateValue v;
  v.kind_ = Kind::List;
  v.items_.reserve(reserve);
  return v;
}

TemplateValue TemplateValue::Object(std::size_t reserve) {
  TemplateValue v;
  v.kind_ = Kind::Object;
  v.fields_.reserve(reserve);
  return v;
}

// A key already present is replaced, so keys stay unique. The returned reference serves to fill
// the value in place; a later Set may move the fields and invalidate it.
TemplateValue& TemplateValue::Set(std::string_view key, TemplateValue value) {
  for (auto& [k, v] : fields_) {
    if (k == key) return v = std::move(value);
  }
  return fields_.emplace_back(key, std::move(value)).second;
}

TemplateValue& TemplateValue::Add(TemplateValue item) { return items_.emplace_back(std::move(item)); }

// Gives null for a value that is not an object, which lets Lookup pass over texts and lists among
// the scopes.
const TemplateValue* TemplateValue::Get(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const auto& [k, v] : fields_) {
    if (k == key) return &v.Resolved();
  }
  return nullptr;
}

bool TemplateValue::Falsy() const { return kind_ == Kind::False || (kind_ == Kind::List && items_.empty()); }

// Copies runs of plain characters in one piece and puts an entity in place of each special one.
// For a<b it appends "a", then "&lt;", and the final append adds "b".
void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: continue;
    }
    out.append(text, plain, i - plain);
    out += entity;
    plain = i + 1;
  }
  out.append(text, plain);
}

namespace {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

// Builds the node tree in one pass. Each round adds the text before the next tag, reads the tag,
// and then adds a node or closes a section. Newlines become nodes of their own because Walk
// decides there whether the line stays.
Result<Template> Template::Parse(std::string_view text) {
  if (text.find('\r') != std::string_view::npos) return Fail("template: carriage returns are not supported");
  Template t;
  // The children of the open sections, innermost last.
  std::vector<std::vector<Node>*> open{&t.nodes_};
  // The names of the open sections, in step with `open`, which holds the top level as one entry
  // more.
  std::vector<std::string> names;
  const auto addText = [&](std::string_view piece) {
    for (std::size_t at = 0; at < piece.size();) {
      const std::size_t nl = piece.find('\n', at);
      if (nl != at) open.back()->push_back({Op::Text, std::string(piece.substr(at, nl - at)), {}});
      if (nl == std::string_view::npos) break;
      open.back()->push_back({Op::Newline, "\n", {}});
      at = nl + 1;
    }
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t tag = text.find("{{", at);
    addText(text.substr(at, tag == std::string_view::npos ? std::string_view::npos : tag - at));
    if (tag == std::string_view::npos) break;
    // At the very end of the text this compares an empty piece and is simply false.
    const bool triple = text.compare(tag + 2, 1, "{") == 0;
    const std::size_t from = tag + (triple ? 3 : 2);
    const std::size_t end = text.find(triple ? "}}}" : "}}", from);
    if (end == std::string_view::npos) return Fail(fmt::format("template: unclosed tag at {}", tag));
    std::string body = Trim(text.substr(from, end - from));
    at = end + (triple ? 3 : 2);
    Op op = triple ? Op::Raw : Op::Escaped;
    bool closes = false;
    if (!triple && !body.empty()) {
      switch (body.front()) {
        case '#': op = Op::Section; break;
        case '^': op = Op::Inverted; break;
        case '&': op = Op::Raw; break;
        case '/': closes = true; break;
        case '>':
        case '!':
        case '=': return Fail(fmt::format("template: tag {{{{{}}}}} at {} is not supported", body, tag));
        default: break;
      }
      // Takes off the marker, and the blanks behind it, so that "{{# name }}" and "{{/name}}" give
      // the same name.
      if (op != Op::Escaped || closes) body = Trim(std::string_view(body).substr(1));
    }
    // Dotted names, and with them the "{{.}}" tag, are refused here instead of rendering as
    // nothing.
    if (body.empty() || body.find('.') != std::string::npos) {
      return Fail(fmt::format("template: name \"{}\" at {} is not supported", body, tag));
    }
    if (closes) {
      // Sections must close in reverse order of opening; a stray or crossed closing tag is an
      // error.
      if (names.empty() || names.back() != body) return Fail(fmt::format("template: unexpected {{{{/{}}}}} at {}", body, tag));
      names.pop_back();
      open.pop_back();
      continue;
    }
    auto& node = open.back()->emplace_back(Node{op, body, {}});
    if (op == Op::Section || op == Op::Inverted) {
      names.emplace_back(body);
      // The pointer stays valid: while this section is open new nodes go into its children, so the
      // vector holding the section itself does not grow.
      open.push_back(&node.Children);
    }
  }
  if (!names.empty()) return Fail(fmt::format("template: section \"{}\" is not closed", names.back()));
  return t;
}

struct Template::State {
  std::string& Out;
  std::vector<const TemplateValue*> Scopes;  // innermost last
  // An offset, not a pointer, since Out may reallocate as it grows.
  std::size_t LineStart;
  bool SectionTag = false;

  // The innermost scope that has the name wins; the root comes last.
  const TemplateValue* Lookup(std::string_view name) const {
    for (auto it = Scopes.rbegin(); it != Scopes.rend(); ++it) {
      if (const TemplateValue* v = (*it)->Get(name)) return v;
    }
    return nullptr;
  }
  // A line that held section tags and nothing but blanks is left out.
  void EndLine(bool newline) {
    if (SectionTag && Blank(std::string_view(Out).substr(LineStart))) {
      Out.resize(LineStart);
    } else if (newline) {
      Out += '\n';
    }
    // Both fields are reset for the next line, whether this one was kept or cut.
    LineStart = Out.size();
    SectionTag = false;
  }
};

// Appends the nodes to the output in order, calling itself for the children of sections. Line
// state lives in State, so a line may begin in one section and end outside it.
void Template::Walk(const std::vector<Node>& nodes, State& s) const {
  for (const Node& n : nodes) {
    switch (n.Type) {
      case Op::Text: s.Out += n.Text; break;
      case Op::Newline: s.EndLine(true); break;
      case Op::Escaped:
      case Op::Raw:
        // A missing name, a list or an object prints nothing and is no error.
        if (const TemplateValue* v = s.Lookup(n.Text); v != nullptr && v->kind_ == TemplateValue::Kind::Text) {
          if (n.Type == Op::Raw) {
            s.Out += v->Text();
          } else {
            AppendEscaped(s.Out, v->Text());
          }
        }
        break;
      case Op::Section:
      case Op::Inverted: {
        const TemplateValue* v = s.Lookup(n.Text);
        // An inverted section is shown exactly when the plain one would not be; a missing value
        // counts as falsy.
        const bool shown = n.Type == Op::Section ? v != nullptr && !v->Falsy() : v == nullptr || v->Falsy();
        if (!shown) break;
        // Renders the children once with `scope` as the innermost scope. It is null only for an
        // inverted section whose name was not found, and then no scope is added.
        const auto once = [&](const TemplateValue* scope) {
          s.SectionTag = true;
          if (scope != nullptr) s.Scopes.push_back(scope);
          Walk(n.Children, s);
          if (scope != nullptr) s.Scopes.pop_back();
          // Set again because a newline among the children has cleared it, and the closing tag's
          // line must count as well. With "{{#a}}", "x" and "{{/a}}" on three lines, the first and
          // last vanish and only the line "x" remains.
          s.SectionTag = true;
        };
        if (n.Type == Op::Section && v->kind_ == TemplateValue::Kind::List) {
          for (const TemplateValue& item : v->items_) once(&item.Resolved());
        } else {
          once(v);
        }
        break;
      }
    }
  }
}

void Template::Render(const TemplateValue& root, std::string& out) const {
  // Starting at the current end keeps what the caller already has in `out` from being cut off.
  State s{out, {&root}, out.size()};
  Walk(nodes_, s);
  // The last line may have no newline: it is cut if only blanks stand beside section tags, and
  // otherwise left without one.
  s.EndLine(false);
}

}  // namespace orvanta
