// FetchPolicy: the engine's decisions, as pure functions.

#include "FetchPolicy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace localcache_engine {

namespace {

// What a TCP sender puts on the link in its first round trip: an initial
// window of 10 segments of 1460 bytes (RFC 6928, Linux's default). Any
// transfer in flight brings at least this much in one round trip, which is
// the least a new request costs; so, before the link is measured, a read
// waits for a transfer whose bytes up to it are no more than this.
constexpr int64_t kInitialWindowBytes = 10 * 1460;
// The rate is told once the reader has waited for this many bytes: four
// initial windows, beyond the first round trips of slow start.
constexpr int64_t kMinRateBytes = 4 * kInitialWindowBytes;
// Slow start doubles a window for this many round trips at most before the
// window says nothing more of the transfer: 2^8 initial windows are 3.7 MB a
// round trip, more than any link a phone has (40 Mbit/s at 300 ms is 1.5 MB).
constexpr double kSlowStartRoundTrips = 8;
// A healthy link brings a byte within this long even after a lost packet:
// Linux's first retransmission timeout is 1 s and a second loss doubles it.
constexpr double kMinStallSeconds = 2.0;
// On a slow link a stall is this many round trips without a byte: several
// retransmission timeouts, each at least a round trip.
constexpr double kStallRoundTrips = 8.0;
// Linux's least retransmission timeout (TCP_RTO_MIN); a sender's timeout is
// its smoothed round trip plus at least this.
constexpr double kMinRetransmitSeconds = 0.2;
// A round trip shorter than this is a LAN's or loopback's (a phone's links
// take 10 ms and more): a parked response's window there takes the link for
// a millisecond at most, and the reader's waits, made mostly of its own work,
// measure no rate, so the rules on windows and horizons keep out.
constexpr double kLocalRoundTripSeconds = 0.001;
// Doublings of slow start past which a window says nothing more: 2^20
// initial windows are 15 GB a round trip.
constexpr double kMaxDoublings = 20;

bool isLocal(const LinkEstimate& link) {
    return link.getRoundTripSeconds() < kLocalRoundTripSeconds;
}

// What a transfer that has streamed for age seconds brings in the next
// seconds, before the link's rate is measured: as much as TCP's slow start
// lets it, an initial window doubling each round trip. A link slower than
// that caps it, but such a link is measured within its first round trips.
double slowStartBytes(double roundTrip, double age, double seconds) {
    double grown = std::min(age / roundTrip, kMaxDoublings);
    double ahead = std::min(seconds / roundTrip, kMaxDoublings);
    return kInitialWindowBytes * std::exp2(grown) * (std::exp2(ahead) - 1);
}

// The slow-start model's horizon: a new request's time and two round trips
// of its slow start, over which a young transfer and a new request are
// compared, and past which a wait on a young transfer plans again.
double slowStartHorizon(const LinkEstimate& link) {
    return link.getRequestSeconds() + 2 * link.getRoundTripSeconds();
}

// Whether gap bytes of the transfer arrive no later than a new request's
// first byte.
bool arrivesSooner(const LinkEstimate& link, const TransferView& t, double now, int64_t gap) {
    const LinkPhase phase = link.getPhase();
    double request = link.getRequestSeconds();
    if (phase == LinkPhase::kRateMeasured || phase == LinkPhase::kRateSteady) {
        return static_cast<double>(gap) / link.getBytesPerSecond() <= request;
    }
    if (phase == LinkPhase::kRoundTripOnly && t.headKnown && t.firstByteAt > 0) {
        double age = std::max(0.0, now - t.firstByteAt);
        double roundTrip = link.getRoundTripSeconds();
        if (age <= kSlowStartRoundTrips * roundTrip && !t.parked) {
            // A new request brings the byte after its round trips, and what
            // follows it at a new connection's initial window, while the
            // transfer in flight keeps the window it has grown: the two are
            // compared over the model's horizon.
            double afterByte = slowStartBytes(roundTrip, 0, 2 * roundTrip);
            return static_cast<double>(gap) + afterByte <=
                   slowStartBytes(roundTrip, age, slowStartHorizon(link));
        }
        // Older, or parked: its window says nothing more; it is taken at the
        // rate it brought its bytes, which a pause or a slow reader only
        // lowers.
        if (age > 0 && t.brought > 0) {
            return static_cast<double>(gap) / (static_cast<double>(t.brought) / age) <= request;
        }
    }
    return gap <= kInitialWindowBytes;
}

// Whether gap bytes may arrive within a new request's time at the most the
// measured rate can grow to meanwhile: doubling each round trip.
bool mayArriveSooner(const LinkEstimate& link, int64_t gap) {
    if (link.getPhase() != LinkPhase::kRateMeasured) return false;
    double request = link.getRequestSeconds();
    double growth = std::exp2(std::min(request / link.getRoundTripSeconds(), kMaxDoublings));
    return static_cast<double>(gap) <= link.getBytesPerSecond() * request * growth;
}

// What a new request's slow start costs beyond its first round trip: the
// round trips a window doubling from the initial one takes to carry the
// link's rate, less the first, in which it brings about what the link does.
double slowStartSeconds(double rate, double roundTrip) {
    double windows = rate * roundTrip / static_cast<double>(kInitialWindowBytes);
    return windows > 2 ? roundTrip * (std::log2(windows) - 1) : 0;
}

int64_t remainingBytes(const TransferView& t) {
    return t.to < 0 ? std::numeric_limits<int64_t>::max() : t.to - t.next;
}

// Whether a transfer parked now takes the link for longer than dropping it
// costs. Parked, it goes on until its receive window is full, and those bytes
// come before the ones the reader asks for meanwhile; the window is the
// kernel's, which grows with a reader that keeps up: on a slow link, seconds
// of the link's time. What the socket holds already costs the link nothing
// more, and a drop throws it away: at the reader's return a new request asks
// for it again, and costs its round trips and those its slow start takes to
// reach the rate, less the first, in which a window doubling from the
// initial one brings about what the link does. All this holds where the
// link is slower than the reader, as a socket holding no more than a round
// trip brings shows; one holding more was filled by a link faster than the
// reader (on loopback, within a millisecond), whose rate the reader's waits
// do not measure, and a drop would throw those bytes and the sender's away.
// Before the waits measure the rate, it is the pace of the transfer's bytes
// after its first piece, over the time they took to come: a young response's
// first flight comes at the link's pace, and the rest of its first round
// trip, when the sender waits for acknowledgements, says nothing of the link;
// the first piece came at the start of that time.
bool parkingCostsMore(const LinkEstimate& link, const TransferView& t) {
    double request = link.getRequestSeconds();
    double roundTrip = link.getRoundTripSeconds();
    if (t.window <= 0 || t.queued < 0 || link.getPhase() == LinkPhase::kNothingKnown ||
        isLocal(link)) {
        return false;
    }
    double rate = link.getBytesPerSecond();
    double took = t.lastByteAt - t.firstByteAt;
    int64_t paced = t.brought - t.firstPiece;
    if (rate <= 0 && t.firstByteAt > 0 && took > 0 && paced > 0) {
        rate = static_cast<double>(paced) / took;
    }
    if (rate <= 0 || static_cast<double>(t.queued) > rate * roundTrip) return false;
    int64_t toCome = std::max<int64_t>(0, std::min(t.window, remainingBytes(t)) - t.queued);
    return static_cast<double>(toCome - t.queued) / rate >
           request + slowStartSeconds(rate, roundTrip);
}

}  // namespace

