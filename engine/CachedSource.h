// CachedSource: a content served by position and size through LocalCache,
// fetching what the cache lacks from an origin (Origin.h: libcurl for
// http(s)://, a local file), in the shape a media framework's data source
// has: readAt(), getSize(), an interrupt, statistics and errors of its own.
// It knows no framework: FFmpeg's AVIOContext (bindings/ffmpeg/) is one
// binding on it. Every decision about the origin is FetchPolicy's; this class
// carries the decisions out.
//
// Contract:
// - open() takes the content's URL and an origin for it (openUrl() in
//   OpenUrl.h picks the origin for a URL or a file path).
//   - A content the cache's index knows, with a validator on file
//     (Validators.h): open() sends its check and returns at once; reads serve
//     the cached bytes with no network on their way, while the check asks,
//     with If-Range, for the first bytes the cache lacks (one byte when it
//     holds them all). Every read looks for its answer; awaitRevalidation() waits
//     for it.
//   - Otherwise open() waits for the first response's head: the content's
//     length comes from its Content-Range, and its body goes on streaming
//     into the first reads. The LocalCache of a content new to it opens at the
//     first read the bytes in memory do not serve.
// - readAt(position, buffer, size) returns the bytes it copied (at least one,
//   at most size, never past the content's end), 0 at or past the end, or a
//   read error below zero (kReadFailed, ...); getError() then says why. Reads serve, in this
//   order, the bytes of transfers in memory, the last cache read (up to 1 MiB,
//   never past a span's end, so a replay renames few span files), and
//   otherwise the origin. FetchPolicy decides when a read waits for a
//   transfer in flight and what a new request asks for: from the read's
//   position to the next cached byte or the end. Every transfer's bytes go to
//   the cache in chunks of 256 KiB, and never past the content's length; a
//   transfer that reaches cached bytes ends there. The last bytes of an ended
//   response, too few for a write of their own (an origin that caps its
//   ranges), wait in memory for the bytes after them, up to a chunk, the
//   content's end or cached bytes, or until the reader goes elsewhere or
//   keepFiles(); reads are served from them meanwhile. A hop's box asked for
//   alone (FetchPolicy) serves the reader from memory and is not cached: the
//   response streaming through it brings its bytes to the cache.
// - Every response is checked against its request before a byte of it is
//   used: its status, the Content-Range's first byte, a last byte below the
//   total, a total equal to the known length, a body no longer than its
//   range, bytes as they are (no Content-Encoding but identity), no redirect
//   away from the content's URL (CurlOrigin.h). A lie fails the read with
//   kReadFailed and getError() says what the origin did; nothing of it is
//   cached.
// - A content's ETag and Last-Modified are kept with the cache, and every
//   request of a content with cached bytes sends If-Range. A 200, another
//   validator or another length mean new bytes: the content's spans go. Found
//   before any byte was served, the play goes on with the new bytes; found
//   after, reads fail with kReadFailed and hasContentChanged() is true until
//   newPlay() starts the play over, on the response that told it. A 416 (the
//   content now ends before the bytes asked for) drops the spans too, and the
//   read of those bytes fails at once (open() with kHttpError), getError()
//   saying that the content changed.
// - An origin that ignores range requests (200 to "Range:") streams the whole
//   content from byte 0 into the cache; with every byte cached such a response
//   is closed at once.
// - A transfer that brings no byte for FetchPolicy::getStallSeconds() is
//   dropped and asked again; a transfer that breaks off is resumed from its
//   next byte. Responses that end before the read's byte without bringing
//   bytes past the furthest the read's attempts reached (a whole-content
//   response cut short and asked again from byte 0), and range responses
//   too short to be worth their request, count against a budget of
//   FetchPolicy::kMaxFruitlessAttempts in a row; at its end the read fails
//   and getError() says what the origin did.
// - No read waits for ever: the transfers the reads wait for must bring
//   FetchPolicy::kFloorBytesPerSecond over every kFloorWindowSeconds of
//   waiting ("too slow" otherwise), and a read fails when its byte has not
//   come by FetchPolicy::getReadDeadlineSeconds() after its first wait.
// - Options::interrupt is asked while a read waits, at least every 0.05 s,
//   and at once after wakeUp() (from any thread): the read then returns
//   kReadStopped. Each read asks it anew: a player that gives up one read (a
//   user's seek) reads on.
// - When the origin cannot be reached and the cache's index knows the content,
//   the cached bytes play; a miss then fails with kReadFailed and getError()
//   says which byte was missing.
// - No call throws; credentials and query strings never appear in a message.
// - Callers serialise every call but wakeUp(), as LocalCache requires. One
//   CachedSource at a time per cache directory: opening a LocalCache scans it.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FetchPolicy.h"
#include "LocalCache.h"
#include "MaskUrl.h"
#include "OpenResult.h"
#include "Origin.h"
#include "PageBuffer.h"
#include "RangeSet.h"
#include "Validators.h"

