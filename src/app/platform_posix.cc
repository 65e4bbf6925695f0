#include <cstdlib>
#include <filesystem>

#include "orvanta/app/platform.h"

namespace orvanta::app {

std::string programFile() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : path.string();
}

bool systemProgramFolder(const std::string& folder) {
  return folder.starts_with("/usr/") || folder == "/bin" || folder == "/sbin";
}

std::string userDataFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return (std::filesystem::path(data) / "orvanta").string();
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return (std::filesystem::path(home) / ".local" / "share" / "orvanta").string();
}

}  // namespace orvanta::app
