/*
 * Turns text into a double-quoted form with escapes, and decides whether a log value needs that
 * form. Both functions walk the text with DecodeRune and share Printable, so a character that
 * Quote would escape as unprintable also forces quoting in a log line.
 */
#include "orvanta/common/quote.h"
#include "orvanta/common/strings.h"

#include <cstdint>
#include <fmt/format.h>

namespace orvanta {
namespace {

bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD || r == 0xFEFF || r == 0x2028 || r == 0x2029) return false;
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [r, len] = DecodeRune(text, i);
    if (len == 0) {
      // A byte that is not valid UTF-8 is shown by its value, 0xFF as \xff, and decoding resumes
      // at the next byte.
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[i]));
      i += 1;
      continue;
    }
    // The named escapes come before the Printable test, which would turn a newline into \x0a.
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(r)) {
          out.append(text.substr(i, len));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool NeedsLogQuoting(std::string_view text) {
  // Without quotes an empty value would leave a bare "key=".
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    auto [r, len] = DecodeRune(text, i);
    // Space and '=' separate pairs and keys. A backslash alone forces no quotes, so C:\logs stays
    // as it is.
    if (len == 0 || r == ' ' || r == '=' || r == '"' || !Printable(r)) return true;
    i += len;
  }
  return false;
}

}  // namespace orvanta
