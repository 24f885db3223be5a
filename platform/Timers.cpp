/*
 * Folds a clock_gettime reading into one nanosecond count; any clock but SYSTEM_TIME_REALTIME
 * reads CLOCK_MONOTONIC.
 */
#include <utils/Timers.h>

#include <time.h>

nsecs_t systemTime(int clock) {
    struct timespec now = {0, 0};
    clock_gettime(clock == SYSTEM_TIME_REALTIME ? CLOCK_REALTIME : CLOCK_MONOTONIC, &now);
    return static_cast<nsecs_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}
