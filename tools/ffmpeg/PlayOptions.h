// The player's command line: what it plays, how, and what it writes. One
// parse, whose messages and exit statuses are the player's own.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "Playback.h"

namespace localcache_play {

constexpr int kExitFailed = 1;   // the input could not be played, or the play was stopped
constexpr int kExitOptions = 2;  // bad options, no cache directory

// What the demuxer reads through: the cache (kLocalCache), FFmpeg's own
// protocols (kNoCache, the reference), FFmpeg's cache: protocol around them
// (kFfmpegCache), or FFmpeg's protocols because the cache could not take the
// content (kDirect, never asked for).
enum class Mode { kLocalCache, kNoCache, kFfmpegCache, kDirect };

// The mode's name in the JSON summary, and for --via.
const char* getModeName(Mode mode);

// --seek-at: wall seconds after a pass started, the user seeks to position.
struct UserSeek {
    double wall = 0;
    double position = 0;
};

struct PlayOptions {
    std::string url;
    int passes = 1;
    std::vector<double> seeks;
    bool realtime = false;
    double buffer = kBufferSeconds;
    double startBuffer = kStartBufferSeconds;
    std::vector<UserSeek> userSeeks;  // by wall time
    bool decode = false;
    std::string framemd5;
    std::string json;
    int64_t limitRate = 0;
    std::string caFile;
    Mode mode = Mode::kLocalCache;
    bool keep = false;
    bool showLog = false;
    std::string logPath;
};

// Parses argv into *options. False when the player ends here, with
// *exitCode: 0 after --help (the usage on stdout), kExitOptions after a bad
// option or value (a message and the usage on stderr).
bool parseOptions(int argc, char** argv, PlayOptions* options, int* exitCode);

}  // namespace localcache_play
