// Host stand-in for the platform's clock call.
#pragma once

#include <stdint.h>

typedef int64_t nsecs_t;

enum {
    SYSTEM_TIME_REALTIME = 0,   // wall clock
    SYSTEM_TIME_MONOTONIC = 1,  // time since an unspecified start, never steps back
};

// Returns the time of the given clock in nanoseconds.
nsecs_t systemTime(int clock = SYSTEM_TIME_MONOTONIC);
