#include <gtest/gtest.h>

#include "orvanta/crypto/telegram.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::crypto {
namespace {

using testsupport::TelegramBuilder;

const Key kKey{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// A plain telegram with two blocks after the configuration word, then one
// unencrypted byte.
Bytes PlainTelegram(std::uint8_t b0, std::uint8_t b1, std::uint8_t ci = 0) {
  TelegramBuilder b;
  b.Meter("12345678");
  if (ci == 0x8C) b.ExtendedLink(0x20, 0x01);
  b.CI(0x7A).Append(Bytes{0x42, 0x00, b0, b1});
  b.Append(Bytes{0x2F, 0x2F, 0x0C, 0x13, 0x78, 0x56, 0x34, 0x12});
  b.Append(Bytes(24, 0x2F));
  b.Append(Bytes{0xEE});
  return b.Build();
}

Bytes Sealed(const Bytes& plain) {
  auto frame = telegram::ParseWMBus(plain).value();
  return Encrypt(frame, plain, kKey).value();
}

TEST(TelegramCrypto, RoundTripStandardAndSwappedWord) {
  for (auto [b0, b1, fallback] : {std::tuple{0x20, 0x05, false}, std::tuple{0x05, 0x20, true}}) {
    const Bytes plain = PlainTelegram(static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1));
    const Bytes sealed = Sealed(plain);
    ASSERT_NE(sealed, plain);
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 15), Bytes(plain.begin(), plain.begin() + 15));
    EXPECT_EQ(sealed.back(), 0xEE);  // after the region: unencrypted
    auto frame = telegram::ParseWMBus(sealed).value();
    DecryptResult r = Decrypt(frame, kKey);
    EXPECT_EQ(r.Outcome, Outcome::Decrypted);
    EXPECT_EQ(r.Payload, plain);
    EXPECT_EQ(r.UsedFallbackConfigWordReading, fallback);
    EXPECT_EQ(Encrypt(frame, r.Payload, kKey).value(), sealed);
  }
}

TEST(TelegramCrypto, Outcomes) {
  auto decrypt = [](const Bytes& raw, const Key& key = kKey) {
    return Decrypt(telegram::ParseWMBus(raw).value(), key);
  };
  const Bytes clear = PlainTelegram(0x00, 0x00);
  EXPECT_EQ(decrypt(clear).Outcome, Outcome::Cleartext);
  EXPECT_EQ(decrypt(clear).Payload, clear);
  EXPECT_EQ(decrypt(PlainTelegram(0x00, 0x07)).Outcome, Outcome::UnsupportedMode);
  EXPECT_TRUE(decrypt(PlainTelegram(0x00, 0x07)).Payload.empty());

  Key wrong = kKey;
  wrong[0] ^= 1;
  DecryptResult bad = decrypt(Sealed(PlainTelegram(0x20, 0x05)), wrong);
  EXPECT_EQ(bad.Outcome, Outcome::WrongKeyOrCorrupt);
  EXPECT_TRUE(bad.Payload.empty());
  EXPECT_EQ(decrypt(PlainTelegram(0x30, 0x05)).Outcome, Outcome::Truncated);  // 3 blocks announced, 2 there
  EXPECT_EQ(decrypt(PlainTelegram(0x00, 0x05)).Outcome, Outcome::WrongKeyOrCorrupt);  // empty region

  const Bytes ell = PlainTelegram(0x20, 0x05, 0x8C);
  const Bytes ellSealed = Sealed(ell);
  EXPECT_EQ(Bytes(ellSealed.begin(), ellSealed.begin() + 18), Bytes(ell.begin(), ell.begin() + 18));
  EXPECT_EQ(decrypt(ellSealed).Payload, ell);

  Bytes vendor = TelegramBuilder().CI(0xA2).Append(Bytes(40, 0x55)).Build();
  EXPECT_EQ(decrypt(vendor).Outcome, Outcome::Cleartext);
  EXPECT_EQ(decrypt(TelegramBuilder().CI(0x51).Build()).Outcome, Outcome::UnsupportedTransport);
  Bytes cut = PlainTelegram(0x20, 0x05);
  cut.resize(14);
  EXPECT_EQ(decrypt(cut).Outcome, Outcome::Truncated);
}

TEST(TelegramCrypto, EncryptRefusals) {
  const Bytes plain = PlainTelegram(0x20, 0x05);
  auto frame = telegram::ParseWMBus(plain).value();
  EXPECT_EQ(Encrypt(frame, Bytes(plain.begin(), plain.begin() + 14), kKey).error().Text(),
            "crypto: telegram shorter than its config word");
  EXPECT_EQ(Encrypt(frame, PlainTelegram(0x00, 0x00), kKey).error().Text(),
            "crypto: telegram's config word does not announce mode 5");
  EXPECT_EQ(Encrypt(frame, PlainTelegram(0x30, 0x05), kKey).error().Text(),
            "crypto: telegram shorter than its config word claims");
  Bytes none = TelegramBuilder().NoHeader().Build();
  EXPECT_EQ(Encrypt(telegram::ParseWMBus(none).value(), none, kKey).error().Text(),
            "crypto: telegram has no encrypted region to re-encrypt");
}

}  // namespace
}  // namespace orvanta::crypto
