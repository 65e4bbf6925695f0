/*
 * Turns the command line into a Config, and supplies the version texts and the default data
 * folder. ParseOptions starts from the defaults and lets the options overwrite them; for a refusal
 * or a help request it returns no Config but a message and an exit code. The version functions
 * work on BuildFacts, which ThisBuild fills from build-time macros.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "buildinfo.h"
#include "orvanta/common/file.h"
#include "orvanta/app/program.h"

#include "orvanta/app/autostart.h"
#include "orvanta/common/strings.h"

namespace orvanta::app {
namespace {

constexpr char kDataHelp[] = "data folder, one folder per house in it (default: the folder of the program)";
constexpr char kPortHelp[] = "local port of the web interface";
constexpr char kMailboxHelp[] = "address of the mailbox (for tests: a local qzMailbox)";
constexpr char kNoBrowserHelp[] = "do not open the browser (the start with Windows)";

Parsed Refuse(const std::string& problem) { return {std::nullopt, 2, problem + "\n" + Usage()}; }

}  // namespace

std::string_view DefaultMailbox() { return ORVANTA_DEFAULT_MAILBOX; }

std::string Usage() {
  // The braces are filled in order, so the arguments must follow the order of the options in the
  // text.
  return fmt::format(
      "Usage of orvanta:\n"
      "  -data string\n    \t{}\n"
      "  -mailbox string\n    \t{} (default \"{}\")\n"
      "  -no-browser\n    \t{}\n"
      "  -port int\n    \t{} (default {})\n",
      kDataHelp, kMailboxHelp, DefaultMailbox(), kNoBrowserHelp, kPortHelp, kDefaultPort);
}

Parsed ParseOptions(const std::vector<std::string>& args) {
  app::Config cfg;
  cfg.Mailbox = std::string(DefaultMailbox());
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A lone dash or a plain word ends the options too; whatever follows is not looked at.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;  // the options end here
    arg.erase(0, arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    if (arg == "h" || arg == "help") return {std::nullopt, 0, Usage()};
    if (arg == "no-browser") {
      if (value && *value != "true" && *value != "false") {
        return Refuse(fmt::format("invalid boolean value \"{}\" for -no-browser: parse error", *value));
      }
      // A bare -no-browser or the value true turns the browser off; the value false leaves it on.
      cfg.Browser = value && *value == "false";
      continue;
    }
    if (arg != "data" && arg != "port" && arg != "mailbox") {
      return Refuse(fmt::format("flag provided but not defined: -{}", arg));
    }
    if (!value) {
      if (i + 1 >= args.size()) return Refuse(fmt::format("flag needs an argument: -{}", arg));
      // The next argument is taken even when it begins with a dash, and ++i keeps the loop from
      // reading it as an option.
      value = args[++i];
    }
    if (arg == "data") {
      cfg.Data = *value;
      // An empty value counts as not given, and Data then gets the default after the loop.
      cfg.ExplicitData = !value->empty();
    } else if (arg == "mailbox") {
      cfg.Mailbox = *value;
    } else {
      int port = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
      // from_chars stops at the first character that is no digit, so the end is checked too: 80x
      // is refused.
      if (ec != std::errc() || end != value->data() + value->size()) {
        return Refuse(fmt::format("invalid value \"{}\" for flag -port: parse error", *value));
      }
      cfg.Port = port;
    }
  }
  if (cfg.Data.empty()) cfg.Data = defaultDataDir();
  return {cfg, 0, ""};
}

BuildFacts ThisBuild() { return {ORVANTA_RELEASE, ORVANTA_REVISION, ORVANTA_MODIFIED, ORVANTA_BUILD_TIME}; }

std::string Version(const BuildFacts& b) {
  if (!b.Release.empty()) return b.Release;
  if (b.Revision.empty()) return "";
  return "devel-" + b.Revision.substr(0, 7) + (b.Modified == "true" ? "+dirty" : "");
}

std::string Built(const BuildFacts& b) {
  const std::string& t = b.Time;  // YYYY-MM-DDTHH:MM:SS
  // Checks the length and the separators, not the digits; the fixed cuts below rely on this
  // layout.
  const bool ok = t.size() == 19 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':';
  if (!ok) return "";
  return GermanDay(t.substr(0, 10)) + " " + t.substr(11, 5);
}

std::string versionLabel(const BuildFacts& b) {
  const std::string version = Version(b), built = Built(b);
  // Without a version the label is empty, even when the build time is known.
  if (!version.empty() && !built.empty()) return version + " vom " + built;
  return version;
}

std::string defaultDataDir() {
  std::error_code ec;
  // An empty path from programFile is not usable, so it leads to the working folder, as does a
  // system folder without a user data folder.
  if (const std::string program = programFile(); usableProgramFile(program)) {
    const std::string folder = PathOf(program).parent_path().string();
    if (!systemProgramFolder(folder)) return folder;
    if (std::string own = userDataFolder(); !own.empty()) return own;
  }
  auto cwd = std::filesystem::current_path(ec);
  return ec ? "." : cwd.string();
}

}  // namespace orvanta::app
