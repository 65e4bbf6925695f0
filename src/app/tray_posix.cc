// Where there is no notification area: Run reports it at once and the
// program keeps its console; a message box goes to standard error.

#include <cstdio>

#include "orvanta/app/tray.h"

namespace orvanta::app {

struct Tray::State {};

void Tray::Notify(const std::string&, const std::string&) {}
void Tray::Quit() {}

Status Run(const TrayOptions&) { return Fail(ErrUnsupported); }

void MessageBox(const std::string& title, const std::string& text, bool) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

}  // namespace orvanta::app
