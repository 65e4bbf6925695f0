#pragma once

// The notification-area icon. Where there is none (this build), Run reports
// ErrUnsupported at once and the program runs in console mode; MessageBox
// writes to standard error. Icon() is the same everywhere.

#include <functional>
#include <string>
#include <vector>

#include "orvanta/common/error.h"
#include "orvanta/common/hex.h"

namespace orvanta::app {

inline const Error ErrUnsupported{"tray: no notification area on this system"};

struct MenuItem {
  std::string Title;  // empty: a separator
  std::function<void()> Action;
};

class Tray;

struct TrayOptions {
  std::string Tip;
  std::vector<MenuItem> Menu;
  std::function<void()> Click;
  std::function<void()> EndSession;
  std::function<void(Tray&)> Ready;
};

class Tray {
 public:
  void Notify(const std::string& title, const std::string& text);
  void Quit();
};

// Runs the icon's message loop on this thread until Quit.
Status Run(const TrayOptions& options);
void MessageBox(const std::string& title, const std::string& text, bool error);

// The program's mark as a PNG image of size × size pixels.
Bytes Icon(int size);

}  // namespace orvanta::app
