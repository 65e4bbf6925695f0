#pragma once

// Unicode's simple lower-case mapping of one code point, as the system's
// library knows it (the C.UTF-8 locale; CharLowerBuffW on Windows).

namespace orvanta {

char32_t LowerRune(char32_t rune);

}  // namespace orvanta
