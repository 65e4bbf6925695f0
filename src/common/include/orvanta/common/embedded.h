#pragma once

// Files carried inside the program (templates, static files), named by their
// path below the folder they were taken from.

#include <optional>
#include <span>
#include <string_view>

namespace orvanta {

struct EmbeddedFile {
  std::string_view Name;
  std::span<const unsigned char> Bytes;

  std::string_view Text() const {
    return {reinterpret_cast<const char*>(Bytes.data()), Bytes.size()};
  }
};

inline std::optional<EmbeddedFile> FindEmbedded(std::span<const EmbeddedFile> files,
                                                std::string_view name) {
  for (const auto& f : files) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

}  // namespace orvanta
