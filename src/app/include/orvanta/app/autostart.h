#pragma once

// The program's start command for a log-on start, and the system's place
// for it: the user's Run key in the Windows registry, or an XDG autostart
// entry on Linux desktops.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/app/platform.h"
#include "orvanta/app/program.h"
#include "orvanta/web/autostart.h"

namespace orvanta::app {

// The program file and the options a log-on start repeats: the data folder
// when one was given, a port and a mailbox other than the defaults.
std::vector<std::string> startArgs(const std::string& programFile, const Config& config,
                                   const std::string& absoluteData);
// The arguments as one command line: the program file, the data folder
// and the mailbox in double quotes ("C:\…\orvanta.exe" -no-browser -data "D:\Häuser").
std::string startCommand(const std::vector<std::string>& args);

// Whether a log-on start may point to the program file (not in a
// throw-away build folder).
bool usableProgramFile(const std::string& path);

// The component for this system bound to the arguments, or none where
// there is no log-on start.
std::unique_ptr<web::Autostart> NewAutostart(const std::vector<std::string>& args);

#ifndef _WIN32
// The XDG autostart entry "orvanta.desktop" in `folder`
// ($XDG_CONFIG_HOME/autostart, by default ~/.config/autostart).
std::unique_ptr<web::Autostart> NewXdgAutostart(const std::vector<std::string>& args, std::string folder);
std::string xdgAutostartFolder();
// The Exec value of a desktop entry for the arguments.
std::string desktopExec(const std::vector<std::string>& args);
#else
// The value "orvanta" under the Run key `keyPath` of HKEY_CURRENT_USER.
std::unique_ptr<web::Autostart> NewRegistryAutostart(const std::string& command, std::wstring keyPath);
#endif

}  // namespace orvanta::app