LinkPhase LinkEstimate::getPhase() const {
    if (mTimes.roundTripSeconds <= 0) return LinkPhase::kNothingKnown;
    if (getBytesPerSecond() <= 0) return LinkPhase::kRoundTripOnly;
    return mGrowthUnseen ? LinkPhase::kRateSteady : LinkPhase::kRateMeasured;
}

void LinkEstimate::addWait(int64_t bytes, double seconds) {
    if (bytes <= 0 || seconds <= 0) return;
    mWaitedBytes += bytes;
    mWaitedSeconds += seconds;
}

void LinkEstimate::addHedgedWait(int64_t bytes, double seconds, double rateBefore) {
    if (rateBefore <= 0 || seconds <= 0) return;
    if (static_cast<double>(bytes) < 2 * rateBefore * seconds) mGrowthUnseen = true;
}

double LinkEstimate::getBytesPerSecond() const {
    if (mWaitedBytes < kMinRateBytes || mWaitedSeconds <= 0) return 0;
    return static_cast<double>(mWaitedBytes) / mWaitedSeconds;
}

double LinkEstimate::getRequestSeconds() const {
    double roundTrip = mTimes.roundTripSeconds;
    if (roundTrip <= 0) return 0;
    if (mTimes.multiplexed) return roundTrip;
    // A new connection's TCP handshake takes a round trip at least.
    return roundTrip + std::max(mTimes.connectSeconds, roundTrip);
}

int64_t FetchPolicy::getAskEnd(const ReadState& state) {
    int64_t end = state.length;
    if (state.nextCached >= 0 && (end < 0 || state.nextCached < end)) end = state.nextCached;
    for (const TransferView& t : state.transfers) {
        if (!t.wholeContent && t.from > state.position && (end < 0 || t.from < end)) end = t.from;
    }
    return end;
}

