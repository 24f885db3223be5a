#!/usr/bin/env bash
# Warning-free with -Wall -Wextra -Werror, in Release: the platform stage's
# build checks the library, its tests, the tools and the benchmarks against
# the platform's headers; this one builds what only the host layer compiles,
# its stand-ins and the library and platform test against their headers.
# The ABI stage builds every test against them too, at -O1.
set -euo pipefail
cmake -S . -B build-werror -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
  -DLOCALCACHE_BUILD_FUZZERS=OFF
cmake --build build-werror -j"$(nproc)" --target localcache_platform localcache platform_test
