// Replacing a file where the folder cannot be synced afterwards. The test
// program puts its own fsync in front of the C library's: it fails for
// folders while asked to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "orvanta/common/file.h"

namespace {
std::atomic<bool> gFolderSyncFails{false};
}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  if (gFolderSyncFails && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace orvanta {
namespace {

TEST(WriteFileAtomic, AFolderThatCannotBeSyncedIsLoggedNotAFailure) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvanta-sync-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "house.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "alt\n"));

  gFolderSyncFails = true;
  ::testing::internal::CaptureStderr();
  const Status written = WriteFileAtomic(path, "neu\n");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  gFolderSyncFails = false;

  EXPECT_TRUE(written) << written.error().Text();
  EXPECT_EQ(ReadWholeFile(path).value(), "neu\n");  // the new file is in place
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_THAT(logged, ::testing::HasSubstr("level=ERROR msg=\"syncing the folder of a replaced file\""));
  EXPECT_THAT(logged, ::testing::HasSubstr("path=" + path));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvanta
