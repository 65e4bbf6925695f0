// The orvanta program. For now it checks its built-in tables and reports
// that the web program is not here yet.

#include <cstdio>

#include "orvanta/telegram/telegram.h"

int main() {
  if (auto ok = orvanta::telegram::Init(); !ok) {
    std::fprintf(stderr, "orvanta: %s\n", ok.error().Text().c_str());
    return 1;
  }
  std::printf("orvanta: the archive, telegram and collector modules are built; the web program "
              "follows.\n");
  return 0;
}
