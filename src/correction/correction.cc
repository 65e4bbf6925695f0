/*
 * Makes a corrected telegram from an archived one: decode the hex, parse the frame, decrypt,
 * overwrite the current value, and encrypt again if needed. Build runs these steps and stops at
 * the first error; patchCurrentValue finds the value, changes it in the plain payload and reports
 * the old one.
 */
#include "orvanta/correction/correction.h"

#include <fmt/format.h>

#include "orvanta/crypto/telegram.h"
#include "orvanta/decode/decode.h"
#include "orvanta/telegram/telegram.h"

namespace orvanta::correction {
namespace {

// Writes the new value into `payload` (the whole plain telegram) and gives
// the value it had.
Result<std::int64_t> patchCurrentValue(const telegram::Frame& frame, Bytes& payload, std::int64_t newValue) {
  const std::string code = telegram::Manufacturer(frame.Identity().M);
  const decode::Records records = decode::Standard(frame.CI, payload);
  // Standard records are tried first, and among them the general current-value field before the
  // manufacturer's own record.
  if (records.Standard) {
    decode::Value current = decode::CurrentValueField(records.List);
    decode::Reading reading = current.Reading;
    decode::Field field = current.Field;
    bool found = current.Found;
    if (!found) {
      const auto byMaker = decode::ManufacturerRecordValue(code, records.List);
      if (byMaker.Err) return std::unexpected(Error::Wrap("correction: decoding template's current value", *byMaker.Err));
      found = byMaker.Found;
      reading = byMaker.Reading;
      field = byMaker.Field;
    }
    if (found) {
      // `reading` was copied before this write, so the old value can still be returned.
      if (auto written = field.Overwrite(payload, newValue); !written) {
        return std::unexpected(Error::Wrap("correction", written.error()));
      }
      return reading.Value;
    }
    // A decoding error matters only now: a value found despite it has already been patched and
    // returned.
    if (records.Err) return std::unexpected(Error::Wrap("correction: decoding template", *records.Err));
    return Fail("correction: template telegram has no current-value record");
  }
  // Read before patching, as the patch overwrites the value to be reported.
  const auto value = decode::ManufacturerSpecific(code, payload);
  if (value.Err) return std::unexpected(Error::Wrap("correction: decoding template's current value", *value.Err));
  if (!value.Found) return Fail(fmt::format("correction: no known way to read a {} manufacturer-specific telegram", code));
  const auto patched = decode::PatchManufacturerSpecific(code, payload, newValue);
  if (!patched) return std::unexpected(Error::Wrap("correction", patched.error()));
  // Two different failures: the test above catches an error while patching, this one a false
  // result, meaning that no patch was made.
  if (!*patched) return Fail(fmt::format("correction: no known way to patch a {} manufacturer-specific telegram", code));
  return value.Reading.Value;
}

}  // namespace

// The key serves both to decrypt the template and to seal the result. OldValue is what the
// template held before the change.
Result<Corrected> Build(const archive::Entry& templ, const std::array<std::uint8_t, 16>& key, std::int64_t newValue) {
  if (newValue < 0) return Fail("correction: value must not be negative");
  const auto raw = HexDecode(templ.RawHex);
  if (!raw) return std::unexpected(Error::Wrap("correction: invalid template hex", Error("not hexadecimal")));
  const auto frame = telegram::ParseWMBus(*raw);
  if (!frame) return std::unexpected(Error::Wrap("correction: invalid template telegram", frame.error()));
  crypto::DecryptResult d = crypto::Decrypt(*frame, key);
  // Without a usable plaintext there is nothing to patch, so a wrong key ends here.
  if (!crypto::Evaluable(d.Outcome)) return Fail("correction: template telegram is not decryptable with this key");
  Bytes payload = d.Payload;
  const auto old = patchCurrentValue(*frame, payload, newValue);
  if (!old) return std::unexpected(old.error());
  // A template that came in clear goes out in clear.
  if (d.Outcome == crypto::Outcome::Cleartext) return Corrected{HexEncode(payload), *old};
  // The template's own frame is passed again, so the patched payload is sealed under the same
  // header data.
  const auto sealed = crypto::Encrypt(*frame, payload, key);
  if (!sealed) return std::unexpected(Error::Wrap("correction: re-encrypting", sealed.error()));
  return Corrected{HexEncode(*sealed), *old};
}

}  // namespace orvanta::correction
