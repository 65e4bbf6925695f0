/*
 * Splits received bytes into the fields of a wireless M-Bus frame and works out where the
 * transport header places what follows. ParseWMBus checks the length, fills a Frame and accepts it
 * only if its meter number decodes. Identity and MeterNumber read from Raw again on each call, so
 * they depend on the caller's bytes too.
 */
#include "orvanta/telegram/telegram.h"

namespace orvanta::telegram {
namespace {

constexpr std::size_t kHeaderLen = 11;
constexpr std::size_t kLongHeaderEnd = 19;
constexpr std::uint8_t kCILong = 0x72;
constexpr std::uint8_t kCIShort = 0x7A;
constexpr std::uint8_t kCINone = 0x78;
constexpr std::uint8_t kCIExtendedLink = 0x8C;

// Low byte first: 0x34 0x12 reads as 0x1234. The caller must have checked that at + 1 lies inside
// b.
std::uint16_t Uint16LE(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// The size test matters for a Frame not built by ParseWMBus: without it Identity could read past
// the end of Raw.
bool HasLongHeader(const Frame& f) { return f.CI == kCILong && f.Raw.size() >= kLongHeaderEnd; }

}  // namespace

Result<Frame> ParseWMBus(ByteView bytes) {
  if (bytes.size() < kHeaderLen) return Fail(ErrTooShort);
  // With this CI the identity is taken from bytes 11 to 18, so 19 bytes must be there.
  if (bytes[10] == kCILong && bytes.size() < kLongHeaderEnd) return Fail(ErrTooShort);
  Frame f;
  f.L = bytes[0];
  f.C = bytes[1];
  f.M = Uint16LE(bytes, 2);
  std::copy(bytes.begin() + 4, bytes.begin() + 8, f.A.begin());
  f.Ver = bytes[8];
  f.Med = bytes[9];
  f.CI = bytes[10];
  f.Rest = bytes.subspan(kHeaderLen);
  f.Raw = bytes;
  // Must come after CI and Raw are set, since MeterNumber goes through Identity, which reads both.
  // With a long header it is therefore that header's number that is checked.
  if (!f.MeterNumber()) return Fail(ErrMeterNumber);
  return f;
}

Identity Frame::Identity() const {
  if (!HasLongHeader(*this)) return {M, A, Ver, Med};
  telegram::Identity id;
  std::copy(Raw.begin() + 11, Raw.begin() + 15, id.A.begin());
  id.M = Uint16LE(Raw, 15);
  id.Ver = Raw[17];
  id.Med = Raw[18];
  return id;
}

Result<std::string> Frame::MeterNumber() const {
  const auto a = Identity().A;
  std::string digits;
  digits.reserve(8);
  // The address is stored lowest byte first, so it is read from the end: 78 56 34 12 becomes
  // "12345678".
  for (int i = 3; i >= 0; --i) {
    for (int nibble : {a[i] >> 4, a[i] & 0x0f}) {
      if (nibble > 9) return Fail(ErrMeterNumber);
      digits += static_cast<char>('0' + nibble);
    }
  }
  return digits;
}

std::optional<TransportHeader> IdentifyTransportHeader(std::uint8_t ci, ByteView raw) {
  switch (ci) {
    case kCILong: return TransportHeader{true, 21, 23, 19};
    case kCIShort: return TransportHeader{true, 13, 15, 11};
    case kCINone: return TransportHeader{false, 0, 11, -1};
    case kCIExtendedLink:
      // Byte 13 holds the inner CI here; the offsets are those of the plain case moved on by 3,
      // such as 13 to 16.
      if (raw.size() <= 13) return std::nullopt;
      if (raw[13] == kCIShort) return TransportHeader{true, 16, 18, 14};
      if (raw[13] == kCINone) return TransportHeader{false, 0, 14, -1};
      return std::nullopt;
    default: return std::nullopt;
  }
}

bool ManufacturerSpecificCI(std::uint8_t ci) { return ci >= 0xA0 && ci <= 0xB7; }

// Three letters of five bits each, 1 being 'A': 0x0443 holds 1, 2, 3 and gives "ABC". The top bit
// is ignored.
std::string Manufacturer(std::uint16_t m) {
  std::string code(3, ' ');
  code[0] = static_cast<char>(((m >> 10) & 0x1f) | 0x40);
  code[1] = static_cast<char>(((m >> 5) & 0x1f) | 0x40);
  code[2] = static_cast<char>((m & 0x1f) | 0x40);
  return code;
}

}  // namespace orvanta::telegram
