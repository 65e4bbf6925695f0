# ELF has a section stack; PE/COFF (Windows) has neither .rodata nor
# .previous, so there the constant data go to .rdata and the code section
# follows. The generating scripts take both lines as they are.
if(WIN32)
  set(ORVANTA_EMBED_SECTION_OPEN ".section .rdata,\\\"dr\\\"")
  set(ORVANTA_EMBED_SECTION_CLOSE ".text")
else()
  set(ORVANTA_EMBED_SECTION_OPEN ".section .rodata")
  set(ORVANTA_EMBED_SECTION_CLOSE ".previous")
endif()

# orvanta_embed(<target> <symbol> <file>) turns a file into a byte array that
# the library <target> can reach through the function `<symbol>()`
# (declared by the caller as std::span<const unsigned char> <symbol>()).
# The array is regenerated whenever the file changes.
function(orvanta_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol} "-DSECTION_OPEN=${ORVANTA_EMBED_SECTION_OPEN}" -DSECTION_CLOSE=${ORVANTA_EMBED_SECTION_CLOSE}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# orvanta_embed_files(<target> <symbol> <base folder> <files...>) embeds many
# files at once; `<symbol>()` gives them as a table of EmbeddedFile
# (orvanta/common/embedded.h), named by their path below the base folder.
function(orvanta_embed_files target symbol base)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DBASE=${base} "-DFILES=${ARGN}" -DOUT=${out} -DSYMBOL=${symbol} "-DSECTION_OPEN=${ORVANTA_EMBED_SECTION_OPEN}" -DSECTION_CLOSE=${ORVANTA_EMBED_SECTION_CLOSE}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding files of ${base}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
