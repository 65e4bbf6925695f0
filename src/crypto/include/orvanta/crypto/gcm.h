#pragma once

// AES-256-GCM with a 12-byte nonce and a 16-byte tag after the ciphertext.

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"

namespace orvanta::crypto {

inline const Error ErrAuthentication{"crypto: message authentication failed"};

// Ciphertext followed by the tag. The key must be 32 bytes, the nonce 12.
Result<Bytes> SealGCM(ByteView key, ByteView nonce, ByteView aad, ByteView plain);

// The plaintext, or ErrAuthentication when the tag does not verify (also
// for input too short to hold one).
Result<Bytes> OpenGCM(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

}  // namespace orvanta::crypto
