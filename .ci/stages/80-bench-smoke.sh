#!/usr/bin/env bash
# Builds the benchmark binary in a build directory of its own and runs it for
# a few seconds, to show that it runs and that every store gives back the
# bytes it was given (the binary exits non-zero when a benchmark fails). No
# timing is checked.
set -euo pipefail
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLOCALCACHE_BUILD_BENCHMARKS=ON \
  -DLOCALCACHE_BUILD_TESTS=OFF -DLOCALCACHE_BUILD_TOOLS=OFF -DLOCALCACHE_BUILD_FUZZERS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target localcache_benchmark
build-bench/benchmarks/localcache_benchmark --benchmark_min_time=0.01 \
  --benchmark_filter='calculateKey|touchSpan/10$|write/256KiB|read/1MiB|randomRead|startup/1000/' \
  2>/dev/null
