# Script mode: writes OUT, a C++ source holding the bytes of IN.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <span>\n\nnamespace {\nconstexpr unsigned char kData[] = {\n${bytes}0};\n}  // namespace\n\nstd::span<const unsigned char> ${SYMBOL}() { return {kData, ${size}}; }\n")
