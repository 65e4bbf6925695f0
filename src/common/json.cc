#include "orvanta/common/json.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace orvanta {
namespace {

using Json = nlohmann::ordered_json;

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  const bool fixed = a == 0 || (a >= 1e-6 && a < 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, end);
  if (!fixed) {
    // "1e-07" → "1e-7", as shortest forms elsewhere write it.
    auto e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

// Length of a valid UTF-8 sequence at s[i], or 0.
std::size_t ValidRune(const std::string& s, std::size_t i, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) return 0;
  char32_t r = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

void AppendString(std::string& out, const std::string& s, bool html) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    std::size_t len = ValidRune(s, i, rune);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
      i += len;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  out += '"';
}

void Write(std::string& out, const Json& v, const JSONStyle& style, int depth) {
  auto newline = [&](int level) {
    if (style.Indent == 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level * style.Indent), ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, it.key(), style.EscapeHTML);
        out += style.Indent == 0 ? ":" : ": ";
        Write(out, it.value(), style, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, item, style, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string: AppendString(out, v.get_ref<const std::string&>(), style.EscapeHTML); return;
    case Json::value_t::number_float: AppendNumber(out, v.get<double>()); return;
    default: out += v.dump(); return;  // null, booleans, integers
  }
}

}  // namespace

std::string WriteJSON(const nlohmann::ordered_json& value, JSONStyle style) {
  std::string out;
  Write(out, value, style, 0);
  return out;
}

}  // namespace orvanta
