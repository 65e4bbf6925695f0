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

namespace orvanta {

// A new folder in the system's temporary folder, named by `pattern` with its
// "*" replaced by random letters; removed with everything in it when the
// object goes.
class TempDir {
 public:
  static Result<TempDir> Make(std::string_view pattern);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace orvanta
