// The log-on start of Linux desktops: an XDG autostart entry.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "orvanta/app/autostart.h"
#include "orvanta/common/file.h"
#include "orvanta/common/strings.h"

namespace orvanta::app {
namespace {

constexpr const char* kEntryName = "orvanta.desktop";

// One argument as the Exec key wants it: quoted where the shell would read
// it otherwise, with the characters that stay special inside quotes escaped.
std::string ExecArgument(const std::string& arg) {
  // An empty argument is quoted as well; left bare it would vanish from the command line.
  const bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos;
  if (plain) return arg;
  std::string out = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// A desktop entry's string value: backslashes doubled, field codes kept out.
std::string EntryValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += '\\';
    // A percent sign starts a field code in Exec, so /opt/50% is written as /opt/50%%.
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

class XdgAutostart final : public web::Autostart {
 public:
  // path_ is built from folder before folder_ takes that string by move. The order follows the
  // declaration of the members, not this list, so path_ must stay declared above folder_.
  XdgAutostart(std::vector<std::string> args, std::string folder)
      : exec_(desktopExec(args)), path_((std::filesystem::path(folder) / kEntryName).string()), folder_(std::move(folder)) {}

  // Reads the entry back and compares its Exec value with the one Set would write. No file, no
  // Exec line or an entry that is switched off give the default state; a file that exists but
  // cannot be read is an error.
  Result<web::AutostartState> State() const override {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) {
      // exists returns false both for a missing file and for a failed check; ec is set in the
      // second case alone.
      if (ec) return Fail(Error("autostart: " + path_ + ": " + ec.message()));
      return web::AutostartState{};
    }
    auto text = ReadWholeFile(path_);
    if (!text) return Fail(text.error());
    std::string exec;
    bool hidden = false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Splits at the first equals sign, so later ones, as in -mailbox=a=b, stay in the value.
      const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
      if (key == "Exec") exec = value;
      // Desktops switch an entry off with these instead of removing it.
      if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) hidden = true;
    }
    if (exec.empty() || hidden) return web::AutostartState{};
    return web::AutostartState{true, FoldCase(exec) != FoldCase(exec_)};
  }

  Status Set(bool on) override {
    if (!on) {
      std::error_code ec;
      // remove does not treat a missing file as an error, so switching off twice succeeds.
      std::filesystem::remove(path_, ec);
      if (ec) return Fail(Error("autostart: " + path_ + ": " + ec.message()));
      return {};
    }
    if (auto made = MakeDirs(folder_); !made) return made;
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=orvanta\n"
        "Comment=Holt die Zählerdaten im Hintergrund ab\n"
        "Exec=" + exec_ + "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return WriteFileAtomic(path_, entry);
  }

  std::string Label() const override { return "Beim Anmelden starten"; }
  std::string Hint() const override {
    return "Dann startet orvanta beim Anmelden im Hintergrund und holt die Daten jeden Tag ab, auch wenn Sie es "
           "nicht öffnen.";
  }

 private:
  std::string exec_;
  std::string path_;
  std::string folder_;
};

}  // namespace

// Quotes each argument for the command line first, then escapes the whole for the entry file,
// because a desktop undoes the two layers in reverse. The argument /opt/a$b becomes "/opt/a\$b"
// and then "/opt/a\\$b".
std::string desktopExec(const std::vector<std::string>& args) {
  std::string exec;
  for (const auto& arg : args) {
    if (!exec.empty()) exec += ' ';
    exec += ExecArgument(arg);
  }
  return EntryValue(exec);
}

std::string xdgAutostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of the default under HOME.
  if (config != nullptr && config[0] == '/') return (std::filesystem::path(config) / "autostart").string();
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return (std::filesystem::path(home) / ".config" / "autostart").string();
}

std::unique_ptr<web::Autostart> NewXdgAutostart(const std::vector<std::string>& args, std::string folder) {
  return std::make_unique<XdgAutostart>(args, std::move(folder));
}

std::unique_ptr<web::Autostart> NewAutostart(const std::vector<std::string>& args) {
  const std::string folder = xdgAutostartFolder();
  // Null tells the caller that neither variable gave a place for the entry.
  if (folder.empty()) return nullptr;
  return NewXdgAutostart(args, folder);
}

}  // namespace orvanta::app
