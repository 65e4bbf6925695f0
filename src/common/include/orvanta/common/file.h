#pragma once

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "orvanta/common/error.h"

namespace orvanta {

// The path of a UTF-8 text. Paths are UTF-8 throughout the program; on
// Windows a path made from a plain narrow text would be read in the ANSI
// code page and lose every umlaut.
inline std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// Writes `content` to path + ".tmp" (permission bits 0600), flushes it to
// disk, renames it onto `path` and flushes the folder, so that a power cut
// leaves either the old or the new file, never an empty or partial one.
Status WriteFileAtomic(const std::string& path, std::string_view content);

// Makes the folder and any missing parents, each with permission bits 0700.
Status MakeDirs(const std::string& path);

// Creates or empties a file for writing lines to (permission bits 0666
// before the process mask, not handed to started programs); null when it
// cannot be opened.
std::FILE* CreateTruncated(const std::string& path);

// The whole file, or the error of reading it.
Result<std::string> ReadWholeFile(const std::string& path);

// This process's identifier, and whether a process of that identifier
// runs now (the system's own answer; an identifier may be given anew).
long CurrentProcessID();
bool ProcessAlive(long id);

// This user's own folder inside the system's temporary folder, made when
// missing: on POSIX "orvanta-<uid>" with mode 0700, refused when it is a
// link or another user's; on Windows the temporary folder is the user's own.
Result<std::filesystem::path> OwnTempFolder();

}  // namespace orvanta

namespace orvanta {

// A new folder in this user's temporary folder (OwnTempFolder), named by
// `pattern` with its "*" replaced by random letters; removed with
// everything in it when the object goes.
class TempDir {
 public:
  // The random letters follow this process's identifier ("…-4711-k3j…"),
  // so that what a crashed run left can be told from what another runs.
  static Result<TempDir> Make(std::string_view pattern);
  // Removes the folders of this user's temporary folder that begin with one
  // of `prefixes` and were left by a process that is gone (a crash, a kill);
  // folders named before they carried an identifier once they are an hour
  // old. Links are removed as links, never followed. How many were removed.
  static int RemoveLeftBehind(std::initializer_list<std::string_view> prefixes);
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
