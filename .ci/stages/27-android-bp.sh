#!/usr/bin/env bash
# Android.bp checked by the platform's own tools: bpfmt finds nothing to
# reformat, and Soong's cc module types (Debian's golang-android-soong-dev, in
# GOPATH mode) parse it and prepare liblocalcache and liblocalcache_test for
# arm64 and arm without an error, compiling the library's CMake sources
# (.ci/checks/soong/check.sh); then the device test binary is built from the
# sources Soong gives it and run here. Everything built stays in build-soong/.
set -euo pipefail
need=()
for package in cmake blueprint-tools golang-go golang-android-soong-dev \
    golang-github-google-blueprint-dev golang-goprotobuf-dev \
    g++ libgtest-dev android-libutils-dev android-liblog-dev; do
  dpkg -s "$package" >/dev/null 2>&1 || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -q && apt-get install -y -q "${need[@]}"
fi

diff=$(bpfmt -d Android.bp)
if [ -n "$diff" ]; then
  printf '%s\n' "$diff"
  echo "Android.bp is not formatted as bpfmt formats it" >&2
  exit 1
fi
echo "android-bp: bpfmt -d Android.bp prints nothing"

.ci/checks/soong/check.sh build-soong -v

# The device test binary as Soong puts it together, built here against the
# platform's host libutils and liblog and run: its test files must link into
# one program and pass there side by side. At -O1 without debug information:
# half the compile time of -O2 -g (37 s against 68 s on 2 cores), the same
# time to run.
cmake -S .ci/checks/soong/device_test -B build-soong/device_test -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DDEVICE_TEST_SOURCES="$(pwd)/build-soong/device_test_sources.txt"
cmake --build build-soong/device_test -j"$(nproc)"
build-soong/device_test/liblocalcache_test