namespace localcache_engine {

// Counts since the last resetStats().
struct SourceStats {
    int64_t cacheBytes = 0;      // served by cache reads
    int64_t cacheReads = 0;      // LocalCache reads that brought bytes
    int64_t cacheWrites = 0;     // LocalCache writes
    int64_t fetchedServed = 0;   // served from transfers, not from the cache
    int64_t originBytes = 0;     // body bytes received from the origin
    int64_t originRequests = 0;  // requests sent to the origin
    int64_t refetchedBytes = 0;  // fetched again after an eviction took them
    int64_t cacheWriteFailures = 0;
    int64_t largestWindow = 0;      // the most bytes one request asked for
    int64_t droppedResponses = 0;   // transfers dropped when a read went elsewhere
    int64_t finishedResponses = 0;  // transfers left to finish, or parked and resumed
    int64_t aheadRequests = 0;      // requests sent before the reader reached them
    int64_t hopRequests = 0;        // a hop's box alone, while the response in flight goes on
    int64_t parkedResponses = 0;    // transfers parked on their connection for a read elsewhere
    int64_t retriedRequests = 0;    // asked again after a break or a stall
    // Sent again on a connection that fell idle while theirs was being made.
    int64_t movedRequests = 0;
    int64_t stalledResponses = 0;   // dropped after bringing no byte for a while
    int64_t cutResponses = 0;       // ended where bytes cached meanwhile begin
};

// What readAt() returns below zero; getError() says why.
// The origin failed or lied, a byte is missing offline, or the content changed.
constexpr int64_t kReadFailed = -1;
constexpr int64_t kReadStopped = -2;   // the interrupt said stop
constexpr int64_t kReadNoMemory = -3;  // no memory for a cache read

class CachedSource : private Origin::Sink {
  public:
    // One read of the cache: large enough that a replay renames few span
    // files (each cache read renames one), and at most a span's length.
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
    static_assert(kCacheReadSize <= android::kMaxSpanLength, "a cache read is a span's at most");

    struct Options {
        int64_t limitRate = 0;  // http(s):// bytes per second of each transfer, 0 for no limit
        std::string caFile;     // trusted certificates for https://, else the system's
        // Asked while a read waits: true stops the read (kReadStopped).
        std::function<bool()> interrupt;
    };

    // A source on the origin of the content of url (the cache's key).
    static std::unique_ptr<CachedSource> open(const std::string& url,
                                              std::unique_ptr<Origin> origin,
                                              const Options& options, OpenResult* result,
                                              std::string* error);
    // Closes the cache, which deletes its files, and takes its content's
    // record out of the validators file.
    ~CachedSource() override;

    CachedSource(const CachedSource&) = delete;
    CachedSource& operator=(const CachedSource&) = delete;

    // Reads at most size bytes at position: the bytes copied, 0 at or past
    // the content's end, or kReadFailed, kReadStopped or kReadNoMemory.
    int64_t readAt(int64_t position, uint8_t* buffer, int64_t size);
    // The content's length in bytes.
    int64_t getSize() const { return mLength; }
    // A new play from the content's start: the reader's pattern starts over,
    // and after a change the reads serve the new bytes.
    void newPlay();

    bool isOffline() const { return mOffline; }
    // Why the last read failed, or empty.
    const std::string& getError() const { return mError; }
    // Why the origin could not be reached, when the play is offline.
    const std::string& getOfflineReason() const { return mOfflineReason; }
    // The origin's bytes changed after some were served: reads fail until
    // newPlay() starts the play over on the new bytes.
    bool hasContentChanged() const { return mChangedAfterUse; }
    // Waits for the answer to a replay's check, which the reads do not wait
    // for: a player calls this when its demuxer ends, so that a play does not
    // end on bytes the origin disowns. False when the answer says the content
    // changed (reads fail until newPlay()) or the origin lied; getError() says
    // which. True at once when there was no check, or no answer (the origin
    // cannot be reached: the play was offline).
    bool awaitRevalidation();
    // What happened that the user should know of (the origin ignores ranges,
    // the content changed and started over), or empty.
    const std::string& getNotice() const { return mNotice; }
    const SourceStats& getStats() const { return mStats; }
    void resetStats();
    const LinkEstimate& getLinkEstimate() const { return mLink; }

