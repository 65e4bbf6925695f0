#pragma once

// The notification-area icon. On Windows a hidden window owns the icon and
// runs the message loop; elsewhere Run reports ErrUnsupported at once and the
// program runs in console mode, and MessageBox writes to standard error.
// Icon() is the same everywhere.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"

namespace orvanta::app {

inline const Error ErrUnsupported{"tray: no notification area on this system"};

struct MenuItem {
  std::string Title;  // empty: a separator
  std::function<void()> Action;
  bool Quit = false;  // choosing it closes the tray
};

class Tray;

struct TrayOptions {
  std::string Tip;
  std::vector<MenuItem> Menu;
  std::function<void()> Click;
  std::function<void()> EndSession;
  std::function<void(Tray&)> Ready;
};

// The running icon. Notify and Quit may be called from any thread: they
// queue and post, the window's thread does the rest.
class Tray {
 public:
  struct State;
  explicit Tray(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void Notify(const std::string& title, const std::string& text);
  void Quit();

 private:
  std::shared_ptr<State> state_;
};

// Runs the icon's message loop on this thread until the tray is closed.
Status Run(const TrayOptions& options);
// windows.h makes MessageBox a macro for MessageBoxA or MessageBoxW; ours is
// a function of its own.
#ifdef MessageBox
#undef MessageBox
#endif
void MessageBox(const std::string& title, const std::string& text, bool error);

// The program's mark as a PNG image of size × size pixels.
Bytes Icon(int size);
// The mark as a Windows icon file holding one PNG image per size (for the
// program file and its installer).
Bytes IconFile(const std::vector<int>& sizes);

}  // namespace orvanta::app
