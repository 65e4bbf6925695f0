// Writes the program's mark as a Windows icon file, for the Windows build's
// program file and installer: orvanta-icon <file.ico>

#include <cstdio>

#include "orvanta/app/tray.h"
#include "orvanta/common/file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvanta-icon <file.ico>\n");
    return 2;
  }
  const orvanta::Bytes icon = orvanta::app::IconFile({16, 20, 24, 32, 40, 48, 64, 256});
  if (auto written = orvanta::WriteFileAtomic(argv[1], std::string(icon.begin(), icon.end())); !written) {
    std::fprintf(stderr, "orvanta-icon: %s\n", written.error().Text().c_str());
    return 1;
  }
  return 0;
}
