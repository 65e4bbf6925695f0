// Temporary folders: named by the process that made them, and those of a
// process that is gone removed at the next start.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "orvanta/common/file.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// The identifier of a process that has ended.
long EndedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(TempDir, NamedByItsProcess) {
  auto dir = TempDir::Make("orvanta-test-named-*");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::path(dir->Path()).filename().string().starts_with("orvanta-test-named-" +
                                                                     std::to_string(::getpid()) + "-"));
}

TEST(TempDir, WhatAnEndedRunLeftIsRemoved) {
  const std::string prefix = "orvanta-test-left-" + std::to_string(::getpid()) + "x";
  const fs::path base = fs::temp_directory_path();
  const auto make = [&](const std::string& rest) {
    fs::create_directories(base / (prefix + rest) / "inside");
    return base / (prefix + rest);
  };
  const fs::path own = make(std::to_string(::getpid()) + "-a");  // a run before, under the same identifier
  const fs::path ended = make(std::to_string(EndedProcess()) + "-b");
  const fs::path running = make(std::to_string(::getppid()) + "-c");
  const fs::path oldUnnamed = make("d");
  fs::last_write_time(oldUnnamed, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const fs::path newUnnamed = make("e");

  EXPECT_EQ(TempDir::RemoveLeftBehind({prefix}), 3);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_FALSE(fs::exists(oldUnnamed));
  EXPECT_TRUE(fs::exists(newUnnamed));
  fs::remove_all(running);
  fs::remove_all(newUnnamed);
}

}  // namespace
}  // namespace orvanta
