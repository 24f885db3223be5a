# 32-bit ARM, hard-float (armhf) with Debian's cross compiler
# (g++-arm-linux-gnueabihf); ctest and test discovery run the programs under
# qemu-user with the cross sysroot:
#   cmake -S . -B build-armhf --toolchain cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(localcache_triple arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${localcache_sysroot})
