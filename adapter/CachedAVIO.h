// CachedAVIO: an FFmpeg AVIOContext that reads a content through LocalCache.
//
// Contract:
// - open() takes an http:// or https:// URL or a local file path. Its first
//   range request (for the first bytes the cache lacks; the first byte when it
//   holds them all) tells the length in its Content-Range, with no round trip
//   of its own. The response's body goes on streaming into the first reads;
//   the LocalCache of a content new to it opens at the first read those bytes
//   in memory do not serve, and takes them then.
// - The context's read_packet serves, in this order, the bytes of the
//   transfer in memory, the last cache read (up to 1 MiB, never past a span's
//   end, so a replay renames few span files), and otherwise the origin: the
//   transfer in flight, its bytes reaching the demuxer as they arrive and the
//   cache in chunks of 256 KiB (and, near the budget, no larger than the span
//   the evictor will drop for them). A request never asks for cached
//   bytes nor past the end; its window doubles from fetchSize up to
//   kMaxWindow on sequential misses and starts small again after a seek.
// - A read away from a transfer in flight either finishes it (its bytes still
//   go to the cache) or drops it, whichever costs the link less at the round
//   trip and bandwidth measured so far; over HTTP it may instead be parked,
//   held on its connection while a second one serves the read, and resumed
//   when the demuxer comes back (counted finished) or dropped when it does
//   not. The stats count each. A read of the content's last few bytes
//   (an index) right after the first ones keeps the request ahead held and
//   finishes the transfer; a larger one drops the request ahead and asks for
//   it again when that read nears the end.
// - Over HTTP the next window's request leaves on a second connection (one
//   libcurl multi handle drives both) while the transfer in flight still has
//   about a round trip of bytes to come, and the second window of a content
//   new to the cache leaves with the first, so the link does not idle
//   between windows. The request ahead is held (no byte taken) until the
//   transfer before it ends.
// - A transfer that breaks off costs one new request for the same read; a
//   second failure, or a response that does not fit its request, fails the
//   read with AVERROR(EIO) and getError() says why.
// - Seeks, AVSEEK_SIZE included, only move the position; AVERROR_EOF at the
//   content's end.
// - When the origin cannot be reached and the cache's index knows the content,
//   its length comes from the index and the cached bytes play; a miss then
//   fails with AVERROR(EIO) and getError() says which byte was missing.
// - When the origin ignores range requests (answers 200 to "Range:"), open()
//   sets result kIgnoresRanges and returns an adapter without a cache: it reads
//   the whole-content response, skipping forward, and a seek backwards takes a
//   new request. When the origin states no length, answers with an error status,
//   or the cache holds the content with another length, open() returns null,
//   result says which and the error text says why.
// - No call throws; credentials and query strings never appear in a message.
// - Callers serialise every call, as LocalCache requires. One CachedAVIO at a
//   time per cache directory: opening a LocalCache scans the directory.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "LocalCache.h"
#include "MaskUrl.h"
#include "RangeSet.h"

namespace localcache_play {

// Counts since the last resetStats().
struct CachedAVIOStats {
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
    int64_t finishedResponses = 0;  // transfers read to their end for the same reason
    int64_t aheadRequests = 0;      // requests sent before the last one's end, on a second connection
    int64_t parkedResponses = 0;    // transfers held on their connection for a seek away;
                                    // later resumed (finished) or dropped
};

enum class OpenResult {
    kOk,
    kUnreachable,     // no connection and nothing in the cache's index
    kHttpError,       // the origin answered with an error status
    kIgnoresRanges,   // the origin answers a range request with the whole content
    kUnknownLength,   // the origin states no length
    kLengthMismatch,  // the cache holds the content with another length
    kBadUrl,          // not an http:// URL nor a readable file
};

// One transfer's response head, as far as the adapter needs it.
struct OriginResponse {
    int status = 0;          // 206 for a range, 200 for the whole content
    std::string reason;      // the status line's text, if any
    int64_t first = -1;      // Content-Range: bytes first-last/total
    int64_t last = -1;
    int64_t total = -1;      // -1 when not stated
    int64_t contentLength = -1;
};

// Where missing bytes come from: the origin of one content, one transfer in
// flight at a time. start() asks for bytes [from, to) (the whole content for
// from < 0); pump() waits for the transfer to move on and hands its body
// bytes, in order, to the sink; abandon() drops it.
class Origin {
  public:
    class Sink {
      public:
        virtual ~Sink() = default;
        // Body bytes of the transfer in flight, in order. False stops it.
        virtual bool onBytes(const uint8_t* data, size_t size) = 0;
    };

