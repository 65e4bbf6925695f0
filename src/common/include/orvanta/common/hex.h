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

}  // namespace orvanta
