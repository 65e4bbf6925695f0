#include "orvanta/correction/correction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/crypto/telegram.h"
#include "orvanta/decode/decode.h"
#include "orvanta/telegram/telegram.h"
#include "orvanta/testsupport/builders.h"

namespace orvanta::correction {
namespace {

const std::array<std::uint8_t, 16> kKey = {0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08,
                                           0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};

// A water meter at 12345 litres (4-byte BCD at bytes 19 to 22), a date
// record after it, one block of 16 bytes after the header.
Bytes Plain(std::uint16_t config) {
  return testsupport::TelegramBuilder()
      .Manufacturer("ZRI")
      .Meter("60201003")
      .Medium(0x07)
      .ShortHeader(0x42, 0x00, config)
      .Append(Bytes{0x2F, 0x2F})
      .Record({0x0C}, {0x13}, {0x45, 0x23, 0x01, 0x00})
      .Record({0x42}, {0x6C}, {0x9F, 0x2C})
      .Append(Bytes{0x2F, 0x2F, 0x2F, 0x2F})
      .Build();
}

archive::Entry Template(const Bytes& raw) {
  archive::Entry e;
  e.MeterID = "60201003";
  e.RawHex = HexEncode(raw);
  return e;
}

std::int64_t ValueOf(const std::string& hex, const std::array<std::uint8_t, 16>& key) {
  const Bytes raw = *HexDecode(hex);  // the frame reads from it
  const auto frame = telegram::ParseWMBus(raw).value();
  const auto d = crypto::Decrypt(frame, key);
  EXPECT_TRUE(crypto::Evaluable(d.Outcome));
  return decode::CurrentValue(decode::Standard(frame.CI, d.Payload).List).Reading.Value;
}

TEST(Correction, EncryptedTelegramDecryptsToTheNewValue) {
  const Bytes plain = Plain(0x0510);
  const auto frame = telegram::ParseWMBus(plain).value();
  const Bytes sealed = crypto::Encrypt(frame, plain, kKey).value();
  const auto corrected = Build(Template(sealed), kKey, 12400);
  ASSERT_TRUE(corrected) << corrected.error().Text();
  EXPECT_EQ(corrected->OldValue, 12345);
  EXPECT_EQ(ValueOf(corrected->Hex, kKey), 12400);
  const Bytes result = *HexDecode(corrected->Hex);
  ASSERT_EQ(result.size(), sealed.size());
  // Link layer, access number, status and configuration word as before.
  EXPECT_TRUE(std::equal(sealed.begin(), sealed.begin() + 15, result.begin()));
  EXPECT_NE(result, sealed);
  EXPECT_EQ(corrected->Hex, HexEncode(result));  // lower case
}

TEST(Correction, ACleartextTelegramChangesOnlyItsValueBytes) {
  const Bytes plain = Plain(0);
  const auto corrected = Build(Template(plain), kKey, 12400);
  ASSERT_TRUE(corrected);
  const Bytes result = *HexDecode(corrected->Hex);
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] != result[i]) changed.push_back(i);
  }
  EXPECT_EQ(changed, (std::vector<std::size_t>{19, 20}));  // 45 23 01 00 → 00 24 01 00
  EXPECT_EQ(ValueOf(corrected->Hex, kKey), 12400);
}

TEST(Correction, ManufacturerSpecificTelegram) {
  Bytes t = testsupport::TelegramBuilder().Manufacturer("TCH").Meter("40103002").Medium(0x80).CI(0xA2).Build();
  t.resize(51, 0x00);
  t[0] = 50;
  t[11] = 0x10;
  t[18] = 0x39;
  t[19] = 0x05;
  const auto corrected = Build(Template(t), kKey, 1500);
  ASSERT_TRUE(corrected) << corrected.error().Text();
  EXPECT_EQ(corrected->OldValue, 1337);
  const Bytes result = *HexDecode(corrected->Hex);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i != 18 && i != 19) EXPECT_EQ(result[i], t[i]) << i;
  }
  EXPECT_EQ(result[18] | result[19] << 8, 1500);
  EXPECT_THAT(Build(Template(t), kKey, 70000).error().Text(), testing::StartsWith("correction: "));
}

TEST(Correction, Refusals) {
  const Bytes plain = Plain(0);
  const struct {
    archive::Entry templ;
    std::int64_t value;
    std::string message;
  } cases[] = {
      {Template(plain), -1, "correction: value must not be negative"},
      {Template(plain), 100000000, "correction: decode: value 100000000 does not fit in 4 BCD bytes"},
      {{"x", {}, {}, 0, "zz"}, 1, "correction: invalid template hex: not hexadecimal"},
  };
  for (const auto& c : cases) EXPECT_EQ(Build(c.templ, kKey, c.value).error().Text(), c.message);

  const Bytes plain5 = Plain(0x0510);
  const auto frame = telegram::ParseWMBus(plain5).value();
  const Bytes sealed = crypto::Encrypt(frame, plain5, kKey).value();
  std::array<std::uint8_t, 16> wrong = kKey;
  wrong[0] ^= 1;
  EXPECT_EQ(Build(Template(sealed), wrong, 1).error().Text(),
            "correction: template telegram is not decryptable with this key");
  const Bytes unknown = testsupport::TelegramBuilder().Manufacturer("ABC").CI(0xA2).Append(Bytes(20, 1)).Build();
  EXPECT_EQ(Build(Template(unknown), kKey, 1).error().Text(),
            "correction: no known way to read a ABC manufacturer-specific telegram");
}

}  // namespace
}  // namespace orvanta::correction