ReadPlan FetchPolicy::planRead(const LinkEstimate& link, const ReadState& state) {
    ReadPlan plan = planOnLink(link, state);
    // A request sent while a replay's check is on its way would carry a
    // validator the check's answer may disown, and bring a whole content for
    // nothing: the read asks once the answer is in.
    if (plan.ask && state.revalidating) {
        ReadPlan wait;
        wait.awaitRevalidation = true;
        return wait;
    }
    return plan;
}

ReadPlan FetchPolicy::planOnLink(const LinkEstimate& link, const ReadState& state) {
    ReadPlan plan;
    const int count = static_cast<int>(state.transfers.size());
    // The transfer in flight that brings the byte soonest.
    int best = -1;
    int64_t bestGap = 0;
    for (int i = 0; i < count; ++i) {
        const TransferView& t = state.transfers[i];
        int64_t start = t.wholeContent ? 0 : t.from;
        if (state.position < start || state.position < t.next) continue;
        if (t.to >= 0 && state.position >= t.to) continue;
        int64_t gap = state.position - t.next;
        if (best < 0 || gap < bestGap) best = i, bestGap = gap;
    }
    // A reader that hops forward scans boxes and reads what it hopped over
    // once the scan ends, the bytes of a response parked before the hops
    // began too: it goes on meanwhile, to the bytes cached after it. Parked
    // for the whole scan it would come back slowly: a sender idle past its
    // retransmission timeout starts again from its initial window.
    if (state.hopping) {
        for (int i = 0; i < count; ++i) {
            if (i != best && state.transfers[i].parked) plan.resume.push_back(i);
        }
    }
    // A whole-content response is read through to the position: a new one
    // would bring the bytes before it again.
    if (best >= 0 && (state.ignoresRanges || (!state.hopping && arrivesSooner(link, state.transfers[best],
                                                                      state.now, bestGap)))) {
        plan.wait = best;
        // Before the rate is measured the wait rests on slow start's growth,
        // which a link slower than it caps: it lasts the model's horizon, then
        // the read plans again on what it measured. Not on loopback or a LAN,
        // which outrun slow start and whose waits measure no rate: a wait
        // planned again there only asks anew for bytes on their way.
        if (!state.ignoresRanges && link.getPhase() == LinkPhase::kRoundTripOnly && !isLocal(link)) {
            plan.waitAtMost = slowStartHorizon(link);
        }
        return plan;
    }
    // A reader that hops forward scans boxes (a fragmented MP4's moof boxes,
    // one after another) and reads the bytes it hopped over once the scan
    // ends. The response in flight goes on bringing them, and the hop waits
    // for it while its bytes up to the hop come, at the pace it has brought
    // bytes so far, within a new request's time; otherwise it asks for its
    // box alone, which comes in a round trip on a connection kept. Waiting
    // for the response instead would read every fragment before the first
    // packet, and a new request at each hop that dropped the response would
    // leave every fragment to a request of its own after the scan. The
    // response's own pace holds while the reader waits on boxes, whose waits
    // measure no rate (their first round trip brings nothing). Over its first
    // round trip or its first few windows it tells nothing (its first piece
    // came at once), and a box costs a round trip.
    if (best >= 0 && state.hopping) {
        const TransferView& t = state.transfers[best];
        double age = state.now - t.firstByteAt;
        if (!t.parked && t.firstByteAt > 0 && age >= link.getRoundTripSeconds() && age > 0 &&
            t.brought >= kMinRateBytes &&
            static_cast<double>(bestGap) * age / static_cast<double>(t.brought) <=
                    link.getRequestSeconds()) {
            plan.wait = best;
            return plan;
        }
        if (t.parked) plan.resume.push_back(best);
        plan.ask = true;
        plan.hopRequest = true;
        plan.askFrom = state.position;
        int64_t end = getAskEnd(state);
        plan.askTo =
                end >= 0 ? std::min(end, state.position + kHopRequestBytes) : state.position + kHopRequestBytes;
        return plan;
    }
    // The measured rate averages waits that may hold a slow start: over a new
    // request's time the transfer's rate may still double each round trip.
    // Within what that growth allows, the read waits for the transfer as long
    // as a new request would take, then decides again on what it measured;
    // once a read.
    if (best >= 0 && !state.hedgedBefore && mayArriveSooner(link, bestGap)) {
        plan.wait = best;
        plan.waitAtMost = link.getRequestSeconds();
        plan.hedged = true;
        return plan;
    }
    plan.ask = true;
    plan.askFrom = state.ignoresRanges ? 0 : state.position;
    plan.askTo = state.ignoresRanges ? -1 : getAskEnd(state);
    // The transfers this read leaves: one that ends before the new request's
    // first byte goes on to its end (its bytes go to the cache); the others
    // are parked, the most recently read kept, or dropped.
    std::vector<int> parkable;
    int goingOn = 0;
    for (int i = 0; i < count; ++i) {
        const TransferView& t = state.transfers[i];
        if (std::find(plan.resume.begin(), plan.resume.end(), i) != plan.resume.end()) {
            ++goingOn;
        } else if (state.ignoresRanges) {
            plan.drop.push_back(i);
        } else if (!t.parked && arrivesSooner(link, t, state.now, remainingBytes(t))) {
            ++goingOn;
        } else if (state.scanEnds && !t.parked && t.from == plan.askTo && t.next > t.from) {
            // It begins where the new request ends, and the reader, back at
            // the first fragment after a scan of boxes, reads on into it (the
            // response streaming the later fragments brought it on). Parked
            // or dropped, its sender would stop or start over. Not so a jump
            // back of another kind: MPEG-TS's seek steps back a few KiB at a
            // time, and a response going on there would take the link from
            // each step.
            ++goingOn;
        } else if (state.hopping && !t.parked) {
            // A reader hopping forward comes back to none of the responses it
            // hops over before its hops end, and a parked response goes on
            // until its receive window is full: on a slow link, seconds taken
            // from the request that serves the hop. One parked before the
            // hops began stays.
            plan.drop.push_back(i);
        } else if (!t.parked && parkingCostsMore(link, t)) {
            plan.drop.push_back(i);
        } else if (t.parked && !state.hopping) {
            // Parked for a look elsewhere, and the reader now asks at a third
            // place: it is not coming straight back (a user's seek after a
            // look at an index), and a parked response goes on until its
            // receive window is full, taking the link from the request that
            // serves the reader.
            plan.drop.push_back(i);
        } else {
            parkable.push_back(i);
        }
    }
    // None is parked already: a parked one the read leaves goes on (a hop
    // resumes it) or goes (a read at a third place).
    std::sort(parkable.begin(), parkable.end(), [&](int a, int b) {
        return state.transfers[a].usedAt > state.transfers[b].usedAt;
    });
    int parkRoom = std::min(kMaxParked, kMaxTransfers - 1 - goingOn);
    for (size_t k = 0; k < parkable.size(); ++k) {
        (static_cast<int>(k) < parkRoom ? plan.park : plan.drop).push_back(parkable[k]);
    }
    return plan;
}

