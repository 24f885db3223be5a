// The player's two clocks: the monotonic one that every wait, deadline and
// duration of a play is measured on, and the wall clock a segment's start is
// written in, so that a test can match it with its own server's log.
#pragma once

#include <time.h>

#include <limits>

namespace localcache_play {

// A monotonic time that never comes: no deadline.
constexpr double kNever = std::numeric_limits<double>::infinity();

// Seconds on the monotonic clock.
inline double nowSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds since the epoch on the wall clock.
inline double wallClockSeconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace localcache_play