    // Spans the evictor dropped, and their bytes, since open().
    int64_t getEvictions() const { return mEvictions; }
    int64_t getEvictedBytes() const { return mEvictedBytes; }
    // The most bytes the evictor held at once.
    int64_t getPeakSpanBytes() const { return mPeakSpanBytes; }
    // Bytes of this content the cache held when it was opened.
    int64_t getCachedAtOpen() const { return mCachedAtOpen; }

    // The cache, or null when it could not take the content.
    android::LocalCache* getCache() {
        openCache();
        return mCache.get();
    }
    // Writes what the transfers brought so far to the cache, drops the
    // transfers, then ends the cache keeping its files (and the validators) on
    // disk, as a killed process leaves them (LocalCache::abandon). Reads fail
    // from then on.
    void keepFiles();

    // From any thread: a read waiting for the origin looks at the interrupt
    // callback at once.
    void wakeUp();

  private:
    CachedSource() = default;

    // Reads at mPosition; readAt()'s result.
    int64_t read(uint8_t* buffer, int64_t size);
    bool onHead(Transfer* transfer) override;
    bool onBytes(Transfer* transfer, const uint8_t* data, size_t size) override;

    OpenResult start(const std::string& url, std::string* error);
    // Waits for the first response's head at open(); its result.
    OpenResult awaitFirstHead(Transfer* transfer, std::string* error);
    // Carries out FetchPolicy's verdict on a response's head (judgeHead);
    // false when the transfer ends at its head: closed on purpose, or with
    // its error set (and mHeadResult) when it does not fit.
    bool checkHead(Transfer* transfer);
    // A 200's body is the content from byte 0: the transfer serves it so.
    void takeAsWhole(Transfer* transfer);
    // The origin's bytes are not the cached ones: the old bytes go, in memory
    // and in the cache, and the verdict's validator and length are the
    // content's, its validator saved. With verdict.failsReads, reads fail
    // until newPlay().
    void startOver(Transfer* transfer, const HeadVerdict& verdict);
    // Sends a request; conditional: only if the content differs from the
    // validator's (If-None-Match or If-Modified-Since), else with If-Range.
    Transfer* startTransfer(int64_t from, int64_t to, bool wholeContent, std::string* error,
                            bool conditional = false);
    void removeTransfer(Transfer* transfer);
    // Removes the ended transfers the reader has left; with hopRequestsToo false,
    // not a hop's box, whose bytes are not cached.
    void reapTransfers(bool hopRequestsToo = true);
    // Serves the position from a transfer's bytes, the gathered bytes or a
    // cache read in memory; the bytes copied, 0 when none holds it.
    int64_t serveFromMemory(uint8_t* buffer, int64_t want);
    // Gets the byte at mPosition on its way; false with mError set.
    bool fetch();
    // Waits until the byte at mPosition arrives, the transfer ends, or the
    // deadline (0: none) passes; false with mError set when the read fails.
    void endAtQueued(Transfer* t);
    bool waitFor(Transfer* transfer, double deadline);
    // Moves the transfers on, waiting at most waitSeconds; then stalls, the
    // request ahead and --limit-rate.
    void pump(double waitSeconds);
    void pollNow();
    // Waits for the answer of a replay's check: 0, or the read's error when it
    // says the content changed or the origin lied.
    int64_t settleRevalidation();
    void askAhead();
    // Makes a second connection ready, as FetchPolicy says.
    void makeConnectionReady(bool fullyCached);
    // Starts a transfer still waiting for its connection again on one that
    // fell idle, as FetchPolicy says.
    void takeFreedConnection();
    // Writes a transfer's bytes that are not in the cache yet. A span takes
    // no appends once it holds kMaxSpanLength bytes, and a write that crosses
    // that length makes it longer: a span of 2 MiB and a few KiB then costs a
    // replay a third cache read (and rename) for those few KiB. So no write
    // carries a span past that length; with all false, the bytes past it
    // wait for the next write instead of taking one of their own.
    void flush(Transfer* transfer, bool all = true);
    // Writes the bytes [from, end) (bytes holds them) as flush() does;
    // returns where it stopped.
    int64_t writeRun(int64_t from, int64_t end, uint8_t* bytes, bool all);
    // Takes an ended transfer's bytes up to end, too few for a write of their
    // own, into the gathered bytes (or in front of a response in flight that
    // goes on from them); false when they are to be written at once.
    bool gather(Transfer* transfer, int64_t end);
    void writeGathered();
    void adoptGathered(Transfer* transfer);
    bool saveValidator();
    bool isInterrupted();
    bool openCache();
    int64_t getCachedEnd(int64_t position) const;
    int64_t getNextCached(int64_t position) const;
    ReadState getReadState();
    void noteCacheOpened();
    void noteEvictions();
    void failRead(const std::string& error);
    // Counts a request that made no progress for the read; false, with the
    // read's error set, once the budget is spent.
    bool noteFruitless(Transfer* transfer);
    // Adds a wait of the read and the bytes the transfer waited for brought
    // in it; false, with the read's error set, when the waits of a floor
    // window saw less than the floor.
    bool noteFloor(double seconds, int64_t bytes);

