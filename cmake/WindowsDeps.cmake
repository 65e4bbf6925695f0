# The libraries of the Windows build: static ones built by scripts/windows-deps
# from Debian's source packages (their prefixes in ORVANTA_WINDOWS_PREFIXES),
# zlib from Debian's mingw package, and the header-only ones from Debian.
# Defines the same targets as the native build finds.

list(APPEND CMAKE_PREFIX_PATH ${ORVANTA_WINDOWS_PREFIXES})
list(APPEND CMAKE_FIND_ROOT_PATH ${ORVANTA_WINDOWS_PREFIXES})

function(orvanta_static_library target library)
  set(options)
  set(multi INCLUDES DEFINES LINKS)
  cmake_parse_arguments(ARG "" "" "${multi}" ${ARGN})
  # Found anew at every configure: a rebuilt library has a new prefix.
  unset(${target}_PATH CACHE)
  find_library(${target}_PATH NAMES ${library} PATHS ${ORVANTA_WINDOWS_PREFIXES} /usr/x86_64-w64-mingw32
    PATH_SUFFIXES lib lib64 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${target}_PATH})
  get_filename_component(dir ${${target}_PATH} DIRECTORY)
  get_filename_component(prefix ${dir} DIRECTORY)
  target_include_directories(${target} INTERFACE ${prefix}/include ${ARG_INCLUDES})
  if(ARG_DEFINES)
    target_compile_definitions(${target} INTERFACE ${ARG_DEFINES})
  endif()
  if(ARG_LINKS)
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

orvanta_static_library(ZLIB::ZLIB libz.a)
orvanta_static_library(SQLite::SQLite3 libsqlite3.a)
orvanta_static_library(OpenSSL::Crypto libcrypto.a LINKS ws2_32 crypt32 bcrypt)
orvanta_static_library(OpenSSL::SSL libssl.a LINKS OpenSSL::Crypto)
orvanta_static_library(CURL::libcurl libcurl.a DEFINES CURL_STATICLIB
  LINKS ZLIB::ZLIB ws2_32 crypt32 bcrypt secur32 iphlpapi normaliz wldap32 advapi32)
orvanta_static_library(PkgConfig::SODIUM libsodium.a DEFINES SODIUM_STATIC)
orvanta_static_library(PkgConfig::ARGON2 libargon2.a)
orvanta_static_library(cctz::cctz libcctz.a)
orvanta_static_library(PNG::PNG libpng16.a LINKS ZLIB::ZLIB)

# cpp-httplib as the header-only library of its source package, over Winsock.
unset(HTTPLIB_DIR CACHE)
find_path(HTTPLIB_DIR httplib.h PATHS ${ORVANTA_WINDOWS_PREFIXES} PATH_SUFFIXES include NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::HTTPLIB INTERFACE ${HTTPLIB_DIR})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32 crypt32)

find_package(fmt REQUIRED)

# Debian's header-only libraries, outside the cross compiler's own root.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
add_library(orvanta_debian_headers INTERFACE)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/debian-headers)
foreach(dir nlohmann kainjow)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${CMAKE_BINARY_DIR}/debian-headers/${dir})
    file(CREATE_LINK /usr/include/${dir} ${CMAKE_BINARY_DIR}/debian-headers/${dir} SYMBOLIC)
  endif()
endforeach()
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${CMAKE_BINARY_DIR}/debian-headers)

# One file that runs on a clean Windows: no DLLs of the compiler.
add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)
