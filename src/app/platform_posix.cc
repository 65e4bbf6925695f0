#include <filesystem>

#include "orvanta/app/platform.h"

namespace orvanta::app {

std::string programFile() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : path.string();
}

}  // namespace orvanta::app
