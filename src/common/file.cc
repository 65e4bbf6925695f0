/*
 * Reads whole files and manages temporary folders that carry the id of the process that made them.
 * TempDir::Make creates one under OwnTempFolder, the destructor removes it, and RemoveLeftBehind
 * clears those whose process ended without doing so, finding the id in the name.
 */
#include "orvanta/common/file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <random>
#include <iterator>

namespace orvanta {
namespace {

// Reads errno, so it must be called straight after the failed call.
Error SystemError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(PathOf(path), std::ios::binary);
  if (!in) return Fail(SystemError("open", path));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(SystemError("read", path));
  return content;
}

}  // namespace orvanta

namespace orvanta {

Result<TempDir> TempDir::Make(std::string_view pattern) {
  std::error_code ec;
  auto folder = OwnTempFolder();
  if (!folder) return Fail(folder.error());
  const std::filesystem::path& base = *folder;
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(pattern);
    std::string letters;
    for (int i = 0; i < 10; ++i) letters += kLetters[random() % kLetters.size()];
    // The id comes first so that OwnerOf can read it: "job-*" in process 4711 becomes "job-4711-"
    // and ten random characters.
    letters = std::to_string(CurrentProcessID()) + "-" + letters;
    if (const auto star = name.find('*'); star != std::string::npos) {
      name.replace(star, 1, letters);
    } else {
      name += letters;
    }
    const auto path = base / name;
    if (std::filesystem::create_directory(path, ec)) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
      return TempDir(path.string());
    }
    // A folder that already exists gives false without an error, which leads to the next try; a
    // real error ends the search.
    if (ec) return Fail(Error(fmt::format("mkdir {}: {}", path.string(), ec.message())));
  }
  return Fail(Error("temporary folder: no free name"));
}

namespace {

// The identifier after `prefix` in a folder name "<prefix><id>-…".
std::optional<long> OwnerOf(std::string_view name, std::string_view prefix) {
  std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  // Without an id of one to ten digits before a dash there is no owner, and the caller goes by age
  // instead.
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return std::nullopt;
  long id = 0;
  for (const char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

}  // namespace

int TempDir::RemoveLeftBehind(std::initializer_list<std::string_view> prefixes) {
  std::error_code ec;
  auto folder = OwnTempFolder();
  if (!folder) return 0;
  const std::filesystem::path& base = *folder;
  const long own = CurrentProcessID();
  const auto hourAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  int removed = 0;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string_view prefix : prefixes) {
      // As the entry itself is: a link is no folder of ours to walk into.
      const auto type = it->symlink_status(ec).type();
      if (!name.starts_with(prefix) || (type != std::filesystem::file_type::directory &&
                                        type != std::filesystem::file_type::symlink)) {
        continue;
      }
      const auto owner = OwnerOf(name, prefix);
      // A folder with this process's own id is taken as left by an earlier process with the same
      // id, so this must run before the process makes folders with these prefixes. Without an id,
      // a last change over an hour ago decides.
      const bool left = owner ? *owner == own || !ProcessAlive(*owner) : it->last_write_time(ec) < hourAgo;
      std::error_code gone;
      // On failure remove_all returns the largest count, not 0, so gone is checked as well.
      if (left && std::filesystem::remove_all(it->path(), gone) > 0 && !gone) ++removed;
      break;
    }
  }
  return removed;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(PathOf(path_), ec);
}

}  // namespace orvanta
