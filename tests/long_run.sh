#!/usr/bin/env bash
# The long reliability run: at least 1,000,000 fault-injected operations,
# 3,000 SIGKILLs and 10,000 simulated power cuts, then the reliability report
# of .ci/stages/70-reliability.sh over all of them.
#
# The tests of one build share the cache directory compiled into it, so the
# work is split over JOBS builds (build-long-1/ ... build-long-JOBS/, each with
# its own cache directory and seed) that run at the same time; their figures
# are gathered in build-long/reliability/.
#
# Usage, from the source tree: tests/long_run.sh
#   LOCALCACHE_LONG_JOBS        builds run at the same time (default 4)
#   LOCALCACHE_LONG_OPERATIONS  fault-injected operations in all (default 1,020,000)
#   LOCALCACHE_LONG_KILLS       kills in all (default 3,000)
#   LOCALCACHE_LONG_CUTS        power cuts in all (default 10,000)
#   LOCALCACHE_LONG_SEED        the first build's seed (default 0x10e90001)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${LOCALCACHE_LONG_JOBS:-4}
operations=${LOCALCACHE_LONG_OPERATIONS:-1020000}
kills=${LOCALCACHE_LONG_KILLS:-3000}
cuts=${LOCALCACHE_LONG_CUTS:-10000}
seed=$((${LOCALCACHE_LONG_SEED:-0x10e90001}))
# The fault tests make three random runs each; each build takes its share.
per_run=$(( (operations + 3 * jobs - 1) / (3 * jobs) ))
per_kills=$(( (kills + jobs - 1) / jobs ))
per_cuts=$(( (cuts + jobs - 1) / jobs ))
threads=$(( $(nproc) / jobs ))
[ "$threads" -ge 1 ] || threads=1

start=$(date +%s)
for k in $(seq 1 "$jobs"); do
  build="$root/build-long-$k"
  (cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DLOCALCACHE_BUILD_TOOLS=OFF -DLOCALCACHE_BUILD_BENCHMARKS=OFF -DLOCALCACHE_BUILD_FUZZERS=OFF \
     >"$build.log" 2>&1 &&
   cmake --build "$build" -j"$threads" --target fault_injection_test crash_test >>"$build.log" 2>&1) &
done
wait
echo "long run: built $jobs builds in $(( $(date +%s) - start )) s"

start=$(date +%s)
pids=()
for k in $(seq 1 "$jobs"); do
  build="$root/build-long-$k"
  rm -rf "$build/reliability"
  (export LOCALCACHE_SEED=$((seed + k - 1))
   LOCALCACHE_FAULT_OPERATIONS=$per_run "$build/tests/fault_injection_test" >"$build/fault.log" 2>&1
   LOCALCACHE_CRASH_KILLS=$per_kills LOCALCACHE_CRASH_SECONDS=100000 LOCALCACHE_POWER_CUTS=$per_cuts \
     "$build/tests/crash_test" >"$build/crash.log" 2>&1) &
  pids+=($!)
done
status=0
for k in $(seq 1 "$jobs"); do
  if ! wait "${pids[$((k - 1))]}"; then
    echo "long run: build-long-$k failed; see build-long-$k/fault.log and crash.log"
    grep -hE 'Failure|Which is' "build-long-$k/fault.log" "build-long-$k/crash.log" | head -n 20 || true
    status=1
  fi
done
echo "long run: ran in $(( $(date +%s) - start )) s"

gathered="$root/build-long/reliability"
rm -rf "$gathered"
mkdir -p "$gathered"
for k in $(seq 1 "$jobs"); do
  for file in "$root/build-long-$k"/reliability/*.txt; do
    [ -f "$file" ] || continue
    cp "$file" "$gathered/$(basename "$file" .txt).$k.txt"
  done
done
LOCALCACHE_RELIABILITY_BUILDS="build-long" LOCALCACHE_RELIABILITY_FUZZ=none \
  bash "$root/.ci/stages/70-reliability.sh" || status=1
exit $status
