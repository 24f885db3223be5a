// The stop and the user's seek, as the waits of a play see them.
//
// SIGINT and SIGTERM, like a player's stop button, end the play at once: the
// play's loop, its sleeps and FFmpeg's reads (through isInterrupted) look at
// the stop, and a pipe wakes whoever sleeps. With --realtime, the time of the
// user's next seek ends a read that waits on the origin too, as a player's
// loader gives up a read when the user seeks: the bytes it waited for are not
// played. StopWatcher carries both into the engine's reads, which wait on the
// origin on the play's own thread.
//
// Contract:
// - installStop() once, before the play; the rest from any thread after it.
// - Times are the monotonic clock's (Clock.h).
// - No call throws.
#pragma once

#include <string>
#include <thread>

#include "CachedSource.h"

namespace localcache_play {

// Makes the stop pipe and routes SIGINT and SIGTERM to the stop. Any thread
// may take the signal (libcurl's resolver threads included): the pipe wakes
// the play wherever it sleeps. False with a message when either cannot be
// set up.
bool installStop(std::string* error);

// Whether a stop was asked for.
bool stopRequested();

// Sleeps until the monotonic time `until`. False, at once, on a stop.
bool sleepUntil(double until);

// Whether the user's next seek has come due.
bool seekIsDue();

// FFmpeg's interrupt callback (AVIOInterruptCB::callback): 1 on a stop or
// when a seek has come due, so that FFmpeg's protocols (--no-cache, --via
// ffmpeg-cache) and demuxers give up their waits too.
int isInterrupted(void* opaque);

// Wakes, on a stop or when a user's seek comes due, what the play's own
// thread cannot: a read of the engine that waits on the origin. The stop pipe
// wakes the thread from poll(2), the seek's time ends its poll; a byte on a
// pipe of its own tells it of a new seek time, or ends it.
class StopWatcher {
  public:
    StopWatcher() = default;
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;
    ~StopWatcher() { end(); }

    // Starts the thread for the source; false with a message when it cannot.
    bool start(localcache_engine::CachedSource* cached, std::string* error);

    // The next seek's time changed (SeekDue).
    void seekTimeChanged();

    // Ends the thread and waits for it.
    void end();

  private:
    void run();

    localcache_engine::CachedSource* mCached = nullptr;
    int mQuit[2] = {-1, -1};
    std::thread mThread;
};

// The time the user's next seek comes due while a segment plays: set for
// the segment's life, kNever (no seek) after it.
class SeekDue {
  public:
    SeekDue(double at, StopWatcher* watcher);
    ~SeekDue();
    SeekDue(const SeekDue&) = delete;
    SeekDue& operator=(const SeekDue&) = delete;

  private:
    void set(double at);

    StopWatcher* mWatcher;
};

}  // namespace localcache_play
