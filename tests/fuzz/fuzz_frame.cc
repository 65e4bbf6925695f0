/*
 * Parses arbitrary bytes as a wireless M-Bus frame and checks what the parser promises about
 * success and failure. Accepted frames go on to the manufacturer, device type and transport header
 * lookups.
 */
#include "orvanta/fuzz/fuzz.h"
#include "orvanta/telegram/telegram.h"
#include "orvanta/testsupport/builders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::telegram;
  // A copy of exactly `size` bytes lets the sanitizer see any read past the end.
  orvanta::Bytes bytes(data, data + size);
  auto frame = ParseWMBus(bytes);
  if (!frame) {
    // A refusal must be one of these two errors; another kind counts as a failure of the target.
    if (!frame.error().Is(ErrTooShort) && !frame.error().Is(ErrMeterNumber)) __builtin_trap();
    return 0;
  }
  if (!frame->MeterNumber() || frame->MeterNumber()->size() != 8) __builtin_trap();
  (void)Manufacturer(frame->Identity().M);
  (void)IdentifyDeviceType(frame->Identity().Med);
  if (auto header = IdentifyTransportHeader(frame->CI, frame->Raw)) {
    if (header->DataOffset < 11) __builtin_trap();
  }
  return 0;
}

// The seeds cover short and long headers, and an extended link layer with and without a header
// behind it.
std::vector<orvanta::Bytes> FuzzSeeds() {
  using orvanta::testsupport::TelegramBuilder;
  return {
      TelegramBuilder().ShortHeader(1, 0, 0x0500).Record({0x0B}, {0x6E}, {1, 2, 3}).Build(),
      TelegramBuilder().LongHeader("12345678", "TCH", 1, 7, 0, 0, 0).Build(),
      TelegramBuilder().ExtendedLink(0x20, 1).ShortHeader(1, 0, 0).Build(),
      TelegramBuilder().ExtendedLink(0x20, 1).NoHeader().Build(),
  };
}
