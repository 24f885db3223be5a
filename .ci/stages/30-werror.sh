#!/usr/bin/env bash
# Builds everything warning-free with -Wall -Wextra -Werror.
set -euo pipefail
cmake -S . -B build-werror -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
  -DLOCALCACHE_BUILD_FUZZERS=OFF
cmake --build build-werror -j"$(nproc)"
