// Player: plays one URL or file as the options say, through the cache (the
// engine and its FFmpeg binding) or, for comparisons, through FFmpeg's own
// protocols, and records each segment for the report.
//
// Contract:
// - setUp(), then play(), then getReport() and keepCache() on the one thread
//   that made it. setUp() and play() return false with a message ("stopped"
//   on a stop) when the content cannot be played.
// - Only the content is opened (ContentOnly.h); the cache's files are those
//   of the engine's source (CachedSource), closed when the player ends unless
//   keepCache() was called.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "CachedAVIO.h"
#include "CachedSource.h"
#include "ContentOnly.h"
#include "Ffmpeg.h"
#include "Measurement.h"
#include "PlayOptions.h"
#include "Progress.h"
#include "Report.h"
#include "StopSignal.h"

namespace localcache_play {

class Player {
  public:
    Player(const PlayOptions& options, Progress* progress)
        : mOptions(options), mProgress(progress) {}

    // Sets up the input's I/O: opens the engine's source on the URL (which
    // may give a notice), or FFmpeg's for --via ffmpeg-cache. False with a
    // message when it cannot be played.
    bool setUp(std::string* error);

    // Pass 1 with its --seek-at seeks, then each --seek on pass 1's input
    // (like a user scrubbing), then passes 2 to N with theirs, each opening
    // the input anew. When the origin's bytes change under the play, it
    // starts over once, as a player reloads, and says so on the user's stream.
    // Writes the --framemd5 files. False with a message, "stopped" on a stop.
    bool play(std::string* error);

    // What the play measured, after play().
    PlayReport getReport() const;

    // Ends the cache without closing it, as a killed process would: its files
    // stay on disk for the next run.
    void keepCache();

    // What the user is told about the origin after setUp(), or empty.
    const std::string& getNotice() const { return mNotice; }

  private:
    // How a segment ended: its content played out, or a --seek-at came first.
    enum class SegmentEnd { kPlayedOut, kUserSeek };

    // Opens the engine's source on the URL. False with a message when it
    // cannot be played; a cache that cannot take the content plays without it.
    bool openCached(std::string* error);

    // Opens the content with FFmpeg's own protocols (the reference modes, and
    // a content the cache cannot take): an http(s):// URL through http and
    // https alone, with the certificate and host name verified as the
    // cache's mode does (--ca-file, else the system's trust), or the file
    // alone; FFmpeg's cache: protocol around either with --via ffmpeg-cache.
    bool openDirect(std::string* error);

    // Opens and probes the input for a pass, only the content.
    bool openInput(Input* input, std::string* error);

    // Plays a pass from its start, with the --seek-at seeks at their wall
    // times after the pass started: each ends the segment playing then, and
    // one for the seek begins.
    bool playPass(AVFormatContext* input, Segment segment, std::string* error);

    // Each --seek on pass 1's input, played to the end.
    bool playSeeks(AVFormatContext* input, std::string* error);

    // Seeks the input to seconds from its start, to the key frame at or before.
    bool seekTo(AVFormatContext* input, double seconds, std::string* error);

    // A segment starts at the monotonic time started; pass 1 counts from the
    // set-up on, since opening the origin is part of it.
    void startSegment(Segment* segment, double started);

    // Demuxes from where the input stands until the content's end has played
    // out, or, with --realtime, until the monotonic time seekAt when that comes
    // first (*end says which); then adds the segment to mSegments. With
    // --realtime it sleeps while the buffer is full.
    bool playSegment(AVFormatContext* input, Segment* segment, double seekAt, SegmentEnd* end,
                     std::string* error);

    // What io_open refused, after "; ", or empty.
    std::string refusedOpens() const;

    // What the engine knows of the last failed read, in parentheses, or empty.
    std::string ioError() const;

    // Whether the cache took the content.
    bool isCaching() const;

    const PlayOptions& mOptions;
    Progress* mProgress;
    Mode mMode = Mode::kLocalCache;
    std::string mName;
    std::string mNotice;
    std::unique_ptr<localcache_engine::CachedSource> mCached;
    std::unique_ptr<localcache_ffmpeg::CachedAVIO> mAvio;  // FFmpeg's context on mCached
    StopWatcher mStopWatcher;                              // after mCached: it ends first
    std::unique_ptr<AVIOContext, IoDeleter> mDirectIo;
    std::vector<Segment> mSegments;
    std::string mFormat;
    unsigned mStreams = 0;
    int64_t mDuration = AV_NOPTS_VALUE;
    int64_t mLength = -1;
    int64_t mFfmpegCacheBytes = 0;
    double mSetUpStarted = 0;
    bool mRestarted = false;  // the content changed once and the play started over
    int64_t mSetUpLinkBytes = -1;
    int mClockStream = -1;  // the stream that paces --realtime
    Usage mUsage;
    RefusedOpens mRefused;  // by the input open last
};

}  // namespace localcache_play