ReaderPattern FetchPolicy::noteRead(const ReaderPattern& pattern, int64_t position) {
    ReaderPattern next = pattern;
    int64_t jump = pattern.lastReadEnd >= 0 ? position - pattern.lastReadEnd : 0;
    if (jump > 0) {
        next.hopping = pattern.lastJump > 0 && jump <= kHopRatio * pattern.lastJump &&
                       pattern.lastJump <= kHopRatio * jump;
        next.lastJump = jump;
        next.scanEnded = false;
    } else if (jump < 0) {
        next.scanEnded = pattern.hopping;
        next.hopping = false;
        next.lastJump = 0;
    }
    return next;
}

bool FetchPolicy::describeReader(const ReaderPattern& pattern, int64_t position,
                                 ReadState* state) {
    int64_t jump = pattern.lastReadEnd >= 0 ? position - pattern.lastReadEnd : 0;
    bool hopRequestGoesOn = jump == 0 && position == pattern.hopRequestEnd && !pattern.hopRequestWentOn;
    state->hopping = pattern.hopping && (jump > 0 || hopRequestGoesOn);
    state->scanEnds = pattern.scanEnded && jump < 0;
    return hopRequestGoesOn;
}

ReaderPattern FetchPolicy::noteServed(const ReaderPattern& pattern, int64_t end) {
    ReaderPattern next = pattern;
    next.lastReadEnd = end;
    return next;
}

ReaderPattern FetchPolicy::noteHopRequest(const ReaderPattern& pattern, int64_t hopRequestEnd, bool wentOn) {
    ReaderPattern next = pattern;
    next.hopRequestEnd = hopRequestEnd;
    next.hopRequestWentOn = wentOn;
    return next;
}

bool FetchPolicy::refillsLatestCacheRead(const ReaderPattern& pattern, int64_t position,
                                         bool latestEmpty, bool latestFilledByJump) {
    bool onward = position == pattern.lastReadEnd || latestEmpty;
    bool scanning = pattern.hopping && latestFilledByJump;
    return onward || scanning;
}

