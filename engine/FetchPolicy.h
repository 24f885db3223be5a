// FetchPolicy: every decision the engine makes about the origin, as pure
// functions of what was measured; CachedSource carries the decisions out.
//
// The model. The engine estimates the path from what its transfers show
// (LinkEstimate): the round trip and a new connection's handshakes (the
// quickest the origin measured), the rate (the bytes that came while the
// reader waited, over the time it waited), whether a young response's rate
// still grows (TCP's slow start doubles it each round trip from an initial
// window of ten segments), and whether the path loses packets. From those it
// compares one cost: the time until the reader's byte arrives from a transfer
// in flight (its bytes before the byte, at the rate the phase allows) against
// the time a new request takes to bring it (a round trip, a connection's
// handshakes unless the connection is shared, and the round trips its slow
// start takes to reach the rate). Every choice weighs that cost: whether a
// read waits or asks anew, whether a transfer the reader leaves is parked,
// dropped or left to finish, whether a parked one comes back whole, when the
// next request leaves ahead of the reader.
//
// The phases (LinkPhase), by what is known:
// - kNothingKnown: no round trip yet (the first response's head has not
//   come): a read waits for a transfer only when its byte is within an
//   initial window of the transfer's next byte, what any transfer brings in
//   its next round trip.
// - kRoundTripOnly: the round trip is known, the rate not yet: a young
//   transfer is taken to grow as slow start lets it, over the model's horizon
//   (a request and two round trips), and a wait planned so lasts at most that
//   horizon, then the read plans again on what it measured.
// - kRateMeasured: the rate is measured and may still grow: a read waits for
//   bytes within what a request's time brings at the rate; once a read, it
//   waits a request's time on the chance that the rate doubles (a hedged
//   wait).
// - kRateSteady: a hedged wait saw no doubling: the rate is the link's.
// A round trip under a millisecond (loopback, a LAN) outruns slow start and
// its waits, made mostly of the reader's own work, measure no rate: the rules
// that rest on the window or the horizon keep out there.
//
// The reader's pattern (ReaderPattern) is told from the jumps between its
// reads: a hop (a jump forward of the size of the one before: a demuxer
// reading a fragment's box, then skipping the fragment), the end of a scan of
// boxes (a jump back from hops), a look elsewhere and a return (a transfer
// parked for it), a seek to a third place (what was parked goes).
//
// Contract:
// - Pure: each decision is a function of its arguments (the link, where the
//   reader is, what the cache holds, which transfers are in flight, a
//   response's head), with a table test beside it.
// - Every constant is derived once, or carries its reason once, where it is
//   defined; measurements that led to a rule are in doc/measurements.md.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "LocalCache.h"
#include "OpenResult.h"
#include "Origin.h"
#include "Validators.h"

namespace localcache_engine {

// What is known of the link: see the phases above.
enum class LinkPhase { kNothingKnown, kRoundTripOnly, kRateMeasured, kRateSteady };

// What the transfers taught about the link.
class LinkEstimate {
  public:
    LinkPhase getPhase() const;

    // Bytes that arrived while the reader waited for them, over the time it
    // waited: a reader slower than the link does not inflate it, since bytes
    // that piled up while it was away are not counted.
    void addWait(int64_t bytes, double seconds);
    void setTimes(const OriginTimes& times) { mTimes = times; }
    // The bytes of a wait made on the chance that the rate was still growing
    // (a hedged plan), and the rate measured before it (its own bytes, added
    // by addWait meanwhile, would raise the bar they are held to). Slow start
    // doubles a rate each round trip; a wait that did not see it double shows
    // a rate the link holds (kRateSteady), and no read hedges on growth
    // after it.
    void addHedgedWait(int64_t bytes, double seconds, double rateBefore);
    // Packets of a transfer came out of order: the path loses (or reorders)
    // packets.
    void noteLoss() { mLossSeen = true; }
    bool hasSeenLoss() const { return mLossSeen; }

    // Bytes per second, or 0 while too few bytes were seen to tell.
    double getBytesPerSecond() const;
    double getRoundTripSeconds() const { return mTimes.roundTripSeconds; }
    // Until a new request's first byte: a round trip, and the handshakes when
    // it needs a connection of its own (not over HTTP/2).
    double getRequestSeconds() const;
    bool isMultiplexed() const { return mTimes.multiplexed; }

