#pragma once

// The trelvik collector's upload (status record + backup) and its
// "backup.bin" layout.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvanta/archive/store.h"
#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"

namespace orvanta::zuvt {

inline const Error ErrFormat{"zuvt: not a backup.bin of the trelvik"};

// The collector's status record; keys it does not name are ignored.
struct Status {
  std::string Created;
  std::string Version;
  std::string MAC;
  std::int64_t Uptime = 0;
  int RSSI = 0;
  int Meters = 0;
  int Listed = 0;
  int RxBuffer = 0;
  int Dropped = 0;
  std::uint32_t Settings = 0;
  std::vector<std::string> AllowList;
};

// One entry of backup.bin.
struct Entry {
  std::uint32_t Month = 0;
  std::uint32_t ReceivedAt = 0;  // Unix seconds
  std::int32_t TZOffset = 0;
  std::int16_t RSSI = 0;
  Bytes Raw;
};

// The status record as stored with a fetch state (all keys, in order), and
// its reader; the reader ignores unknown keys.
nlohmann::ordered_json StatusToJSON(const Status& status);
Result<Status> StatusFromJSON(const nlohmann::json& object);

struct Split {
  Bytes Backup;
  zuvt::Status Status;
};

// Splits an opened upload into status record and backup bytes.
Result<Split> SplitData(ByteView plain);

// All entries of a backup.bin, or an error and none.
Result<std::vector<Entry>> Parse(ByteView bytes);

struct ArchiveResult {
  std::vector<archive::Entry> Entries;
  int Skipped = 0;  // telegrams that do not parse
};

// Archive entries in file order; exact repeats (meter, day, telegram) are
// dropped, keeping the first.
ArchiveResult ArchiveEntries(const std::vector<Entry>& entries);

}  // namespace orvanta::zuvt
