#pragma once

#include <string>
#include <string_view>

#include "orvanta/common/error.h"

namespace orvanta {

// Writes `content` to path + ".tmp" (permission bits 0600), flushes it to
// disk, renames it onto `path` and flushes the folder, so that a power cut
// leaves either the old or the new file, never an empty or partial one.
Status WriteFileAtomic(const std::string& path, std::string_view content);

// Makes the folder and any missing parents, each with permission bits 0700.
Status MakeDirs(const std::string& path);

// The whole file, or the error of reading it.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace orvanta