  private:
    OriginTimes mTimes;
    int64_t mWaitedBytes = 0;
    double mWaitedSeconds = 0;
    bool mGrowthUnseen = false;
    bool mLossSeen = false;
};

// A transfer as the policy sees it.
struct TransferView {
    int64_t from = 0;  // asked for [from, to); to -1 while the length is unknown
    int64_t to = -1;
    int64_t next = 0;  // the next byte to arrive
    bool parked = false;
    bool headKnown = false;
    bool wholeContent = false;  // a whole-content response: its bytes start at 0
    double usedAt = 0;     // when a read last took bytes from it
    double firstByteAt = 0;  // when its first body byte came, 0 before
    int64_t firstPiece = 0;  // the bytes that came with the first
    double lastByteAt = 0;   // when its latest body bytes came
    int64_t brought = 0;     // its body bytes so far
    double startedAt = 0;    // when its request was started
    bool requestLeft = true;  // its request has left (its connection is made)
    // The bytes its connection lets the origin send while the reader takes
    // none (the receive window), and those of them queued at the socket
    // already, lost when it is dropped; -1 when not known.
    int64_t window = -1;
    int64_t queued = -1;
    bool hopRequest = false;  // a hop's box asked for alone: its bytes stay out of the cache
    bool parkedAhead = false;  // parked for being too far ahead of the reader
};

// What a read that neither memory nor the cache serves does.
struct ReadPlan {
    bool ask = false;    // a new request for [askFrom, askTo), else wait
    int wait = -1;       // the transfer to wait for (resumed when parked)
    double waitAtMost = 0;  // seconds, after which the read plans again; 0: no limit
    bool hedged = false;    // waiting on the chance that the rate grows
    // The request asks for a box alone while the transfers in flight go on:
    // its bytes serve the reader from memory and stay out of the cache (the
    // response that streams through them brings them there).
    bool hopRequest = false;
    int64_t askFrom = 0;
    int64_t askTo = -1;  // -1: to the end
    std::vector<int> park;  // streaming transfers to hold on their connections
    std::vector<int> drop;  // transfers to abandon
    std::vector<int> resume;  // parked transfers to go on to their end, unread for now
    // The read waits for the answer of a replay's check, then plans again;
    // nothing else of the plan is carried out.
    bool awaitRevalidation = false;
};

// What the reads so far show of the reader: see the model above.
struct ReaderPattern {
    int64_t lastReadEnd = -1;  // where the last read served ended; -1 before any
    int64_t lastJump = 0;      // the last read's jump forward from there, or 0
    bool hopping = false;      // that jump was of the size of the one before it
    bool scanEnded = false;    // the last jump was back from hops
    int64_t hopRequestEnd = -1;       // the end of the last box asked for alone
    bool hopRequestWentOn = false;    // that box went on from the one before it
};

// A request the engine sends ahead of the reader, or none.
struct AheadRequest {
    bool ask = false;
    int64_t from = 0;
    int64_t to = 0;
};

// One cache write of a run of bytes [at, end).
struct WriteStep {
    int64_t size = 0;       // the bytes this write takes from at
    bool goesOn = true;     // false: the rest waits for more bytes to join it
};

// What becomes of an ended response's last bytes not in the cache yet.
enum class TailStep {
    kWrite,        // written now, a run of their own
    kPrepend,      // taken in front of the response in flight that goes on from them
    kGather,       // gathered in memory, waiting for the bytes after them
    kGatherWrite,  // gathered, and the gathered run written now
};

// The check a replay sends for the cached bytes.
struct RevalidationRequest {
    int64_t from = 0;
    int64_t to = 0;
    // Only if the content differs from the validator's (If-None-Match, or
    // If-Modified-Since): the cache holds every byte.
    bool conditional = false;
};

struct ReadState {
    int64_t position = 0;   // the byte the reader wants
    int64_t length = -1;    // the content's, -1 while unknown
    int64_t nextCached = -1;  // the first cached byte after position (or length)
    bool ignoresRanges = false;  // the origin answers with whole-content responses only
    double now = 0;
    bool hedgedBefore = false;  // this read made a hedged wait already
    // A replay's check is on its way: a request sent now would carry the
    // validator its answer may disown.
    bool revalidating = false;
    // The reader hops forward: this jump from its last read's end is of the
    // size of the one before (a demuxer reading a fragment's box, then
    // skipping the fragment's data).
    bool hopping = false;
    // The reader jumps back from hops: a scan of boxes ended, and the reader
    // comes back to the first box's data.
    bool scanEnds = false;
    std::vector<TransferView> transfers;
};

class FetchPolicy {
  public:
    // A reader that looks elsewhere (an index at the end, a duration) comes
    // back to where it was reading: one transfer parked on its connection
    // serves that return, for that one look; a read that asks at a third
    // place drops it.
    static constexpr int kMaxParked = 1;
    // Transfers in flight at once: the one the reader reads, one request
    // ahead of it (or a replay's check), and one parked for a look elsewhere.
    static constexpr int kMaxTransfers = 2 + kMaxParked;
    // What a hop asks for: a box header and the box, and the next box's
    // header. A fragment's moof box lists its samples, about 12 bytes each:
    // 1.5 KiB for 2 s of video at 30 frames a second and its audio. Three
    // segments with the response's head come in one round trip even on a
    // connection idle past its retransmission timeout; a larger box is asked
    // for on, a box at a time.
    static constexpr int64_t kHopRequestBytes = 4 * 1024;
    // Requests in a row that may fail without bringing a byte before a read
    // gives up: a fault that one new connection does not cure (a reset, a
    // stall) is seldom cured by more, and each costs a stall's wait.
    static constexpr int kMaxFruitlessAttempts = 4;

