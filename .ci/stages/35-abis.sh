#!/usr/bin/env bash
# The library and its tests on three more ABIs, cross-compiled with Debian's
# cross compilers and the toolchain files in cmake/toolchains/:
#   i686 (32-bit x86: long and size_t are 32 bits) runs natively through the
#     sysroot's loader, every test of the suite at full counts, the tools'
#     tests included;
#   arm64 and armhf run under qemu-user with the cross sysroot: every test in
#     tests/, the fault and crash harnesses at reduced counts. The tools and
#     their test are not built there: that test starts the demo and the
#     inspector from a shell, and qemu-user cannot start a foreign program for
#     a host process.
# Release builds (at -O1) with -Werror; GoogleTest is compiled from its source.
# Takes about 3 minutes on 2 cores (2 min 40 s measured on a busy machine).
set -euo pipefail
root=$(pwd)
need=()
for pkg in g++-i686-linux-gnu g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user libgtest-dev cmake; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "abis: installing ${need[*]}"
  apt-get update -q && apt-get install -y -q "${need[@]}"
fi

# i686 programs run natively where the kernel runs 32-bit x86 programs;
# elsewhere under qemu-i386, and then without the tools' test, as on ARM.
i686_extra=""
probe=$(mktemp -d)
printf 'int main(void) { return 0; }\n' >"$probe/probe.c"
if ! { i686-linux-gnu-gcc "$probe/probe.c" -o "$probe/probe" \
         -Wl,--dynamic-linker=/usr/i686-linux-gnu/lib/ld-linux.so.2 && "$probe/probe"; } 2>/dev/null; then
  echo "abis: this kernel does not run i686 programs; they run under qemu-i386"
  i686_extra="-DCMAKE_CROSSCOMPILING_EMULATOR=qemu-i386;-L;/usr/i686-linux-gnu -DLOCALCACHE_BUILD_TOOLS=OFF"
fi
rm -rf "$probe"

# name:toolchain:extra cmake arguments
targets=(
  "i686:i686-linux-gnu:$i686_extra"
  "arm64:aarch64-linux-gnu:-DLOCALCACHE_BUILD_TOOLS=OFF"
  "armhf:arm-linux-gnueabihf:-DLOCALCACHE_BUILD_TOOLS=OFF"
)
# -O1: most of the stage is compiling, and the tests run as fast as at -O3.
# -Wno-psabi: armhf notes that GCC 7.1 changed how some arguments are passed.
for target in "${targets[@]}"; do
  IFS=: read -r name toolchain extra <<<"$target"
  echo "abis: building $name"
  # shellcheck disable=SC2086
  cmake -S . -B "build-$name" --toolchain "$root/cmake/toolchains/$toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror -Wno-psabi" $extra >/dev/null
  cmake --build "build-$name" -j"$(nproc)"
done

# The three builds have cache directories of their own, so they test side by
# side (each one test at a time). Under qemu the harnesses run under a third
# of their operations and a quarter of their kills.
reduced=(LOCALCACHE_FAULT_OPERATIONS=1200 LOCALCACHE_CRASH_KILLS=100)
declare -A pids
for name in i686 arm64 armhf; do
  environment=()
  [ "$name" = i686 ] && [ -z "$i686_extra" ] || environment=("${reduced[@]}")
  echo "abis: testing $name"
  env "${environment[@]}" ctest --test-dir "build-$name" -j1 --output-on-failure \
    >"build-$name/ctest.log" 2>&1 &
  pids[$name]=$!
done
status=0
summary=""
for name in i686 arm64 armhf; do
  if ! wait "${pids[$name]}"; then
    status=1
    cat "build-$name/ctest.log"
  fi
  result=$(grep -E 'tests passed' "build-$name/ctest.log" || echo "no result")
  summary+=$(printf '  %-6s %s' "$name" "$result")$'\n'
done
printf 'abis:\n%s' "$summary"
exit $status
