// The orvanta program: the local web interface over the houses of one data
// folder.

#include <signal.h>

#include <iostream>

#include "orvanta/app/program.h"
#include "orvanta/app/run.h"
#include "orvanta/app/tray.h"
#include "orvanta/telegram/telegram.h"

int main(int argc, char** argv) {
  using namespace orvanta;
  // Console mode waits for these itself; every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const app::Parsed parsed = app::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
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
