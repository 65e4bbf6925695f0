#include "orvanta/fuzz/fuzz.h"
#include "orvanta/mailbox/crypto.h"

namespace {
const orvanta::mailbox::Key& TestKey() {
  static const orvanta::mailbox::Key key =
      orvanta::mailbox::Derive("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST")->Key;
  return key;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::mailbox;
  orvanta::Bytes env(data, data + size);
  auto opened = Open(TestKey(), env);
  // The mailbox service takes a body by its head alone: every envelope
  // that opens passes that check with the same head.
  const auto head = ParseHead(env);
  if (opened && (!head || head->Kind != opened->Head.Kind)) __builtin_trap();
  if (opened) {
    // Only an untouched envelope opens, and it seals back to itself.
    if (Seal(TestKey(), opened->Head, opened->Plain) != env) __builtin_trap();
  } else if (!opened.error().Is(ErrFormat) && !opened.error().Is(ErrNewer) && !opened.error().Is(ErrAuth)) {
    __builtin_trap();
  }
  return 0;
}

std::vector<orvanta::Bytes> FuzzSeeds() {
  using namespace orvanta::mailbox;
  return {SealNew(TestKey(), KindData, 1, 2, orvanta::Bytes{1, 2, 3}).value(),
          SealNew(TestKey(), KindConfig, 1, 0, {}).value()};
}
