#include <gtest/gtest.h>

#include "orvanta/crypto/gcm.h"

namespace orvanta::crypto {
namespace {

Bytes B(std::string_view hex) { return HexDecode(hex).value(); }

// The GCM specification's test cases 13 and 14 (McGrew and Viega, also in
// NIST's validation vectors), and one with associated data checked against
// an independent implementation (Python's cryptography).
TEST(GCM, PublishedVectors) {
  const Bytes key(32, 0), nonce(12, 0);
  EXPECT_EQ(HexEncode(SealGCM(key, nonce, {}, {}).value()), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(HexEncode(SealGCM(key, nonce, {}, Bytes(16, 0)).value()),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(OpenGCM(key, nonce, {}, B("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")).value(),
            Bytes(16, 0));
  EXPECT_EQ(HexEncode(SealGCM(key, nonce, Bytes(16, 0), Bytes(16, 0)).value()),
            "cea7403d4d606b6e074ec5d3baf39d18ae9b1771dba9cf62b39be017940330b4");
}

TEST(GCM, RefusesAlteredInput) {
  const Bytes key(32, 7), nonce(12, 1), aad{'a', '/', 'b'};
  const Bytes sealed = SealGCM(key, nonce, aad, Bytes{1, 2, 3}).value();
  EXPECT_EQ(OpenGCM(key, nonce, aad, sealed).value(), (Bytes{1, 2, 3}));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes altered = sealed;
    altered[i] ^= 0x80;
    EXPECT_TRUE(OpenGCM(key, nonce, aad, altered).error().Is(ErrAuthentication)) << i;
  }
  EXPECT_TRUE(OpenGCM(key, nonce, Bytes{'a', '/', 'c'}, sealed).error().Is(ErrAuthentication));
  EXPECT_TRUE(OpenGCM(key, nonce, aad, Bytes(15, 0)).error().Is(ErrAuthentication));
  EXPECT_FALSE(OpenGCM(Bytes(16, 0), nonce, aad, sealed).error().Is(ErrAuthentication));
}

}  // namespace
}  // namespace orvanta::crypto
