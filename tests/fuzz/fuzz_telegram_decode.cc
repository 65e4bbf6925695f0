/*
 * Takes arbitrary bytes along the whole decoding path: frame parsing, decryption, standard
 * records, then the value and manufacturer lookups. Input leaves early when the frame is refused
 * or the decryption outcome is not evaluable. Results are discarded, so the target looks for
 * crashes and sanitizer reports, not wrong values.
 */
#include "orvanta/crypto/telegram.h"
#include "orvanta/decode/decode.h"
#include "orvanta/fuzz/fuzz.h"
#include "orvanta/testsupport/builders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const Bytes bytes(data, data + size);
  auto frame = telegram::ParseWMBus(bytes);
  if (!frame) return 0;
  const std::array<std::uint8_t, 16> key{};
  crypto::DecryptResult d = crypto::Decrypt(*frame, key);
  if (!crypto::Evaluable(d.Outcome)) return 0;
  decode::Records records = decode::Standard(frame->CI, d.Payload);
  (void)decode::CurrentValue(records.List);
  (void)decode::BillingResetValue(records.List);
  (void)decode::BillingResetDate(records.List);
  (void)decode::ErrorFlagsSet(records.List);
  (void)decode::EnhancedMedium(records.List);
  // Both codes are tried whatever manufacturer the frame names, so each decoder also meets
  // payloads of other devices. The billing reset call takes the whole telegram, the other two the
  // payload or its records.
  for (const char* code : {"TCH", "QDS"}) {
    (void)decode::ManufacturerSpecific(code, d.Payload);
    (void)decode::ManufacturerBillingReset(code, bytes);
    (void)decode::ManufacturerRecordValue(code, records.List);
  }
  Bytes patched = d.Payload;
  (void)decode::PatchManufacturerSpecific("TCH", patched, 7);
  return 0;
}

std::vector<orvanta::Bytes> FuzzSeeds() {
  using orvanta::testsupport::TelegramBuilder;
  orvanta::Bytes techem = TelegramBuilder().Manufacturer("TCH").CI(0xA2).Build();
  // Brings the telegram to exactly 51 bytes, with 0x01 in each byte added.
  techem.resize(51, 0x01);
  return {
      TelegramBuilder().ShortHeader(1, 0, 0).Append(orvanta::Bytes{0x2F, 0x2F, 0x0C, 0x13, 0x78, 0x56, 0x34, 0x12,
                                                                  0x42, 0x6C, 0x1F, 0x3C, 0x0D, 0xFF, 0x5F, 0x02, 0, 0x82,
                                                                  0x02, 0xFD, 0x17, 0x01, 0x00, 0x0F, 0x01})
          .Build(),
      techem,
      TelegramBuilder().LongHeader("12345678", "QDS", 1, 4, 1, 0, 0).Append(orvanta::Bytes{0x8C, 0x10, 0x13, 1, 2, 3, 4}).Build(),
  };
}