    // Whether an attempt the read waited for made progress: it brought bytes
    // past the furthest byte the read's attempts had reached (at first, the
    // read's own position, since the reader has the bytes before it). A
    // response that brings bytes again and ends before the read's byte (a
    // whole-content response cut short, asked again from byte 0) is not
    // progress, however many bytes it brought.
    static bool isProgress(int64_t furthest, int64_t reached) { return reached > furthest; }

    // Whether a range response is too short to be worth its request: shorter
    // than asked, and shorter than one TCP segment's payload, so that its
    // request's round trip brings less than a single packet holds. Such
    // answers in a row count against kMaxFruitlessAttempts like requests that
    // bring nothing (an origin answering one byte a time otherwise costs a
    // request and a cache write per byte).
    static constexpr int64_t kSegmentBytes = 1460;
    static bool isTooShort(int64_t asked, int64_t got) {
        return got < asked && got < kSegmentBytes;
    }

    // The least rate a waiting read must see: a tenth of 8 kbit/s, the least
    // bitrate of streamed audio (HE-AAC v2, Opus at their lowest), so that
    // media of any bitrate still plays, with stalls, on a link that brings it
    // at a tenth of its rate. The rate is judged over windows of waiting time
    // that hold two segments at that rate: TCP brings bytes a segment at a
    // time, and on a link at the floor a segment takes 15 s.
    static constexpr double kFloorBytesPerSecond = 1000.0 / 10;
    static constexpr double kFloorWindowSeconds = 2 * kSegmentBytes / kFloorBytesPerSecond;
    // Whether waits that add up to waitedSeconds (a floor window at least),
    // in which the transfers waited for brought bytes, saw less than the floor.
    static bool isBelowFloor(double waitedSeconds, int64_t bytes) {
        return waitedSeconds >= kFloorWindowSeconds &&
               static_cast<double>(bytes) < kFloorBytesPerSecond * waitedSeconds;
    }
    // How long a read may wait for its byte, from its first wait: the
    // attempts the budget allows and one more, each a request and a stall's
    // wait, and the gap bytes before its byte at the floor's rate.
    static double getReadDeadlineSeconds(const LinkEstimate& link, int64_t gap);

    // Decides a read at state.position that memory and the cache miss.
    static ReadPlan planRead(const LinkEstimate& link, const ReadState& state);

