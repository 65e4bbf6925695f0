// The orvanta program. Until the web program is in, it checks its built-in
// tables, prepares the data folder and says what it found.

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "orvanta/telegram/telegram.h"

int main(int argc, char** argv) {
  std::filesystem::path data = "data";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "-data" || arg == "--data") && i + 1 < argc) data = argv[++i];
  }
  if (auto ok = orvanta::telegram::Init(); !ok) {
    std::fprintf(stderr, "orvanta: %s\n", ok.error().Text().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) {
    std::fprintf(stderr, "orvanta: %s: %s\n", data.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("orvanta: Daten in %s. Die Archiv-, Telegramm- und Sammlermodule sind gebaut; "
              "die Weboberfläche mit dem Startlink folgt.\n",
              std::filesystem::absolute(data).c_str());
  return 0;
}
