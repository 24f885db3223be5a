#!/usr/bin/env bash
# Runs the fuzz targets at the same time for SECONDS each (default 600)
# under AddressSanitizer and UndefinedBehaviorSanitizer, from their seed
# corpora, and prints the inputs each executed. The targets empty the cache
# directory compiled into the library after every input, so each is built in
# a folder of its own (build-fuzz-<target>/) with a cache directory of its own.
# Usage: fuzz/run_all.sh [SECONDS]   (from the source tree; needs clang)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
targets=(span_name index_file cache_directory operations content_range validators)
jobs=$(( $(nproc) / ${#targets[@]} ))
[ "$jobs" -ge 1 ] || jobs=1
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base="$root"; fi
caches=()
cleanup() { for cache in "${caches[@]}"; do rm -rf "$cache"; done; }
trap cleanup EXIT

for target in "${targets[@]}"; do
  build="$root/build-fuzz-$target"
  cache="$base/localcache-fuzz-$target-$$/"
  rm -rf "$build/CMakeCache.txt"  # a cache directory of an earlier run is compiled in
  caches+=("$cache")
  mkdir -p "$build"
  (CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DLOCALCACHE_BUILD_TESTS=OFF -DLOCALCACHE_BUILD_TOOLS=OFF -DLOCALCACHE_BUILD_BENCHMARKS=OFF \
     -DLOCALCACHE_BUILD_FUZZERS=ON -DLOCALCACHE_CACHE_DIR="$cache" -DCMAKE_CXX_FLAGS="$flags" \
     >"$build/configure.log" &&
   cmake --build "$build" -j"$jobs" --target "${target}_fuzzer" >"$build/build.log") &
done
wait

pids=()
for target in "${targets[@]}"; do
  build="$root/build-fuzz-$target"
  mkdir -p "$build/corpus" "$build/artifacts"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/${target}_fuzzer" "$build/corpus" "$root/fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" >"$build/fuzz.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  log="$root/build-fuzz-$target/fuzz.log"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz check failed' "$log" || true)
  printf 'fuzz: %-16s %12s inputs in %ss, exit code %s, %s reports\n' "$target" "${executions:-0}" "$seconds" "$rc" "$reports"
  if [ "$rc" -ne 0 ] || [ "$reports" -ne 0 ] || [ -z "$executions" ]; then
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
