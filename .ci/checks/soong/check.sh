#!/usr/bin/env bash
# Runs the Android.bp check (androidbp_test.go) against Soong's Go packages
# from Debian's golang-android-soong-dev, in GOPATH mode. Everything it builds
# stays in the build folder given (default: build-soong in the project).
#   .ci/checks/soong/check.sh [build folder] [go test flags...]
# It leaves the sources of the device test binary liblocalcache_test in
# <build folder>/device_test_sources.txt.
# LOCALCACHE_SOURCE_DIR, when set, names another project tree to check.
# CMake configures the project first (nothing built) to list the library's
# sources for the comparison.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build-soong}
shift || true
mkdir -p "$build"
build=$(cd "$build" && pwd)

source_dir="${LOCALCACHE_SOURCE_DIR:-$root}"
cmake -S "$source_dir" -B "$build/cmake" -DLOCALCACHE_BUILD_TESTS=OFF -DLOCALCACHE_BUILD_TOOLS=OFF \
  -DLOCALCACHE_BUILD_BENCHMARKS=OFF -DLOCALCACHE_BUILD_FUZZERS=OFF -DLOCALCACHE_INSTALL=OFF >/dev/null

package="$build/gopath/src/localcache/soongcheck"
mkdir -p "$package"
cp "$here"/*.go "$package/"

export GO111MODULE=off
export GOPATH="$build/gopath:/usr/share/gocode"
export GOCACHE="$build/gocache"
export GOFLAGS=
cd "$package"
go test -count=1 "$@" . -args -source-dir="$source_dir" -cmake-sources="$build/cmake/localcache_sources.txt" \
  -write-test-sources="$build/device_test_sources.txt"
