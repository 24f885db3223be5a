// FetchPolicy's decisions as tables: link profiles, file layouts (what the
// cache holds, what is in flight) and readers that wait or do not.

#include <gtest/gtest.h>

#include "FetchPolicy.h"

namespace {

using localcache_engine::FetchPolicy;
using localcache_engine::LinkEstimate;
using localcache_engine::OriginTimes;
using localcache_engine::ReadPlan;
using localcache_engine::ReadState;
using localcache_engine::TransferView;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

struct Profile {
    const char* name;
    double roundTrip;
    double bytesPerSecond;
    bool multiplexed;
};

// A phone's links, from a fast Wi-Fi to a slow mobile one, and a link not yet
// measured.
const Profile kProfiles[] = {
        {"20 ms, 100 Mbit/s", 0.020, 12.5e6, false},
        {"60 ms, 40 Mbit/s", 0.060, 5e6, false},
        {"150 ms, 8 Mbit/s", 0.150, 1e6, false},
        {"300 ms, 1 Mbit/s", 0.300, 125e3, false},
        {"60 ms, 40 Mbit/s, HTTP/2", 0.060, 5e6, true},
};

// A link whose round trip (and a connect of one round trip) is known, before
// any rate is measured.
LinkEstimate linkBeforeItsRate(double roundTrip, bool multiplexed = false) {
    LinkEstimate link;
    OriginTimes times;
    times.roundTripSeconds = roundTrip;
    times.connectSeconds = roundTrip;
    times.multiplexed = multiplexed;
    link.setTimes(times);
    return link;
}

LinkEstimate linkOf(const Profile& p) {
    LinkEstimate link = linkBeforeItsRate(p.roundTrip, p.multiplexed);
    // One second of waiting at the link's rate.
    link.addWait(static_cast<int64_t>(p.bytesPerSecond), 1.0);
    return link;
}

TransferView streaming(int64_t from, int64_t to, int64_t next, double usedAt = 0) {
    TransferView t;
    t.from = from;
    t.to = to;
    t.next = next;
    t.headKnown = true;
    t.usedAt = usedAt;
    return t;
}

ReadState readAt(int64_t position, int64_t length, std::vector<TransferView> transfers,
                 int64_t nextCached = -1) {
    ReadState state;
    state.position = position;
    state.length = length;
    state.nextCached = nextCached < 0 ? length : nextCached;
    state.transfers = std::move(transfers);
    return state;
}

TEST(FetchPolicy, TheRateCountsOnlyTheTimeTheReaderWaited) {
    // A reader slower than the link: the bytes that piled up while it was
    // away are never handed in, so the estimate stays the link's.
    struct {
        const char* reader;
        std::vector<std::pair<int64_t, double>> waits;  // bytes, seconds waited
        double expected;
    } cases[] = {
            {"flat out", {{1 * kMiB, 1.0}, {1 * kMiB, 1.0}}, 1.0 * kMiB},
            {"real time, short waits", {{64 * kKiB, 0.0625}, {64 * kKiB, 0.0625}}, 1.0 * kMiB},
            {"too few bytes to tell", {{16 * kKiB, 0.001}}, 0},
            {"a wait with no bytes counts nothing", {{0, 5.0}, {1 * kMiB, 1.0}}, 1.0 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        LinkEstimate link;
        for (const auto& wait : c.waits) link.addWait(wait.first, wait.second);
        EXPECT_DOUBLE_EQ(link.getBytesPerSecond(), c.expected);
    }
}

TEST(FetchPolicy, ANewRequestCostsARoundTripAndAConnectionsHandshakes) {
    for (const Profile& p : kProfiles) {
        SCOPED_TRACE(p.name);
        LinkEstimate link = linkOf(p);
        EXPECT_DOUBLE_EQ(link.getRequestSeconds(), p.multiplexed ? p.roundTrip : 2 * p.roundTrip);
    }
    EXPECT_EQ(LinkEstimate().getRequestSeconds(), 0);
}

// On a link that loses 1 % of its packets, the first request's SYN was lost:
// its handshake took Linux's 1 s timeout more than the connection made ready
// beside it, whose response came first. A new request still costs what the
// link's handshake does, so a demuxer's look at the index at the end asks for
// it rather than waiting for the first response to stream 4 MB there (seen:
// the first packet 2.4 s late).
TEST(FetchPolicy, ARetransmittedHandshakeDoesNotMakeNewRequestsDear) {
    OriginTimes times;
    times.note(0.061, 0.062, false);  // the connection made ready (a HEAD)
    times.note(0.062, 1.068, false);  // the first request, its SYN sent twice
    times.note(0.075, 0, false);      // a request on a kept connection
    EXPECT_DOUBLE_EQ(times.roundTripSeconds, 0.061);
    EXPECT_DOUBLE_EQ(times.connectSeconds, 0.062);

    LinkEstimate link;
    link.setTimes(times);
    TransferView first = streaming(0, -1, 8 * kKiB);
    first.firstByteAt = 10.0;
    ReadState state = readAt(3956 * kKiB, 3968 * kKiB, {first});
    state.now = 10.006;
    EXPECT_TRUE(FetchPolicy::planRead(link, state).ask);
}

// A read ahead of a transfer in flight waits for it when the bytes in
// between come sooner than a new request's first byte, on every link; when
// they may come sooner (the measured rate may still grow), it waits as long
// as a new request takes, then decides again (once a read).
TEST(FetchPolicy, AReadAheadOfATransferWaitsWhenItsBytesComeSooner) {
    for (const Profile& p : kProfiles) {
        SCOPED_TRACE(p.name);
        LinkEstimate link = linkOf(p);
        double request = link.getRequestSeconds();
        // Two round trips of doubling, or one over HTTP/2.
        double growth = p.multiplexed ? 2 : 4;
        auto gap = [&](double share) {
            return static_cast<int64_t>(p.bytesPerSecond * request * share);
        };
        const int64_t next = 1 * kMiB;
        std::vector<TransferView> inFlight = {streaming(0, 256 * kMiB, next)};
        struct {
            const char* what;
            int64_t gap;
            bool hedgedBefore;
            bool ask;
            double waitAtMost;
        } cases[] = {
                {"sooner", gap(0.9), false, false, 0},
                {"maybe sooner", gap(1.1), false, false, request},
                {"maybe sooner, hedged already", gap(1.1), true, true, 0},
                {"later", gap(growth * 1.1), false, true, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            ReadState state = readAt(next + c.gap, 256 * kMiB, inFlight);
            state.hedgedBefore = c.hedgedBefore;
            ReadPlan plan = FetchPolicy::planRead(link, state);
            EXPECT_EQ(plan.ask, c.ask);
            EXPECT_DOUBLE_EQ(plan.waitAtMost, c.waitAtMost);
            if (!c.ask) {
                EXPECT_EQ(plan.wait, 0);
                continue;
            }
            EXPECT_EQ(plan.askFrom, next + c.gap);
            // The transfer left behind is held for the reader's return.
            EXPECT_EQ(plan.park, std::vector<int>({0}));
            EXPECT_TRUE(plan.drop.empty());
        }
    }
}

// A hedged wait tells whether the rate still grows. Slow start would have
// doubled it within the wait; a wait that brought no more than twice what the
// rate predicts shows a rate the link holds (a link slower than the sender's
// window), and later reads ask at once instead of waiting on growth again.
TEST(FetchPolicy, AHedgedWaitThatSawNoGrowthEndsTheHedging) {
    const Profile& p = kProfiles[2];  // 150 ms, 8 Mbit/s
    const int64_t next = 1 * kMiB;
    struct {
        const char* what;
        double broughtShare;  // of what the measured rate predicts for the wait
        bool hedgesAgain;
    } cases[] = {
            {"the rate held", 1.0, false},
            {"a little faster", 1.9, false},
            {"doubled: still in slow start", 2.5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkEstimate link = linkOf(p);
        double request = link.getRequestSeconds();
        ReadState state = readAt(next + static_cast<int64_t>(p.bytesPerSecond * request * 1.1),
                                 256 * kMiB, {streaming(0, 256 * kMiB, next)});
        ReadPlan plan = FetchPolicy::planRead(link, state);
        ASSERT_TRUE(plan.hedged);
        // As the source waits: the wait's bytes count towards the rate as
        // they come, and the hedge is judged against the rate before it.
        double rateBefore = link.getBytesPerSecond();
        int64_t brought = static_cast<int64_t>(p.bytesPerSecond * request * c.broughtShare);
        link.addWait(brought, request);
        link.addHedgedWait(brought, request, rateBefore);
        // A later read, as far beyond the transfer as the rate now measured
        // makes the first one.
        int64_t reached = next + brought;
        state = readAt(reached + static_cast<int64_t>(link.getBytesPerSecond() * request * 1.1),
                       256 * kMiB, {streaming(0, 256 * kMiB, reached)});
        plan = FetchPolicy::planRead(link, state);
        EXPECT_EQ(plan.hedged, c.hedgesAgain);
        EXPECT_EQ(plan.ask, !c.hedgesAgain);
    }
}

// Before the rate is measured, a young transfer is taken to grow as TCP's
// slow start lets it: a jump of a few of its windows waits (an index read in
// short hops), a jump across the content asks anew (an index at the end).
TEST(FetchPolicy, BeforeTheRateIsMeasuredAYoungTransferGrowsAsSlowStartLetsIt) {
    LinkEstimate link = linkBeforeItsRate(0.06);
    TransferView young = streaming(0, -1, 32 * kKiB);
    young.firstByteAt = 10.0;
    struct {
        double now;
        int64_t position;
        bool ask;
    } cases[] = {
            {10.0, 150 * kKiB, false},   // a fragment's box further on
            {10.0, 3 * kMiB, true},      // the index at the end
            {10.3, 1 * kMiB, false},     // five round trips later, its window is larger
    };
    for (const auto& c : cases) {
        ReadState state = readAt(c.position, -1, {young});
        state.now = c.now;
        EXPECT_EQ(FetchPolicy::planRead(link, state).ask, c.ask) << c.position;
    }
    // Past eight round trips, or parked, its window says nothing more: it is
    // taken at the pace it brought its bytes, 1 MB in its second here, against
    // a request's 0.12 s.
    TransferView old = young;
    old.brought = 1000 * 1000;
    struct {
        const char* what;
        bool parked;
        double age;
        int64_t gap;
        bool ask;
    } rows[] = {
            {"old, within a request's time", false, 1.0, 119 * 1000, false},
            {"old, past it", false, 1.0, 121 * 1000, true},
            // 1 MB in 0.1 s: 1.2 MB a request's time.
            {"parked young, within it", true, 0.1, 1190 * 1000, false},
            {"parked young, past it", true, 0.1, 1210 * 1000, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        old.parked = r.parked;
        ReadState state = readAt(old.next + r.gap, -1, {old});
        state.now = old.firstByteAt + r.age;
        EXPECT_EQ(FetchPolicy::planRead(link, state).ask, r.ask);
    }
}

// A link slower than slow start caps the growth the wait counted on: before
// the rate is measured the wait ends where the model's horizon does, and the
// read plans again on what it measured. A measured rate holds.
TEST(FetchPolicy, AWaitOnSlowStartsGrowthEndsWhereTheModelDoes) {
    TransferView young = streaming(0, -1, 14 * kKiB);
    young.firstByteAt = 10.0;
    Profile measured = {"150 ms, 0.5 Mbit/s", 0.15, 60e3, false};
    struct {
        const char* what;
        LinkEstimate link;
        int64_t position;
        double waitAtMost;
    } cases[] = {
            {"before the rate", linkBeforeItsRate(0.15), 400 * kKiB, 0.15 + 0.15 + 2 * 0.15},
            {"measured", linkOf(measured), 30 * kKiB, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadState state = readAt(c.position, -1, {young});
        state.now = 10.2;
        ReadPlan plan = FetchPolicy::planRead(c.link, state);
        ASSERT_FALSE(plan.ask);
        EXPECT_NEAR(plan.waitAtMost, c.waitAtMost, 1e-9);
    }
}

// A reader that hops forward (a fragmented MP4 read box by box) asks for the
// box alone while the response in flight goes on: it brings the fragments the
// demuxer reads once the scan ends. A young response's pace is no guide (its
// first piece comes at once), and a box costs a round trip; a jump that is not
// a hop asks as any read does.
TEST(FetchPolicy, AHopAsksForItsBoxAloneWhileTheResponseIsYoung) {
    LinkEstimate link = linkBeforeItsRate(0.15);
    TransferView young = streaming(0, -1, 4 * kKiB);
    young.firstByteAt = 10.0;
    struct {
        const char* what;
        bool hopping;
        bool hopRequest;
    } cases[] = {
            {"a first jump", false, false},
            {"a hop", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadState state = readAt(220 * kKiB, -1, {young});
        state.now = 10.0;
        state.hopping = c.hopping;
        ReadPlan plan = FetchPolicy::planRead(link, state);
        ASSERT_TRUE(plan.ask);
        EXPECT_EQ(plan.hopRequest, c.hopRequest);
        EXPECT_EQ(plan.askFrom, 220 * kKiB);
        EXPECT_EQ(plan.askTo, c.hopRequest ? 220 * kKiB + FetchPolicy::kHopRequestBytes : -1);
        EXPECT_EQ(plan.drop.empty() && plan.park.empty(), c.hopRequest);
    }
    // A hop just past the response's first piece, which came at once.
    TransferView firstPiece = streaming(0, -1, 1460);
    firstPiece.firstByteAt = 10.0;
    firstPiece.brought = 1460;
    ReadState state = readAt(8 * kKiB, -1, {firstPiece});
    state.now = 10.001;
    state.hopping = true;
    EXPECT_TRUE(FetchPolicy::planRead(link, state).hopRequest);
}

// A hop waits while the bytes up to it come, at the pace the response has
// kept, within a request's time, and otherwise asks for its box, leaving the
// response to go on; a box ends at the next cached byte. A jump that is not a
// hop asks anew for everything up to the next cached byte and parks the
// response.
TEST(FetchPolicy, AHopWaitsWhileItsBytesComeWithinARequestElseAsksForItsBox) {
    struct {
        const char* what;
        bool hopping;
        double requests;  // the gap, in requests' time at the link's rate
        int64_t cachedAfter;  // the next cached byte after the position, -1: none
        bool ask;
        bool hopRequest;
        int64_t askLength;  // -1: to the content's end
    } cases[] = {
            {"a hop, 0.8 requests away", true, 0.8, -1, false, false, 0},
            {"a hop, 1.5 requests away", true, 1.5, -1, true, true, FetchPolicy::kHopRequestBytes},
            {"a hop, cached bytes 2 KiB after it", true, 1.5, 2 * kKiB, true, true, 2 * kKiB},
            {"a jump, 1.5 requests away", false, 1.5, -1, true, false, -1},
    };
    for (const Profile& p : kProfiles) {
        LinkEstimate link = linkOf(p);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ": " + c.what);
            TransferView inFlight = streaming(0, -1, 1 * kMiB, 1.0);
            inFlight.firstByteAt = 0.5;
            inFlight.brought = static_cast<int64_t>(1.5 * p.bytesPerSecond);  // until now
            int64_t gap = static_cast<int64_t>(c.requests * p.bytesPerSecond *
                                               link.getRequestSeconds());
            int64_t position = 1 * kMiB + gap;
            ReadState state = readAt(position, 64 * kMiB, {inFlight},
                                     c.cachedAfter < 0 ? -1 : position + c.cachedAfter);
            state.now = 2.0;
            state.hopping = c.hopping;
            state.hedgedBefore = true;  // no wait on the rate's growth
            ReadPlan plan = FetchPolicy::planRead(link, state);
            EXPECT_EQ(plan.ask, c.ask);
            EXPECT_EQ(plan.hopRequest, c.hopRequest);
            if (!c.ask) {
                EXPECT_DOUBLE_EQ(plan.waitAtMost, 0);
                continue;
            }
            int64_t end = c.askLength < 0
                                  ? (c.cachedAfter < 0 ? 64 * kMiB : position + c.cachedAfter)
                                  : position + c.askLength;
            EXPECT_EQ(plan.askTo, end);
            EXPECT_TRUE(plan.drop.empty());
            EXPECT_EQ(plan.park, c.hopRequest ? std::vector<int>() : std::vector<int>({0}));
        }
    }
}

TEST(FetchPolicy, WithNoRoundTripKnownAReadWaitsOnlyForAnInitialWindow) {
    LinkEstimate unmeasured;
    std::vector<TransferView> inFlight = {streaming(0, -1, 10 * kKiB)};
    EXPECT_FALSE(FetchPolicy::planRead(unmeasured, readAt(20 * kKiB, -1, inFlight)).ask);
    EXPECT_TRUE(FetchPolicy::planRead(unmeasured, readAt(40 * kKiB, -1, inFlight)).ask);
}

TEST(FetchPolicy, ANewRequestEndsAtTheNextCachedByteOrTransfer) {
    struct {
        const char* layout;
        int64_t nextCached;
        std::vector<TransferView> transfers;
        int64_t askTo;
    } cases[] = {
            {"nothing cached after it", 10 * kMiB, {}, 10 * kMiB},
            {"a cached span ahead", 6 * kMiB, {}, 6 * kMiB},
            {"a parked transfer ahead", 10 * kMiB, {streaming(7 * kMiB, 10 * kMiB, 7 * kMiB)},
             7 * kMiB},
            {"a transfer behind does not end it", 10 * kMiB, {streaming(0, 2 * kMiB, 1 * kMiB)},
             10 * kMiB},
    };
    LinkEstimate link = linkOf(kProfiles[1]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        ReadPlan plan = FetchPolicy::planRead(link, readAt(5 * kMiB, 10 * kMiB, c.transfers,
                                                          c.nextCached));
        ASSERT_TRUE(plan.ask);
        EXPECT_EQ(plan.askFrom, 5 * kMiB);
        EXPECT_EQ(plan.askTo, c.askTo);
    }
}

TEST(FetchPolicy, TheTransfersAReadLeavesFinishParkOrGo) {
    LinkEstimate link = linkOf(kProfiles[1]);  // 60 ms, 5 MB/s: a request costs 0.12 s
    struct {
        const char* what;
        std::vector<TransferView> transfers;
        std::vector<int> park;
        std::vector<int> drop;
    } cases[] = {
            // 100 KB left take 0.02 s: it ends before a new request's first byte.
            {"nearly done: goes on", {streaming(0, 1 * kMiB, 1 * kMiB - 100 * 1000)}, {}, {}},
            {"far from done: parked", {streaming(0, 64 * kMiB, 1 * kMiB)}, {0}, {}},
            // One parked transfer at most: the one the reader used last stays.
            {"two to park: the older goes",
             {streaming(0, 64 * kMiB, 1 * kMiB, 1.0), streaming(8 * kMiB, 64 * kMiB, 9 * kMiB, 2.0)},
             {1},
             {0}},
            {"one parked already, another left: the older goes",
             {[] {
                  TransferView t = streaming(0, 64 * kMiB, 1 * kMiB, 1.0);
                  t.parked = true;
                  return t;
              }(),
              streaming(8 * kMiB, 64 * kMiB, 9 * kMiB, 2.0)},
             {1},
             {0}},
            // Parked for a look at an index that has ended; the reader asks at
            // a third place (a user's seek): it is not coming back.
            {"one parked already, the look ended: it goes",
             {[] {
                  TransferView t = streaming(0, 64 * kMiB, 1 * kMiB, 1.0);
                  t.parked = true;
                  return t;
              }()},
             {},
             {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadPlan plan = FetchPolicy::planRead(link, readAt(32 * kMiB, 64 * kMiB, c.transfers));
        ASSERT_TRUE(plan.ask);
        EXPECT_EQ(plan.park, c.park);
        EXPECT_EQ(plan.drop, c.drop);
    }
}

// A response left for a look elsewhere is parked while the bytes its receive
// window still lets in take the link for less time than a drop costs: a new
// request at the return (its round trips and its slow start) and the bytes
// queued at the socket, asked again. Otherwise it goes, as an FFmpeg protocol
// closes its connection at every seek.
const Profile kLoopback = {"loopback, as the reader's waits measured it", 0.0001, 1.4e6, false};

// A reader hopping forward comes back to none of the responses it hops
// over before its hops end: one it leaves goes, where a reader that looks
// elsewhere has it parked for its return.
TEST(FetchPolicy, AHoppingReaderDropsTheResponseItLeavesWhereAnotherParksIt) {
    LinkEstimate link = linkOf(kProfiles[1]);
    for (bool hopping : {false, true}) {
        SCOPED_TRACE(hopping ? "hopping" : "a look elsewhere");
        // A range that ends before the read, far from done.
        ReadState state = readAt(32 * kMiB, 64 * kMiB, {streaming(0, 16 * kMiB, 1 * kMiB)});
        state.hopping = hopping;
        ReadPlan plan = FetchPolicy::planRead(link, state);
        ASSERT_TRUE(plan.ask);
        EXPECT_FALSE(plan.hopRequest);  // no transfer brings the byte: an ordinary request
        EXPECT_EQ(plan.park, hopping ? std::vector<int>{} : std::vector<int>{0});
        EXPECT_EQ(plan.drop, hopping ? std::vector<int>{0} : std::vector<int>{});
    }
}

TEST(FetchPolicy, AResponseIsParkedOnlyWhenItsWindowCostsLessThanADrop) {
    struct {
        int profile;
        int64_t window;
        int64_t queued;
        bool parked;
    } cases[] = {
            // 5 MB/s, 60 ms: a request 0.12 s, slow start 0.2 s more: 1.6 MB.
            {1, 512 * kKiB, 0, true},
            {1, 4 * kMiB, 0, false},
            // What is queued comes off the window and is lost by a drop.
            {1, 3 * kMiB, 256 * kKiB, false},
            {1, 3 * kMiB / 2, 256 * kKiB, true},
            // More than a round trip brings (300 kB): the link outran the
            // reader, whatever its waits measured, and the window may be
            // full already.
            {1, 4 * kMiB, 512 * kKiB, true},
            {1, 4 * kMiB, 6 * kMiB, true},
            // 1 MB/s, 150 ms: 0.3 s and 0.35 s: 650 kB.
            {2, 512 * kKiB, 0, true},
            {2, 1 * kMiB, 0, false},
            // 125 kB/s, 300 ms: 0.6 s and 0.11 s: 89 kB.
            {3, 64 * kKiB, 0, true},
            {3, 128 * kKiB, 0, false},
            // Loopback, whose rate the reader's waits put at 1.4 MB/s: a
            // window there drains within a millisecond, and the rule keeps out.
            {-1, 4 * kMiB, 0, true},
            // Not known (HTTP/2's streams share a window): parked.
            {1, -1, -1, true},
            {1, 4 * kMiB, -1, true},
    };
    for (const auto& c : cases) {
        const Profile& p = c.profile < 0 ? kLoopback : kProfiles[c.profile];
        SCOPED_TRACE(std::string(p.name) + ", window " + std::to_string(c.window) + ", queued " +
                     std::to_string(c.queued));
        TransferView t = streaming(0, 64 * kMiB, 1 * kMiB);
        t.window = c.window;
        t.queued = c.queued;
        ReadPlan plan = FetchPolicy::planRead(linkOf(p), readAt(32 * kMiB, 64 * kMiB, {t}));
        ASSERT_TRUE(plan.ask);
        EXPECT_EQ(plan.park, c.parked ? std::vector<int>({0}) : std::vector<int>());
        EXPECT_EQ(plan.drop, c.parked ? std::vector<int>() : std::vector<int>({0}));
    }
}

// Before the reader's waits measure the rate, the response's window is taken
// at the pace its first flight came in, after its first piece. An MP4's look
// at its moov box at the end leaves the first response a few milliseconds
// after its first byte, a fraction of a round trip: on a 40 Mbit/s link the
// flight's segments came within 2 ms and its window drains in 30 ms, so it
// is parked (taken over its age, the link looked like 0.46 MB/s and the
// response went, to be asked again at the return); on a 2.4 Mbit/s link a
// segment took 5.5 ms, and a 64 KiB window takes longer than a request
// (counting the first piece as paced too, the link looked twice as fast).
TEST(FetchPolicy, BeforeTheRateIsMeasuredAWindowIsTakenAtItsFirstFlightsPace) {
    struct {
        const char* link;
        int64_t brought;
        int64_t firstPiece;
        double took;
        bool parked;
    } cases[] = {
            {"60 ms, 40 Mbit/s, a segment of the first flight lost", 8688, 4344, 0.002, true},
            {"60 ms, 2.4 Mbit/s, two segments", 2896, 1448, 0.0055, false},
            {"60 ms, 2.4 Mbit/s, the first flight", 14600, 1448, 0.048, false},
            {"one piece so far: no pace", 2896, 2896, 0.004, true},
            {"no time between pieces", 2896, 1448, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        TransferView first = streaming(0, 3968 * kKiB, c.brought);
        first.brought = c.brought;
        first.firstPiece = c.firstPiece;
        first.firstByteAt = 10.0;
        first.lastByteAt = 10.0 + c.took;
        first.window = 64 * kKiB;
        first.queued = 0;
        ReadState state = readAt(3956 * kKiB, 3968 * kKiB, {first});
        state.now = 10.006;
        ReadPlan plan = FetchPolicy::planRead(linkBeforeItsRate(0.061), state);
        ASSERT_TRUE(plan.ask);
        EXPECT_EQ(plan.park, c.parked ? std::vector<int>({0}) : std::vector<int>());
        EXPECT_EQ(plan.drop, c.parked ? std::vector<int>() : std::vector<int>({0}));
    }
}

// A reader hopping forward (box by box) asks for each box while the response
// that streams the fragments goes on, and one parked before the hops began
// (the first response, whose bytes the demuxer reads once the scan ends) goes
// on too, so that its sender does not sit idle for the whole scan; parked
// itself, the streaming response goes on. The same jump from a reader that
// does not hop parks the response and drops the one parked before.
TEST(FetchPolicy, AHopLeavesTheResponsesInFlightGoingAndResumesTheOneParkedBefore) {
    LinkEstimate link = linkOf(kProfiles[3]);  // 300 ms, 1 Mbit/s
    TransferView first = streaming(0, -1, 300 * kKiB, 1.0);
    first.parked = true;
    TransferView fragments = streaming(2 * kMiB, -1, 2 * kMiB + 128 * kKiB, 2.0);
    fragments.firstByteAt = 2.0;
    fragments.brought = 128 * kKiB;  // 1 Mbit/s
    ReadState state = readAt(2 * kMiB + 600 * kKiB, 64 * kMiB, {first, fragments});
    state.now = 3.0;
    state.hopping = true;
    ReadPlan plan = FetchPolicy::planRead(link, state);
    ASSERT_TRUE(plan.ask);
    EXPECT_TRUE(plan.hopRequest);
    EXPECT_EQ(plan.park, std::vector<int>());
    EXPECT_EQ(plan.drop, std::vector<int>());
    EXPECT_EQ(plan.resume, std::vector<int>({0}));
    // A hop that waits for the response in flight resumes it too.
    state.position = fragments.next + 10 * kKiB;
    plan = FetchPolicy::planRead(link, state);
    EXPECT_FALSE(plan.ask);
    EXPECT_EQ(plan.wait, 1);
    EXPECT_EQ(plan.resume, std::vector<int>({0}));
    // The streaming response parked (the hop after a look elsewhere) goes on.
    state.position = 2 * kMiB + 600 * kKiB;
    state.transfers[1].parked = true;
    plan = FetchPolicy::planRead(link, state);
    EXPECT_TRUE(plan.hopRequest);
    EXPECT_EQ(plan.resume, std::vector<int>({0, 1}));
    // The same jump from a reader that does not hop.
    state.transfers[1].parked = false;
    state.hopping = false;
    plan = FetchPolicy::planRead(link, state);
    EXPECT_FALSE(plan.hopRequest);
    EXPECT_EQ(plan.park, std::vector<int>({1}));
    EXPECT_EQ(plan.drop, std::vector<int>({0}));
    EXPECT_EQ(plan.resume, std::vector<int>());
}

// Back at the first fragment after a scan of boxes, the reader asks for the
// bytes up to where the response streaming the later fragments began: that
// one goes on, since the reader reads on into it. Dropped, it would be asked
// again with a new slow start.
TEST(FetchPolicy, TheResponseANewRequestEndsAtGoesOnAfterAScan) {
    LinkEstimate link = linkOf(kProfiles[2]);  // 150 ms, 8 Mbit/s
    TransferView fragments = streaming(270 * kKiB, -1, 2 * kMiB, 1.0);
    ReadState state = readAt(3 * kKiB, 4 * kMiB, {fragments}, 270 * kKiB);
    state.scanEnds = true;
    ReadPlan plan = FetchPolicy::planRead(link, state);
    ASSERT_TRUE(plan.ask);
    EXPECT_EQ(plan.askTo, 270 * kKiB);
    EXPECT_TRUE(plan.drop.empty());
    EXPECT_TRUE(plan.park.empty());
    // One that begins further on is left as any other.
    state.nextCached = 100 * kKiB;
    plan = FetchPolicy::planRead(link, state);
    EXPECT_EQ(plan.askTo, 100 * kKiB);
    EXPECT_EQ(plan.park, std::vector<int>({0}));
    // A jump back of another kind (MPEG-TS's seek, a step back at a time)
    // leaves it as any other, and the step has the link alone.
    state.nextCached = 270 * kKiB;
    state.scanEnds = false;
    plan = FetchPolicy::planRead(link, state);
    EXPECT_EQ(plan.askTo, 270 * kKiB);
    EXPECT_EQ(plan.park.size() + plan.drop.size(), 1u);
}

TEST(FetchPolicy, AWholeContentResponseIsReadThrough) {
    // An origin that ignores ranges: a new request would bring every byte
    // before the position again, so the read waits however far it is.
    LinkEstimate link = linkOf(kProfiles[3]);
    TransferView whole = streaming(0, 64 * kMiB, 1 * kMiB);
    whole.wholeContent = true;
    ReadState state = readAt(60 * kMiB, 64 * kMiB, {whole});
    state.ignoresRanges = true;
    ReadPlan plan = FetchPolicy::planRead(link, state);
    EXPECT_FALSE(plan.ask);
    EXPECT_EQ(plan.wait, 0);
    // Behind its bytes (they were evicted): a new whole response replaces it.
    state.position = 0;
    state.transfers[0].next = 2 * kMiB;
    plan = FetchPolicy::planRead(link, state);
    EXPECT_TRUE(plan.ask);
    EXPECT_EQ(plan.askFrom, 0);
    EXPECT_EQ(plan.drop, std::vector<int>({0}));
}

TEST(FetchPolicy, TheNextRequestLeavesAboutARoundTripBeforeTheLastByte) {
    for (const Profile& p : kProfiles) {
        SCOPED_TRACE(p.name);
        LinkEstimate link = linkOf(p);
        int64_t lead = static_cast<int64_t>(p.bytesPerSecond * link.getRequestSeconds());
        EXPECT_FALSE(FetchPolicy::shouldAskAhead(link, streaming(0, 8 * kMiB, 8 * kMiB - 2 * lead), 0));
        EXPECT_TRUE(FetchPolicy::shouldAskAhead(link, streaming(0, 8 * kMiB, 8 * kMiB - lead / 2), 0));
    }
}

// A parked response is taken back whole unless the path loses packets and
// the park outlasted its sender's retransmission timeout (a round trip and
// Linux's least 0.2 s); on loopback or a LAN never.
TEST(FetchPolicy, AResponseParkedPastItsSendersTimeoutOnALossyPathEndsAtWhatItQueued) {
    struct {
        double roundTrip;
        bool lossSeen;
        double heldSeconds;
        bool endsAtQueued;
    } cases[] = {
            {0.060, true, 0.50, true},    // a 606 KiB moov box on a lossy 40 Mbit/s link
            {0.060, true, 0.20, false},   // a short look: within the timeout
            {0.150, true, 0.40, true},
            {0.150, true, 0.30, false},
            {0.060, false, 0.50, false},  // no loss: the sender keeps its pace
            {0.150, false, 2.00, false},
            {0.0002, true, 0.50, false},  // loopback
    };
    for (const auto& c : cases) {
        LinkEstimate link = linkBeforeItsRate(c.roundTrip);
        if (c.lossSeen) link.noteLoss();
        EXPECT_EQ(FetchPolicy::shouldEndAtQueued(link, c.heldSeconds, 32 * kMiB), c.endsAtQueued)
                << c.roundTrip << " s, loss " << c.lossSeen << ", held " << c.heldSeconds << " s";
    }
}

// Resumed after a long park on a lossy path, a response may come back at half
// the link's rate: that costs its remaining bytes at most their own time,
// against a new request's round trips and slow start.
TEST(FetchPolicy, AParkedResponseEndsAtItsSocketOnlyWhenItStillBringsMoreThanARequestCosts) {
    const Profile kSlow = {"300 ms, 2.4 Mbit/s", 0.300, 0.3e6, false};
    struct {
        const char* what;
        Profile link;
        int64_t toCome;
        bool endsAtQueued;
    } cases[] = {
            {"the rest of a long film", kProfiles[1], 32 * kMiB, true},
            {"the first fragment's data", kProfiles[1], 177 * 1000, false},
            {"300 ms, 2.4 Mbit/s, the rest of a long film", kSlow, 32 * kMiB, true},
            {"300 ms, 2.4 Mbit/s, the first fragment's data", kSlow, 177 * 1000, false},
            {"300 ms, 1 Mbit/s, the same", kProfiles[3], 177 * 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkEstimate link = linkOf(c.link);
        link.noteLoss();
        EXPECT_EQ(FetchPolicy::shouldEndAtQueued(link, 14.0, c.toCome), c.endsAtQueued);
    }
}

TEST(FetchPolicy, OnlyARequestStillWaitingForItsConnectTakesOneFreedAfterItStarted) {
    struct {
        const char* what;
        bool requestLeft;
        double startedAt;
        double freedAt;  // 0: none freed yet
        bool multiplexed;
        bool takes;
    } cases[] = {
            {"connecting, one freed since", false, 10.0, 10.2, false, true},
            {"its request has left", true, 10.0, 10.2, false, false},
            {"freed before it started (it had its pick)", false, 10.0, 9.8, false, false},
            {"none freed", false, 10.0, 0, false, false},
            {"HTTP/2: it waits for the one connection", false, 10.0, 10.2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TransferView t = streaming(0, -1, 0);
        t.headKnown = false;
        t.requestLeft = c.requestLeft;
        t.startedAt = c.startedAt;
        EXPECT_EQ(FetchPolicy::shouldTakeFreedConnection(linkBeforeItsRate(0.06, c.multiplexed),
                                                         t, c.freedAt),
                  c.takes);
    }
}

TEST(FetchPolicy, AStallIsSeveralRoundTripsAndNeverUnderTwoSeconds) {
    struct {
        double roundTrip;
        double stall;
    } cases[] = {{0, 2.0}, {0.06, 2.0}, {0.25, 2.0}, {0.5, 4.0}, {1.0, 8.0}};
    for (const auto& c : cases) {
        LinkEstimate link;
        OriginTimes times;
        times.roundTripSeconds = c.roundTrip;
        link.setTimes(times);
        EXPECT_DOUBLE_EQ(FetchPolicy::getStallSeconds(link), c.stall) << c.roundTrip;
    }
}

TEST(FetchPolicy, ProgressIsBytesPastTheFurthestTheReadReached) {
    struct {
        int64_t furthest;
        int64_t reached;
        bool progress;
    } rows[] = {
            {1000, 999, false},   // ended before it
            {1000, 1000, false},  // at it: nothing new
            {1000, 1001, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.furthest << " " << r.reached);
        EXPECT_EQ(FetchPolicy::isProgress(r.furthest, r.reached), r.progress);
    }
}

TEST(FetchPolicy, ARangeResponseIsTooShortUnderOneSegmentAndWhatWasAsked) {
    const int64_t segment = FetchPolicy::kSegmentBytes;
    struct {
        int64_t asked;
        int64_t got;
        bool tooShort;
    } rows[] = {
            {1 * kMiB, 1, true},
            {1 * kMiB, segment - 1, true},
            {1 * kMiB, segment, false},
            {254, 254, false},            // a short range, answered whole
            {segment - 1, segment - 2, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.asked << " " << r.got);
        EXPECT_EQ(FetchPolicy::isTooShort(r.asked, r.got), r.tooShort);
    }
}

TEST(FetchPolicy, TheFloorIsJudgedOverAWindowOfWaitingAtATenthOfTheLeastAudioBitrate) {
    // A tenth of 8 kbit/s, and two segments of it.
    EXPECT_DOUBLE_EQ(FetchPolicy::kFloorBytesPerSecond, 100);
    EXPECT_DOUBLE_EQ(FetchPolicy::kFloorWindowSeconds, 2 * 1460 / 100.0);
    const double window = FetchPolicy::kFloorWindowSeconds;
    const int64_t floorBytes = static_cast<int64_t>(FetchPolicy::kFloorBytesPerSecond * window);
    struct {
        double seconds;
        int64_t bytes;
        bool below;
    } rows[] = {
            {window - 0.1, 0, false},  // not a window yet
            {window, 0, true},
            {window, floorBytes - 1, true},
            {window, floorBytes, false},
            {2 * window, floorBytes, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.seconds << " s, " << r.bytes << " bytes");
        EXPECT_EQ(FetchPolicy::isBelowFloor(r.seconds, r.bytes), r.below);
    }
}

TEST(FetchPolicy, AReadsDeadlineIsTheBudgetsAttemptsAndItsGapAtTheFloor) {
    struct {
        const char* link;
        LinkEstimate estimate;
        int64_t gap;
        double seconds;
    } rows[] = {
            // The budget's four attempts and one more, of a stall's 2 s at least.
            {"not measured", LinkEstimate(), 0, 5 * 2.0},
            {"60 ms", linkBeforeItsRate(0.060), 0, 5 * (0.120 + 2.0)},
            // Eight round trips of stall.
            {"600 ms", linkBeforeItsRate(0.600), 0, 5 * (1.2 + 8 * 0.6)},
            {"60 ms, 1 MB away", linkBeforeItsRate(0.060), 1000 * 1000,
             5 * (0.120 + 2.0) + 1e6 / FetchPolicy::kFloorBytesPerSecond},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.link);
        EXPECT_NEAR(FetchPolicy::getReadDeadlineSeconds(r.estimate, r.gap), r.seconds, 1e-9);
    }
}

TEST(FetchPolicy, ThePhaseIsWhatIsKnownOfTheLink) {
    // The rate is told from four initial windows waited for.
    const int64_t rateBytes = 4 * 10 * 1460;
    struct {
        const char* what;
        double roundTrip;
        int64_t waited;
        bool steady;  // a hedged wait saw no doubling
        localcache_engine::LinkPhase phase;
    } rows[] = {
            {"nothing", 0, 0, false, localcache_engine::LinkPhase::kNothingKnown},
            {"a rate but no round trip", 0, rateBytes, false,
             localcache_engine::LinkPhase::kNothingKnown},
            {"a round trip", 0.06, 0, false, localcache_engine::LinkPhase::kRoundTripOnly},
            {"a window short of a rate", 0.06, rateBytes - 1, false,
             localcache_engine::LinkPhase::kRoundTripOnly},
            {"a rate", 0.06, rateBytes, false, localcache_engine::LinkPhase::kRateMeasured},
            {"a rate that held", 0.06, rateBytes, true, localcache_engine::LinkPhase::kRateSteady},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        LinkEstimate link = linkBeforeItsRate(r.roundTrip);
        link.addWait(r.waited, 1.0);
        // A wait of a second that brought the rate again, not twice it.
        if (r.steady) link.addHedgedWait(r.waited, 1.0, link.getBytesPerSecond());
        EXPECT_EQ(link.getPhase(), r.phase);
    }
    // A hedged wait that saw the rate double exactly: it may still grow.
    LinkEstimate doubled = linkBeforeItsRate(0.06);
    doubled.addWait(rateBytes, 1.0);
    doubled.addHedgedWait(2 * rateBytes, 1.0, static_cast<double>(rateBytes));
    EXPECT_EQ(doubled.getPhase(), localcache_engine::LinkPhase::kRateMeasured);
    doubled.addHedgedWait(2 * rateBytes - 1, 1.0, static_cast<double>(rateBytes));
    EXPECT_EQ(doubled.getPhase(), localcache_engine::LinkPhase::kRateSteady);
}

TEST(FetchPolicy, TheReadersJumpsTellHopsAndTheEndOfAScan) {
    using localcache_engine::ReaderPattern;
    auto pattern = [](int64_t lastReadEnd, int64_t lastJump, bool hopping) {
        ReaderPattern p;
        p.lastReadEnd = lastReadEnd;
        p.lastJump = lastJump;
        p.hopping = hopping;
        return p;
    };
    struct {
        const char* what;
        ReaderPattern before;
        int64_t position;
        bool hopping;
        int64_t lastJump;
        bool scanEnded;
    } rows[] = {
            {"the first read", ReaderPattern(), 5000, false, 0, false},
            {"a first jump", pattern(1000, 0, false), 5000, false, 4000, false},
            {"a jump like the last", pattern(1000, 4000, false), 5000, true, 4000, false},
            {"four times the last", pattern(1000, 1000, false), 5000, true, 4000, false},
            {"more than four times", pattern(1000, 1000, false), 5001, false, 4001, false},
            {"a quarter of the last", pattern(1000, 4000, false), 2000, true, 1000, false},
            {"under a quarter", pattern(1000, 4001, false), 2000, false, 1000, false},
            {"on from the last read", pattern(1000, 4000, true), 1000, true, 4000, false},
            {"back after hops", pattern(9000, 4000, true), 1000, false, 0, true},
            {"back with no hops", pattern(9000, 4000, false), 1000, false, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ReaderPattern after = FetchPolicy::noteRead(r.before, r.position);
        EXPECT_EQ(after.hopping, r.hopping);
        EXPECT_EQ(after.lastJump, r.lastJump);
        EXPECT_EQ(after.scanEnded, r.scanEnded);
        EXPECT_EQ(after.lastReadEnd, r.before.lastReadEnd);
    }
    // A jump forward after a scan ended starts anew.
    ReaderPattern ended = FetchPolicy::noteRead(pattern(9000, 4000, true), 1000);
    ended = FetchPolicy::noteServed(ended, 1200);
    EXPECT_FALSE(FetchPolicy::noteRead(ended, 5000).scanEnded);
    EXPECT_EQ(FetchPolicy::noteServed(ReaderPattern(), 777).lastReadEnd, 777);
}

TEST(FetchPolicy, WhatAReadTellsItsPlanOfTheReader) {
    using localcache_engine::ReaderPattern;
    ReaderPattern hops;
    hops.lastReadEnd = 8192;
    hops.hopping = true;
    hops.scanEnded = true;
    ReaderPattern box = FetchPolicy::noteHopRequest(hops, 8192, false);
    ReaderPattern hopRequestWentOn = FetchPolicy::noteHopRequest(hops, 8192, true);
    struct {
        const char* what;
        ReaderPattern pattern;
        int64_t position;
        bool hopping;
        bool scanEnds;
        bool hopRequestGoesOn;
    } rows[] = {
            {"a hop forward", hops, 9000, true, false, false},
            {"on from a box's end", box, 8192, true, false, true},
            {"on from a box's end once more", hopRequestWentOn, 8192, false, false, false},
            {"on, not from a box", hops, 8192, false, false, false},
            {"back", hops, 100, false, true, false},
            {"no read yet", ReaderPattern(), 100, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ReadState state;
        EXPECT_EQ(FetchPolicy::describeReader(r.pattern, r.position, &state), r.hopRequestGoesOn);
        EXPECT_EQ(state.hopping, r.hopping);
        EXPECT_EQ(state.scanEnds, r.scanEnds);
    }
    EXPECT_EQ(box.hopRequestEnd, 8192);
    EXPECT_TRUE(hopRequestWentOn.hopRequestWentOn);
}

TEST(FetchPolicy, AReadOnRefillsTheLatestCacheReadAndOneElsewhereTheOther) {
    using localcache_engine::ReaderPattern;
    ReaderPattern reader;
    reader.lastReadEnd = 1 * kMiB;
    ReaderPattern hopping = reader;
    hopping.hopping = true;
    struct {
        const char* what;
        ReaderPattern pattern;
        int64_t position;
        bool latestEmpty;
        bool latestFilledByJump;
        bool refillsLatest;
    } rows[] = {
            {"on from the last read", reader, 1 * kMiB, false, false, true},
            {"elsewhere", reader, 5 * kMiB, false, false, false},
            {"elsewhere, the latest empty", reader, 5 * kMiB, true, false, true},
            {"a hop after a read a jump filled", hopping, 5 * kMiB, false, true, true},
            {"a hop after a read on", hopping, 5 * kMiB, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(FetchPolicy::refillsLatestCacheRead(r.pattern, r.position, r.latestEmpty,
                                                      r.latestFilledByJump),
                  r.refillsLatest);
    }
    EXPECT_TRUE(FetchPolicy::isJumpForward(reader, 1 * kMiB + 1));
    EXPECT_FALSE(FetchPolicy::isJumpForward(reader, 1 * kMiB));
    EXPECT_FALSE(FetchPolicy::isJumpForward(ReaderPattern(), 5));
}

TEST(FetchPolicy, AResumedTransferEndsWhereTheBytesAfterItAreCachedOrOnTheirWay) {
    const int64_t next = 1 * kMiB;
    TransferView parked = streaming(0, 8 * kMiB, next);
    parked.parked = true;
    auto with = [](TransferView t, bool box, bool whole) {
        t.hopRequest = box;
        t.wholeContent = whole;
        return t;
    };
    ReadPlan none;
    ReadPlan asks;
    asks.ask = true;
    asks.askFrom = 3 * kMiB;
    ReadPlan asksBox = asks;
    asksBox.hopRequest = true;
    ReadPlan asksBefore = asks;
    asksBefore.askFrom = next - 1;
    ReadPlan drops;
    drops.drop = {1};
    struct {
        const char* what;
        std::vector<TransferView> others;
        int64_t nextCached;
        ReadPlan plan;
        bool ignoresRanges;
        int64_t end;
    } rows[] = {
            {"cached bytes after it", {}, 6 * kMiB, none, false, 6 * kMiB},
            {"nothing before its end", {}, 8 * kMiB, none, false, -1},
            {"past its end", {}, 9 * kMiB, none, false, -1},
            {"a range in flight after it", {streaming(4 * kMiB, 5 * kMiB, 4 * kMiB)}, 6 * kMiB,
             none, false, 4 * kMiB},
            {"a range at its next byte", {streaming(next, 5 * kMiB, next)}, 6 * kMiB, none, false,
             next},
            {"a range before its next byte", {streaming(next - 1, 5 * kMiB, next)}, 6 * kMiB, none,
             false, 6 * kMiB},
            {"a box after it", {with(streaming(4 * kMiB, 4 * kMiB + 4096, 4 * kMiB), true, false)},
             6 * kMiB, none, false, 6 * kMiB},
            {"a whole-content response", {with(streaming(0, 8 * kMiB, 0), false, true)}, 6 * kMiB,
             none, false, 6 * kMiB},
            {"a range the plan drops", {streaming(4 * kMiB, 5 * kMiB, 4 * kMiB)}, 6 * kMiB, drops,
             false, 6 * kMiB},
            {"the plan's request after it", {}, 6 * kMiB, asks, false, 3 * kMiB},
            {"the plan's request before it", {}, 6 * kMiB, asksBefore, false, 6 * kMiB},
            {"the plan's box", {}, 6 * kMiB, asksBox, false, 6 * kMiB},
            {"the plan's whole content", {}, 6 * kMiB, asks, true, 6 * kMiB},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<TransferView> transfers = {parked};
        transfers.insert(transfers.end(), r.others.begin(), r.others.end());
        ReadState state = readAt(9 * kMiB, 16 * kMiB, transfers);
        state.ignoresRanges = r.ignoresRanges;
        EXPECT_EQ(FetchPolicy::getResumeEnd(state, 0, r.nextCached, r.plan), r.end);
    }
    // Asked to the end of a content of unknown length: it ends at the first.
    ReadState open = readAt(9 * kMiB, -1, {streaming(0, -1, next)});
    EXPECT_EQ(FetchPolicy::getResumeEnd(open, 0, 6 * kMiB, none), 6 * kMiB);
}

TEST(FetchPolicy, AParkedResponseEndsAtItsSocketsBytesOnlyBeforeItsEndAndPastTheReader) {
    TransferView t = streaming(0, 4 * kMiB, 1 * kMiB);
    struct {
        const char* what;
        int64_t to;
        int64_t queued;
        int64_t position;
        int64_t end;
    } rows[] = {
            {"its socket's bytes", 4 * kMiB, 100000, 1 * kMiB, 1 * kMiB + 100000},
            {"nothing queued", 4 * kMiB, 0, 1 * kMiB, -1},
            {"not known", 4 * kMiB, -1, 1 * kMiB, -1},
            {"they end at the reader", 4 * kMiB, 100000, 1 * kMiB + 100000, -1},
            {"they end just past the reader", 4 * kMiB, 100000, 1 * kMiB + 99999,
             1 * kMiB + 100000},
            {"they reach its end", 1 * kMiB + 100000, 100000, 1 * kMiB, -1},
            {"they end just before its end", 1 * kMiB + 100001, 100000, 1 * kMiB,
             1 * kMiB + 100000},
            {"asked to the end", -1, 100000, 1 * kMiB, 1 * kMiB + 100000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        t.to = r.to;
        EXPECT_EQ(FetchPolicy::getQueuedEnd(t, r.queued, r.position), r.end);
    }
}

TEST(FetchPolicy, WhetherAParkedResponseComesBackToItsSocketsBytesOnly) {
    // A lossy path whose rate is measured: 250 ms, so that a new request
    // (0.5 s) needs no slow start past its first round trip at this rate.
    LinkEstimate link = linkBeforeItsRate(0.25);
    const int64_t rate = 100 * 1000;
    link.addWait(rate, 1.0);
    link.noteLoss();
    const double parkedLong = 0.25 + 0.2 + 0.01;  // past a round trip and the least timeout
    TransferView t = streaming(0, 4 * kMiB, 1 * kMiB);
    t.queued = 10000;
    struct {
        const char* what;
        double heldSeconds;
        bool parkedAhead;
        bool wholeContent;
        int64_t nextCached;
        bool endsAtQueued;
    } rows[] = {
            // Still to come, past the queue: a request's 0.5 s at the rate, exactly.
            {"as much to come as a request costs", parkedLong, false, false,
             1 * kMiB + 10000 + rate / 2, false},
            {"a byte more", parkedLong, false, false, 1 * kMiB + 10000 + rate / 2 + 1, true},
            {"the rest of its range to come", parkedLong, false, false, 8 * kMiB, true},
            {"parked briefly", 0.25 + 0.2, false, false, 8 * kMiB, false},
            {"held for being far ahead", parkedLong, true, false, 8 * kMiB, false},
            {"a whole content", parkedLong, false, true, 8 * kMiB, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        t.wholeContent = r.wholeContent;
        EXPECT_EQ(FetchPolicy::endsAtQueued(link, t, r.heldSeconds, r.parkedAhead, r.nextCached),
                  r.endsAtQueued);
    }
}

TEST(FetchPolicy, TheRequestAheadLeavesWhenThereIsRoomAndNothingBringsItsBytes) {
    LinkEstimate link = linkOf(kProfiles[1]);
    const int64_t length = 64 * kMiB;
    // The reader's range ends soon: its rest comes within a request's time.
    TransferView reading = streaming(0, 2 * kMiB, 2 * kMiB - 1000);
    auto changed = [&](bool held, bool whole, bool box, int64_t to) {
        TransferView t = reading;
        t.parked = held;
        t.wholeContent = whole;
        t.hopRequest = box;
        t.to = to;
        return t;
    };
    const int64_t gap = 3 * kMiB;  // where the cached run after it ends
    struct {
        const char* what;
        TransferView reading;
        int64_t gap;
        std::vector<TransferView> others;
        bool ask;
    } rows[] = {
            {"the reader's range ending", reading, gap, {}, true},
            {"parked", changed(true, false, false, 2 * kMiB), gap, {}, false},
            {"a whole content", changed(false, true, false, 2 * kMiB), gap, {}, false},
            {"a box", changed(false, false, true, 2 * kMiB), gap, {}, false},
            {"to the end", changed(false, false, false, -1), gap, {}, false},
            {"to the content's end", changed(false, false, false, length), gap, {}, false},
            {"cached to the end", reading, length, {}, false},
            {"a range brings them", reading, gap, {streaming(gap, 4 * kMiB, gap)}, false},
            {"a range ends before them", reading, gap, {streaming(0, gap, gap - 5)}, true},
            {"a range takes the last room", reading, gap,
             {streaming(20 * kMiB, 21 * kMiB, 20 * kMiB)}, true},
            {"no room", reading, gap,
             {streaming(20 * kMiB, 21 * kMiB, 20 * kMiB), streaming(30 * kMiB, 31 * kMiB, 30 * kMiB)},
             false},
            {"its rest comes later than a request", changed(false, false, false, 8 * kMiB), gap,
             {}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<TransferView> inFlight = {r.reading};
        inFlight.insert(inFlight.end(), r.others.begin(), r.others.end());
        localcache_engine::AheadRequest ahead =
                FetchPolicy::planAhead(link, r.reading, r.gap, 5 * kMiB, length, inFlight, 10.0);
        EXPECT_EQ(ahead.ask, r.ask);
        if (ahead.ask) {
            EXPECT_EQ(ahead.from, r.gap);
            EXPECT_EQ(ahead.to, 5 * kMiB);
        }
    }
}

TEST(FetchPolicy, AWriteStopsAtTheNextSpanAFullSpanAndTheBudgetsRoom) {
    const int64_t span = android::kMaxSpanLength;
    const int64_t budget = android::kMaxCacheBytes;
    const int64_t chunk = 256 * kKiB;
    struct {
        const char* what;
        int64_t at, end, nextSpan, extended, cacheBytes, dropped;
        bool all;
        int64_t size;
        bool goesOn;
    } rows[] = {
            {"a run", 0, chunk, -1, -1, 0, 0, false, chunk, true},
            {"to the next span", 0, chunk, 1000, -1, 0, 0, false, 1000, true},
            {"the next span at its end", 0, chunk, chunk, -1, 0, 0, false, chunk, true},
            // Extending a span that began 2 MiB - 1000 before: it is full
            // after 1000 bytes, and the rest waits for the next chunk.
            {"a span filled", span - 1000, span - 1000 + chunk, -1, 0, 0, 0, false, 1000, false},
            {"a span filled, a chunk after", span - 1000, span + chunk, -1, 0, 0, 0, false, 1000,
             true},
            {"a span filled, a chunk less a byte after", span - 1000, span + chunk - 1, -1, 0, 0, 0,
             false, 1000, false},
            {"a span filled, all of it", span - 1000, span - 1000 + chunk, -1, 0, 0, 0, true, 1000,
             true},
            {"a new span of a chunk", 4 * span, 4 * span + chunk, -1, -1, 0, 0, false, chunk,
             true},
            {"at the budget", 0, chunk, -1, -1, budget - chunk, 0, false, chunk, true},
            {"past the budget", 0, chunk, -1, -1, budget - chunk + 1, 0, false, chunk - 1, true},
            {"past it, a span to drop", 0, chunk, -1, -1, budget, 1000, false, 1000, true},
            {"full, nothing to drop", 0, chunk, -1, -1, budget, 0, false, 1, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        localcache_engine::WriteStep step = FetchPolicy::planWrite(
                r.at, r.end, r.nextSpan, r.extended, r.cacheBytes, r.dropped, r.all, chunk);
        EXPECT_EQ(step.size, r.size);
        EXPECT_EQ(step.goesOn, r.goesOn);
    }
}

TEST(FetchPolicy, AShortTailWaitsForTheBytesAfterItUntilAChunkOrTheEnd) {
    using localcache_engine::TailStep;
    const int64_t chunk = 256 * kKiB;
    const int64_t length = 64 * kMiB;
    struct {
        const char* what;
        int64_t from, end;
        bool cachedAtEnd, prependable, joins;
        int64_t gathered;
        TailStep step;
    } rows[] = {
            {"a few bytes", 0, 2000, false, false, false, 0, TailStep::kGather},
            {"a chunk less a byte", 0, chunk - 1, false, false, false, 0, TailStep::kGather},
            {"a chunk", 0, chunk, false, false, false, 0, TailStep::kWrite},
            {"at the content's end", length - 2000, length, false, false, false, 0,
             TailStep::kWrite},
            {"cached bytes after it", 0, 2000, true, false, false, 0, TailStep::kWrite},
            {"a response goes on from it", 0, 2000, false, true, false, 0, TailStep::kPrepend},
            {"joining gathered bytes", 4000, 6000, false, false, true, 4000, TailStep::kGather},
            {"joining them to a chunk", chunk - 2000, chunk, false, false, true, chunk - 2000,
             TailStep::kGatherWrite},
            {"joining them to the end", length - 2000, length, false, false, true, 4000,
             TailStep::kGatherWrite},
            {"gathered bytes elsewhere", 0, 2000, false, false, false, chunk - 1000,
             TailStep::kGather},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(FetchPolicy::planTail(r.from, r.end, length, r.cachedAtEnd, r.prependable,
                                        r.joins, r.gathered, chunk),
                  r.step);
    }
}

TEST(FetchPolicy, AReplaysCheckAsksForTheFirstMissingBytesOrOneByteOnACondition) {
    struct {
        const char* what;
        int64_t cachedEnd, nextCachedAfter;
        bool haveValidator;
        int64_t from, to;
        bool conditional;
    } rows[] = {
            {"a prefix cached", 500, 800, true, 500, 800, false},
            {"all but the last byte", 999, 1000, true, 999, 1000, false},
            {"all of it", 1000, 1000, true, 0, 1, true},
            {"all of it, no validator", 1000, 1000, false, 0, 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        localcache_engine::RevalidationRequest check =
                FetchPolicy::planRevalidation(r.cachedEnd, r.nextCachedAfter, 1000, r.haveValidator);
        EXPECT_EQ(check.from, r.from);
        EXPECT_EQ(check.to, r.to);
        EXPECT_EQ(check.conditional, r.conditional);
    }
}

TEST(FetchPolicy, ATransferStallsAfterTheStallTimeUnlessParked) {
    LinkEstimate link = linkBeforeItsRate(0.06);
    TransferView t = streaming(0, 1 * kMiB, 1000);
    t.lastByteAt = 10.0;
    const double stall = FetchPolicy::getStallSeconds(link);
    EXPECT_FALSE(FetchPolicy::hasStalled(link, t, 10.0 + stall - 0.001));
    EXPECT_TRUE(FetchPolicy::hasStalled(link, t, 10.0 + stall));
    t.parked = true;
    EXPECT_FALSE(FetchPolicy::hasStalled(link, t, 10.0 + 10 * stall));
}

TEST(FetchPolicy, APieceIsKeptUpToCachedBytesAndAnEarlyEnd) {
    TransferView range = streaming(0, 1 * kMiB, 1000);
    TransferView whole = range;
    whole.wholeContent = true;
    struct {
        const char* what;
        TransferView t;
        int64_t nextCached;
        bool endsEarly;
        int64_t kept;
    } rows[] = {
            {"nothing cached ahead", range, -1, false, 4096},
            {"cached after the piece", range, 1000 + 4096, false, 4096},
            {"cached inside it", range, 1000 + 4095, false, 4095},
            {"cached at its first byte", range, 1000, false, 0},
            {"a whole content over cached bytes", whole, 1000, false, 4096},
            {"ended early inside it", streaming(0, 3000, 1000), -1, true, 2000},
            {"ended early at its first byte", streaming(0, 1000, 1000), -1, true, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(FetchPolicy::getKeptBytes(r.t, 4096, r.nextCached, r.endsEarly), r.kept);
    }
}

TEST(FetchPolicy, MemoryKeepsAFewBytesBehindTheReaderAndHalfItsShareAhead) {
    const int64_t keep = 512 * kKiB;
    const int64_t behind = 64 * kKiB;
    struct {
        const char* what;
        int64_t position;
        int64_t flushed;
        int64_t cut;
    } rows[] = {
            // The buffer holds [1 MiB, 1.5 MiB); 64 KiB more come.
            {"a reader elsewhere", 0, 1 * kMiB + 256 * kKiB, 1 * kMiB + 256 * kKiB},
            // Half the memory ahead of it at most: what is cached goes.
            {"a reader at its start", 1 * kMiB, 1 * kMiB + 256 * kKiB, 1 * kMiB + 256 * kKiB},
            {"a reader at its start, little cached", 1 * kMiB, 1 * kMiB + 1000, 1 * kMiB + 1000},
            {"a reader near its end", 1 * kMiB + 480 * kKiB, 1 * kMiB + 512 * kKiB,
             1 * kMiB + 480 * kKiB - behind},
            {"a reader half a share from its end", 1 * kMiB + 256 * kKiB, 1 * kMiB + 512 * kKiB,
             1 * kMiB + 512 * kKiB + 64 * kKiB - keep / 2},
            {"a reader at its end", 1 * kMiB + 512 * kKiB, 1 * kMiB + 512 * kKiB,
             1 * kMiB + 512 * kKiB - behind},
            {"a reader past it", 1 * kMiB + 512 * kKiB + 1, 1 * kMiB + 512 * kKiB,
             1 * kMiB + 512 * kKiB},
            {"less written than kept behind", 1 * kMiB + 512 * kKiB, 1 * kMiB + 100,
             1 * kMiB + 100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(FetchPolicy::getMemoryCut(1 * kMiB, 1 * kMiB + 512 * kKiB, r.flushed, 64 * kKiB,
                                            r.position, keep, behind),
                  r.cut);
    }
}

TEST(FetchPolicy, ATransferFarAheadIsHeldAndGoesOnWithinHalfOfThat) {
    const int64_t far = FetchPolicy::kMaxAhead;
    EXPECT_EQ(far, android::kMaxCacheBytes / 4);
    struct {
        int64_t ahead;
        bool parked;
        bool holds;
    } rows[] = {
            {far, false, false},     {far + 1, false, true},     {far / 2, true, false},
            {far / 2 + 1, true, true}, {far + 1, true, true},     {0, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.ahead << (r.parked ? " held" : ""));
        EXPECT_EQ(FetchPolicy::shouldParkAhead(1000 + r.ahead, 1000, r.parked), r.holds);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The verdict on a response's head, as tables: each row changes a situation
// (what is known, the request, the head) and the verdict expected of it, and
// every field of the verdict is checked, messages exactly.

namespace {

using localcache_engine::HeadContext;
using localcache_engine::HeadRequest;
using localcache_engine::HeadVerdict;
using localcache_engine::judgeHead;
using localcache_engine::OpenResult;
using localcache_engine::OriginResponse;
using localcache_engine::Validator;

using Kind = HeadVerdict::Kind;

constexpr int64_t kLength = 1000000;
const std::string kETag = "\"v1\"";
const std::string kDate = "Thu, 24 Dec 2026 10:00:00 GMT";

Validator validator(const std::string& etag, const std::string& lastModified) {
    Validator v;
    v.etag = etag;
    v.lastModified = lastModified;
    return v;
}

struct HeadCase {
    HeadContext known;
    HeadRequest asked;
    OriginResponse head;
    HeadVerdict want;
};

// A play under way: a content of kLength bytes, its first 100,000 cached with
// their validator, and a request for bytes 500000-599999 with If-Range,
// answered as asked.
HeadCase aRangeDuringAPlay() {
    HeadCase c;
    c.known.length = kLength;
    c.known.validator = validator(kETag, kDate);
    c.known.validatorKnown = true;
    c.known.hasCachedBytes = true;
    c.known.cachedFromStart = 100000;
    c.asked.from = 500000;
    c.asked.to = 600000;
    c.asked.ifRange = kETag;
    c.head.status = 206;
    c.head.first = 500000;
    c.head.last = 599999;
    c.head.total = kLength;
    c.head.contentLength = 100000;
    c.head.etag = kETag;
    c.head.lastModified = kDate;
    c.want.kind = Kind::kAcceptRange;
    c.want.length = kLength;
    c.want.validator = validator(kETag, kDate);
    return c;
}

// open()'s first request, for everything: nothing is known or cached yet.
HeadCase theFirstRangeAtOpen() {
    HeadCase c = aRangeDuringAPlay();
    c.known = HeadContext();
    c.known.opening = true;
    c.asked = HeadRequest();
    c.head.first = 0;
    c.head.last = kLength - 1;
    c.head.contentLength = kLength;
    c.want.takesValidator = true;
    return c;
}

// The same request answered with the whole content.
void answerWhole(HeadCase* c) {
    c->head.status = 200;
    c->head.first = c->head.last = c->head.total = -1;
    c->head.contentLength = kLength;
    c->want.kind = Kind::kTakeWhole;
    c->want.ignoresRanges = true;
}

void rejects(HeadCase* c, OpenResult result, const std::string& error) {
    c->want.kind = Kind::kReject;
    c->want.result = result;
    c->want.error = error;
    c->want.length = c->known.length;
    c->want.takesValidator = false;
    c->want.ignoresRanges = c->known.ignoresRanges;
}

void startsOver(HeadCase* c, const std::string& why) {
    c->want.startsOver = true;
    c->want.failsReads = c->known.served;
    c->want.takesValidator = false;
    c->want.notice = "the content changed at the origin (" + why + "); its cached bytes were removed";
}

void expectVerdict(const HeadCase& c) {
    const HeadVerdict got = judgeHead(c.known, c.asked, c.head);
    const HeadVerdict& want = c.want;
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind));
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(static_cast<int>(got.result), static_cast<int>(want.result));
    EXPECT_EQ(got.startsOver, want.startsOver);
    EXPECT_EQ(got.failsReads, want.failsReads);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.validator, want.validator);
    EXPECT_EQ(got.takesValidator, want.takesValidator);
    EXPECT_EQ(got.ignoresRanges, want.ignoresRanges);
    EXPECT_EQ(got.tooShortInARow, want.tooShortInARow);
    EXPECT_EQ(got.notice, want.notice);
    EXPECT_EQ(got.etagUnkept, want.etagUnkept);
    EXPECT_EQ(got.noValidatorKept, want.noValidatorKept);
}

struct HeadRow {
    const char* what;
    HeadCase (*situation)();
    void (*change)(HeadCase*);
};

void expectRows(const std::vector<HeadRow>& rows) {
    for (const HeadRow& row : rows) {
        SCOPED_TRACE(row.what);
        HeadCase c = row.situation();
        row.change(&c);
        expectVerdict(c);
    }
}

TEST(HeadVerdict, ARangeIsTakenOnlyWhereAndAsLongAsAsked) {
    expectRows({
            {"as asked, its last byte the request's last", aRangeDuringAPlay, [](HeadCase*) {}},
            {"its last byte at the request's end", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head.last = 600000;
                 c->head.contentLength = 100001;
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent another range than asked for (bytes 500000-600000 for "
                         "bytes 500000-599999)");
             }},
            {"a first byte one past the asked", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head.first = 500001;
                 c->head.contentLength = 99999;
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent another range than asked for (bytes 500001-599999 for "
                         "bytes 500000-599999)");
             }},
            {"a first byte one before the asked", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head.first = 499999;
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent another range than asked for (bytes 499999-599999 for "
                         "bytes 500000-599999)");
             }},
            {"a last byte before its first", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head.last = 499999;
                 c->head.contentLength = -1;
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent another range than asked for (bytes 500000-499999 for "
                         "bytes 500000-599999)");
             }},
            {"one byte, its first", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head.last = 500000;
                 c->head.contentLength = 1;
                 c->want.tooShortInARow = 1;
             }},
            {"to the end of an open-ended request", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->asked.to = -1;
                 c->head.last = kLength - 1;
                 c->head.contentLength = kLength - 500000;
             }},
            {"another first byte for an open-ended request", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->asked.to = -1;
                 c->head.first = 500001;
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent another range than asked for (bytes 500001-599999 for "
                         "bytes 500000-)");
             }},
            {"a Content-Length one past its range", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head.contentLength = 100001;
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent more bytes than asked for (100001 for bytes "
                         "500000-599999)");
             }},
            {"no Content-Length", aRangeDuringAPlay,
             [](HeadCase* c) { c->head.contentLength = -1; }},
            {"a last byte one below its total", theFirstRangeAtOpen,
             [](HeadCase* c) {
                 c->head.total = kLength;
                 c->head.last = kLength - 1;
             }},
            {"a last byte at its total", theFirstRangeAtOpen,
             [](HeadCase* c) {
                 c->head.total = kLength - 1;
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent a range past the content's end (bytes 0-999999 of "
                         "999999)");
             }},
            {"no total", theFirstRangeAtOpen,
             [](HeadCase* c) {
                 c->head.total = -1;
                 rejects(c, OpenResult::kUnknownLength,
                         "the origin does not state the content's length");
             }},
            {"to a whole-content request", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->asked.from = 0;
                 c->asked.to = -1;
                 c->asked.wholeContent = true;
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent a range (HTTP 206) where the whole content was asked "
                         "for");
             }},
    });
}

TEST(HeadVerdict, RangesTooShortInARowEndThePlayAtTheBudget) {
    const int budget = FetchPolicy::kMaxFruitlessAttempts;
    static int sBefore;  // the count before the response, for the rows below
    auto tooShort = [](HeadCase* c) {
        c->known.tooShortInARow = sBefore;
        c->head.last = 500000 + FetchPolicy::kSegmentBytes - 2;  // a byte under a segment
        c->head.contentLength = FetchPolicy::kSegmentBytes - 1;
    };
    struct {
        int before;
        void (*change)(HeadCase*);
        int after;
        const char* error;
    } rows[] = {
            {budget - 2, tooShort, budget - 1, nullptr},
            {budget - 1, tooShort, budget,
             "the origin's responses are too short: 4 in a row brought fewer than 1460 bytes of "
             "those asked (bytes 500000-501458 for bytes 500000-599999)"},
            // A segment's bytes are worth their request: the count starts over.
            {budget - 1,
             [](HeadCase* c) {
                 c->known.tooShortInARow = sBefore;
                 c->head.last = 500000 + FetchPolicy::kSegmentBytes - 1;
                 c->head.contentLength = FetchPolicy::kSegmentBytes;
             },
             0, nullptr},
            // All that was asked, however few.
            {budget - 1,
             [](HeadCase* c) {
                 c->known.tooShortInARow = sBefore;
                 c->asked.to = 500100;
                 c->head.last = 500099;
                 c->head.contentLength = 100;
             },
             0, nullptr},
            // Asked past the content's end: what is left of it is all there is.
            {budget - 1,
             [](HeadCase* c) {
                 c->known.tooShortInARow = sBefore;
                 c->asked.from = kLength - 100;
                 c->asked.to = kLength + 1000;
                 c->head.first = kLength - 100;
                 c->head.last = kLength - 1;
                 c->head.contentLength = 100;
             },
             0, nullptr},
            {budget - 1,
             [](HeadCase* c) {
                 c->known.tooShortInARow = sBefore;
                 c->asked.from = kLength - 1000;
                 c->asked.to = kLength + 1000;
                 c->head.first = kLength - 1000;
                 c->head.last = kLength - 901;
                 c->head.contentLength = 100;
             },
             budget,
             "the origin's responses are too short: 4 in a row brought fewer than 1460 bytes of "
             "those asked (bytes 999000-999099 for bytes 999000-999999)"},
            // Counted once the range fits its request, not before.
            {budget - 1,
             [](HeadCase* c) {
                 c->known.tooShortInARow = sBefore;
                 c->head.first = 500001;
                 c->head.last = 500010;
                 c->head.contentLength = 10;
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent another range than asked for (bytes 500001-500010 for "
                         "bytes 500000-599999)");
             },
             budget - 1, "the origin sent another range than asked for (bytes 500001-500010 for "
                         "bytes 500000-599999)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.before << " before, " << r.after << " after");
        HeadCase c = aRangeDuringAPlay();
        sBefore = r.before;
        r.change(&c);
        c.want.tooShortInARow = r.after;
        if (r.error != nullptr) rejects(&c, OpenResult::kHttpError, r.error);
        expectVerdict(c);
    }
}

// One rule says whether the content changed, for a range and for a whole
// content: they differ only where a 200 states no validator and one was kept
// (a 206 to If-Range says the kept one matches; a 200 says it does not).
TEST(HeadVerdict, OneRuleTellsAChangedContentForARangeAndForAWhole) {
    struct {
        const char* what;
        void (*situation)(HeadContext*, OriginResponse*);
        int64_t length;           // the response's
        const char* rangeChange;  // why a 206 starts the content over, or null
        const char* wholeChange;  // why a 200 does
    } rows[] = {
            {"the same length and validators", [](HeadContext*, OriginResponse*) {}, kLength,
             nullptr, nullptr},
            {"a length one past", [](HeadContext*, OriginResponse*) {}, kLength + 1,
             "its length is now 1000001 bytes, not 1000000",
             "its length is now 1000001 bytes, not 1000000"},
            {"a length one short", [](HeadContext*, OriginResponse*) {}, kLength - 1,
             "its length is now 999999 bytes, not 1000000",
             "its length is now 999999 bytes, not 1000000"},
            {"an empty content grown", [](HeadContext* k, OriginResponse*) { k->length = 0; },
             kLength, "its length is now 1000000 bytes, not 0",
             "its length is now 1000000 bytes, not 0"},
            {"a length not known before", [](HeadContext* k, OriginResponse*) { k->length = -1; },
             kLength, nullptr, nullptr},
            {"another ETag", [](HeadContext*, OriginResponse* h) { h->etag = "\"v2\""; }, kLength,
             "its validator changed", "it answered a range request with other bytes"},
            {"another length and ETag", [](HeadContext*, OriginResponse* h) { h->etag = "\"v2\""; },
             kLength + 1, "its length is now 1000001 bytes, not 1000000",
             "its length is now 1000001 bytes, not 1000000"},
            {"another date, no ETag either side",
             [](HeadContext* k, OriginResponse* h) {
                 k->validator.etag.clear();
                 h->etag.clear();
                 h->lastModified = "Fri, 25 Dec 2026 10:00:00 GMT";
             },
             kLength, "its validator changed", "it answered a range request with other bytes"},
            {"another date, the same ETag",
             [](HeadContext*, OriginResponse* h) {
                 h->lastModified = "Fri, 25 Dec 2026 10:00:00 GMT";
             },
             kLength, nullptr, nullptr},
            {"no validator stated where one was kept",
             [](HeadContext*, OriginResponse* h) {
                 h->etag.clear();
                 h->lastModified.clear();
             },
             kLength, nullptr, "it answered a range request with other bytes"},
            {"only a date stated where only an ETag was kept",
             [](HeadContext* k, OriginResponse* h) {
                 k->validator.lastModified.clear();
                 h->etag.clear();
             },
             kLength, nullptr, nullptr},
            {"a validator stated where the origin stated none",
             [](HeadContext* k, OriginResponse*) { k->validator = Validator(); }, kLength,
             nullptr, nullptr},
            {"cached bytes with no validator kept, one stated now",
             [](HeadContext* k, OriginResponse*) {
                 k->validator = Validator();
                 k->validatorKnown = false;
             },
             kLength, "no validator was kept for its cached bytes",
             "it answered a range request with other bytes"},
            {"cached bytes with no validator kept, none stated now",
             [](HeadContext* k, OriginResponse* h) {
                 k->validator = Validator();
                 k->validatorKnown = false;
                 h->etag.clear();
                 h->lastModified.clear();
             },
             kLength, nullptr, nullptr},
            {"nothing cached, no validator known",
             [](HeadContext* k, OriginResponse*) {
                 k->validator = Validator();
                 k->validatorKnown = false;
                 k->hasCachedBytes = false;
                 k->cachedFromStart = 0;
             },
             kLength, nullptr, nullptr},
            {"another ETag after bytes were served",
             [](HeadContext* k, OriginResponse* h) {
                 k->served = true;
                 h->etag = "\"v2\"";
             },
             kLength, "its validator changed", "it answered a range request with other bytes"},
            {"the same bytes after bytes were served",
             [](HeadContext* k, OriginResponse*) { k->served = true; }, kLength, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        for (bool range : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + (range ? ", a 206" : ", a 200"));
            HeadCase c = aRangeDuringAPlay();
            r.situation(&c.known, &c.head);
            // The request left with what was known.
            c.asked.ifRange = c.known.validatorKnown ? c.known.validator.getIfRange() : "";
            if (range) {
                c.head.total = r.length;
            } else {
                answerWhole(&c);
                c.head.contentLength = r.length;
            }
            c.want.length = r.length;
            c.want.validator = validator(c.head.etag, c.head.lastModified);
            c.want.takesValidator = !c.known.validatorKnown;
            const char* change = range ? r.rangeChange : r.wholeChange;
            if (change != nullptr) {
                startsOver(&c, change);
                // After a change a 200 is If-Range's answer: ranges go on.
                c.want.ignoresRanges = false;
            }
            expectVerdict(c);
        }
    }
}

TEST(HeadVerdict, AWholeContentIsTakenFromByteZeroUnlessTheCacheHoldsItOrAnotherBringsIt) {
    expectRows({
            {"to a range request: the origin ignores ranges", aRangeDuringAPlay, answerWhole},
            {"to a whole-content request", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->asked.from = 0;
                 c->asked.to = -1;
                 c->asked.wholeContent = true;
                 c->want.ignoresRanges = false;
             }},
            {"to a whole-content request, ranges known to be ignored", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->known.ignoresRanges = true;
                 c->asked.from = 0;
                 c->asked.to = -1;
                 c->asked.wholeContent = true;
             }},
            {"at open, no cache open yet", theFirstRangeAtOpen, answerWhole},
            {"every byte cached", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->known.cachedFromStart = kLength;
                 c->want.kind = Kind::kClose;
             }},
            {"every byte but the last cached", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->known.cachedFromStart = kLength - 1;
             }},
            {"every byte cached, of a content that changed", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->known.cachedFromStart = kLength;
                 c->head.etag = "\"v2\"";
                 c->want.validator.etag = "\"v2\"";
                 c->want.ignoresRanges = false;
                 startsOver(c, "it answered a range request with other bytes");
             }},
            {"a content now empty, no cache open", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->known.cachedFromStart = -1;
                 c->head.contentLength = 0;
                 c->want.length = 0;
                 c->want.ignoresRanges = false;
                 startsOver(c, "its length is now 0 bytes, not 1000000");
             }},
            {"a content now empty, a cache open", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->known.cachedFromStart = 5;
                 c->head.contentLength = 0;
                 c->want.kind = Kind::kClose;
                 c->want.length = 0;
                 c->want.ignoresRanges = false;
                 startsOver(c, "its length is now 0 bytes, not 1000000");
             }},
            {"no length stated", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->head.contentLength = -1;
                 rejects(c, OpenResult::kUnknownLength,
                         "the origin ignores range requests and states no length");
             }},
            // A request that left with the validator of bytes since replaced.
            {"If-Range with a replaced validator, answered with the content's", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->asked.ifRange = "\"v0\"";
                 c->want.ignoresRanges = false;
             }},
            {"the same, while another whole-content response streams", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->asked.ifRange = "\"v0\"";
                 c->known.otherWholeStreaming = true;
                 c->want.kind = Kind::kClose;
                 c->want.ignoresRanges = false;
             }},
            {"If-Range with the content's validator, another whole-content response streaming",
             aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->known.otherWholeStreaming = true;
             }},
            {"If-Range with a replaced validator, answered with another", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->asked.ifRange = "\"v0\"";
                 c->head.etag = "\"v2\"";
                 c->want.validator.etag = "\"v2\"";
                 c->want.ignoresRanges = false;
                 startsOver(c, "it answered a range request with other bytes");
             }},
            {"If-Range with a replaced validator, answered with none", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->asked.ifRange = "\"v0\"";
                 c->head.etag.clear();
                 c->head.lastModified.clear();
                 c->want.validator = Validator();
                 c->want.ignoresRanges = false;
                 startsOver(c, "it answered a range request with other bytes");
             }},
            {"a whole-content request with a replaced validator", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->asked.from = 0;
                 c->asked.to = -1;
                 c->asked.wholeContent = true;
                 c->asked.ifRange = "\"v0\"";
                 c->known.otherWholeStreaming = true;
                 c->want.ignoresRanges = false;
             }},
    });
}

