#pragma once

// Security mode 5 of the wireless M-Bus: AES-128-CBC over the data part of a
// telegram, with the sender's identity and access number as the IV.

#include <array>
#include <cstdint>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::crypto {

enum class Outcome : std::uint8_t {
  Cleartext = 0,
  Decrypted = 1,
  UnsupportedTransport = 2,
  UnsupportedMode = 3,
  WrongKeyOrCorrupt = 4,
  Truncated = 5,
};

// Only these outcomes carry values.
inline bool Evaluable(Outcome o) { return o == Outcome::Cleartext || o == Outcome::Decrypted; }

inline constexpr int oms5 = 5;

using Key = std::array<std::uint8_t, 16>;

struct DecryptResult {
  crypto::Outcome Outcome = Outcome::Cleartext;
  Bytes Payload;  // the whole telegram with its region in plain text; empty unless evaluable
  bool UsedFallbackConfigWordReading = false;
};

DecryptResult Decrypt(const telegram::Frame& frame, const Key& key);

// Encrypts the region of a plain telegram (the layout of Payload) again so
// that it reads as the meter sent it.
Result<Bytes> Encrypt(const telegram::Frame& frame, ByteView payload, const Key& key);

}  // namespace orvanta::crypto
