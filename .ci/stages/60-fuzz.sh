#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, the library instrumented too, under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each target for a
# bounded time from its seed corpus in fuzz/corpus/. Any crash, failed check or
# sanitizer report fails the stage. Executions per target are left in
# build-fuzz/reliability/ for the reliability report.
set -euo pipefail
root=$(pwd)
build="$root/build-fuzz"
seconds=${LOCALCACHE_FUZZ_SECONDS:-}
if [ -z "$seconds" ]; then
  # The four targets of the library one after the other, 2 minutes (80 s on
  # a small machine), then the engine's two parsers for a third of one's time.
  if [ "$(nproc)" -ge 4 ]; then seconds=30; else seconds=20; fi
fi

# Saves fsync the index; a memory file system keeps the fuzzers fast.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  cache="/dev/shm/localcache-fuzz-$$/"
else
  cache="$build/cache/"
fi
# The fuzzers plant links to files beside the cache directory, in "<cache>-outside/".
cleanup() { rm -rf "$cache" "${cache%/}-outside"; }
trap cleanup EXIT

flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLOCALCACHE_BUILD_TESTS=OFF -DLOCALCACHE_BUILD_TOOLS=OFF -DLOCALCACHE_BUILD_BENCHMARKS=OFF \
  -DLOCALCACHE_BUILD_FUZZERS=ON -DLOCALCACHE_CACHE_DIR="$cache" -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$build" -j"$(nproc)"

mkdir -p "$build/reliability" "$build/logs" "$build/artifacts"
status=0
for target in span_name index_file cache_directory operations content_range validators; do
  # The engine's parsers read one short header or a small file: their
  # coverage stops growing within the first second (about 100,000 inputs).
  target_seconds=$seconds
  case "$target" in content_range|validators) target_seconds=$(( seconds / 3 )) ;; esac
  binary="$build/fuzz/${target}_fuzzer"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary was not built (no libFuzzer in clang?)"
    exit 1
  fi
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/logs/$target.log"
  echo "fuzz: $target for ${target_seconds}s"
  # -close_fd_mask=2 silences the library's log; libFuzzer keeps its own
  # stream for its output and the sanitizer reports.
  set +e
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$binary" "$corpus" "$root/fuzz/corpus/$target" -max_total_time="$target_seconds" \
    -timeout=20 -rss_limit_mb=2048 -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1
  rc=$?
  set -e
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz check failed' "$log" || true)
  printf 'fuzz.%s.executions %s\nfuzz.%s.seconds %s\n' "$target" "${executions:-0}" "$target" "$target_seconds" \
    >"$build/reliability/fuzz_$target.txt"
  echo "fuzz: $target ran ${executions:-0} inputs, exit code $rc, $reports reports"
  if [ "$rc" -ne 0 ] || [ "$reports" -ne 0 ] || [ -z "$executions" ]; then
    tail -n 60 "$log"
    ls "$build/artifacts" 2>/dev/null || true
    status=1
  fi
done
exit $status
