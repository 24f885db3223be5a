// What the player measures of its own process, for the summary and the
// comparison: the bytes its link received, its CPU time and peak memory, and
// the disk FFmpeg's cache: protocol holds. Each reads /proc or getrusage and
// says what it returns when that fails.
#pragma once

#include <stdint.h>

namespace localcache_play {

// The bytes received by the network interfaces of this process's network
// namespace, the loopback left out, from /proc/self/net/dev; -1 when it cannot
// be read. In a namespace of its own, as the tests run the player, these are
// exactly the bytes of its link.
int64_t readLinkBytes();

// The whole run's CPU time (user and system, every thread) and peak resident
// size; -1 when getrusage fails.
struct Usage {
    double cpuSeconds = -1;
    int64_t peakRssKib = -1;
};

Usage readUsage();

// The disk space FFmpeg's cache: protocol holds: the blocks of the temporary
// "ffcache" file it keeps open (unlinked) in this process, found among the
// process's open files; 0 when there is none. It only grows while the input
// is open.
int64_t measureFfmpegCacheFile();

}  // namespace localcache_play
