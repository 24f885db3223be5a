// CachedAVIO: an FFmpeg AVIOContext that reads a content through LocalCache.
//
// Contract:
// - open() takes an http:// or https:// URL or a local file path. It asks the origin for
//   the content's length (a HEAD request with "Range: bytes=0-0"; a GET of one
//   byte when HEAD is refused) and opens a LocalCache for the URL with it.
// - The context's read_packet serves, in this order, the bytes of the last
//   fetch still in memory, the bytes the cache holds (a cache read stops at the
//   end of a span; the next call goes on from there), and otherwise fetches
//   from the origin: one HTTP range request on a kept-alive connection for
//   fetchSize bytes (or what the demuxer asked for, if more), stopping short of
//   the next cached span, writes what arrived into the cache and serves it.
// - Seeks, AVSEEK_SIZE included, only move the position; AVERROR_EOF at the
//   content's end.
// - When the origin cannot be reached and the cache's index knows the content,
//   its length comes from the index and the cached bytes play; a miss then
//   fails with AVERROR(EIO) and getError() says which byte was missing.
// - When the origin ignores range requests (answers 200 to "Range:"), open()
//   sets result kIgnoresRanges and returns an adapter without a cache: it reads
//   whole-content responses, skipping forward, and a seek backwards takes a new
//   request. When the origin states no length, answers with an error status,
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

namespace localcache_play {

// Byte counts since the last resetStats().
struct CachedAVIOStats {
    int64_t cacheBytes = 0;      // served by cache reads
    int64_t fetchedServed = 0;   // served from fetches, not from the cache
    int64_t originBytes = 0;     // body bytes received from the origin
    int64_t originRequests = 0;  // requests sent to the origin
    int64_t refetchedBytes = 0;  // fetched again after an eviction took them
    int64_t cacheWriteFailures = 0;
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

class Origin;

class CachedAVIO {
  public:
    struct Options {
        int64_t fetchSize = 256 * 1024;
        int64_t limitRate = 0;  // origin bytes per second, 0 for no limit
        std::string caFile;     // trusted certificates for https://, else the system's
    };

    static std::unique_ptr<CachedAVIO> open(const std::string& url, const Options& options,
                                            OpenResult* result, std::string* error);
    ~CachedAVIO();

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
    void resetStats() { mStats = CachedAVIOStats(); }

    // Spans the evictor dropped, and their bytes, since open().
    int64_t getEvictions() const { return mEvictions; }
    int64_t getEvictedBytes() const { return mEvictedBytes; }
    // The most bytes the evictor held at once.
    int64_t getPeakSpanBytes() const { return mPeakSpanBytes; }
    // Bytes of this content the cache held when it was opened.
    int64_t getCachedAtOpen() const { return mCachedAtOpen; }

    // The cache, or null when the origin ignores range requests.
    android::LocalCache* getCache() { return mCache.get(); }
    // Gives up the cache without destroying it, so its files stay on disk as
    // after a kill. The caller keeps the object reachable or ends the process.
    android::LocalCache* releaseCache() { return mCache.release(); }

  private:
    CachedAVIO() = default;

    static int readPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    int read(uint8_t* buffer, int size);
    bool fetch(int64_t want);
    void noteEvictions();

    struct ContextDeleter {
        void operator()(AVIOContext* context) const;
    };

    std::unique_ptr<Origin> mOrigin;
    std::unique_ptr<android::LocalCache> mCache;
    std::unique_ptr<AVIOContext, ContextDeleter> mContext;
    Options mOptions;
    int64_t mLength = 0;
    int64_t mPosition = 0;
    bool mOffline = false;
    std::vector<uint8_t> mFetch;
    int64_t mFetchStart = 0;
    int64_t mFetchEnd = 0;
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
    int64_t mCachedAtOpen = 0;
    std::map<int64_t, int64_t> mEverCached;  // start -> end of bytes cached since open, merged
    void addEverCached(int64_t from, int64_t to);
    int64_t getEverCached(int64_t from, int64_t to) const;
};

// The URL as it may be shown: user information, query and fragment masked
// ("http://***@host/p?***#***").
std::string maskUrl(const std::string& url);

}  // namespace localcache_play
