#!/usr/bin/env bash
# Prints the reliability report from the figures the fault-injection, crash
# and power-cut tests left in <build>/reliability/ (ctest ran them in the
# normal and in the sanitizer build) and the fuzz stage left in
# build-fuzz/reliability/. Fails when a figure is missing, a wrong byte was
# served, a span or a content was lost where nothing may be lost, a power cut
# was not survived, a file outside the cache directory changed, or a
# sanitizer reported.
#
# LOCALCACHE_RELIABILITY_BUILDS names the build folders (default
# "build build-asan"), LOCALCACHE_RELIABILITY_FUZZ the fuzz build folder
# (default build-fuzz; "none" for a report without fuzzing); tests/long_run.sh
# prints its report with them.
set -euo pipefail

read -r -a builds <<<"${LOCALCACHE_RELIABILITY_BUILDS:-build build-asan}"
fuzz=${LOCALCACHE_RELIABILITY_FUZZ:-build-fuzz}
missing=0
for dir in "${builds[@]}"; do
  for kind in FaultInjection CrashSafety PowerCut; do
    if ! ls "$dir"/reliability/$kind.*.txt >/dev/null 2>&1; then
      echo "reliability: no figures of the $kind tests in $dir/reliability/"
      missing=1
    fi
  done
done
if [ "$fuzz" != none ] && ! ls "$fuzz"/reliability/fuzz_*.txt >/dev/null 2>&1; then
  echo "reliability: no fuzz figures in $fuzz/reliability/"
  missing=1
fi

# Sums "name value" lines of the given files.
sum_figures() {
  cat "$@" 2>/dev/null | awk '{ total[$1] += $2 } END { for (k in total) printf "%s %.0f\n", k, total[k] }' | sort
}
figure() {  # figure <name> <file with "name value" lines>
  awk -v key="$1" '$1 == key { print $2; found = 1 } END { if (!found) print 0 }' "$2"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for i in "${!builds[@]}"; do
  sum_figures "${builds[$i]}"/reliability/FaultInjection.*.txt >"$tmp/$i.fault"
  sum_figures "${builds[$i]}"/reliability/CrashSafety.*.txt >"$tmp/$i.crash"
  sum_figures "${builds[$i]}"/reliability/PowerCut.*.txt >"$tmp/$i.power"
done
if [ "$fuzz" != none ]; then sum_figures "$fuzz"/reliability/fuzz_*.txt >"$tmp/fuzz"; fi

title() {
  local dir
  printf '  %-56s' ""
  for dir in "${builds[@]}"; do
    case "$dir" in
      build) printf ' %14s' "normal build" ;;
      build-asan) printf ' %14s' "ASan+UBSan" ;;
      *) printf ' %14s' "$dir" ;;
    esac
  done
  echo
}
row() {  # row <label> <figure> <kind: fault|crash|power>
  local i
  printf '  %-56s' "$1"
  for i in "${!builds[@]}"; do printf ' %14s' "$(figure "$2" "$tmp/$i.$3")"; done
  echo
}
total() {  # total <figure> <kind>...: the figure summed over the builds and kinds
  local name=$1 sum=0 i kind
  shift
  for i in "${!builds[@]}"; do
    for kind in "$@"; do sum=$((sum + $(figure "$name" "$tmp/$i.$kind"))); done
  done
  echo "$sum"
}

