# Script mode: writes OUT, a C++ source with the bytes of every file of FILES
# (through .incbin) and a table of them named relative to BASE.
set(asm "")
set(decls "")
set(rows "")
set(i 0)
foreach(f IN LISTS FILES)
  file(RELATIVE_PATH name ${BASE} ${f})
  file(SIZE ${f} size)
  string(APPEND asm "        \"${SYMBOL}_${i}:\\n\"\n        \".incbin \\\"${f}\\\"\\n\"\n        \".byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const unsigned char ${SYMBOL}_${i}[];\n")
  string(APPEND rows "    {\"${name}\", {${SYMBOL}_${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT} "// Generated; do not edit.
#include <span>
#include \"orvanta/common/embedded.h\"

__asm__(\"${SECTION_OPEN}\\n\"
        \".balign 16\\n\"
${asm}        \"${SECTION_CLOSE}\\n\");
${decls}
std::span<const orvanta::EmbeddedFile> ${SYMBOL}() {
  static const orvanta::EmbeddedFile files[] = {
${rows}  };
  return files;
}
")
