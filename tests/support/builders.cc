/*
 * Assembles the binary inputs of the tests: telegrams, dates, backups and uploads. Numbers wider
 * than a byte go through PutU16 and PutU32, low byte first. In TelegramBuilder the setters
 * overwrite fixed link layer fields and may come in any order, while the header and record methods
 * append to tail_, so their call order is the byte order. Build joins both parts and fills in the
 * length last.
 */
#include "orvanta/testsupport/builders.h"

#include <stdexcept>

namespace orvanta::testsupport {
namespace {

// Bits above the lowest 16 are dropped, which PutU32 and the signed fields of a backup entry can
// rely on.
void PutU16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutU32(Bytes& out, std::uint32_t v) {
  PutU16(out, v & 0xffff);
  PutU16(out, v >> 16);
}

// Gives 0 to 15. Letters are accepted on purpose, as a test needs them to make digits that are not
// BCD.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  throw std::invalid_argument("not a digit");
}

}  // namespace

// Each letter takes five bits, counted from A = 1: Q, D, S are 17, 4, 19, and 17 * 1024 + 4 * 32 +
// 19 is 0x4493. Only the length is checked, so callers must pass capital letters.
std::uint16_t ManufacturerField(std::string_view code) {
  if (code.size() != 3) throw std::invalid_argument("manufacturer code needs 3 letters");
  return static_cast<std::uint16_t>((code[0] - 64) << 10 | (code[1] - 64) << 5 | (code[2] - 64));
}

std::array<std::uint8_t, 4> IdentificationBytes(std::string_view number) {
  if (number.size() != 8) throw std::invalid_argument("meter number needs 8 digits");
  std::array<std::uint8_t, 4> a{};
  for (int i = 0; i < 4; ++i) {
    // Walks the digit pairs from the end: "12345678" is read at 6, 4, 2, 0 and gives 78 56 34 12.
    std::size_t at = static_cast<std::size_t>(6 - 2 * i);
    a[i] = static_cast<std::uint8_t>(HexDigit(number[at]) << 4 | HexDigit(number[at + 1]));
  }
  return a;
}

TelegramBuilder& TelegramBuilder::C(std::uint8_t c) { c_ = c; return *this; }
TelegramBuilder& TelegramBuilder::Manufacturer(std::string_view code) {
  m_ = ManufacturerField(code);
  return *this;
}
TelegramBuilder& TelegramBuilder::Meter(std::string_view number) {
  a_ = IdentificationBytes(number);
  return *this;
}
TelegramBuilder& TelegramBuilder::Version(std::uint8_t v) { ver_ = v; return *this; }
TelegramBuilder& TelegramBuilder::Medium(std::uint8_t med) { med_ = med; return *this; }
// l_ is an int so that a forced length of 0 stays distinct from -1, which means "compute it".
TelegramBuilder& TelegramBuilder::L(std::uint8_t l) { l_ = l; return *this; }

TelegramBuilder& TelegramBuilder::ShortHeader(std::uint8_t access, std::uint8_t status,
                                              std::uint16_t config) {
  tail_.push_back(0x7A);
  tail_.push_back(access);
  tail_.push_back(status);
  PutU16(tail_, config);
  return *this;
}

TelegramBuilder& TelegramBuilder::LongHeader(std::string_view meter, std::string_view manufacturer,
                                             std::uint8_t version, std::uint8_t medium,
                                             std::uint8_t access, std::uint8_t status,
                                             std::uint16_t config) {
  // The identification comes before the manufacturer here, the reverse of the link layer order in
  // Build. With the CI at index 10, the access number lands at 19 and the configuration word at
  // 21.
  tail_.push_back(0x72);
  for (std::uint8_t b : IdentificationBytes(meter)) tail_.push_back(b);
  PutU16(tail_, ManufacturerField(manufacturer));
  tail_.push_back(version);
  tail_.push_back(medium);
  tail_.push_back(access);
  tail_.push_back(status);
  PutU16(tail_, config);
  return *this;
}

TelegramBuilder& TelegramBuilder::NoHeader() { return CI(0x78); }

TelegramBuilder& TelegramBuilder::ExtendedLink(std::uint8_t cc, std::uint8_t acc) {
  tail_.push_back(0x8C);
  tail_.push_back(cc);
  tail_.push_back(acc);
  return *this;
}

TelegramBuilder& TelegramBuilder::CI(std::uint8_t ci) {
  tail_.push_back(ci);
  return *this;
}

TelegramBuilder& TelegramBuilder::Record(std::initializer_list<std::uint8_t> dif,
                                         std::initializer_list<std::uint8_t> vif,
                                         std::initializer_list<std::uint8_t> data) {
  // The three parts are joined unchecked; the caller must give as many data bytes as the DIF
  // announces.
  tail_.insert(tail_.end(), dif);
  tail_.insert(tail_.end(), vif);
  tail_.insert(tail_.end(), data);
  return *this;
}

TelegramBuilder& TelegramBuilder::Append(ByteView bytes) {
  tail_.insert(tail_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes TelegramBuilder::Build() const {
  // The 0 holds the place of the length, which is known only once the tail is in. Ten bytes
  // precede the tail, so the CI field is at index 10.
  Bytes out{0, c_};
  PutU16(out, m_);
  out.insert(out.end(), a_.begin(), a_.end());
  out.push_back(ver_);
  out.push_back(med_);
  out.insert(out.end(), tail_.begin(), tail_.end());
  // The length does not count its own byte: a telegram of 15 bytes gets 14.
  out[0] = static_cast<std::uint8_t>(l_ >= 0 ? l_ : static_cast<int>(out.size() - 1));
  return out;
}

std::array<std::uint8_t, 2> DateG(int year, int month, int day) {
  const int y = year - 2000;
  // The year needs seven bits, split over both bytes. For 2023-12-31, y is 23: its low bits 7 give
  // 0xFF with day 31, its high bits 2 give 0x2C with month 12.
  return {static_cast<std::uint8_t>(day | (y & 0x07) << 5), static_cast<std::uint8_t>(month | (y >> 3) << 4)};
}

std::uint64_t SplitMix64(std::uint64_t x) {
  // Without this step an input of 0 would stay 0. The sums and products wrap modulo 2^64 by
  // design.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

Bytes BuildBackup(const std::vector<BackupEntry>& entries, std::uint8_t version) {
  Bytes out{'Z', 'U', 'V', 'T', version, 0};
  PutU16(out, static_cast<std::uint32_t>(entries.size()));
  for (const BackupEntry& e : entries) {
    // The written order differs from the order in the struct: Month comes first. Each entry takes
    // 16 bytes plus its telegram, after a file header of 8.
    PutU32(out, e.Month);
    PutU32(out, e.ReceivedAt);
    PutU32(out, static_cast<std::uint32_t>(e.TZOffset));
    PutU16(out, static_cast<std::uint16_t>(e.RSSI));
    PutU16(out, static_cast<std::uint32_t>(e.Telegram.size()));
    out.insert(out.end(), e.Telegram.begin(), e.Telegram.end());
  }
  return out;
}

Bytes BuildUpload(std::string_view statusJSON, ByteView backup) {
  Bytes out;
  // Only the status has a length; the backup runs to the end of the buffer.
  PutU32(out, static_cast<std::uint32_t>(statusJSON.size()));
  out.insert(out.end(), statusJSON.begin(), statusJSON.end());
  out.insert(out.end(), backup.begin(), backup.end());
  return out;
}

}  // namespace orvanta::testsupport
