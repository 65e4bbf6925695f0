/*
 * Builds the command that a log-on start runs: the options are collected as separate arguments
 * first and joined into one line afterwards.
 */
#include "orvanta/app/autostart.h"

namespace orvanta::app {

std::vector<std::string> startArgs(const std::string& programFile, const Config& config,
                                   const std::string& absoluteData) {
  std::vector<std::string> args = {programFile, "-no-browser"};
  if (config.ExplicitData) args.insert(args.end(), {"-data", absoluteData});
  if (config.Port != kDefaultPort) args.insert(args.end(), {"-port", std::to_string(config.Port)});
  if (config.Mailbox != DefaultMailbox()) args.insert(args.end(), {"-mailbox", config.Mailbox});
  return args;
}

std::string startCommand(const std::vector<std::string>& args) {
  std::string command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) command += ' ';
    // The program file and the values after -data and -mailbox may hold blanks; a port as in -port
    // 9000 stays bare.
    const bool quoted = i == 0 || args[i - 1] == "-data" || args[i - 1] == "-mailbox";
    command += quoted ? "\"" + args[i] + "\"" : args[i];
  }
  return command;
}

bool usableProgramFile(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  // An empty path, as from a failed lookup of the program file, is refused too.
  return !path.empty() && folder.find("go-build") == std::string::npos;
}

}  // namespace orvanta::app
