/*
 * Reads arbitrary text as master data, validates whatever is accepted and checks that writing and
 * reading it again changes nothing.
 */
#include <string_view>

#include "orvanta/fuzz/fuzz.h"
#include "orvanta/masterdata/masterdata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::masterdata;
  auto md = FromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (md) {
    (void)Validate(*md);
    // What was read writes back to a document that reads the same.
    auto again = FromJSON(ToJSON(*md));
    // The comparison starts from the first parsed result, not from the input text, so spacing or
    // key order in the input cannot cause a mismatch. A field lost or altered on the second pass
    // does.
    if (!again || ToJSON(*again) != ToJSON(*md)) __builtin_trap();
  }
  return 0;
}

std::vector<orvanta::Bytes> FuzzSeeds() {
  std::vector<orvanta::Bytes> seeds;
  for (std::string_view s : {
           R"({"Building":{"name":"A","heating_kwh_per_unit":0.5},"Units":[{"ID":"W1","Name":"EG","AreaM2":50}],)"
           R"("MeterPoints":[{"ID":"P","UnitID":"W1","Room":"","Kind":1}],"Meters":[{"number":"12345678",)"
           R"("meter_point_id":"P","aes_key":"000102030405060708090a0b0c0d0e0f","installed_at":"2024-01-01",)"
           R"("start_reading":5,"removed_at":"2024-02-01","end_reading":9,"kc_factor":0.8,"freeze_month":12}],)"
           R"("Accesses":[{"Token":"ABCDEFG","UnitID":"W1","Start":"2024-01-01","End":null,"Email":""}]})",
           "null", "{}"}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}
