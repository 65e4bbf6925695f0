# Script mode: writes OUT, a C++ source that carries the bytes of IN through
# the assembler's .incbin (fast to build even for megabytes).
file(SIZE ${IN} size)
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.
#include <span>

__asm__(\"${SECTION_OPEN}\\n\"
        \".balign 16\\n\"
        \"${SYMBOL}_bytes:\\n\"
        \".incbin \\\"${IN}\\\"\\n\"
        \".byte 0\\n\"
        \"${SECTION_CLOSE}\\n\");
extern \"C\" const unsigned char ${SYMBOL}_bytes[];

// ${size} bytes, as the file had when this source was made.
std::span<const unsigned char> ${SYMBOL}() { return {${SYMBOL}_bytes, ${size}}; }
")