bool FetchPolicy::isJumpForward(const ReaderPattern& pattern, int64_t position) {
    return pattern.lastReadEnd >= 0 && position > pattern.lastReadEnd;
}

int64_t FetchPolicy::getResumeEnd(const ReadState& state, int resumed, int64_t nextCached,
                                  const ReadPlan& plan) {
    const TransferView& t = state.transfers[resumed];
    // The bytes of a transfer in flight reach the cache only a chunk at a
    // time, and the plan's request is yet to leave: both count as on their way.
    int64_t end = nextCached;
    for (int j = 0; j < static_cast<int>(state.transfers.size()); ++j) {
        const TransferView& other = state.transfers[j];
        if (j == resumed || other.wholeContent || other.hopRequest || other.from < t.next ||
            std::find(plan.drop.begin(), plan.drop.end(), j) != plan.drop.end()) {
            continue;
        }
        end = std::min(end, other.from);
    }
    if (plan.ask && !plan.hopRequest && !state.ignoresRanges && plan.askFrom >= t.next) {
        end = std::min(end, plan.askFrom);
    }
    return t.to < 0 || end < t.to ? end : -1;
}

bool FetchPolicy::endsAtQueued(const LinkEstimate& link, const TransferView& transfer,
                               double heldSeconds, bool parkedAhead, int64_t nextCached) {
    if (parkedAhead || transfer.wholeContent) return false;
    int64_t end = transfer.to >= 0 ? std::min(nextCached, transfer.to) : nextCached;
    int64_t toCome = end - transfer.next - std::max<int64_t>(0, transfer.queued);
    return shouldEndAtQueued(link, heldSeconds, toCome);
}

int64_t FetchPolicy::getQueuedEnd(const TransferView& transfer, int64_t queued,
                                  int64_t position) {
    if (queued <= 0) return -1;
    int64_t end = transfer.next + queued;
    if (end <= position || (transfer.to >= 0 && end >= transfer.to)) return -1;
    return end;
}

AheadRequest FetchPolicy::planAhead(const LinkEstimate& link, const TransferView& reading,
                                    int64_t gap, int64_t nextCachedAfterGap, int64_t length,
                                    const std::vector<TransferView>& inFlight, double now) {
    AheadRequest ahead;
    if (reading.parked || reading.wholeContent || reading.hopRequest || reading.to < 0 || reading.to >= length ||
        gap >= length) {
        return ahead;
    }
    for (const TransferView& t : inFlight) {
        if (gap >= t.from && (t.to < 0 || gap < t.to)) return ahead;  // on its way already
    }
    if (static_cast<int>(inFlight.size()) >= kMaxTransfers) return ahead;
    if (!shouldAskAhead(link, reading, now)) return ahead;
    ahead.ask = true;
    ahead.from = gap;
    ahead.to = nextCachedAfterGap;
    return ahead;
}

WriteStep FetchPolicy::planWrite(int64_t at, int64_t end, int64_t nextSpan,
                                 int64_t extendedPosition, int64_t cacheBytes,
                                 int64_t droppedBytes, bool all, int64_t writeChunk) {
    WriteStep step;
    int64_t size = end - at;
    if (nextSpan >= 0 && nextSpan < at + size) size = nextSpan - at;
    const int64_t spanFull =
            (extendedPosition >= 0 ? extendedPosition : at) + android::kMaxSpanLength;
    if (at + size > spanFull) size = spanFull - at;
    if (cacheBytes + size > android::kMaxCacheBytes) {
        int64_t room = android::kMaxCacheBytes - cacheBytes + droppedBytes;
        size = std::min(size, std::max<int64_t>(room, 1));
    }
    step.size = size;
    step.goesOn = all || at + size != spanFull || end - (at + size) >= writeChunk;
    return step;
}

TailStep FetchPolicy::planTail(int64_t from, int64_t end, int64_t length, bool cachedAtEnd,
                               bool prependable, bool joins, int64_t gatheredSize,
                               int64_t writeChunk) {
    if (prependable) return TailStep::kPrepend;
    bool full = (joins ? gatheredSize : 0) + (end - from) >= writeChunk || end >= length ||
                cachedAtEnd;
    if (!full) return TailStep::kGather;
    return joins ? TailStep::kGatherWrite : TailStep::kWrite;
}

