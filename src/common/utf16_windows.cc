/*
 * Converts between UTF-8 and UTF-16 for the Windows API, and uses that for system error texts and
 * lower-casing. Both conversions call the API twice, first to measure and then to fill a string of
 * that size.
 */
#include <windows.h>

#include "orvanta/common/utf16.h"

#include "lower.h"

namespace orvanta {

std::wstring Widen(std::string_view utf8) {
  // The API reports a length of zero as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  // A code without a message still gives text: "Fehler 5" for code 5.
  return message.empty() ? "Fehler " + std::to_string(code) : Narrow(message);
}

char32_t LowerRune(char32_t rune) {
  if (rune > 0xFFFF) return rune;  // beyond the basic plane no letter changes case here
  // One UTF-16 unit suffices after the check above.
  wchar_t unit = static_cast<wchar_t>(rune);
  CharLowerBuffW(&unit, 1);
  return unit;
}

}  // namespace orvanta