// A 416 to a content of a known length: it ends before the bytes asked for.
void answer416WithTheLengthKnown(HeadCase* c) {
    c->head = OriginResponse();
    c->head.status = 416;
    c->want.validator = Validator();
    startsOver(c, "it now ends before byte " + std::to_string(c->asked.from));
    rejects(c, OpenResult::kHttpError, c->want.notice);
}

TEST(HeadVerdict, A304IsClosedA416StartsOverAndOtherStatusesAreRefused) {
    expectRows({
            {"a 304 to a conditional request", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->asked.conditional = true;
                 c->head = OriginResponse();
                 c->head.status = 304;
                 c->want.kind = Kind::kClose;
                 c->want.validator = Validator();
             }},
            {"a 304 to a request with no condition", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head = OriginResponse();
                 c->head.status = 304;
                 c->want.validator = Validator();
                 rejects(c, OpenResult::kHttpError,
                         "the origin answered HTTP 304 for bytes from 500000");
             }},
            {"a 416 after open", aRangeDuringAPlay, answer416WithTheLengthKnown},
            {"a 416 after open, bytes served", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->known.served = true;
                 answer416WithTheLengthKnown(c);
             }},
            // The index knew the content's length: the cached bytes go, and
            // the next open() asks from byte 0.
            {"a 416 during open, the length known from the cache", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->known.opening = true;
                 answer416WithTheLengthKnown(c);
             }},
            {"a 416 after open, of a content known to be empty", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->known.length = 0;
                 c->known.cachedFromStart = 0;
                 c->asked.from = 0;
                 c->asked.to = 1;
                 answer416WithTheLengthKnown(c);
             }},
            {"a 416 after open, no length known", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->known.length = -1;
                 c->head = OriginResponse();
                 c->head.status = 416;
                 c->want.validator = Validator();
                 rejects(c, OpenResult::kUnknownLength,
                         "the origin holds no bytes of this content (HTTP 416)");
             }},
            {"a 503 with its reason, after open", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head = OriginResponse();
                 c->head.status = 503;
                 c->head.reason = "Slow\x1b[2J Down";
                 c->want.validator = Validator();
                 rejects(c, OpenResult::kHttpError,
                         "the origin answered HTTP 503 Slow?[2J Down for bytes from 500000");
             }},
            {"a 404 during open", theFirstRangeAtOpen,
             [](HeadCase* c) {
                 c->head = OriginResponse();
                 c->head.status = 404;
                 c->want.validator = Validator();
                 rejects(c, OpenResult::kHttpError, "the origin answered HTTP 404");
             }},
    });
}

