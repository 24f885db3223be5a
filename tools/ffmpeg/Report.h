// What a play measured, per segment (a pass, or the play after a seek) and
// for the run, and the two ways it is written: the summary on stdout, for a
// person, and one JSON object (--json), for the tests and the comparison.
//
// Both are written from one table of fields (Report.cpp): each figure has one
// name, its JSON key, one way to be read from a Segment or the run, and the
// summary's column it shows in, if any. A figure that was not measured (the
// engine's counts where FFmpeg does the reading, the stalls without
// --realtime) is null in the JSON and "-" in the summary.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "CachedSource.h"
#include "Measurement.h"
#include "PlayOptions.h"
#include "RangeSet.h"

namespace localcache_play {

// One segment of the play, as the player records it.
struct Segment {
    std::string label;  // "pass 1", "seek 5.0 s", "seek 5.0 s at 2.0 s"
    std::string md5Path;
    double seek = -1;    // the position sought, for a --seek or --seek-at
    double seekAt = -1;  // a --seek-at's wall seconds after its pass started
    int pass = 0;        // for a pass, its number; 0 for a --seek
    int64_t packets = 0;
    int64_t frames = 0;
    // The engine's counts over the segment; none where FFmpeg does the reading.
    std::optional<localcache_engine::SourceStats> io;
    double started = 0;  // monotonic: the set-up for pass 1, the seek for a seek
    double seconds = 0;
    double firstPacketSeconds = -1;  // from the start to the first demuxed packet
    double startedAt = 0;            // wall clock, seconds since the epoch
    int64_t stalls = -1;             // with --realtime only
    double stallSeconds = -1;
    int64_t linkStart = -1;  // readLinkBytes() at the start
    int64_t linkBytes = -1;
};

// The run: the content, how it was read, and what the cache held.
struct PlayReport {
    std::string name;  // the URL or file, its secrets masked
    Mode mode = Mode::kLocalCache;
    bool caching = false;  // the cache took the content
    bool offline = false;  // the origin was not reached: what the cache holds is played
    std::string notice;
    // The content, from the first open; the length -1 and the format empty
    // when no open got so far.
    int64_t length = -1;
    std::string format;
    unsigned streams = 0;
    double durationSeconds = -1;  // -1 when the container does not say
    bool realtime = false;
    double bufferSeconds = -1;  // with --realtime; -1 otherwise
    double startBufferSeconds = -1;
    Usage usage;
    std::vector<Segment> segments;
    // The cache's, with caching; -1 otherwise.
    int64_t cachedAtOpen = -1;
    int64_t evictions = -1;
    int64_t evictedBytes = -1;
    // The most bytes the cache held on disk: the spans the evictor held at
    // once, or FFmpeg's cache file with --via ffmpeg-cache; -1 otherwise.
    int64_t peakDiskBytes = -1;
    // The cache picture, with caching: the content's key and cached bytes.
    uint64_t key = 0;
    localcache_support::RangeSet cached;
};

// Prints the summary on stdout.
void printSummary(const PlayReport& report);

// Writes the JSON object to path, replacing the file. False with a message
// naming path when it cannot be written.
bool writeJson(const PlayReport& report, const std::string& path, std::string* error);

}  // namespace localcache_play
