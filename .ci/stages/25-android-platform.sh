#!/usr/bin/env bash
# The whole suite again against the platform's own libutils and liblog
# (LOCALCACHE_PLATFORM=android, from Debian's android-libutils-dev and
# android-liblog-dev), then the install and find_package check for that build,
# and a configuration without the platform's libraries, which must fail and
# name the packages. This build is also the warning check of everything but
# the host stand-ins (Release, -Wall -Wextra -Werror); the -Werror stage
# builds those.
set -euo pipefail
need=()
for package in cmake g++ libgtest-dev libgmock-dev libbenchmark-dev \
    android-libutils-dev android-liblog-dev; do
  dpkg -s "$package" >/dev/null 2>&1 || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -q && apt-get install -y -q "${need[@]}"
fi

build=build-android
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOCALCACHE_PLATFORM=android \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" -DLOCALCACHE_BUILD_FUZZERS=OFF
cmake --build "$build" -j"$(nproc)"
# The library must use the platform's libraries, not our stand-ins.
ldd "$build/liblocalcache.so" | grep -E 'android/lib(utils|log)\.so' \
  || { echo "liblocalcache.so does not use the platform's libutils and liblog" >&2; exit 1; }
[ ! -e "$build/liblocalcache_platform.so" ] \
  || { echo "the android build built the host stand-ins" >&2; exit 1; }
ctest --test-dir "$build" --output-on-failure

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Without the platform's libraries configuration stops and says what to install.
libdir=$(dirname "$(grep -m1 '^LOCALCACHE_ANDROID_UTILS_LIBRARY:' "$build/CMakeCache.txt" | cut -d= -f2)")
incdir=$(grep -m1 '^LOCALCACHE_ANDROID_INCLUDE_DIR:' "$build/CMakeCache.txt" | cut -d= -f2)
if cmake -S . -B "$work/missing" -DLOCALCACHE_PLATFORM=android -DLOCALCACHE_BUILD_TESTS=OFF \
    -DLOCALCACHE_BUILD_TOOLS=OFF -DLOCALCACHE_BUILD_BENCHMARKS=OFF -DLOCALCACHE_BUILD_FUZZERS=OFF \
    -DCMAKE_IGNORE_PATH="$libdir;$incdir" >"$work/missing.log" 2>&1; then
  echo "configuration without the platform's libraries succeeded" >&2
  exit 1
fi
grep -q 'android-libutils-dev and android-liblog-dev' "$work/missing.log" \
  || { cat "$work/missing.log"; echo "the failed configuration does not name the packages" >&2; exit 1; }
echo "android: configuration without the platform's libraries fails and names the packages"

# Install, then a consumer finds the package, learns its platform and runs.
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DLOCALCACHE_PLATFORM=android \
  -DLOCALCACHE_BUILD_TESTS=OFF -DLOCALCACHE_BUILD_TOOLS=OFF \
  -DLOCALCACHE_BUILD_BENCHMARKS=OFF -DLOCALCACHE_BUILD_FUZZERS=OFF \
  -DLOCALCACHE_CACHE_DIR="$work/cache/"
cmake --build "$work/build" -j"$(nproc)"
cmake --install "$work/build" --prefix "$work/prefix"
for file in lib/liblocalcache.so include/localcache/LocalCache.h \
    lib/cmake/localcache/localcacheConfig.cmake lib/cmake/localcache/localcachePlatform.cmake; do
  [ -e "$work/prefix/$file" ] || { echo "install is missing $file" >&2; exit 1; }
done
cmake -S .ci/checks/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DEXPECTED_PLATFORM=android -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
cmake --build "$work/consumer"
"$work/consumer/localcache_consumer"