TEST(HeadVerdict, OnlyBytesAsTheyAreFromTheContentsOwnURLAreTaken) {
    expectRows({
            {"Content-Encoding: identity", aRangeDuringAPlay,
             [](HeadCase* c) { c->head.contentEncoding = "identity"; }},
            {"Content-Encoding: gzip", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head.contentEncoding = "gzip";
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent its bytes encoded (Content-Encoding: gzip)");
             }},
            {"a whole content in gzip", aRangeDuringAPlay,
             [](HeadCase* c) {
                 answerWhole(c);
                 c->head.contentEncoding = "gzip";
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent its bytes encoded (Content-Encoding: gzip)");
             }},
            {"a 304 that names gzip brings no bytes", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->asked.conditional = true;
                 c->head.status = 304;
                 c->head.contentEncoding = "gzip";
                 c->want.kind = Kind::kClose;
             }},
            {"a redirect", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head = OriginResponse();
                 c->head.status = 302;
                 c->head.redirectTo = "http://other.test/content.bin?***";
                 c->want.validator = Validator();
                 rejects(c, OpenResult::kHttpError,
                         "the origin moved the content during the play (it redirects to "
                         "http://other.test/content.bin?*** with HTTP 302)");
             }},
    });
}

// A validator is kept with the cache only when ValidatorFile can store it: at
// most 512 characters, no control character.
TEST(HeadVerdict, AnETagThatCannotBeKeptIsToldOnceAndLeavesWhatCanBe) {
    const std::string byDate =
            "a later play vouches for the cached bytes by their Last-Modified date alone";
    const std::string byNothing =
            "a later play cannot vouch for the cached bytes and fetches them again";
    struct {
        const char* what;
        std::string etag;
        bool withDate;
        bool noticeGiven;
        std::string notice;  // empty: the ETag is kept
    } rows[] = {
            {"512 characters", "\"" + std::string(510, 'a') + "\"", true, false, ""},
            {"513 characters", "\"" + std::string(511, 'a') + "\"", true, false,
             "the origin's ETag is too long to keep with the cache (513 characters): " + byDate},
            {"513 characters, no date", "\"" + std::string(511, 'a') + "\"", false, false,
             "the origin's ETag is too long to keep with the cache (513 characters): " +
                     byNothing},
            {"513 characters, a notice given before", "\"" + std::string(511, 'a') + "\"", true,
             true, ""},
            {"a space and a tilde", "\"a b~\"", true, false, ""},
            {"513 characters with a space and a tilde", "\" " + std::string(510, '~') + "\"", true,
             false,
             "the origin's ETag is too long to keep with the cache (513 characters): " + byDate},
            {"a unit separator", "\"a\x1f\"", true, false,
             "the origin's ETag holds a control character and is not kept with the cache: " +
                     byDate},
            {"a DEL", "\"a\x7f\"", false, false,
             "the origin's ETag holds a control character and is not kept with the cache: " +
                     byNothing},
            {"a control character in 600 characters", "\"\n" + std::string(598, 'a') + "\"",
             true, false,
             "the origin's ETag holds a control character and is not kept with the cache: " +
                     byDate},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        HeadCase c = theFirstRangeAtOpen();
        c.known.noticeGiven = r.noticeGiven;
        c.head.etag = r.etag;
        if (!r.withDate) c.head.lastModified.clear();
        const bool kept = r.notice.empty() && !r.noticeGiven;
        c.want.validator = validator(kept ? r.etag : "", r.withDate ? kDate : "");
        c.want.notice = r.notice;
        c.want.etagUnkept = !kept;
        c.want.noValidatorKept = !kept && !r.withDate;
        expectVerdict(c);
    }
    expectRows({
            // Told, and left out, even when the response is refused.
            {"an ETag too long on a range that does not fit", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->head.etag = std::string(513, 'a');
                 c->head.first = 1;
                 rejects(c, OpenResult::kHttpError,
                         "the origin sent another range than asked for (bytes 1-599999 for bytes "
                         "500000-599999)");
                 c->want.validator.etag.clear();
                 c->want.etagUnkept = true;
                 c->want.notice = "the origin's ETag is too long to keep with the cache (513 "
                                  "characters): a later play vouches for the cached bytes by "
                                  "their Last-Modified date alone";
             }},
            {"an ETag too long on a 304", aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->asked.conditional = true;
                 c->head.status = 304;
                 c->head.etag = std::string(513, 'a');
                 c->want.kind = Kind::kClose;
                 c->want.validator.etag.clear();
             }},
            // An origin that states a validator, kept or not, can say which
            // bytes it has: cached bytes nothing vouches for go.
            {"cached bytes with no validator kept, only an ETag too long stated",
             aRangeDuringAPlay,
             [](HeadCase* c) {
                 c->known.validator = Validator();
                 c->known.validatorKnown = false;
                 c->head.etag = std::string(513, 'a');
                 c->head.lastModified.clear();
                 c->want.validator = Validator();
                 c->want.etagUnkept = true;
                 c->want.noValidatorKept = true;
                 startsOver(c, "no validator was kept for its cached bytes");
             }},
    });
}

}  // namespace
