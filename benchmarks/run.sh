#!/usr/bin/env bash
# Builds the benchmark binary (Release, in build-bench/ or $LOCALCACHE_BENCH_BUILD)
# and runs it; its output ends with the tables of throughput and ratios.
# Arguments go to the binary, e.g. --benchmark_filter=read. The library's log
# lines on stderr are dropped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LOCALCACHE_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOCALCACHE_BUILD_BENCHMARKS=ON \
  -DLOCALCACHE_BUILD_TESTS=OFF -DLOCALCACHE_BUILD_TOOLS=OFF -DLOCALCACHE_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target localcache_benchmark >/dev/null
"$build/benchmarks/localcache_benchmark" "$@" 2>/dev/null
