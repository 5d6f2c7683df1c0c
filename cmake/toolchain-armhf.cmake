# Cross build for 32-bit ARM Linux (armhf, ILP32) with Debian's cross compiler
# against the armhf -dev packages co-installed through multiarch
# (scripts/install-armhf-deps.sh). Test executables run under qemu-arm: CTest
# and gtest_discover_tests go through CMAKE_CROSSCOMPILING_EMULATOR.
#   cmake -S . -B build/armhf -G Ninja --toolchain cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# 64-bit off_t everywhere, as on the device build: no interface we call
# (OpenSSL, SQLite, Boost, TinyXML, zlib/minizip) carries off_t, and zlib
# switches to its 64-bit entry points by itself. 64-bit time_t (_TIME_BITS=64)
# is left out: Debian 12's armhf libraries are built with a 32-bit time_t, so
# the two would disagree on any time_t or struct timespec/stat crossing into
# them; the product keeps its own times in int64_t instead, and its calendar
# conversions (oxa_system's datetime.cc, compiled with _TIME_BITS=64) reach the
# C library's 64-bit time functions.
# -Wno-psabi: GCC notes on every std::pair/vector of 64-bit members that
# their parameter passing changed in GCC 7.1; all our ARM code is built by
# one compiler, so the note only buries real warnings.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
# Line tables only, as in the sanitizer builds: enough for a backtrace, and
# full debug info made the cold cross build of the service much slower; -O1
# compiles about 13% faster than -O2 (the stage tests layouts and behaviour,
# not speed).
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "Flags of RelWithDebInfo builds")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "Flags of RelWithDebInfo builds")

# The multiarch root is the sysroot: armhf headers and libraries live under
# /usr/include/arm-linux-gnueabihf and /usr/lib/arm-linux-gnueabihf, which the
# search paths reach through CMAKE_LIBRARY_ARCHITECTURE.
set(VYL_ARMHF_SYSROOT "/" CACHE PATH "Root that holds the armhf libraries for qemu-arm")
find_program(VYL_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VYL_QEMU_ARM} -L ${VYL_ARMHF_SYSROOT})

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
