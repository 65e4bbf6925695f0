#include "orvanta/common/file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <iterator>

namespace orvanta {
namespace {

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
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Error("temporary folder: " + ec.message()));
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(pattern);
    std::string letters;
    for (int i = 0; i < 10; ++i) letters += kLetters[random() % kLetters.size()];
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
    if (ec) return Fail(Error(fmt::format("mkdir {}: {}", path.string(), ec.message())));
  }
  return Fail(Error("temporary folder: no free name"));
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(PathOf(path_), ec);
}

}  // namespace orvanta
