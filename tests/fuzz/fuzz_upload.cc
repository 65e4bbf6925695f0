/*
 * Splits arbitrary bytes as an upload, then parses and converts the backup found inside. The
 * backup part can never be larger than the upload it came from.
 */
#include "orvanta/fuzz/fuzz.h"
#include "orvanta/testsupport/builders.h"
#include "orvanta/zuvt/zuvt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvanta::Bytes bytes(data, data + size);
  auto split = orvanta::zuvt::SplitData(bytes);
  if (split) {
    if (split->Backup.size() > size) __builtin_trap();
    if (auto entries = orvanta::zuvt::Parse(split->Backup)) (void)orvanta::zuvt::ArchiveEntries(*entries);
  }
  return 0;
}

std::vector<orvanta::Bytes> FuzzSeeds() {
  using namespace orvanta::testsupport;
  orvanta::Bytes telegram = TelegramBuilder().ShortHeader(1, 0, 0).Build();
  return {
      BuildUpload("{}", {}),
      BuildUpload(R"({"created":"x","uptime":5,"settings":3,"allow_list":["12345678"]})",
                  BuildBackup({{1, -70, telegram}})),
  };
}