RevalidationRequest FetchPolicy::planRevalidation(int64_t cachedEnd, int64_t nextCachedAfter, int64_t length,
                                    bool haveValidator) {
    RevalidationRequest check;
    if (cachedEnd < length) {
        check.from = cachedEnd;
        check.to = nextCachedAfter;
        return check;
    }
    check.from = 0;
    check.to = 1;
    check.conditional = haveValidator;
    return check;
}

bool FetchPolicy::hasStalled(const LinkEstimate& link, const TransferView& transfer, double now) {
    return !transfer.parked && now - transfer.lastByteAt >= getStallSeconds(link);
}

int64_t FetchPolicy::getKeptBytes(const TransferView& transfer, int64_t bytes, int64_t nextCached,
                                  bool endsEarly) {
    int64_t take = bytes;
    if (!transfer.wholeContent && nextCached >= 0 && nextCached < transfer.next + bytes) {
        take = std::max<int64_t>(0, nextCached - transfer.next);
    }
    if (endsEarly) take = std::min(take, std::max<int64_t>(0, transfer.to - transfer.next));
    return take;
}

int64_t FetchPolicy::getMemoryCut(int64_t bufferStart, int64_t next, int64_t flushed, int64_t take,
                                  int64_t position, int64_t keepInMemory, int64_t keepBehind) {
    int64_t cut = flushed;
    if (position >= bufferStart && position <= next) {
        int64_t ahead = next + take - keepInMemory / 2;
        cut = std::min(cut, std::max(position - keepBehind, ahead));
    }
    return cut;
}

bool FetchPolicy::shouldAskAhead(const LinkEstimate& link, const TransferView& reading,
                                 double now) {
    if (reading.to < 0) return false;
    return reading.next >= reading.to || arrivesSooner(link, reading, now, reading.to - reading.next);
}

bool FetchPolicy::shouldMakeConnectionReady(const LinkEstimate& link, bool fullyCached) {
    return !link.isMultiplexed() && !fullyCached;
}

bool FetchPolicy::shouldTakeFreedConnection(const LinkEstimate& link,
                                            const TransferView& transfer, double freedAt) {
    return !link.isMultiplexed() && !transfer.requestLeft && freedAt > transfer.startedAt;
}

bool FetchPolicy::shouldParkAhead(int64_t next, int64_t position, bool parked) {
    int64_t ahead = next - position;
    return parked ? ahead > kMaxAhead / 2 : ahead > kMaxAhead;
}

bool FetchPolicy::shouldEndAtQueued(const LinkEstimate& link, double heldSeconds,
                                    int64_t toCome) {
    double roundTrip = link.getRoundTripSeconds();
    if (!link.hasSeenLoss() || roundTrip < kLocalRoundTripSeconds) return false;
    if (heldSeconds <= roundTrip + kMinRetransmitSeconds) return false;
    // Resumed at half the rate, its bytes take at most their own time more;
    // asked anew, they pay a request and its slow start.
    double rate = link.getBytesPerSecond();
    if (rate <= 0) return true;
    return static_cast<double>(toCome) / rate >
           link.getRequestSeconds() + slowStartSeconds(rate, roundTrip);
}

double FetchPolicy::getStallSeconds(const LinkEstimate& link) {
    return std::max(kMinStallSeconds, kStallRoundTrips * link.getRoundTripSeconds());
}

double FetchPolicy::getReadDeadlineSeconds(const LinkEstimate& link, int64_t gap) {
    // One attempt more than the budget's, so that the budget, whose message
    // says what the origin did, ends a read that runs out of attempts first.
    return (kMaxFruitlessAttempts + 1) * (link.getRequestSeconds() + getStallSeconds(link)) +
           static_cast<double>(std::max<int64_t>(0, gap)) / kFloorBytesPerSecond;
}


// ---------------------------------------------------------------------------
// The verdict on a response's head

