#!/usr/bin/env bash
# Real media over real HTTP: installs FFmpeg (tool and development files),
# libcurl's development files (its GnuTLS flavour: FFmpeg loads GnuTLS already),
# nginx, openssl, vde2 and iproute2 when missing, builds localcache_play and
# runs its real-server test (every kind of media on loopback, then the small
# files through the kernel's TCP over a wirefilter link between two network
# namespaces, in both profiles), its scripted-origin test (an origin that lies,
# changes or stalls) and its real-time check, which here must not skip, the
# link part included (this stage runs as root).
set -euo pipefail
need=()
for pkg in ffmpeg libavformat-dev libavcodec-dev libavutil-dev libcurl4-gnutls-dev nginx \
  pkg-config vde2 iproute2; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
command -v python3 >/dev/null || need+=(python3)
command -v openssl >/dev/null || need+=(openssl)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  # The test starts its own nginx; keep the package from starting the system's.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && made_policy=1
  fi
  status=0
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" || status=$?
  [ "$made_policy" = 1 ] && rm -f "$policy"
  [ "$status" = 0 ]
fi
ffmpeg -version | head -n 1
nginx -v
pkg-config --modversion libcurl
ip -V
# A build directory of its own: the first configure of build/ may have run
# before FFmpeg was installed, and CMake keeps that result.
cmake -S . -B build-play -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOCALCACHE_BUILD_BENCHMARKS=OFF \
  -DLOCALCACHE_BUILD_FUZZERS=OFF -DLOCALCACHE_REQUIRE_PLAY_TEST=ON -DLOCALCACHE_PLAY_TEST_LINK=ON
cmake --build build-play -j"$(nproc)" --target localcache_play
ctest --test-dir build-play -R '^localcache_play_real_server$' --output-on-failure -V
ctest --test-dir build-play -R '^localcache_play_scripted_origin$' --output-on-failure -V
ctest --test-dir build-play -R '^localcache_play_realtime$' --output-on-failure -V
