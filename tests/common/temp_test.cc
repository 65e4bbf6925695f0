// Temporary folders: named by the process that made them, and those of a
// process that is gone removed at the next start.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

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
  const fs::path base = OwnTempFolder().value();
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

// A temporary folder of its own for one test: the user's folder is made
// inside it, as it would be inside the system's.
class SharedTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = fs::temp_directory_path() / ("orvanta-test-shared-" + std::to_string(::getpid()));
    fs::remove_all(shared_);
    fs::create_directories(shared_);
    fs::permissions(shared_, fs::perms::all | fs::perms::sticky_bit);
    const char* before = std::getenv("TMPDIR");
    if (before != nullptr) before_ = before;
    ::setenv("TMPDIR", shared_.c_str(), 1);
  }
  void TearDown() override {
    if (before_) {
      ::setenv("TMPDIR", before_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(shared_);
  }
  fs::path Own() const { return shared_ / ("orvanta-" + std::to_string(::getuid())); }

  fs::path shared_;
  std::optional<std::string> before_;
};

TEST_F(SharedTempTest, FoldersAreMadeInTheUsersOwnClosedFolder) {
  auto dir = TempDir::Make("orvanta-upload-*");
  ASSERT_TRUE(dir);
  EXPECT_EQ(fs::path(dir->Path()).parent_path(), Own());
  struct stat st {};
  ASSERT_EQ(::lstat(Own().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(SharedTempTest, OnlyTheUsersOwnFolderIsSweptAndLinksAreNotFollowed) {
  const long ended = EndedProcess();
  // In the shared folder: another user's, or another namespace's, and never ours to remove.
  const fs::path others = shared_ / ("orvanta-upload-" + std::to_string(ended) + "-x");
  fs::create_directories(others / "inside");
  // In the user's folder: a link named like a folder left behind, pointing
  // at something that must survive.
  ASSERT_TRUE(OwnTempFolder());
  const fs::path target = shared_ / "keep";
  fs::create_directories(target);
  std::ofstream(target / "file") << "kept";
  const fs::path link = Own() / ("orvanta-upload-" + std::to_string(ended) + "-y");
  fs::create_directory_symlink(target, link);
  const fs::path left = Own() / ("orvanta-upload-" + std::to_string(ended) + "-z");
  fs::create_directories(left / "inside");

  EXPECT_EQ(TempDir::RemoveLeftBehind({"orvanta-upload-"}), 2);
  EXPECT_TRUE(fs::exists(others / "inside"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target / "file"));
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(SharedTempTest, AFolderSomeoneElseMadeUnderTheNameIsNotUsed) {
  // Made first by someone else: here a link to a folder anyone can write.
  const fs::path elsewhere = shared_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, Own());
  auto dir = TempDir::Make("orvanta-upload-*");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Text().find("gehört nicht diesem Benutzer"), std::string::npos) << dir.error().Text();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(TempDir::RemoveLeftBehind({"orvanta-upload-"}), 0);
}

}  // namespace
}  // namespace orvanta