    enum class Pump { kMore, kDone, kFailed };

    virtual ~Origin() = default;
    virtual bool start(int64_t from, int64_t to, std::string* error) = 0;
    // kMore once the head is known or bytes arrived, kDone when the transfer
    // ended with its last byte, kFailed with a message (isUnreachable() says
    // whether the origin could not be reached at all).
    virtual Pump pump(std::string* error) = 0;
    virtual void abandon() = 0;
    // The head of the transfer in flight, or null until it is known.
    virtual const OriginResponse* getResponse() const = 0;
    virtual bool isUnreachable() const { return false; }
    // What a new connection costs, and one round trip, in seconds; the bytes per
    // second the transfers brought. 0 while unknown.
    virtual double getConnectSeconds() const { return 0; }
    virtual double getRoundTripSeconds() const { return 0; }
    virtual double getBytesPerSecond() const { return 0; }
    // Another connection to the same origin, sharing what this one measured,
    // or null when a second connection gains nothing (a local file).
    virtual std::unique_ptr<Origin> clone() const { return nullptr; }
    // While held, a transfer connects and sends its request but hands no byte
    // to the sink; poke() moves it on without waiting.
    virtual void setHeld(bool) {}
    virtual void poke() {}

    void setSink(Sink* sink) { mSink = sink; }

  protected:
    Sink* mSink = nullptr;
};

class CachedAVIO : private Origin::Sink {
  public:
    struct Options {
        int64_t fetchSize = 256 * 1024;
        int64_t limitRate = 0;  // origin bytes per second, 0 for no limit
        std::string caFile;     // trusted certificates for https://, else the system's
    };

    // The largest request window, and the bytes of one cache read.
    static constexpr int64_t kMaxWindow = 4 * 1024 * 1024;
    static constexpr int64_t kCacheReadSize = 1024 * 1024;
    // Bytes of a transfer gathered before they are written to the cache.
    static constexpr int64_t kWriteChunk = 256 * 1024;

    // libcurl's process-wide set-up (its TLS library's among others), which
    // is not thread-safe: a program calls it once at its start, before any
    // thread; otherwise the first open() of an http(s):// URL does.
    static bool startUp(std::string* error);
    static std::unique_ptr<CachedAVIO> open(const std::string& url, const Options& options,
                                            OpenResult* result, std::string* error);
    // For tests: an adapter on an origin of the caller's.
    static std::unique_ptr<CachedAVIO> open(const std::string& url,
                                            std::unique_ptr<Origin> origin,
                                            const Options& options, OpenResult* result,
                                            std::string* error);
    ~CachedAVIO() override;

    CachedAVIO(const CachedAVIO&) = delete;
    CachedAVIO& operator=(const CachedAVIO&) = delete;

    // The context for AVFormatContext::pb (with AVFMT_FLAG_CUSTOM_IO); owned here.
    // A new context starts at position 0; each call frees the previous one.
    AVIOContext* newContext();

    int64_t getLength() const { return mLength; }
    bool isOffline() const { return mOffline; }
    // Why the last read failed, or empty.
    const std::string& getError() const { return mError; }
    // Why the origin could not be reached when opening offline.
    const std::string& getOfflineReason() const { return mOfflineReason; }
    const CachedAVIOStats& getStats() const { return mStats; }
    void resetStats();

    // Spans the evictor dropped, and their bytes, since open().
    int64_t getEvictions() const { return mEvictions; }
    int64_t getEvictedBytes() const { return mEvictedBytes; }
    // The most bytes the evictor held at once.
    int64_t getPeakSpanBytes() const { return mPeakSpanBytes; }
    // Bytes of this content the cache held when it was opened.
    int64_t getCachedAtOpen() const { return mCachedAtOpen; }

    // The cache, or null when the origin ignores range requests (or the
    // cache could not take the content).
    android::LocalCache* getCache() {
        openCache();
        return mCache.get();
    }
    // Writes what the transfer brought so far to the cache, then gives up the
    // cache without destroying it, so its files stay on disk as after a kill.
    // The caller keeps the object reachable or ends the process.
    android::LocalCache* releaseCache();

  private:
    CachedAVIO() = default;

    static int readPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    int read(uint8_t* buffer, int size);
    bool onBytes(const uint8_t* data, size_t size) override;

