#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/common/hex.h"

namespace orvanta::testsupport {

// The 16-bit manufacturer field of a three-letter code ("QDS" → 0x4493).
std::uint16_t ManufacturerField(std::string_view code);

// The 4 identification bytes (BCD, least significant first) of an 8-digit
// meter number; digits may be given as hex letters to make bad numbers.
std::array<std::uint8_t, 4> IdentificationBytes(std::string_view meterNumber);

// Builds a wireless M-Bus telegram from the L-field on, without CRCs. The
// L-field is set to the length of what follows it unless given.
class TelegramBuilder {
 public:
  TelegramBuilder& C(std::uint8_t c);
  TelegramBuilder& Manufacturer(std::string_view code);
  TelegramBuilder& Meter(std::string_view number);
  TelegramBuilder& Version(std::uint8_t v);
  TelegramBuilder& Medium(std::uint8_t med);
  TelegramBuilder& L(std::uint8_t l);

  // CI 0x7A: access number, status, configuration word.
  TelegramBuilder& ShortHeader(std::uint8_t access, std::uint8_t status, std::uint16_t config);
  // CI 0x72: the identity of the meter behind the link layer sender, then
  // as the short header.
  TelegramBuilder& LongHeader(std::string_view meter, std::string_view manufacturer,
                              std::uint8_t version, std::uint8_t medium, std::uint8_t access,
                              std::uint8_t status, std::uint16_t config);
  // CI 0x78: no transport header.
  TelegramBuilder& NoHeader();
  // CI 0x8C with CC and ACC; the inner header follows with one of the above.
  TelegramBuilder& ExtendedLink(std::uint8_t cc, std::uint8_t acc);
  // Any other CI, followed by nothing yet.
  TelegramBuilder& CI(std::uint8_t ci);
  // A data record: DIF (with DIFEs), VIF (with VIFEs) and data bytes.
  TelegramBuilder& Record(std::initializer_list<std::uint8_t> dif,
                          std::initializer_list<std::uint8_t> vif,
                          std::initializer_list<std::uint8_t> data);
  TelegramBuilder& Append(ByteView bytes);

  Bytes Build() const;
  std::string Hex() const { return HexEncode(Build()); }

 private:
  std::uint8_t c_ = 0x44;
  std::uint16_t m_ = 0x4493;
  std::array<std::uint8_t, 4> a_{0x78, 0x56, 0x34, 0x12};
  std::uint8_t ver_ = 0x01;
  std::uint8_t med_ = 0x08;
  int l_ = -1;
  Bytes tail_;  // from the CI field on
};

// A type G date (EN 13757-3): day and low year bits in the first byte,
// month and high year bits in the second; years 2000 to 2127.
std::array<std::uint8_t, 2> DateG(int year, int month, int day);

// splitmix64: a small, fully specified mixer, so that invented data are
// the same on every machine.
std::uint64_t SplitMix64(std::uint64_t x);

struct BackupEntry {
  std::uint32_t ReceivedAt = 0;
  std::int16_t RSSI = -70;
  Bytes Telegram;
  std::uint32_t Month = 0;
  std::int32_t TZOffset = 3600;
};

// A "backup.bin" of the trelvik with these entries.
Bytes BuildBackup(const std::vector<BackupEntry>& entries, std::uint8_t version = 1);

// An opened upload: status length, status JSON, backup.
Bytes BuildUpload(std::string_view statusJSON, ByteView backup);

}  // namespace orvanta::testsupport
