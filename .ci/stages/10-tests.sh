#!/usr/bin/env bash
# The README's test command, word for word.
set -euo pipefail
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j"$(nproc)" && ctest --test-dir build --output-on-failure
