#pragma once

// The few operating-system services the program shell needs, behind one
// small interface: platform_posix.cc on Linux, platform_windows.cc on
// Windows. Texts are UTF-8 everywhere inside the program.

#include <string>
#include <string_view>

namespace orvanta::app {

// The running program file with links resolved (the unresolved path when
// resolving fails); empty when it cannot be found.
std::string programFile();

// A program installed among the system's programs (/usr/bin) cannot keep
// its houses beside itself: they go to the user's own data folder
// ($XDG_DATA_HOME/orvanta, by default ~/.local/share/orvanta) instead.
bool systemProgramFolder(const std::string& folder);
std::string userDataFolder();

#ifdef _WIN32
// UTF-8 and UTF-16 at the boundary of the Windows API.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's text for an error code of GetLastError or the registry.
std::string systemErrorText(unsigned long code);
#endif

}  // namespace orvanta::app