    // The reader's pattern once a read at position begins. A jump forward
    // within kHopRatio of the one before is a hop; a jump back ends the hops
    // (a scan ended when there were some); a read on from where the last one
    // ended leaves them as they were. Every read counts, the ones memory or
    // the cache serves too.
    static constexpr int64_t kHopRatio = 4;
    static ReaderPattern noteRead(const ReaderPattern& pattern, int64_t position);
    // What a read at position that memory and the cache miss tells its plan
    // of the reader (state->hopping, state->scanEnds). A read on from the end
    // of a box asked for alone reads a larger box: it is a hop, once (then
    // the reader reads what follows the box); returns true then.
    static bool describeReader(const ReaderPattern& pattern, int64_t position, ReadState* state);
    // The pattern after a read served bytes up to end.
    static ReaderPattern noteServed(const ReaderPattern& pattern, int64_t end);
    // The pattern after a read asked for a box alone, up to hopRequestEnd.
    static ReaderPattern noteHopRequest(const ReaderPattern& pattern, int64_t hopRequestEnd, bool wentOn);

    // Of the two cache reads kept in memory, whether a read at position that
    // they miss refills the one a read served last (else the other): a read on
    // from where the last one ended leaves that one behind it, and so does a
    // hop of a scan of boxes after a read the scan filled; the other keeps
    // where the reader read before, which it comes back to. filledByJump:
    // the latest was filled by a read that jumped forward (a look, a hop).
    static bool refillsLatestCacheRead(const ReaderPattern& pattern, int64_t position,
                                       bool latestEmpty, bool latestFilledByJump);
    // Whether a cache read at position is filled by a jump forward.
    static bool isJumpForward(const ReaderPattern& pattern, int64_t position);

    // Where the parked transfer state.transfers[resumed] that the plan
    // resumes ends: where the bytes after it are cached (nextCached, after its
    // next byte) or on their way, those of a range in flight that starts after
    // it and that the plan keeps (a box's bytes stay out of the cache: it goes
    // on through them) and the plan's own request (ranges only); -1 when it
    // goes on to its end as asked.
    static int64_t getResumeEnd(const ReadState& state, int resumed, int64_t nextCached,
                                const ReadPlan& plan);
    // Whether a parked response the reader comes back to is ended at what its
    // socket holds (shouldEndAtQueued), from what it would still bring: up to
    // its end or nextCached, less what is queued. Not one parked for being
    // too far ahead, nor a whole-content response.
    static bool endsAtQueued(const LinkEstimate& link, const TransferView& transfer,
                             double heldSeconds, bool parkedAhead, int64_t nextCached);
    // The end of such a response once resumed: its next byte and what its
    // socket holds then; -1 when it goes on (nothing queued, the end before
    // the reader, or past its own end).
    static int64_t getQueuedEnd(const TransferView& transfer, int64_t queued, int64_t position);

    // The request ahead of the reader (shouldAskAhead's timing) for the
    // bytes after the cached run that follows the range the reader reads
    // (gap: where that run ends, nextCachedAfterGap: the next cached byte
    // after it), when there is room among the transfers in flight (inFlight,
    // the reader's among them) and none brings those bytes. Not for a parked
    // or whole-content transfer, a box, or one that reaches the end.
    static AheadRequest planAhead(const LinkEstimate& link, const TransferView& reading,
                                  int64_t gap, int64_t nextCachedAfterGap, int64_t length,
                                  const std::vector<TransferView>& inFlight, double now);

    // The next write of a run of bytes [at, end) to the cache. It stops
    // before the next span (nextSpan, -1 for none); it extends the span that
    // ends at at (extendedPosition, -1 for none), which takes no appends from
    // kMaxSpanLength bytes, so no write carries a span past that length (a
    // longer one costs a replay a third read for its last few KiB); near the
    // cache's budget it takes at most the room that dropping its least
    // recently used span (droppedBytes, not the one extended) leaves, since
    // the evictor drops one span a write. With all false, the bytes past a
    // full span wait for the next chunk (writeChunk) when fewer remain.
    static WriteStep planWrite(int64_t at, int64_t end, int64_t nextSpan, int64_t extendedPosition,
                               int64_t cacheBytes, int64_t droppedBytes, bool all,
                               int64_t writeChunk);

