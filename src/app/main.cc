// The orvanta program. The web program is still to come: for now it reads
// its options, checks its built-in tables and prepares the data folder.

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "orvanta/app/program.h"
#include "orvanta/app/tray.h"
#include "orvanta/telegram/telegram.h"

int main(int argc, char** argv) {
  using namespace orvanta;
  const app::Parsed parsed = app::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.Config) {
    std::cerr << parsed.Message;
    return parsed.ExitCode;
  }
  if (auto ok = telegram::Init(); !ok) {
    app::MessageBox("orvanta", ok.error().Text(), true);
    return 1;
  }
  std::error_code ec;
  const auto data = std::filesystem::absolute(parsed.Config->Data, ec);
  std::filesystem::create_directories(data, ec);
  if (ec) {
    app::MessageBox("orvanta", data.string() + ": " + ec.message(), true);
    return 1;
  }
  std::printf("orvanta %s: Daten in %s. Die Weboberfläche mit dem Startlink folgt.\n",
              app::versionLabel().c_str(), data.c_str());
  return 0;
}
