// The notification-area icon on Windows: a hidden top-level window owns the
// icon, its menu and the balloons, and runs the message loop on the thread
// that called Run.

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "orvanta/app/platform.h"
#include "orvanta/common/utf16.h"
#include "orvanta/app/tray.h"

// windows.h makes MessageBox a macro for MessageBoxW; ours is a function.
#undef MessageBox

namespace orvanta::app {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;     // the icon's callback
constexpr UINT kShowPending = WM_APP + 2;     // balloons are waiting
constexpr UINT kIconID = 1;
constexpr const wchar_t* kClassName = L"orvanta-tray";

struct Balloon {
  std::string Title, Text;
};

}  // namespace

struct Tray::State {
  HWND Window = nullptr;
  HICON Icon = nullptr;
  UINT TaskbarCreated = 0;
  TrayOptions Options;
  std::vector<const MenuItem*> Commands;  // of the menu being shown
  std::mutex Mu;
  std::vector<Balloon> Pending;
};

namespace {

Error LastError(const char* what) { return Error(std::string("tray: ") + what + ": " + SystemErrorText(GetLastError())); }

// The text as UTF-16 in a field of n units: always ending with the zero,
// cut where it is longer; a text holding a NUL counts as empty.
template <std::size_t N>
void CopyUTF16(wchar_t (&field)[N], const std::string& text) {
  std::wstring wide = text.find('\0') == std::string::npos ? Widen(text) : std::wstring();
  if (wide.size() > N - 1) wide.resize(N - 1);
  std::fill(std::begin(field), std::end(field), L'\0');
  std::copy(wide.begin(), wide.end(), field);
}

NOTIFYICONDATAW IconData(const Tray::State& s) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = s.Window;
  data.uID = kIconID;
  return data;
}

Status AddIcon(Tray::State& s) {
  NOTIFYICONDATAW data = IconData(s);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = s.Icon;
  CopyUTF16(data.szTip, s.Options.Tip);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return Fail(LastError("adding the icon"));
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);  // without it the old event form stays: still usable
  return {};
}

void DeleteIcon(Tray::State& s) {
  NOTIFYICONDATAW data = IconData(s);
  Shell_NotifyIconW(NIM_DELETE, &data);
}

void StartTask(const std::function<void()>& action) {
  if (action) std::thread(action).detach();
}

void ShowMenu(Tray::State& s) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  s.Commands.clear();
  for (const MenuItem& item : s.Options.Menu) {
    if (item.Title.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    s.Commands.push_back(&item);
    AppendMenuW(menu, MF_STRING, s.Commands.size(), Widen(item.Title).c_str());
  }
  POINT at{};
  GetCursorPos(&at);
  SetForegroundWindow(s.Window);
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, s.Window, nullptr));
  // Lets the menu close when the user clicks elsewhere.
  PostMessageW(s.Window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen < 1 || chosen > s.Commands.size()) return;
  const MenuItem& item = *s.Commands[chosen - 1];
  if (item.Quit) {
    PostMessageW(s.Window, WM_CLOSE, 0, 0);
  } else {
    StartTask(item.Action);
  }
}

void ShowPending(Tray::State& s) {
  std::vector<Balloon> pending;
  {
    std::lock_guard lock(s.Mu);
    pending.swap(s.Pending);
  }
  for (const Balloon& b : pending) {
    NOTIFYICONDATAW data = IconData(s);
    data.uFlags = NIF_INFO | NIF_SHOWTIP;
    data.dwInfoFlags = NIIF_INFO;
    CopyUTF16(data.szInfoTitle, b.Title);
    CopyUTF16(data.szInfo, b.Text);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* s = reinterpret_cast<Tray::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (s == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      DeleteIcon(*s);
      DestroyWindow(window);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam != 0 && s->Options.EndSession) {
        DeleteIcon(*s);
        // On this thread: the process may end as soon as this returns.
        s->Options.EndSession();
      }
      return 0;
    case kIconMessage:
      switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU: ShowMenu(*s); break;
        case WM_LBUTTONUP:
        case NIN_SELECT:
        case NIN_KEYSELECT: StartTask(s->Options.Click); break;
        default: break;
      }
      return 0;
    case kShowPending:
      ShowPending(*s);
      return 0;
    default:
      if (message == s->TaskbarCreated && s->TaskbarCreated != 0) {
        (void)AddIcon(*s);  // the shell was restarted
        return 0;
      }
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

HICON MakeIcon(int size) {
  const Bytes png = Icon(size);
  return CreateIconFromResourceEx(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()), TRUE, 0x30000, size,
                                  size, 0);
}

}  // namespace

void Tray::Notify(const std::string& title, const std::string& text) {
  {
    std::lock_guard lock(state_->Mu);
    state_->Pending.push_back({title, text});
  }
  PostMessageW(state_->Window, kShowPending, 0, 0);
}

void Tray::Quit() { PostMessageW(state_->Window, WM_CLOSE, 0, 0); }

Status Run(const TrayOptions& options) {
  auto state = std::make_shared<Tray::State>();
  state->Options = options;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kClassName;
  if (RegisterClassExW(&windowClass) == 0) return Fail(LastError("registering the window class"));
  // A top-level window, never shown: a message-only window would miss the
  // broadcasts "TaskbarCreated" and the end of the session.
  state->Window = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (state->Window == nullptr) return Fail(LastError("creating the window"));
  SetWindowLongPtrW(state->Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));
  state->TaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  int size = GetSystemMetrics(SM_CXSMICON);
  if (size == 0) size = 16;
  state->Icon = MakeIcon(size);
  if (state->Icon == nullptr) {
    const Error err = LastError("creating the icon");
    DestroyWindow(state->Window);
    return Fail(err);
  }
  if (auto added = AddIcon(*state); !added) {
    DestroyWindow(state->Window);
    DestroyIcon(state->Icon);
    return added;
  }
  if (options.Ready) {
    std::thread([ready = options.Ready, state] {
      Tray tray(state);
      ready(tray);
    }).detach();
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  DestroyIcon(state->Icon);
  return {};
}

void MessageBox(const std::string& title, const std::string& text, bool error) {
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(title).c_str(), MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace orvanta::app
