/*
 * Parses arbitrary bytes as a backup and converts the entries that come out, checking that
 * archived and skipped entries together never outnumber the parsed ones.
 */
#include "orvanta/fuzz/fuzz.h"
#include "orvanta/testsupport/builders.h"
#include "orvanta/zuvt/zuvt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvanta::Bytes bytes(data, data + size);
  auto entries = orvanta::zuvt::Parse(bytes);
  if (entries) {
    auto archived = orvanta::zuvt::ArchiveEntries(*entries);
    if (archived.Entries.size() + static_cast<std::size_t>(archived.Skipped) > entries->size()) {
      __builtin_trap();
    }
  }
  return 0;
}

std::vector<orvanta::Bytes> FuzzSeeds() {
  using namespace orvanta::testsupport;
  orvanta::Bytes telegram = TelegramBuilder().ShortHeader(1, 0, 0).Record({0x0B}, {0x6E}, {1, 2, 3}).Build();
  // The second backup repeats one entry and adds one with no telegram bytes.
  return {
      BuildBackup({}),
      BuildBackup({{1719790200, -70, telegram}, {1719790200, -70, telegram}, {1, 0, {}}}),
  };
}
