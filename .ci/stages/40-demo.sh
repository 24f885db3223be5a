#!/usr/bin/env bash
# The README's demo command, word for word: builds the demo and plays the
# default content through the cache; a wrong byte or a cache failure fails it.
set -euo pipefail
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j"$(nproc)" --target localcache_demo && build/tools/localcache_demo
