#include <string_view>

#include "orvanta/device/device.h"
#include "orvanta/fuzz/fuzz.h"

// What a device on the local network answers: its status JSON, or a Digest
// challenge (both come from whatever answers at the address typed in).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::device;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseStatus(text);
  (void)parseParams(text);
  auto answer = digest(text, "GET", "/json", "admin", "geheim", "0a4f113b");
  if (answer && answer->rfind("Digest ", 0) != 0) __builtin_trap();
  return 0;
}

std::vector<orvanta::Bytes> FuzzSeeds() {
  std::vector<orvanta::Bytes> seeds;
  for (std::string_view s : {R"({"qz":{"version":"1.2","auth":true},"eval":{"url":"x","secret":"y"},"mailbox":{"active":true}})",
                             R"(Digest realm="trelvik", qop="auth,auth-int", nonce="dcd98b7102dd2f0e", opaque="5ccc")",
                             R"(Digest realm=x, nonce="a\"b", algorithm=MD5-sess)", "[]", "Basic realm=\"x\""}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}
