/*
 * Converts bytes to hexadecimal text and back. The decoder and the complaint share one digit test,
 * so both refuse the same texts.
 */
#include "orvanta/common/hex.h"

#include <fmt/format.h>

#include "orvanta/common/quote.h"

namespace orvanta {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = Nibble(text[2 * i]);
    int lo = Nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4a" gives 4 << 4 | 10 = 74.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Bytes are checked before the length, so "abz" is reported for its "z", not for being odd.
std::optional<std::string> HexComplaint(std::string_view text) {
  for (char c : text) {
    if (Nibble(c) < 0) {
      // The cast keeps a byte above 0x7f from turning negative where char is signed.
      return fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(c),
                         Quote(std::string(1, c)));
    }
  }
  if (text.size() % 2 != 0) return "encoding/hex: odd length hex string";
  return std::nullopt;
}

}  // namespace orvanta
