#!/usr/bin/env bash
# Runs the benchmark binary for a few seconds, to show that it builds and runs
# and that every store gives back the bytes it was given (the binary exits
# non-zero when a benchmark fails). No timing is checked.
set -euo pipefail
benchmarks/run.sh --benchmark_min_time=0.01 \
  --benchmark_filter='calculateKey|touchSpan/10$|write/256KiB|read/1MiB|randomRead|startup/1000/'
