// Playback: --realtime's model of a player with a bounded buffer, for one
// segment (a pass, or the play after a user's seek). The demuxed media ends at
// the latest packet's end. The playback clock starts once a start buffer of
// media is demuxed (or the content's end is), then runs in real time; when it
// reaches the demuxed end the play stalls, the clock standing there, until a
// start buffer is demuxed again. The demuxer may run at most a buffer ahead of
// the clock. A seek flushes the buffer.
//
// States: kEmpty (nothing demuxed) -> kBuffering (the start buffer fills) ->
// kPlaying (the clock runs) -> kStalled (the clock reached the demuxed end) ->
// kPlaying; a flush returns to kEmpty from any state.
//
// Contract:
// - Media times are the clock stream's seconds, wall times the monotonic
//   clock's, both passed in: the model holds no clock of its own, so a table
//   of calls shows every rule.
// - A stall is found when the next packet (or the end, or a flush) comes, and
//   dated to the instant the clock reached the demuxed end, not to the call.
// - No call fails or throws.
//
// MediaClock gives the media time a packet of the clock stream covers.
#pragma once

#include <stdint.h>

#include <limits>

namespace localcache_play {

// The buffer as a phone player keeps it: tens of seconds of media ahead ride
// out a slow or lost link, and a bound keeps a seek or a stop from wasting
// minutes of fetched bytes (Android's ExoPlayer keeps up to 50 s ahead by
// default). Playback starts after a short start buffer, since the user waits
// for it: 2.5 s, ExoPlayer's default too.
constexpr double kBufferSeconds = 50;
constexpr double kStartBufferSeconds = 2.5;

class Playback {
  public:
    enum class State { kEmpty, kBuffering, kPlaying, kStalled };

    Playback(double startBuffer, double buffer) : mStartBuffer(startBuffer), mBuffer(buffer) {}

    // A packet of the clock stream, covering media [start, end), demuxed at
    // now. The first packet after kEmpty sets where the clock starts.
    void addMedia(double start, double end, double now);

    // The wall time from which the demuxer may read on: minus infinity (at
    // once) unless the clock runs; while it runs, when the clock is a buffer
    // behind the demuxed end.
    double getReadTime() const;

    // The content's end, demuxed at now: what is demuxed plays out, the clock
    // starting now if it was not running. Returns the wall time when it has
    // (now when nothing was demuxed).
    double finish(double now);

    // A seek at now flushes the buffer: a stall in course ends there, and the
    // next packet starts the clock anew.
    void flush(double now);

    State getState() const { return mState; }
    int64_t getStalls() const { return mStalls; }
    double getStallSeconds() const { return mStallSeconds; }

  private:
    // When the running clock shows the media time.
    double wallAt(double media) const { return mClockWall + (media - mClockMedia); }

    // A stall begins where the running clock reached mEnd before now.
    void noteStall(double now);

    // The clock runs from mClockMedia at now.
    void play(double now);

    const double mStartBuffer;
    const double mBuffer;
    State mState = State::kEmpty;
    double mEnd = 0;         // the end of the media demuxed
    double mClockMedia = 0;  // the clock shows mClockMedia at mClockWall
    double mClockWall = 0;
    double mStallStarted = 0;
    int64_t mStalls = 0;
    double mStallSeconds = 0;
};

// The media times of the clock stream's packets, in seconds. The decoding
// timestamp comes first: the demuxer delivers packets in decoding order, and
// presentation times go back and forth over B-frames. A packet with no
// timestamp at all follows the one before it, by its duration; before the
// first timestamp such packets do not count.
class MediaClock {
  public:
    // A packet's timestamp that is not known (FFmpeg's AV_NOPTS_VALUE).
    static constexpr int64_t kNoTimestamp = std::numeric_limits<int64_t>::min();

    // timeBase: the stream's seconds per timestamp unit.
    explicit MediaClock(double timeBase) : mTimeBase(timeBase) {}

    // The media [*start, *end) a packet with these timestamps and duration (in
    // the time base) covers; false when it does not count.
    bool getSpan(int64_t dts, int64_t pts, int64_t duration, double* start, double* end);

  private:
    const double mTimeBase;
    bool mKnown = false;
    double mLastEnd = 0;
};

}  // namespace localcache_play
