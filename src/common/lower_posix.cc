#include <locale.h>
#include <wctype.h>

#include "lower.h"

namespace orvanta {

char32_t LowerRune(char32_t rune) {
  // The handle of the C.UTF-8 locale lives as long as the program.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  if (utf8 == locale_t(nullptr)) return rune;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune), utf8));
}

}  // namespace orvanta