namespace {

std::string rangeText(int64_t first, int64_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

// What tells that a response's bytes are not the cached ones, in the order
// judgeHead looks for it.
enum class Change {
    kNone,
    kLength,     // its length is another than the content's
    kValidator,  // its validator is another than the one kept
    kUnvouched,  // cached bytes no validator was kept for, and one stated now
};

// The one rule of "did the content change?", for a response of length bytes
// stating validators got (statesValidator: it states some, kept or not). A
// validator differs when a value both sides state differs; and for a 200,
// when it states none where one was kept: a 200 to If-Range says the kept
// one no longer matches, unless it states it, while a 206 to If-Range says it
// matches. Cached bytes that no validator was kept for cannot be told from
// other bytes once the origin can say which bytes it has.
Change getChange(const HeadContext& known, const Validator& got, bool statesValidator,
                 int64_t length, bool range) {
    if (known.length >= 0 && length != known.length) return Change::kLength;
    if (known.validatorKnown &&
        (known.validator.differsFrom(got) ||
         (!range && !known.validator.isEmpty() && got.isEmpty()))) {
        return Change::kValidator;
    }
    if (!known.validatorKnown && known.hasCachedBytes && statesValidator) {
        return Change::kUnvouched;
    }
    return Change::kNone;
}

std::string lengthChangeText(const HeadContext& known, int64_t length) {
    return "its length is now " + std::to_string(length) + " bytes, not " +
           std::to_string(known.length);
}

void startOver(const HeadContext& known, const std::string& why, HeadVerdict* v) {
    v->startsOver = true;
    v->failsReads = known.served;
    v->notice = "the content changed at the origin (" + why + "); its cached bytes were removed";
}

HeadVerdict reject(HeadVerdict v, OpenResult result, std::string error) {
    v.kind = HeadVerdict::Kind::kReject;
    v.result = result;
    v.error = std::move(error);
    return v;
}

std::string unkeptETagNotice(const std::string& etag, const Validator& kept) {
    const bool control = std::any_of(etag.begin(), etag.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    return std::string("the origin's ETag ") +
           (control ? "holds a control character and is not kept with the cache"
                    : "is too long to keep with the cache (" + std::to_string(etag.size()) +
                              " characters)") +
           ": " +
           (kept.lastModified.empty()
                    ? "a later play cannot vouch for the cached bytes and fetches them again"
                    : "a later play vouches for the cached bytes by their Last-Modified date "
                      "alone");
}

// A 206 to a range request.
HeadVerdict judgeRange(const HeadContext& known, const HeadRequest& asked,
                       const OriginResponse& head, HeadVerdict v) {
    if (head.total < 0) {
        return reject(v, OpenResult::kUnknownLength,
                      "the origin does not state the content's length");
    }
    if (head.first != asked.from || head.last < head.first ||
        (asked.to >= 0 && head.last >= asked.to)) {
        return reject(v, OpenResult::kHttpError,
                      "the origin sent another range than asked for (bytes " +
                              rangeText(head.first, head.last) + " for bytes " +
                              (asked.to >= 0 ? rangeText(asked.from, asked.to - 1)
                                             : std::to_string(asked.from) + "-") +
                              ")");
    }
    const int64_t size = head.last - head.first + 1;
    if (head.contentLength > size) {
        return reject(v, OpenResult::kHttpError,
                      "the origin sent more bytes than asked for (" +
                              std::to_string(head.contentLength) + " for bytes " +
                              rangeText(head.first, head.last) + ")");
    }
    if (head.last >= head.total) {
        return reject(v, OpenResult::kHttpError,
                      "the origin sent a range past the content's end (bytes " +
                              rangeText(head.first, head.last) + " of " +
                              std::to_string(head.total) + ")");
    }
    // Answers too short to be worth their requests, in a row, end the play:
    // one byte a time would cost a request and a write per byte.
    const int64_t askedEnd = asked.to >= 0 ? std::min(asked.to, head.total) : head.total;
    if (!FetchPolicy::isTooShort(askedEnd - asked.from, size)) {
        v.tooShortInARow = 0;
    } else if (++v.tooShortInARow >= FetchPolicy::kMaxFruitlessAttempts) {
        return reject(v, OpenResult::kHttpError,
                      "the origin's responses are too short: " +
                              std::to_string(v.tooShortInARow) + " in a row brought fewer than " +
                              std::to_string(FetchPolicy::kSegmentBytes) +
                              " bytes of those asked (bytes " + rangeText(head.first, head.last) +
                              " for bytes " + rangeText(asked.from, askedEnd - 1) + ")");
    }
    const bool statesValidator = !head.etag.empty() || !head.lastModified.empty();
    switch (getChange(known, v.validator, statesValidator, head.total, true)) {
        case Change::kNone:
            break;
        case Change::kLength:
            startOver(known, lengthChangeText(known, head.total), &v);
            break;
        case Change::kValidator:
            startOver(known, "its validator changed", &v);
            break;
        case Change::kUnvouched:
            startOver(known, "no validator was kept for its cached bytes", &v);
            break;
    }
    v.length = head.total;
    v.takesValidator = !known.validatorKnown && !v.startsOver;
    v.kind = HeadVerdict::Kind::kAcceptRange;
    return v;
}

// A 200: the whole content, to a range request or not.
HeadVerdict judgeWhole(const HeadContext& known, const HeadRequest& asked,
                       const OriginResponse& head, HeadVerdict v) {
    if (head.contentLength < 0) {
        return reject(v, OpenResult::kUnknownLength,
                      "the origin ignores range requests and states no length");
    }
    // Asked with the validator of bytes since replaced, and answered with
    // the new one: it brings the new bytes whole, which another response may
    // stream already.
    if (!asked.wholeContent && !asked.ifRange.empty() &&
        asked.ifRange != known.validator.getIfRange() && !v.validator.isEmpty() &&
        !known.validator.differsFrom(v.validator)) {
        v.kind = known.otherWholeStreaming ? HeadVerdict::Kind::kClose
                                           : HeadVerdict::Kind::kTakeWhole;
        return v;
    }
    const bool statesValidator = !head.etag.empty() || !head.lastModified.empty();
    const Change change = getChange(known, v.validator, statesValidator, head.contentLength, false);
    if (change == Change::kLength) {
        startOver(known, lengthChangeText(known, head.contentLength), &v);
    } else if (change != Change::kNone) {
        startOver(known, "it answered a range request with other bytes", &v);
    } else if (!asked.wholeContent) {
        // A 200 to a range request of the same bytes: the origin ignores
        // ranges. After a change it is If-Range's answer, and ranges go on.
        v.ignoresRanges = true;
    }
    v.length = head.contentLength;
    v.takesValidator = !known.validatorKnown && !v.startsOver;
    // Every byte cached: the whole content would bring nothing new. A start
    // over leaves none cached.
    const int64_t cachedFromStart =
            v.startsOver ? std::min<int64_t>(known.cachedFromStart, 0) : known.cachedFromStart;
    v.kind = cachedFromStart >= v.length ? HeadVerdict::Kind::kClose
                                         : HeadVerdict::Kind::kTakeWhole;
    return v;
}

}  // namespace

Validator getKeptValidator(const OriginResponse& head) {
    Validator validator;
    if (ValidatorFile::isStorable(head.etag)) validator.etag = head.etag;
    if (ValidatorFile::isStorable(head.lastModified)) validator.lastModified = head.lastModified;
    return validator;
}

HeadVerdict judgeHead(const HeadContext& known, const HeadRequest& asked,
                      const OriginResponse& head) {
    HeadVerdict v;
    v.length = known.length;
    v.validator = getKeptValidator(head);
    v.ignoresRanges = known.ignoresRanges;
    v.tooShortInARow = known.tooShortInARow;
    if (!head.redirectTo.empty()) {
        return reject(v, OpenResult::kHttpError,
                      "the origin moved the content during the play (it redirects to " +
                              head.redirectTo + " with HTTP " + std::to_string(head.status) + ")");
    }
    const bool bytes = head.status == 200 || head.status == 206;
    if (bytes && !isIdentityCoding(head.contentEncoding)) {
        return reject(v, OpenResult::kHttpError,
                      "the origin sent its bytes encoded (Content-Encoding: " +
                              shownValue(head.contentEncoding) + ")");
    }
    if (bytes && !head.etag.empty() && v.validator.etag.empty()) {
        // It cannot be kept with the cache: a later play vouches for the
        // cached bytes by what is left, or, with nothing left, keeps no
        // record, so that it does not take them for an origin's that states
        // no validator.
        v.etagUnkept = true;
        v.noValidatorKept = v.validator.isEmpty();
        if (!known.noticeGiven) v.notice = unkeptETagNotice(head.etag, v.validator);
    }
    if (head.status == 206 && !asked.wholeContent) return judgeRange(known, asked, head, v);
    if (head.status == 200) return judgeWhole(known, asked, head, v);
    if (head.status == 304 && asked.conditional) {
        // Unchanged, and said with no body.
        v.kind = HeadVerdict::Kind::kClose;
        return v;
    }
    if (head.status == 416 && known.length >= 0) {
        // A content that ends before bytes it had: its old bytes go. It tells
        // no new length, and the same request would bring the same answer:
        // a read of those bytes fails, the notice its error.
        startOver(known, "it now ends before byte " + std::to_string(asked.from), &v);
        return reject(v, OpenResult::kHttpError, v.notice);
    }
    if (head.status == 416) {
        return reject(v, OpenResult::kUnknownLength,
                      "the origin holds no bytes of this content (HTTP 416)");
    }
    if (head.status == 206) {
        return reject(v, OpenResult::kHttpError,
                      "the origin sent a range (HTTP 206) where the whole content was asked for");
    }
    return reject(v, OpenResult::kHttpError,
                  "the origin answered HTTP " + std::to_string(head.status) +
                          (head.reason.empty() ? "" : " " + shownValue(head.reason)) +
                          (known.opening ? "" : " for bytes from " + std::to_string(asked.from)));
}

}  // namespace localcache_engine
