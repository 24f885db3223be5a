// FetchPolicy: every decision the adapter makes about the origin, in one
// place: when a read waits for a transfer in flight and when it asks anew,
// what it asks for, what becomes of the transfers it leaves, when the next
// request leaves ahead, when a transfer has stalled and how often a read may
// be asked again.
//
// Contract:
// - Pure: each decision is a function of what was measured (the link), where
//   the reader is, what the cache holds and which transfers are in flight,
//   all passed in. CachedSource carries the decisions out.
// - Every constant is derived from the link or carries its reason beside it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "OpenResult.h"
#include "Origin.h"
#include "Validators.h"

namespace localcache_engine {

// What the transfers taught about the link.
class LinkEstimate {
  public:
    // Bytes that arrived while the reader waited for them, over the time it
    // waited: a reader slower than the link does not inflate it, since bytes
    // that piled up while it was away are not counted.
    void addWait(int64_t bytes, double seconds);
    void setTimes(const OriginTimes& times) { mTimes = times; }
    // The bytes of a wait made on the chance that the rate was still growing
    // (a hedged plan), and the rate measured before it (its own bytes, added
    // by addWait meanwhile, would raise the bar they are held to). Slow start
    // doubles a rate each round trip; a wait that did not see it double shows
    // a rate the link holds, and no read hedges on growth after it.
    void addHedgedWait(int64_t bytes, double seconds, double rateBefore);
    bool mayGrow() const { return !mGrowthUnseen; }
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
    int64_t getWaitedBytes() const { return mWaitedBytes; }
    double getWaitedSeconds() const { return mWaitedSeconds; }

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
    bool held = false;
    bool headKnown = false;
    bool whole = false;    // a whole-content response: its bytes start at 0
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
};

// What a read that neither memory nor the cache serves does.
struct ReadPlan {
    bool ask = false;    // a new request for [askFrom, askTo), else wait
    int wait = -1;       // the transfer to wait for (resumed when held)
    double waitAtMost = 0;  // seconds, after which the read plans again; 0: no limit
    bool hedged = false;    // waiting on the chance that the rate grows
    // The request asks for a box alone while the transfers in flight go on:
    // its bytes serve the reader from memory and stay out of the cache (the
    // response that streams through them brings them there).
    bool box = false;
    int64_t askFrom = 0;
    int64_t askTo = -1;  // -1: to the end
    std::vector<int> park;  // streaming transfers to hold on their connections
    std::vector<int> drop;  // transfers to abandon
    std::vector<int> resume;  // parked transfers to go on to their end, unread for now
};

struct ReadState {
    int64_t position = 0;   // the byte the reader wants
    int64_t length = -1;    // the content's, -1 while unknown
    int64_t nextCached = -1;  // the first cached byte after position (or length)
    bool whole = false;     // the origin answers with whole-content responses only
    double now = 0;
    bool again = false;  // the read planned for this byte before and waited
    bool hedgedBefore = false;  // one of those waits was a hedged one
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
    // One read of the cache: large enough that a replay renames few span files
    // (each cache read renames one), and at most a span's length.
    static constexpr int64_t kCacheReadSize = 1024 * 1024;
    // Bytes of a transfer gathered before they go to the cache: what a kill
    // can cost, against one span rename per write.
    static constexpr int64_t kWriteChunk = 256 * 1024;
    // Bytes kept in memory behind the reader for its short seeks back (a
    // demuxer's re-read of a box or a packet header), and the memory a
    // transfer may hold: two write chunks, one filling while the other waits
    // for the reader. The rest is in the cache.
    static constexpr int64_t kKeepBehind = 64 * 1024;
    static constexpr int64_t kKeepInMemory = 2 * kWriteChunk;
    // A reader that looks elsewhere (an index at the end, a duration) comes
    // back to where it was reading: one transfer parked on its connection
    // serves that return, for that one look: a read that asks at a third
    // place drops it. With the reader's transfer and one request ahead (or
    // a replay's check), three transfers at most are in flight.
    static constexpr int kMaxParked = 1;
    // What a hop asks for: a box header and the box, and the next box's
    // header. A fragment's moof box lists its samples, about 12 bytes each:
    // 1.5 KiB for 2 s of video at 30 frames a second and its audio. Three
    // segments with the response's head: they come in one round trip even on
    // a connection idle past its retransmission timeout, and the fewer they
    // are the less a box loses to the queue the response in flight keeps (a
    // box of 12 KiB at 80 ms, 5 Mbit/s still had a third to come a second
    // later in some plays, and kept its connection from the next box). A
    // larger box is asked for on, a box at a time.
    static constexpr int64_t kBoxBytes = 4 * 1024;
    static constexpr int kMaxTransfers = 3;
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
    // held, and goes on once it is within half of that: bytes fetched further
    // ahead could push out, by the evictor's least-recently-used order, cached
    // bytes the reader reads before them (a quarter of the cache's budget
    // leaves the rest to what is cached behind and around the reader).
    static constexpr int64_t kMaxAhead = 100 * 1024 * 1024 / 4;
    static bool shouldHoldAhead(int64_t next, int64_t position, bool held);

    // Whether a parked response that the reader comes back to after
    // heldSeconds is taken only up to the bytes its socket holds, the rest
    // asked anew. Parked, its receive window filled and its sender waited;
    // on a path that loses packets, once the pause outlasted the sender's
    // retransmission timeout it came back worse than new: on a link losing
    // 1 % of its packets, a response parked for the 0.4 to 0.6 s that a
    // 606 KiB moov box took came back at half the link's rate for about 2 s
    // in 29 of 88 plays (pass 1 8.7 to 10.5 s against 8.1 to 8.6); ended at
    // its socket's bytes and the rest asked anew, 24 of 26 plays took 8.0 to
    // 8.4 s. Its own packets tell too little (the slow ones had come in
    // order), the path's do. Without loss the sender kept its pace, and a new
    // request cost its round trip and slow start again (0.35 s more for an
    // MP4 at 150 ms, 8 Mbit/s). The new request is worth it only while the
    // bytes the response would still bring (toCome, up to the next cached
    // byte) take the link longer than that request and its slow start: at
    // half the rate they take at most their own time more. On a link of
    // 300 ms, 2.4 Mbit/s, a response parked for 14 s while a demuxer read
    // every moof box had 177 KB to bring, and asked anew they took 2.6 s.
    static bool shouldEndAtQueued(const LinkEstimate& link, double heldSeconds, int64_t toCome);

    // Seconds without a byte after which a transfer has stalled and is asked
    // again.
    static double getStallSeconds(const LinkEstimate& link);

    // The end of a new request for position: the next cached byte, the start
    // of the next transfer in flight, or the content's end.
    static int64_t getAskEnd(const ReadState& state);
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
