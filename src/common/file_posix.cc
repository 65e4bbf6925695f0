// Files on POSIX systems: the atomic replacement with fsync of the file and
// its folder.

#include <fcntl.h>
#include <signal.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "orvanta/common/file.h"
#include "orvanta/common/log.h"

namespace orvanta {
namespace {

Error SystemError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

Status SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", dir));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Fail(SystemError("sync", dir));
  return {};
}

}  // namespace

Status MakeDirs(const std::string& path) {
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(path)) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(Error(fmt::format("mkdir {}: {}", built.string(), std::strerror(errno))));
    }
  }
  if (!std::filesystem::is_directory(path)) {
    return std::unexpected(Error(fmt::format("mkdir {}: not a directory", path)));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("open", tmp));
  // A half-written copy would only hold space a full disk needs back.
  const auto failed = [&](std::string_view op) {
    const Error err = SystemError(op, tmp);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(err);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failed("sync");
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return failed("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename");
  std::string dir = std::filesystem::path(path).parent_path().string();
  // The new file is in place: a folder that cannot be synced only weakens
  // what survives a power cut, so it is logged, not reported as a failure.
  if (auto synced = SyncFolder(dir.empty() ? "." : dir); !synced) {
    Logger().Error("syncing the folder of a replaced file", {{"path", path}, {"error", synced.error().Text()}});
  }
  return {};
}

std::FILE* CreateTruncated(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  return file;
}

long CurrentProcessID() { return static_cast<long>(::getpid()); }

Result<std::filesystem::path> OwnTempFolder() {
  std::error_code ec;
  const auto shared = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Error("temporary folder: " + ec.message()));
  const auto own = shared / ("orvanta-" + std::to_string(::getuid()));
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SystemError("mkdir", own.string()));
  // The shared folder lets anyone make this name first: only a real
  // folder of this user is taken, and no one else may look in.
  struct stat st {};
  if (::lstat(own.c_str(), &st) != 0) return Fail(SystemError("stat", own.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return Fail(Error(fmt::format("Der Ordner {} für temporäre Dateien gehört nicht diesem Benutzer oder ist kein "
                                  "Ordner; bitte entfernen.",
                                  own.string())));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(own.c_str(), 0700) != 0) return Fail(SystemError("chmod", own.string()));
  return own;
}

bool ProcessAlive(long id) {
  // A process of another user answers "not permitted": it runs.
  return id > 0 && (::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM);
}

}  // namespace orvanta