    // What becomes of an ended response's bytes [from, end) not cached yet:
    // too few for a write of their own (under writeChunk with the gathered
    // bytes they join), not at the content's end and not followed by cached
    // bytes, they wait for the bytes after them: a response in flight that
    // goes on from them (prependable) takes them in front of its own;
    // otherwise they gather. joins: the gathered bytes end at from.
    static TailStep planTail(int64_t from, int64_t end, int64_t length, bool cachedAtEnd,
                             bool prependable, bool joins, int64_t gatheredSize,
                             int64_t writeChunk);

    // The check of a replay that opens with cached bytes and their validator:
    // the first bytes the cache lacks (cachedEnd, where the cached run from
    // byte 0 ends, to nextCachedAfter), so that no byte comes twice; with
    // every byte cached, one byte on the condition that the content changed,
    // so that an unchanged one answers 304 with no body, whether or not the
    // origin takes ranges.
    static RevalidationRequest planRevalidation(int64_t cachedEnd, int64_t nextCachedAfter, int64_t length,
                                  bool haveValidator);

    // Whether a transfer that is not parked has brought no byte for the stall
    // time.
    static bool hasStalled(const LinkEstimate& link, const TransferView& transfer, double now);

    // The bytes a response's piece brings that are kept: a range stops where
    // bytes cached meanwhile begin (nextCached; another request brought them),
    // and a response ended early stops at its new end.
    static int64_t getKeptBytes(const TransferView& transfer, int64_t bytes, int64_t nextCached,
                                bool endsEarly);
    // Where a transfer's bytes in memory, [bufferStart, next), are cut when
    // take more would pass keepInMemory: those in the cache go (flushed), but
    // for keepBehind behind a reader inside them and, for a reader slower than
    // the link, the next it reads: half the memory at most.
    static int64_t getMemoryCut(int64_t bufferStart, int64_t next, int64_t flushed, int64_t take,
                                int64_t position, int64_t keepInMemory, int64_t keepBehind);

    // Whether the request for the bytes after the cached run that follows the
    // transfer the reader reads should leave now, so that its first byte comes
    // about when the reader has used what is left of the transfer.
    static bool shouldAskAhead(const LinkEstimate& link, const TransferView& reading, double now);

    // Whether a second connection is made ready (with a HEAD) while the first
    // request is on its way: a demuxer that reads an index at the end (an
    // MP4's moov box, MPEG-TS's duration) asks for it right after the first
    // bytes, and a connection ready saves that request its handshake. Not
    // over HTTP/2, where requests share a connection, nor for a content the
    // cache holds whole.
    static bool shouldMakeConnectionReady(const LinkEstimate& link, bool fullyCached);

    // Whether a transfer whose connection is still being made starts again on
    // the one a transfer left idle at freedAt. That connection is made: the
    // request leaves at once. And a connect that another one, made with it or
    // after it, has outrun by a whole request lost its SYN or the answer to it,
    // which the kernel sends again only after a second. Not over HTTP/2, where
    // requests wait for the one connection.
    static bool shouldTakeFreedConnection(const LinkEstimate& link, const TransferView& transfer,
                                          double freedAt);

    // A transfer whose next byte is more than kMaxAhead beyond the reader is
    // parked, and goes on once it is within half of that: bytes fetched further
    // ahead could push out, by the evictor's least-recently-used order, cached
    // bytes the reader reads before them. A quarter of the cache's budget
    // leaves the rest to what is cached behind and around the reader.
    static constexpr int64_t kMaxAhead = android::kMaxCacheBytes / 4;
    static bool shouldParkAhead(int64_t next, int64_t position, bool parked);

    // Whether a parked response that the reader comes back to after
    // heldSeconds is taken only up to the bytes its socket holds, the rest
    // asked anew. Parked, its receive window filled and its sender waited;
    // on a path that loses packets, once the pause outlasted the sender's
    // retransmission timeout (a round trip and Linux's least timeout), it
    // comes back at about half the link's rate for seconds. Its own packets
    // tell too little (the slow ones come in order), the path's do. Without
    // loss the sender keeps its pace, and a new request would cost its round
    // trip and slow start again. The new request is worth it only while the
    // bytes the response would still bring (toCome, up to the next cached
    // byte) take the link longer than that request and its slow start: at
    // half the rate they take at most their own time more.
    static bool shouldEndAtQueued(const LinkEstimate& link, double heldSeconds, int64_t toCome);