echo "==================== reliability report ===================="
title
echo "fault injection (tests/fault_injection_test.cpp)"
row "operations run" operations fault
row "  reads" reads fault
row "  writes" writes fault
row "  bytes served and checked" bytes_served fault
row "  runs (processes started on the cache)" runs fault
faults=$(cat "$tmp"/*.fault | awk '$1 ~ /^fault\./ { print $1 }' | sort -u)
echo " faults injected by kind"
for kind in $faults; do row "  ${kind#fault.}" "$kind" fault; done
row "  damaged spans found and removed" damaged_spans_removed fault
row "  writes refused by the full disk" writes_refused_by_full_disk fault
row "  index saves done again after a failed one" index_saves_done_again fault
row "  contents lost while the disk stayed full" contents_lost_while_the_disk_stayed_full fault
row "  contents lost after a failed save (must be 0)" contents_lost_after_a_failed_save fault
row "  files outside the cache directory changed (must be 0)" outside_files_changed fault
echo "crash safety (tests/crash_test.cpp)"
row "operations run by the killed children" operations crash
row "kills" kills crash
row "kills survived" kills_survived crash
row "  index left as before the kill" index_previous crash
row "  index left as the new complete one" index_next crash
row "  temporary index files left" temp_index_left crash
row "  span files left longer than named" span_files_with_a_tail crash
row "    appended to after the kill" span_files_with_a_tail_appended_to crash
row "    dropped (must be 0)" span_files_with_a_tail_dropped crash
row "  bytes read back and checked" bytes_verified crash
echo "power cuts (tests/crash_test.cpp, PowerCut)"
row "power cuts simulated" power_cuts power
row "power cuts survived" power_cuts_survived power
row "  operations run" operations power
row "  span files kept as named" power.span_files_as_named power
row "  span files cut shorter than named" power.span_files_shorter_than_named power
row "  span files left longer than named" power.span_files_longer_than_named power
row "  renames of span files undone" power.renames_undone power
row "  index back to the previous one" power.index_previous power
row "  index the latest one" power.index_latest power
row "  temporary index files left" power.temporary_index_left power
row "  bytes read back and checked" bytes_verified power
row "  wrong bytes served (must be 0)" wrong_bytes power
if [ "$fuzz" != none ]; then
  echo "fuzzing (fuzz/, libFuzzer with ASan+UBSan)"
  for file in "$fuzz"/reliability/fuzz_*.txt; do
    [ -f "$file" ] || continue
    target=$(basename "$file" .txt)
    target=${target#fuzz_}
    printf '  %-56s %14s executions in %ss\n' "$target" \
      "$(figure "fuzz.$target.executions" "$tmp/fuzz")" "$(figure "fuzz.$target.seconds" "$tmp/fuzz")"
  done
fi

wrong=$(total wrong_bytes fault crash power)
dropped=$(total span_files_with_a_tail_dropped crash)
lost=$(total contents_lost_after_a_failed_save fault)
outside=$(total outside_files_changed fault)
cuts=$(total power_cuts power)
survived=$(total power_cuts_survived power)
pattern='ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer'
reports=0
logs=()
for dir in "${builds[@]}"; do logs+=("$dir/Testing/Temporary/LastTest.log"); done
if [ "$fuzz" != none ]; then logs+=("$fuzz"/logs/*.log); fi
for log in "${logs[@]}"; do
  [ -f "$log" ] || continue
  reports=$((reports + $(grep -cE "$pattern" "$log" || true)))
done
kills=$(total kills_survived crash)
echo "------------------------------------------------------------"
printf '  %-56s %14s\n' "kills survived (all builds)" "$kills"
printf '  %-56s %14s\n' "power cuts survived (all builds)" "$survived of $cuts"
printf '  %-56s %14s\n' "spans with a tail dropped (must be 0)" "$dropped"
printf '  %-56s %14s\n' "contents lost after a failed save (must be 0)" "$lost"
printf '  %-56s %14s\n' "wrong bytes served (must be 0)" "$wrong"
printf '  %-56s %14s\n' "files outside the cache directory changed (must be 0)" "$outside"
printf '  %-56s %14s\n' "sanitizer reports (must be 0)" "$reports"
echo "============================================================"

if [ "$missing" -ne 0 ] || [ "$wrong" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$dropped" -ne 0 ] ||
   [ "$lost" -ne 0 ] || [ "$outside" -ne 0 ] || [ "$cuts" -eq 0 ] || [ "$survived" -ne "$cuts" ]; then
  echo "reliability: FAILED"
  exit 1
fi
echo "reliability: passed"
