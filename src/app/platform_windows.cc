#include <windows.h>

#include "orvanta/app/platform.h"
#include "orvanta/common/utf16.h"

namespace orvanta::app {

bool systemProgramFolder(const std::string&) { return false; }  // installed per user, beside its data

std::string userDataFolder() { return ""; }

std::string programFile() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Links resolved, as for the start command; the plain path when that fails.
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Narrow(path);
  std::wstring final(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  CloseHandle(file);
  if (n == 0 || n >= final.size()) return Narrow(path);
  final.resize(n);
  if (final.starts_with(L"\\\\?\\UNC\\")) return Narrow(L"\\\\" + final.substr(8));
  if (final.starts_with(L"\\\\?\\")) return Narrow(final.substr(4));
  return Narrow(final);
}

}  // namespace orvanta::app
