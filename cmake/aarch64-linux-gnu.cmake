# Cross build for aarch64 Linux with Debian's cross compiler (crossbuild-essential-arm64)
# against Debian's arm64 libraries, installed beside the amd64 ones (multiarch: the
# :arm64 -dev packages, in /usr/lib/aarch64-linux-gnu). The programs run on this machine
# through qemu-aarch64 (scripts/qemu-aarch64-run), which ctest puts in front of every
# test program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Package configuration files and libraries are looked up in the arm64 folders only.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu-aarch64-run)