    OpenResult start(const std::string& url, std::string* error);
    bool startTransfer(int64_t from, int64_t to, std::string* error);
    // The state of a transfer that starts in flight, its head checked or not.
    void beginTransfer(int64_t from, int64_t to, bool checked);
    // Pumps once; false with mError set when the transfer failed.
    bool pumpTransfer();
    // Checks the head of the transfer in flight against what was asked for.
    OpenResult checkResponse(std::string* error);
    OpenResult checkHead(std::string* error);
    void endTransfer();
    // Makes way for a read at mPosition outside the transfer in flight:
    // finishes, parks (unless keepAhead) or drops it.
    bool leaveTransfer(bool keepAhead);
    // The second connection, made on first use; null for a local file.
    Origin* getAhead();
    bool fetchAt(int64_t want);
    void flushTransfer();
    // The request ahead: sent on a second connection while the transfer in
    // flight has about a round trip of bytes to come, so that the link does
    // not idle between windows; taken over where the transfer ends.
    void startAhead(bool early);
    void takeAhead();
    void dropAhead();
    // Opens the cache of a content new to it, which open() leaves for the
    // first read that does not find its bytes in the first response, so that
    // the demuxer's first bytes do not wait for the directory's scan and the
    // index's save. False, with mError set, when it cannot take the content.
    bool openCache();
    int64_t getCachedEnd(int64_t position) const;
    // Takes what the cache held when it opened; before any write of ours.
    void noteCacheOpened();
    void noteEvictions();
    void failRead(const std::string& error);

    struct ContextDeleter {
        void operator()(AVIOContext* context) const;
    };

    std::unique_ptr<Origin> mOrigin;
    std::unique_ptr<android::LocalCache> mCache;
    std::unique_ptr<AVIOContext, ContextDeleter> mContext;
    Options mOptions;
    UrlSecrets mSecrets;
    int64_t mLength = -1;
    int64_t mPosition = 0;
    int64_t mLastReadEnd = -1;  // where the last read served ended
    bool mOffline = false;
    bool mCachePending = false;  // opened at the first read past the bytes in memory
    std::string mUri;
    bool mWhole = false;  // the origin ignores ranges: whole-content responses

    // The transfer in flight: asked for [mTransferFrom, mTransferEnd); its bytes
    // [mStreamStart, mStreamEnd) are in mStream, those from mFlushed on not yet
    // in the cache.
    bool mInFlight = false;
    bool mChecked = false;  // its response head has been checked
    bool mDiscard = false;  // its bytes only tell that the origin is there
    bool mOpening = true;   // open() has not returned yet
    OpenResult mCheckResult = OpenResult::kOk;
    int64_t mTransferFrom = 0;
    int64_t mTransferEnd = 0;
    int64_t mLastTransferEnd = -1;
    int64_t mWindow = 0;
    std::vector<uint8_t> mStream;
    int64_t mStreamStart = 0;
    int64_t mStreamEnd = 0;
    int64_t mFlushed = 0;
    std::string mTransferError;
    bool mRetryable = false;  // the last failed transfer may be asked for again
    double mRateStarted = 0;  // --limit-rate: when the transfer started, its bytes
    int64_t mRateBytes = 0;

    std::unique_ptr<Origin> mAhead;
    bool mAheadInFlight = false;
    bool mNoAhead = false;
    bool mAheadParked = false;
    bool mLeaving = false;  // finishing a transfer: no request ahead  // the ahead slot holds a transfer left for a seek
    int64_t mAheadFrom = 0;
    int64_t mAheadTo = 0;
    int64_t mAheadWindow = 0;
    // A request ahead dropped for a read away: asked for again when that read
    // reaches the content's end.
    int64_t mReturnFrom = 0;
    int64_t mReturnTo = 0;

    // The last cache read: [mReadStart, mReadEnd).
    std::vector<uint8_t> mRead;
    int64_t mReadStart = 0;
    int64_t mReadEnd = 0;

    std::string mError;
    std::string mOfflineReason;
    CachedAVIOStats mStats;
    uint64_t mHeldSpans = 0;
    int64_t mHeldBytes = 0;
    std::map<std::pair<uint64_t, int64_t>, int64_t>
            mHeld;  // the evictor's spans, by key and position
    int64_t mEvictions = 0;
    int64_t mEvictedBytes = 0;
    int64_t mPeakSpanBytes = 0;
    int64_t mCachedAtOpen = -1;
    localcache_tools::RangeSet mEverCached;  // bytes cached since open
};

}  // namespace localcache_play
