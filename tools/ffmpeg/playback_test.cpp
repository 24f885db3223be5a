// Playback and MediaClock: each rule of --realtime's model as a row of calls
// and what the model says after them. No clock and no media: the rows pass
// the wall times in, as the player does.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Playback.h"

namespace localcache_play {
namespace {

using State = Playback::State;

// Earlier than any wall time, so a model that answers it never makes the demuxer wait. Infinity
// equals itself, so EXPECT_DOUBLE_EQ can compare it directly.
constexpr double kAtOnce = -std::numeric_limits<double>::infinity();
constexpr double kStart = 2;    // the rows' start buffer, seconds of media
constexpr double kBuffer = 10;  // the rows' buffer

// One step of a row. now is the wall time handed to the model; start and end are seconds of media
// and stay 0 for a finish or a flush.
struct Call {
    enum class Kind { kMedia, kFinish, kFlush };
    Kind kind;
    double now;
    double start = 0;  // kMedia: the packet's media
    double end = 0;
};

// The wall time comes last here but second in Call, so the rows read as "this media, at this
// time".
Call media(double start, double end, double now) {
    return {Call::Kind::kMedia, now, start, end};
}
Call finish(double now) {
    return {Call::Kind::kFinish, now};
}
Call flush(double now) {
    return {Call::Kind::kFlush, now};
}

// What the model says after a row's calls.
struct After {
    State state;
    // getReadTime(): at once, or while the clock runs, the wall time it
    // started at + the demuxed end - the buffer - the media time it started at.
    double readTime;
    // A stall is counted when it begins, but its seconds are added when it ends, so a row that
    // stops inside a stall expects 1 stall and 0 seconds.
    int64_t stalls;
    double stallSeconds;
    // The wall time at which the demuxed media ends: media 0 to 3 started at 100 and finished at
    // 101 gives 103. NAN marks a row that never calls finish().
    double playedOut = NAN;  // what the last finish() returned
};

struct Row {
    const char* name;
    std::vector<Call> calls;
    After after;
};

// Lets a failed row print a word instead of an enum number. With no default in the switch,
// compilers that check enum switches can point out a state added later.
const char* stateName(State state) {
    switch (state) {
        case State::kEmpty:
            return "empty";
        case State::kBuffering:
            return "buffering";
        case State::kPlaying:
            return "playing";
        case State::kStalled:
            return "stalled";
    }
    return "?";
}

// The row with two stalls, traced: the clock starts at 100 and runs out of media at 102. The
// packet at 105 brings a full start buffer, so the first stall ends after 3 s and the clock
// restarts at 105 from media time 2. It reaches 4 at 107; the packets at 110 and 111 complete the
// next start buffer, so the second stall lasts 4 s. The read time is then 111 + 6 - 10 - 4 = 103.
TEST(PlaybackTest, FollowsEachRuleOfThePlayer) {
    const Row rows[] = {
            {"nothing demuxed: the demuxer reads at once", {}, {State::kEmpty, kAtOnce, 0, 0}},
            {"less than the start buffer: buffering",
             {media(0, 1.9, 100)},
             {State::kBuffering, kAtOnce, 0, 0}},
            {"the packet that completes the start buffer starts the clock",
             {media(0, 1, 100), media(1, 2, 101)},
             {State::kPlaying, 101 + 2 - 10, 0, 0}},
            {"the demuxer waits while a buffer is ahead of the clock",
             {media(0, 2, 100), media(2, 12, 100.5)},
             {State::kPlaying, 100 + 12 - 10, 0, 0}},
            {"the clock starts at the first packet's media time",
             {media(30, 32, 100), media(32, 42, 100.5)},
             {State::kPlaying, 100 + 42 - 10 - 30, 0, 0}},
            {"a packet out of order keeps the demuxed end",
             {media(0, 12, 100), media(5, 6, 100.5)},
             {State::kPlaying, 100 + 12 - 10, 0, 0}},
            {"a packet as the clock reaches the demuxed end: no stall",
             {media(0, 2, 100), media(2, 3, 102)},
             {State::kPlaying, 100 + 3 - 10, 0, 0}},
            {"a packet after the clock reached the demuxed end: a stall",
             {media(0, 2, 100), media(2, 3, 102.5)},
             {State::kStalled, kAtOnce, 1, 0}},
            {"a stall holds until a start buffer past it is demuxed",
             {media(0, 2, 100), media(2, 3, 105), media(3, 3.9, 106)},
             {State::kStalled, kAtOnce, 1, 0}},
            {"a stall lasts from when the clock reached the end to the start buffer",
             {media(0, 2, 100), media(2, 3, 105), media(3, 4, 106)},
             {State::kPlaying, 106 + 4 - 10 - 2, 1, 4}},
            {"two stalls count twice, their seconds added",
             {media(0, 2, 100), media(2, 4, 105), media(4, 5, 110), media(5, 6, 111)},
             {State::kPlaying, 111 + 6 - 10 - 4, 2, 3 + 4}},
            {"the end with nothing demuxed: played out at once",
             {finish(100)},
             {State::kEmpty, kAtOnce, 0, 0, 100}},
            {"the end plays out what is demuxed",
             {media(0, 3, 100), finish(101)},
             {State::kPlaying, 100 + 3 - 10, 0, 0, 103}},
            {"the end starts a clock that was buffering",
             {media(0, 1, 100), finish(101)},
             {State::kPlaying, 101 + 1 - 10, 0, 0, 102}},
            {"the end after the clock ran out ends the stall",
             {media(0, 2, 100), finish(105)},
             {State::kPlaying, 105 + 2 - 10 - 2, 1, 3, 105}},
            {"a flush ends a stall in course at the seek",
             {media(0, 2, 100), flush(105)},
             {State::kEmpty, kAtOnce, 1, 3}},
            {"a flush while playing is no stall",
             {media(0, 3, 100), flush(101)},
             {State::kEmpty, kAtOnce, 0, 0}},
            {"a flush while buffering is no stall",
             {media(0, 1, 100), flush(101)},
             {State::kEmpty, kAtOnce, 0, 0}},
            {"after a flush the start buffer counts from where the seek landed",
             {media(0, 20, 100), flush(101), media(5, 6, 102)},
             {State::kBuffering, kAtOnce, 0, 0}},
            {"after a flush the buffer is bounded from the new media",
             {media(0, 20, 100), flush(101), media(5, 6, 102), media(6, 7, 103)},
             {State::kPlaying, 103 + 7 - 10 - 5, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new model, so rows can be added or reordered without affecting one
        // another.
        Playback playback(kStart, kBuffer);
        double playedOut = NAN;
        for (const Call& call : row.calls) {
            switch (call.kind) {
                case Call::Kind::kMedia:
                    playback.addMedia(call.start, call.end, call.now);
                    break;
                case Call::Kind::kFinish:
                    playedOut = playback.finish(call.now);
                    break;
                case Call::Kind::kFlush:
                    playback.flush(call.now);
                    break;
            }
        }
        const After& after = row.after;
        EXPECT_STREQ(stateName(after.state), stateName(playback.getState()));
        EXPECT_DOUBLE_EQ(after.readTime, playback.getReadTime());
        EXPECT_EQ(after.stalls, playback.getStalls());
        EXPECT_DOUBLE_EQ(after.stallSeconds, playback.getStallSeconds());
        // NaN is unequal even to itself, so EXPECT_DOUBLE_EQ would fail on rows without a
        // finish(); they check instead that playedOut kept its initial NaN.
        if (std::isnan(after.playedOut)) {
            EXPECT_TRUE(std::isnan(playedOut)) << playedOut;
        } else {
            EXPECT_DOUBLE_EQ(after.playedOut, playedOut);
        }
    }
}

// One clock through a stream's packets in order: each row is the next packet.
TEST(MediaClockTest, TimesPacketsByDecodingTimeElseByThePacketBefore) {
    constexpr int64_t kNone = MediaClock::kNoTimestamp;
    struct Packet {
        const char* name;
        int64_t dts, pts, duration;
        bool counts;
        double start, end;
    };
    // The order matters, because one clock sees all the rows. The fourth packet has no timestamp
    // and starts at 2.08, where the third ended (2.04 + 0.04). The last starts at 2.2 because the
    // duration of -5 before it was taken as 0. A row inserted in between changes what the untimed
    // rows after it must expect.
    const Packet packets[] = {
            {"no timestamp before the first: does not count", kNone, kNone, 40, false, 0, 0},
            {"the presentation time when there is no decoding time", kNone, 2000, 40, true, 2.0,
             2.04},
            {"the decoding time before the presentation time", 2040, 2120, 40, true, 2.04, 2.08},
            {"no timestamp: follows the packet before by its duration", kNone, kNone, 40, true,
             2.08, 2.12},
            {"a negative duration covers nothing", 2200, 2200, -5, true, 2.2, 2.2},
            {"after a packet of no duration, the next one starts where it ended", kNone, kNone, 0,
             true, 2.2, 2.2},
    };
    // Seconds per timestamp unit: 2000 becomes 2.0 s and a duration of 40 becomes 0.04 s.
    MediaClock clock(0.001);
    for (const Packet& packet : packets) {
        SCOPED_TRACE(packet.name);
        // Values no row expects, so a getSpan() that returned true without setting them would be
        // noticed.
        double start = -1, end = -1;
        // An assertion that ends the test, since after a wrong answer the later packets would be
        // timed from a clock in an unexpected state.
        ASSERT_EQ(packet.counts,
                  clock.getSpan(packet.dts, packet.pts, packet.duration, &start, &end));
        // A packet that does not count has no span, so its 0, 0 in the table are only
        // placeholders.
        if (!packet.counts) continue;
        EXPECT_DOUBLE_EQ(packet.start, start);
        EXPECT_DOUBLE_EQ(packet.end, end);
    }
}

}  // namespace
}  // namespace localcache_play
