# Writes a C++ source file that defines corvane::admin::DashboardPage() over the bytes of
# a file. Run as: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed.cmake
# Plain CMake, so that every build host and target (cross-compiled Windows included)
# embeds the page the same way.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from dashboard.html by embed.cmake; do not edit.
#include \"admin/dashboard.hpp\"

namespace corvane::admin {

namespace {

// One byte more than the page, so that an empty page still makes a valid array.
constexpr unsigned char kPage[] = {
${bytes}0x00};

}  // namespace

std::string_view DashboardPage() noexcept { return {reinterpret_cast<const char*>(kPage), ${size}}; }

}  // namespace corvane::admin
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
