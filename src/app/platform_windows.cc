#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <knownfolders.h>


#include "orvanta/app/platform.h"
#include "orvanta/common/strings.h"
#include "orvanta/common/utf16.h"

namespace orvanta::app {

namespace {

// Set by the console's control handler (Ctrl+C, the window closing, log-off).
HANDLE StopEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(StopEvent());
  return TRUE;
}

}  // namespace

void prepareProcess() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  (void)StopEvent();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::vector<std::string> programArguments(int, char**) {
  // The narrow argv of the C runtime is in the ANSI code page; the wide
  // command line is exact.
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < n; ++i) args.push_back(Narrow(wide[i]));
  if (wide != nullptr) LocalFree(wide);
  return args;
}

bool stopRequested(std::chrono::milliseconds wait) {
  return WaitForSingleObject(StopEvent(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

Status openBrowser(const std::string& url) {
  // The shell's URL handler opens the default browser; the program does not
  // wait for it. The start URL holds no blank or quote.
  std::wstring command = L"rundll32 url.dll,FileProtocolHandler " + Widen(url);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                      &process)) {
    return std::unexpected(Error("exec: \"rundll32\": " + SystemErrorText(GetLastError())));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

void exclusivePort(std::uintptr_t socket) {
  // On Windows SO_REUSEADDR would let a second program take the port; this
  // is the option that refuses it.
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
}

std::string lastSocketErrorText() {
  std::string text = SystemErrorText(static_cast<unsigned long>(WSAGetLastError()));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

std::string knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  std::string text;
  if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) text = Narrow(path);
  CoTaskMemFree(path);
  return text;
}

bool inside(const std::string& folder, const std::string& parent) {
  if (parent.empty() || folder.size() < parent.size()) return false;
  const std::string head = folder.substr(0, parent.size());
  if (FoldCase(head) != FoldCase(parent)) return false;
  return folder.size() == parent.size() || folder[parent.size()] == '\\' || folder[parent.size()] == '/';
}

}  // namespace

// Installed for all users under "Program Files" the folder is not writable:
// the houses then live in the user's own local application data.
bool systemProgramFolder(const std::string& folder) {
  return inside(folder, knownFolder(FOLDERID_ProgramFiles)) || inside(folder, knownFolder(FOLDERID_ProgramFilesX86));
}

std::string userDataFolder() {
  const std::string local = knownFolder(FOLDERID_LocalAppData);
  return local.empty() ? "" : local + "\\orvanta";
}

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
