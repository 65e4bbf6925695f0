#pragma once

// Archive files: the database and JSON forms that telegrams leave and enter
// a house in, and the backup marker beside the master data.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "orvanta/archive/store.h"

namespace orvanta::archive {

inline const Error ErrUnknownFormat{"archive: neither an archive database nor an archive JSON file"};

struct MigrationIssue {
  std::string File;  // the meter and day the issue is about
  Error Err;
};

struct MigrationReport {
  int FilesProcessed = 0;
  int EntriesInserted = 0;
  int EntriesUnchanged = 0;
  std::vector<MigrationIssue> Issues;
};

// Imports an archive database or JSON file into `dest` without overwriting
// anything; entries that differ from the stored ones become issues.
Result<MigrationReport> ImportFile(Store& dest, const std::string& sourcePath, const Store::Watch& watch = {});

// The entries as a JSON array, two-space indented, with a final line feed.
void WriteJSON(std::ostream& out, std::span<const Entry> entries);

struct LastBackupInfo {
  Instant At;
  std::string Dest;
};

// The marker "last-backup.json" beside the master data file; nothing when
// there is none.
Result<std::optional<LastBackupInfo>> LastBackup(const std::string& masterDataPath);

}  // namespace orvanta::archive
