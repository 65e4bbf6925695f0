// orvanta-telegram [--key HEX] HEX...
//
// Decodes telegrams (from the L-field, without CRCs) and prints one JSON
// line per telegram: meter, manufacturer, medium, ci, outcome, value and
// unit, billing value and date, reports_error, error. One key (32 hex
// digits) serves all telegrams of the call; without one the zero key is used.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvanta/billing/readings.h"
#include "orvanta/crypto/telegram.h"

using namespace orvanta;
using Json = nlohmann::ordered_json;

namespace {

// The switch has no default, so compiler warnings can point out an outcome added later; the last
// return covers values outside the list.
std::string OutcomeName(crypto::Outcome o) {
  switch (o) {
    case crypto::Outcome::Cleartext: return "cleartext";
    case crypto::Outcome::Decrypted: return "decrypted";
    case crypto::Outcome::UnsupportedTransport: return "unsupported_transport";
    case crypto::Outcome::UnsupportedMode: return "unsupported_mode";
    case crypto::Outcome::WrongKeyOrCorrupt: return "wrong_key_or_corrupt";
    case crypto::Outcome::Truncated: return "truncated";
  }
  return "unknown";
}

Json Describe(const std::string& hex, const masterdata::AESKey& key) {
  // Every key is set up front, so a line has the same keys in the same order even after an early
  // return; what was not reached stays null.
  Json line{{"meter", nullptr},          {"manufacturer", nullptr}, {"medium", nullptr},
            {"ci", nullptr},             {"outcome", nullptr},      {"value", nullptr},
            {"unit", nullptr},           {"billing_value", nullptr}, {"billing_date", nullptr},
            {"reports_error", false},    {"error", nullptr}};
  auto raw = HexDecode(hex);
  if (!raw) {
    line["error"] = HexComplaint(hex).value_or("invalid hex");
    return line;
  }
  auto frame = telegram::ParseWMBus(*raw);
  if (!frame) {
    line["error"] = frame.error().Text();
    return line;
  }
  const telegram::Identity id = frame->Identity();
  line["meter"] = *frame->MeterNumber();
  line["manufacturer"] = telegram::Manufacturer(id.M);
  line["medium"] = id.Med;
  line["ci"] = frame->CI;
  // Only the outcome is kept here. The billing calls below get the telegram again as hex, together
  // with the key.
  line["outcome"] = OutcomeName(crypto::Decrypt(*frame, key).Outcome);
  const archive::Entry entry{*frame->MeterNumber(), {}, {}, 0, HexEncode(*raw)};
  std::optional<std::string> error;
  // Three results are told apart: a failure gives the error, an empty success leaves value and
  // unit null without an error, and a reading fills both.
  if (auto value = billing::ReadValue(entry, key); !value) {
    error = value.error().Text();
  } else if (*value) {
    line["value"] = (*value)->Value;
    line["unit"] = decode::UnitString((*value)->Unit);
  }
  if (auto reset = billing::ReadBillingReset(entry, key); !reset) {
    // The first error wins: when both reads fail, the line reports the one from ReadValue. A
    // failed value does not stop the billing value from being printed beside that error.
    if (!error) error = reset.error().Text();
  } else if (*reset) {
    line["billing_value"] = (*reset)->Value;
    if ((*reset)->HasDate) {
      const auto& d = (*reset)->Date;
      char text[16];
      std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.Year, d.Month, d.Day);
      line["billing_date"] = text;
    }
  }
  line["reports_error"] = billing::EntryReportsError(entry, key);
  if (error) line["error"] = *error;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  masterdata::AESKey key{};
  std::vector<std::string> telegrams;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // As the last argument, "--key" has no value and falls through to the usage message. Decoding
    // starts after the loop, so a key given behind the telegrams still applies to them, and a
    // repeated one replaces the earlier.
    if (arg == "--key" && i + 1 < argc) {
      auto bytes = HexDecode(argv[++i]);
      if (!bytes || bytes->size() != key.size()) {
        std::cerr << "orvanta-telegram: the key must be 32 hex digits\n";
        return 2;
      }
      std::copy(bytes->begin(), bytes->end(), key.begin());
    } else if (arg.rfind("-", 0) == 0) {
      std::cerr << "usage: orvanta-telegram [--key HEX] HEX...\n";
      return 2;
    } else {
      telegrams.push_back(arg);
    }
  }
  if (telegrams.empty()) {
    std::cerr << "usage: orvanta-telegram [--key HEX] HEX...\n";
    return 2;
  }
  // Runs once before the first telegram is parsed; a failure here ends with 1, while bad arguments
  // end with 2.
  if (auto ok = telegram::Init(); !ok) {
    std::cerr << ok.error().Text() << "\n";
    return 1;
  }
  // A telegram that cannot be decoded reports it in its own line and the rest go on, so callers
  // must look at "error", not at the exit status.
  for (const std::string& hex : telegrams) std::cout << Describe(hex, key).dump() << "\n";
  return 0;
}
