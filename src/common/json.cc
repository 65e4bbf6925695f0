/*
 * Serialises a JSON tree by recursive descent, appending everything to one output string. Write
 * walks objects and arrays and hands keys and texts to AppendJSONString and floating-point numbers
 * to AppendNumber; the library's own dump serves only the remaining kinds. The style travels down
 * unchanged while the depth grows by one per level.
 */
#include "orvanta/common/json.h"

#include "orvanta/common/strings.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace orvanta {

void AppendJSONString(std::string& out, std::string_view s, bool html) {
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
    auto [rune, len] = DecodeRune(s, i);
    // Only one byte is skipped, so decoding resumes at the very next one and a valid character
    // after a broken byte survives.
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

namespace {

using Json = nlohmann::ordered_json;

void AppendNumber(std::string& out, double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Magnitudes from 1e-6 up to but excluding 1e21 are written without exponent: 0.000001 stays so,
  // 1e21 becomes "1e+21". Zero needs its own test because it lies below the lower bound.
  const bool fixed = a == 0 || (a >= 1e-6 && a < 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, end);
  if (!fixed) {
    // "1e-07" → "1e-7", as shortest forms elsewhere write it.
    auto e = text.find('e');
    // to_chars gives the exponent at least two digits, so at most one zero has to go; "1e-10"
    // stays.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

// `depth` is the level of the value's closing bracket; its members are indented one level deeper.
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
        AppendJSONString(out, it.key(), style.EscapeHTML);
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
    case Json::value_t::string: AppendJSONString(out, v.get_ref<const std::string&>(), style.EscapeHTML); return;
    case Json::value_t::number_float: AppendNumber(out, v.get<double>()); return;
    // Integers bypass AppendNumber because a double would round large ones, such as
    // 9007199254740993.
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
