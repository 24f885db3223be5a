/*
 * Keeps the playback clock as one pair, a media time and the wall time that shows it, from which
 * the other wall times follow. addMedia, finish and flush first let noteStall settle what happened
 * since the last call, and only then change the state.
 */
#include "Playback.h"

#include <algorithm>

#include "Clock.h"

namespace localcache_play {

void Playback::addMedia(double start, double end, double now) {
    if (mState == State::kEmpty) {
        mState = State::kBuffering;
        mClockMedia = start;
        mEnd = end;
    }
    // Must run before mEnd grows, or a late packet would hide the stall: with the clock at 0 since
    // wall 100 and mEnd 3, a packet at 104 records a stall begun at 103, and the clock waits at
    // media 3.
    noteStall(now);
    mEnd = std::max(mEnd, end);
    if (mState != State::kPlaying && mEnd - mClockMedia >= mStartBuffer) play(now);
}

double Playback::getReadTime() const {
    if (mState != State::kPlaying) return -kNever;
    return wallAt(mEnd - mBuffer);
}

double Playback::finish(double now) {
    if (mState == State::kEmpty) return now;
    noteStall(now);
    if (mState != State::kPlaying) play(now);
    return wallAt(mEnd);
}

void Playback::flush(double now) {
    noteStall(now);
    if (mState == State::kStalled) mStallSeconds += now - mStallStarted;
    mState = State::kEmpty;
}

void Playback::noteStall(double now) {
    if (mState != State::kPlaying || now <= wallAt(mEnd)) return;
    mStallStarted = wallAt(mEnd);
    mClockMedia = mEnd;
    mState = State::kStalled;
    ++mStalls;
}

void Playback::play(double now) {
    if (mState == State::kStalled) mStallSeconds += now - mStallStarted;
    mState = State::kPlaying;
    mClockWall = now;
}

bool MediaClock::getSpan(int64_t dts, int64_t pts, int64_t duration, double* start, double* end) {
    int64_t timestamp = dts != kNoTimestamp ? dts : pts;
    if (timestamp != kNoTimestamp) {
        *start = static_cast<double>(timestamp) * mTimeBase;
    } else if (mKnown) {
        *start = mLastEnd;
    } else {
        return false;
    }
    *end = *start + static_cast<double>(std::max<int64_t>(duration, 0)) * mTimeBase;
    mKnown = true;
    mLastEnd = *end;
    return true;
}

}  // namespace localcache_play
