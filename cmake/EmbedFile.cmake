# Script mode: writes OUT, a C++ source that carries the bytes of IN through
# the assembler's .incbin (fast to build even for megabytes).
# ELF has a section stack; PE/COFF (Windows) has neither .rodata nor
# .previous, so its constant data go to .rdata and the code section follows.
if(WINDOWS)
  set(SECTION_OPEN ".section .rdata,\\\"dr\\\"")
  set(SECTION_CLOSE ".text")
else()
  set(SECTION_OPEN ".section .rodata")
  set(SECTION_CLOSE ".previous")
endif()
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
