# 32-bit x86 (i686) with Debian's cross compiler (g++-i686-linux-gnu), where
# long and size_t are 32 bits:
#   cmake -S . -B build-i686 --toolchain cmake/toolchains/i686-linux-gnu.cmake
# The executables ask for the sysroot's own loader and libraries, so an x86-64
# host whose kernel runs 32-bit programs runs them directly, without an
# emulator; ctest, test discovery and the tests' child processes (the tools'
# test runs the demo and the inspector) all work that way. On a host without
# 32-bit support add
#   -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-i386;-L;/usr/i686-linux-gnu"
set(CMAKE_SYSTEM_PROCESSOR i686)
set(localcache_triple i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=${localcache_sysroot}/lib/ld-linux.so.2 -Wl,-rpath,${localcache_sysroot}/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath,${localcache_sysroot}/lib")
