# The self-contained Linux build (CORVANE_STATIC): every library but the C library is
# linked from its static archive, so the binary runs on any x86-64 Linux with a glibc
# at least as new as the build machine's. Debian's libfmt-dev ships no static archive,
# so fmt is used header-only.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json system)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

find_path(CORVANE_FMT_INCLUDE_DIR fmt/format.h REQUIRED)
add_library(corvane_fmt_header_only INTERFACE)
target_include_directories(corvane_fmt_header_only SYSTEM INTERFACE ${CORVANE_FMT_INCLUDE_DIR})
target_compile_definitions(corvane_fmt_header_only INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS corvane_fmt_header_only)

find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
find_library(UTF8PROC_LIBRARY NAMES libutf8proc.a REQUIRED)
add_library(PkgConfig::UTF8PROC STATIC IMPORTED)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES
  IMPORTED_LOCATION ${UTF8PROC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${UTF8PROC_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

find_package(Threads REQUIRED)
add_link_options(-static-libstdc++ -static-libgcc)
