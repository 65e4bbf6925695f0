// The orvanta program: the local web interface over the houses of one data
// folder.

#include <iostream>

#include "orvanta/app/platform.h"
#include "orvanta/app/program.h"
#include "orvanta/app/run.h"
#include "orvanta/app/tray.h"
#include "orvanta/telegram/telegram.h"

int main(int argc, char** argv) {
  using namespace orvanta;
  app::prepareProcess();
  const app::Parsed parsed = app::ParseOptions(app::programArguments(argc, argv));
  if (!parsed.Config) {
    std::cerr << parsed.Message;
    return parsed.ExitCode;
  }
  const app::Config& cfg = *parsed.Config;
  auto ok = telegram::Init();
  if (ok) ok = app::run(cfg);
  if (!ok) {
    app::MessageBox("orvanta", ok.error().Text(), true);
    return 1;
  }
  return 0;
}
