#!/usr/bin/env bash
# Prints the reliability report from the figures the fault-injection and crash
# tests left in <build>/reliability/ (ctest ran them in the normal and in the
# sanitizer build) and the fuzz stage left in build-fuzz/reliability/. Fails
# when a figure is missing, a wrong byte was served or a sanitizer reported.
set -euo pipefail

builds=(build build-asan)
missing=0
for dir in "${builds[@]}"; do
  if ! ls "$dir"/reliability/FaultInjection.*.txt "$dir"/reliability/CrashSafety.*.txt >/dev/null 2>&1; then
    echo "reliability: no figures of the fault and crash tests in $dir/reliability/"
    missing=1
  fi
done
if ! ls build-fuzz/reliability/fuzz_*.txt >/dev/null 2>&1; then
  echo "reliability: no fuzz figures in build-fuzz/reliability/"
  missing=1
fi

# Sums "name value" lines of the given files.
sum_figures() {
  cat "$@" 2>/dev/null | awk '{ total[$1] += $2 } END { for (k in total) print k, total[k] }' | sort
}
figure() {  # figure <name> <file with "name value" lines>
  awk -v key="$1" '$1 == key { print $2; found = 1 } END { if (!found) print 0 }' "$2"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for dir in "${builds[@]}"; do
  sum_figures "$dir"/reliability/FaultInjection.*.txt >"$tmp/$dir.fault"
  sum_figures "$dir"/reliability/CrashSafety.*.txt >"$tmp/$dir.crash"
done
sum_figures build-fuzz/reliability/fuzz_*.txt >"$tmp/fuzz"

row() {  # row <label> <figure> <kind: fault|crash>
  printf '  %-40s %14s %14s\n' "$1" "$(figure "$2" "$tmp/build.$3")" "$(figure "$2" "$tmp/build-asan.$3")"
}

echo "================ reliability report ================"
printf '  %-40s %14s %14s\n' "" "normal build" "ASan+UBSan"
echo "fault injection (tests/fault_injection_test.cpp)"
row "operations run" operations fault
row "  reads" reads fault
row "  writes" writes fault
row "  bytes served and checked" bytes_served fault
row "  runs (processes started on the cache)" runs fault
faults=$(cat "$tmp/build.fault" "$tmp/build-asan.fault" | awk '$1 ~ /^fault\./ { print $1 }' | sort -u)
echo " faults injected by kind"
for kind in $faults; do row "  ${kind#fault.}" "$kind" fault; done
row "  damaged spans found and removed" damaged_spans_removed fault
row "  writes refused by the full disk" writes_refused_by_full_disk fault
echo "crash safety (tests/crash_test.cpp)"
row "operations run by the killed children" operations crash
row "kills" kills crash
row "kills survived" kills_survived crash
row "  index left as before the kill" index_previous crash
row "  index left as the new complete one" index_next crash
row "  temporary index files left" temp_index_left crash
row "  span files left longer than named" span_files_with_a_tail crash
row "  bytes read back and checked" bytes_verified crash
echo "fuzzing (fuzz/, libFuzzer with ASan+UBSan)"
for file in build-fuzz/reliability/fuzz_*.txt; do
  [ -f "$file" ] || continue
  target=$(basename "$file" .txt)
  target=${target#fuzz_}
  printf '  %-40s %14s executions in %ss\n' "$target" \
    "$(figure "fuzz.$target.executions" "$tmp/fuzz")" "$(figure "fuzz.$target.seconds" "$tmp/fuzz")"
done

wrong=0
for dir in "${builds[@]}"; do
  for kind in fault crash; do
    wrong=$((wrong + $(figure wrong_bytes "$tmp/$dir.$kind")))
  done
done
pattern='ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer'
reports=0
for log in build-asan/Testing/Temporary/LastTest.log build-fuzz/logs/*.log; do
  [ -f "$log" ] || continue
  reports=$((reports + $(grep -cE "$pattern" "$log" || true)))
done
kills=$(( $(figure kills_survived "$tmp/build.crash") + $(figure kills_survived "$tmp/build-asan.crash") ))
echo "----------------------------------------------------"
printf '  %-40s %14s\n' "kills survived (both builds)" "$kills"
printf '  %-40s %14s\n' "wrong bytes served (must be 0)" "$wrong"
printf '  %-40s %14s\n' "sanitizer reports (must be 0)" "$reports"
echo "===================================================="

if [ "$missing" -ne 0 ] || [ "$wrong" -ne 0 ] || [ "$reports" -ne 0 ]; then
  echo "reliability: FAILED"
  exit 1
fi
echo "reliability: passed"
