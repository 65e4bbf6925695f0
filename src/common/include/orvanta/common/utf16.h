#pragma once

// Texts are UTF-8 inside the program; the Windows API wants UTF-16.

#ifdef _WIN32
#include <string>
#include <string_view>

namespace orvanta {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The system's text for an error code of GetLastError or the registry.
std::string SystemErrorText(unsigned long code);

}  // namespace orvanta
#endif
