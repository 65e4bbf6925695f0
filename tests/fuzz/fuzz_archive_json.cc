/*
 * Writes each input to a scratch file and imports it into an archive store. Store and directory
 * are created on the first input that is not filtered out, then reused until the process exits. An
 * import may fail, but one that succeeds must report exactly one processed file.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orvanta/archive/files.h"
#include "orvanta/fuzz/fuzz.h"

namespace {

struct Scratch {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvanta-fuzz-json-" + std::to_string(::getpid()));
  std::unique_ptr<orvanta::archive::Store> store;
  Scratch() {
    // Process ids are reused, so a directory left by an earlier run could still be there.
    std::filesystem::remove_all(dir);
    store = orvanta::archive::OpenStore((dir / "archive.db").string()).value();
  }
  ~Scratch() {
    // Releases the store before its directory is deleted; as a member it would otherwise outlive
    // this destructor body.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  // Only the JSON form: a database header would hand the file to SQLite.
  if (size >= 16 && std::string_view(reinterpret_cast<const char*>(data), 16) ==
                        std::string_view("SQLite format 3\0", 16)) {
    return 0;
  }
  const auto path = scratch.dir / "input.json";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto report = orvanta::archive::ImportFile(*scratch.store, path.string());
  if (report && report->FilesProcessed != 1) __builtin_trap();
  return 0;
}

std::vector<orvanta::Bytes> FuzzSeeds() {
  std::vector<orvanta::Bytes> seeds;
  for (std::string_view s : {
           "\xEF\xBB\xBF[{\"meter_id\":\"12345678\",\"day\":\"2024-07-01\",\"received_at\":\"2024-07-01T01:30:00+02:00\","
           "\"rssi\":-70,\"raw_hex\":\"0a44\"}]",
           "[null,{\"meter_id\":\"\",\"raw_hex\":\"zz\"}] tail", "[]"}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}
