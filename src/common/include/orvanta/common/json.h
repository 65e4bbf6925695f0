#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvanta {

struct JSONStyle {
  int Indent = 2;          // 0: everything on one line
  bool EscapeHTML = true;  // "<", ">" and "&" as \u003c, \u003e, \u0026
};

// The document as our files and peers expect it: keys in their order,
// numbers in their shortest exact form (125, 0.5, never 125.0), control
// characters, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
// No final line feed.
std::string WriteJSON(const nlohmann::ordered_json& value, JSONStyle style = {});

// A text as a JSON string, escaped as WriteJSON escapes it; `escapeHTML` as
// in JSONStyle, for a string inside a <script> element.
void AppendJSONString(std::string& out, std::string_view text, bool escapeHTML);

}  // namespace orvanta
