# arm64 (aarch64) with Debian's cross compiler (g++-aarch64-linux-gnu); ctest
# and test discovery run the programs under qemu-user with the cross sysroot:
#   cmake -S . -B build-arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(localcache_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${localcache_sysroot})