    // Seconds without a byte after which a transfer has stalled and is asked
    // again.
    static double getStallSeconds(const LinkEstimate& link);

    // The end of a new request for position: the next cached byte, the start
    // of the next transfer in flight, or the content's end.
    static int64_t getAskEnd(const ReadState& state);

  private:
    // planRead, but for a replay's check on its way.
    static ReadPlan planOnLink(const LinkEstimate& link, const ReadState& state);
};

// ---------------------------------------------------------------------------
// The verdict on a response's head: checked against its request and what is
// known of the content before a byte of its body is used. A head that lies
// (another range, a length past the content's, an encoded body, a redirect)
// is rejected; one whose bytes are not the cached ones (another length,
// another validator, cached bytes nothing vouches for: one rule for a 206 and
// a 200) starts the content over, and so does a 416 to a content of a known
// length, which is rejected too; one that says all there is to know (a 304,
// a whole content the cache holds or another response brings) is closed; a
// 200 is the whole content from byte 0; range responses too short to be worth
// their request end the play after FetchPolicy::kMaxFruitlessAttempts in a row.

// What is known of the content when a head comes.
struct HeadContext {
    int64_t length = -1;  // the content's, -1 while unknown
    Validator validator;  // the content's, as kept
    // A validator is known (kept with the cached bytes or taken from an earlier
    // response), though it may be empty: the origin stated none.
    bool validatorKnown = false;
    bool hasCachedBytes = false;   // the cache holds bytes of the content
    int64_t cachedFromStart = -1;  // where the bytes cached from byte 0 on end; -1: no cache open
    bool served = false;           // bytes reached the reader
    bool otherWholeStreaming = false;  // another whole-content response is streaming
    bool ignoresRanges = false;  // the origin answers range requests with the whole content
    bool opening = false;        // open() has not returned yet
    int tooShortInARow = 0;      // range responses in a row too short to be worth their request
    bool noticeGiven = false;    // the user has a notice already
};

// A request as it was sent.
struct HeadRequest {
    int64_t from = 0;  // bytes [from, to); to -1: to the end
    int64_t to = -1;
    bool wholeContent = false;  // no Range header
    std::string ifRange;        // sent as If-Range, empty when not sent
    bool conditional = false;   // sent with If-None-Match or If-Modified-Since
};

struct HeadVerdict {
    enum class Kind {
        kAcceptRange,  // its body is the bytes of its Content-Range
        kTakeWhole,    // its body is the whole content from byte 0
        kClose,        // ended on purpose: its head says all there is to know
        // It brings nothing of the content asked for (it does not fit its
        // request, or the content now ends before it): error and result say why.
        kReject,
    };
    Kind kind = Kind::kReject;
    std::string error;                    // kReject: what the origin did
    OpenResult result = OpenResult::kOk;  // kReject: open()'s result
    // The origin's bytes are not the cached ones: every old byte goes, in
    // memory and in the cache, and validator becomes the content's.
    bool startsOver = false;
    // It starts over after bytes reached the reader: reads fail until a new
    // play starts, with the notice as their error.
    bool failsReads = false;
    int64_t length = -1;  // the content's from now on, -1 while unknown
    Validator validator;  // the head's validators, as far as they can be kept
    bool takesValidator = false;  // validator becomes the content's, which had none known
    bool ignoresRanges = false;   // the origin answers ranges with the whole content, from now on
    int tooShortInARow = 0;       // after this response
    std::string notice;           // what the user should know now, or empty
    // The head's ETag cannot be kept with the cache (too long, or a control
    // character in it); noValidatorKept: nor can any other validator of it.
    bool etagUnkept = false;
    bool noValidatorKept = false;
};

// The head's validators as they can be kept: a value ValidatorFile cannot
// store is left out.
Validator getKeptValidator(const OriginResponse& head);

// The verdict on head, the answer to asked, given known.
HeadVerdict judgeHead(const HeadContext& known, const HeadRequest& asked,
                      const OriginResponse& head);

}  // namespace localcache_engine
