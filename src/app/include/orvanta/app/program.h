#pragma once

// The command line, build information and default data folder of the
// program orvanta.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::app {

inline constexpr int kDefaultPort = 8228;

struct Config {
  std::string Data;
  bool ExplicitData = false;
  int Port = kDefaultPort;
  std::string Mailbox;
  bool Browser = true;
};

// The mailbox service the program talks to unless -mailbox says otherwise.
std::string_view DefaultMailbox();

struct Parsed {
  std::optional<app::Config> Config;  // nothing: end with ExitCode
  int ExitCode = 0;
  std::string Message;                // for standard error (usage text included)
};

// Single-dash options (a double dash too), "-name value" or "-name=value".
Parsed ParseOptions(const std::vector<std::string>& args);
std::string Usage();

// What the build recorded about itself: the release text, the source
// revision, "true" when the working tree was modified, and the build time
// as YYYY-MM-DDTHH:MM:SS.
struct BuildFacts {
  std::string Release;
  std::string Revision;
  std::string Modified;
  std::string Time;
};
BuildFacts ThisBuild();

// The version, the build time for people and the footer's label, of this
// build or of the given facts.
std::string Version(const BuildFacts& b = ThisBuild());
std::string Built(const BuildFacts& b = ThisBuild());
std::string versionLabel(const BuildFacts& b = ThisBuild());

// The folder of the program file, unless that lies in a throw-away build
// folder; else the working folder, else ".".
std::string defaultDataDir();

}  // namespace orvanta::app
