// Files on Windows: the atomic replacement through a temporary file that is
// flushed and moved over the old one with write-through.

#include <windows.h>

#include <filesystem>

#include <fmt/format.h>

#include "orvanta/common/file.h"
#include "orvanta/common/utf16.h"

namespace orvanta {
namespace {

Error LastError(const char* op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + SystemErrorText(GetLastError()));
}

}  // namespace

Status MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Widen(path)), ec);
  if (ec) return Fail(Error("mkdir " + path + ": " + ec.message()));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  HANDLE file = CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(LastError("open", tmp));
  // A half-written copy would only hold space a full disk needs back.
  const auto failed = [&](const char* op) {
    const Error err = LastError(op, tmp);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteFileW(Widen(tmp).c_str());
    return Fail(err);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1 << 20));
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr)) return failed("write");
    done += written;
  }
  if (!FlushFileBuffers(file)) return failed("sync");
  const BOOL closed = CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
  if (!closed) return failed("close");
  if (!MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failed("rename");
  }
  return {};
}

std::FILE* CreateTruncated(const std::string& path) {
  // Binary: lines end in a line feed as everywhere; N: not inherited.
  return _wfopen(Widen(path).c_str(), L"wbN");
}

long CurrentProcessID() { return static_cast<long>(::GetCurrentProcessId()); }

Result<std::filesystem::path> OwnTempFolder() {
  // %TEMP% lies in the user's own profile, closed to other users.
  std::error_code ec;
  const auto own = std::filesystem::temp_directory_path(ec) / "orvanta";
  if (ec) return Fail(Error("temporary folder: " + ec.message()));
  std::filesystem::create_directories(own, ec);
  if (ec) return Fail(Error(fmt::format("mkdir {}: {}", own.string(), ec.message())));
  return own;
}

bool ProcessAlive(long id) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

}  // namespace orvanta
