// The log-on start on Windows: the value "orvanta" in the user's Run key.

#include <windows.h>

#include "orvanta/app/autostart.h"
#include "orvanta/app/platform.h"
#include "orvanta/common/utf16.h"

namespace orvanta::app {
namespace {

constexpr const wchar_t* kValueName = L"orvanta";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Registry functions return their error code instead of setting GetLastError, so the code is
// passed in.
Error RegistryError(const std::string& what, LONG code) {
  return Error("autostart: " + what + ": " + SystemErrorText(static_cast<unsigned long>(code)));
}

// Closes the key on every way out.
struct Key {
  HKEY handle = nullptr;
  ~Key() {
    if (handle != nullptr) RegCloseKey(handle);
  }
};

class RegistryAutostart final : public web::Autostart {
 public:
  RegistryAutostart(std::string command, std::wstring keyPath)
      : command_(Widen(command)), keyPath_(std::move(keyPath)) {}

  // Reads the stored value and compares it with the command that Set would write. A missing key or
  // a missing value is the plain off state, not an error. The second field of the result is true
  // when the stored command differs, for example after the program file has moved.
  Result<web::AutostartState> State() const override {
    Key key;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, KEY_QUERY_VALUE, &key.handle);
    if (rc == ERROR_FILE_NOT_FOUND) return web::AutostartState{};
    if (rc != ERROR_SUCCESS) return Fail(RegistryError("opening the Run key", rc));
    DWORD type = 0, size = 0;
    // Asks for type and size first: without a data buffer the call succeeds and reports the bytes
    // needed.
    rc = RegQueryValueExW(key.handle, kValueName, nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return web::AutostartState{};
    if (rc != ERROR_SUCCESS) return Fail(RegistryError("reading the value", rc));
    if (type != REG_SZ) return Fail(Error("autostart: the value \"orvanta\" is not a text"));
    // A registry text need not end in a null character, so room for one more is reserved and
    // zeroed. A value of 40 bytes gives 40 / 2 + 1 = 21 characters.
    std::wstring stored(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(stored.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key.handle, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(stored.data()), &bytes);
    if (rc != ERROR_SUCCESS) return Fail(RegistryError("reading the value", rc));
    // Cuts at the first null: the stored size normally counts the terminator, and the comparison
    // below takes explicit lengths.
    stored.resize(wcsnlen(stored.c_str(), stored.size()));
    // TRUE ignores case, as Windows paths do, so a command that differs in case alone counts as
    // the same.
    const bool same = CompareStringOrdinal(stored.c_str(), static_cast<int>(stored.size()), command_.c_str(),
                                           static_cast<int>(command_.size()), TRUE) == CSTR_EQUAL;
    return web::AutostartState{true, !same};
  }

  Status Set(bool on) override {
    Key key;
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key.handle, nullptr);
    if (rc != ERROR_SUCCESS) return Fail(RegistryError("opening the Run key", rc));
    if (on) {
      // The size of a REG_SZ value is in bytes and includes the terminating null: a command of 20
      // characters is written as 42 bytes.
      const DWORD bytes = static_cast<DWORD>((command_.size() + 1) * sizeof(wchar_t));
      rc = RegSetValueExW(key.handle, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command_.c_str()), bytes);
      if (rc != ERROR_SUCCESS) return Fail(RegistryError("writing the value", rc));
      return {};
    }
    rc = RegDeleteValueW(key.handle, kValueName);
    // Switching off twice succeeds: a value already gone is the wanted result.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail(RegistryError("deleting the value", rc));
    return {};
  }

  std::string Label() const override { return "Mit Windows starten"; }
  std::string Hint() const override {
    return "Dann startet orvanta mit Windows im Hintergrund, sein Symbol im Infobereich, und holt die Daten jeden "
           "Tag ab, auch wenn Sie es nicht öffnen.";
  }

 private:
  std::wstring command_;
  std::wstring keyPath_;
};

}  // namespace

std::unique_ptr<web::Autostart> NewRegistryAutostart(const std::string& command, std::wstring keyPath) {
  return std::make_unique<RegistryAutostart>(command, std::move(keyPath));
}

std::unique_ptr<web::Autostart> NewAutostart(const std::vector<std::string>& args) {
  return NewRegistryAutostart(startCommand(args), kRunKey);
}

}  // namespace orvanta::app
