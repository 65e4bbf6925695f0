#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Lower-case hexadecimal text of the bytes.
std::string HexEncode(ByteView bytes);

// The bytes of a hexadecimal text (either letter case); nothing when the
// text has an odd length or a character that is not a hex digit.
std::optional<Bytes> HexDecode(std::string_view text);

// Why a text is no hexadecimal ("encoding/hex: invalid byte: U+007A \"z\"",
// "encoding/hex: odd length hex string"), or nothing when it is.
std::optional<std::string> HexComplaint(std::string_view text);

}  // namespace orvanta