    std::unique_ptr<Origin> mOrigin;
    std::unique_ptr<android::LocalCache> mCache;
    Options mOptions;
    UrlSecrets mSecrets;
    std::string mUri;
    uint64_t mKey = 0;
    int64_t mLength = -1;
    int64_t mPosition = 0;
    ReaderPattern mReader;  // what the reads of this play show of the reader
    bool mOffline = false;
    bool mOpening = true;        // open() has not returned yet
    bool mCachePending = false;  // opened at the first read past the bytes in memory
    bool mIgnoresRanges = false;         // the origin answers with whole-content responses only
    bool mServed = false;        // a byte reached the demuxer
    bool mChangedAfterUse = false;
    bool mKept = false;     // keepFiles() ended the cache
    bool mStopped = false;  // the interrupt callback said stop
    OpenResult mHeadResult = OpenResult::kOk;

    // Transfers in flight (started) and ended ones whose bytes still serve reads.
    std::vector<std::unique_ptr<Transfer>> mTransfers;
    Transfer* mReading = nullptr;  // the transfer the reader took bytes from last
    Transfer* mRevalidation = nullptr;    // a replay's check, until its head is known
    std::string mRevalidationFailure;     // what a check's lie said: the origin is not used again
    LinkEstimate mLink;
    bool mHedgedThisRead = false;  // the read in progress made a hedged wait
    int mFruitless = 0;
    // Bytes of ended responses that wait for the bytes after them before
    // they go to the cache: [mGatheredStart, mGatheredStart + mGatheredSize).
    PageBuffer mGathered;
    int64_t mGatheredStart = 0;
    int64_t mGatheredSize = 0;
    int mTooShort = 0;  // range responses in a row too short to be worth their request
    // Where whole-content responses ended when they spent the budget, and
    // the read's error then; -1 while none has.
    int64_t mWholeEnd = -1;
    std::string mWholeEndError;
    int64_t mReadFurthest = 0;  // the furthest byte the read's attempts reached
    double mReadWaitedFrom = 0;  // when the read first waited
    double mReadDeadline = 0;   // when it fails without its byte; 0 before it waits
    double mFloorSeconds = 0;   // the waits of the floor's window so far
    int64_t mFloorBytes = 0;    // and the bytes the transfers waited for brought in them
    double mLastPoll = 0;
    double mFreedConnectionTaken = 0;  // the origin's last idle connection that one took

    Validator mValidator;
    bool mValidatorKnown = false;  // of the cached bytes (or of the first response)
    bool mValidatorSaved = false;
    bool mValidatorUnkept = false;  // the origin's only validator cannot be kept on disk
    ValidatorFile mValidators;

    // The last two cache reads, each [start, end): a read on from where the
    // last read ended refills the latest one; a read elsewhere (a look at an
    // index, a seek) takes the other, and the hops of a scan of boxes refill
    // the one the scan filled, so that the reader's return to where it was
    // reading finds its bytes in memory, not in a span file renamed again.
    struct CacheRead {
        PageBuffer buffer;
        int64_t start = 0;
        int64_t end = 0;
        bool filledByJump = false;  // by a read that jumped forward (a look, a hop)
    };
    CacheRead mReads[2];
    int mLatestRead = 0;  // the one a read served last
    void forgetCacheReads();

    std::string mError;
    std::string mOfflineReason;
    std::string mNotice;
    SourceStats mStats;
    int64_t mEvictionsAtOpen = 0;  // the evictor's counts when the cache opened
    int64_t mEvictedBytesAtOpen = 0;
    int64_t mEvictions = 0;
    int64_t mEvictedBytes = 0;
    int64_t mPeakSpanBytes = 0;
    int64_t mCachedAtOpen = -1;
    localcache_support::RangeSet mEverCached;  // bytes cached since open
};

}  // namespace localcache_engine
