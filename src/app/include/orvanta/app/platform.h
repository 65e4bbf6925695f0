#pragma once

// The few operating-system services the program shell needs, behind one
// small interface: platform_posix.cc on Linux, platform_windows.cc on
// Windows. Texts are UTF-8 everywhere inside the program.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/common/error.h"

namespace orvanta::app {

// The running program file with links resolved (the unresolved path when
// resolving fails); empty when it cannot be found.
std::string programFile();

// Before anything else: signals of the console mode held for waiting (POSIX),
// sockets started (Windows).
void prepareProcess();
// The command line as UTF-8 texts, without the program's name.
std::vector<std::string> programArguments(int argc, char** argv);
// True when the user asked to stop (Ctrl+C, a termination signal, the
// console closing) within the wait.
bool stopRequested(std::chrono::milliseconds wait);
// Starts the default browser for the URL without waiting for it.
Status openBrowser(const std::string& url);
// The listening socket refuses a second program on the same port.
void exclusivePort(std::uintptr_t socket);
// What the last failed socket call reported, in lower case as the log wants it.
std::string lastSocketErrorText();

// A program installed among the system's programs (/usr/bin) cannot keep
// its houses beside itself: they go to the user's own data folder
// ($XDG_DATA_HOME/orvanta, by default ~/.local/share/orvanta) instead.
bool systemProgramFolder(const std::string& folder);
std::string userDataFolder();


}  // namespace orvanta::app
