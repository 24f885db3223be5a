#!/usr/bin/env bash
# Installs the library to a temporary prefix and builds and runs a consumer
# that finds it with find_package(localcache) and links localcache::localcache.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DLOCALCACHE_BUILD_TESTS=OFF -DLOCALCACHE_BUILD_TOOLS=OFF \
  -DLOCALCACHE_BUILD_BENCHMARKS=OFF -DLOCALCACHE_BUILD_FUZZERS=OFF \
  -DLOCALCACHE_CACHE_DIR="$work/cache/"
cmake --build "$work/build" -j"$(nproc)"
cmake --install "$work/build" --prefix "$work/prefix"
for file in lib/liblocalcache.so lib/liblocalcache_platform.so include/localcache/LocalCache.h \
    include/localcache/platform/utils/String8.h include/localcache/platform/android/log.h \
    lib/cmake/localcache/localcacheConfig.cmake; do
  [ -e "$work/prefix/$file" ] || { echo "install is missing $file" >&2; exit 1; }
done
cmake -S .ci/checks/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
cmake --build "$work/consumer"
"$work/consumer/localcache_consumer"
