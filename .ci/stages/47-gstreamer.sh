#!/usr/bin/env bash
# The GStreamer binding: installs GStreamer's development files, its tools and
# the plugins whose demuxers and decoders the media need, with what the
# engine and the test need besides (libcurl's development files, ffmpeg for
# the media, openssl for the https rows), when missing; builds the plugin,
# its unit test and localcache_gst_check in a build directory of its own, and
# runs both tests, which here must not skip.
set -euo pipefail
need=()
for pkg in libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad \
  gstreamer1.0-libav libcurl4-gnutls-dev ffmpeg pkg-config; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
command -v python3 >/dev/null || need+=(python3)
command -v openssl >/dev/null || need+=(openssl)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi
gst-inspect-1.0 --version | head -n 2
ffmpeg -version | head -n 1
# A build directory of its own: the first configure of build/ may have run
# before GStreamer was installed, and CMake keeps that result.
cmake -S . -B build-gst -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOCALCACHE_BUILD_BENCHMARKS=OFF \
  -DLOCALCACHE_BUILD_FUZZERS=OFF -DLOCALCACHE_REQUIRE_GST_TEST=ON
cmake --build build-gst -j"$(nproc)" --target gstlocalcache local_cache_src_test \
  localcache_gst_check
ctest --test-dir build-gst -R '^LocalCacheSrcTest\.' --output-on-failure
ctest --test-dir build-gst -R '^localcache_gst$' --output-on-failure -V
