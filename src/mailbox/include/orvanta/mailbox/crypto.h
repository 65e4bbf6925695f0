#pragma once

// The secret a collector shares with the program, the keys both derive from
// it, and the sealed envelope that carries everything through the mailbox.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"

namespace orvanta::mailbox {

inline const Error ErrSecret{"mailboxcrypto: secret must be 52 characters Base32 (A-Z, 2-7)"};
inline const Error ErrFormat{"mailboxcrypto: not an envelope"};
inline const Error ErrNewer{"mailboxcrypto: envelope of a later version"};
inline const Error ErrAuth{"mailboxcrypto: envelope sealed with another key, or altered"};

struct Keys {
  std::array<std::uint8_t, 16> ID{};
  std::array<std::uint8_t, 32> Token{};
  std::array<std::uint8_t, 32> Key{};

  std::string IDHex() const { return HexEncode(ID); }
  std::string TokenHex() const { return HexEncode(Token); }
};

using Kind = std::uint8_t;
inline constexpr Kind KindData = 1;
inline constexpr Kind KindConfig = 2;

inline constexpr std::size_t kHeadSize = 40;
inline constexpr std::size_t kTagSize = 16;

struct Head {
  std::uint8_t Version = 1;
  mailbox::Kind Kind = 0;
  std::uint32_t Created = 0;
  std::uint16_t Meters = 0;
  std::array<std::uint8_t, 24> Nonce{};

  std::array<std::uint8_t, kHeadSize> Bytes() const;
};

Result<std::string> NewSecret();
Result<std::string> Normalize(std::string_view secret);
std::string Group(std::string_view secret);
Result<Keys> Derive(std::string_view secret);

// The header of an envelope, or ErrFormat / ErrNewer.
Result<Head> ParseHead(ByteView env);

using Key = std::array<std::uint8_t, 32>;

orvanta::Bytes Seal(const Key& key, Head h, ByteView plain);
Result<orvanta::Bytes> SealNew(const Key& key, Kind kind, std::uint32_t created,
                               std::uint16_t meters, ByteView plain);

struct Opened {
  orvanta::Bytes Plain;
  mailbox::Head Head;
};
// The plaintext and header; ErrFormat, ErrNewer or ErrAuth otherwise. For
// ErrNewer and ErrAuth the header as read is in `head` when given.
Result<Opened> Open(const Key& key, ByteView env, Head* head = nullptr);

}  // namespace orvanta::mailbox
