// CachedBaseSrc: the engine's source as GStreamer's basesrc reads it.

#include "CachedBaseSrc.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include <gst/base/gsttypefindhelper.h>

#include "Files.h"
#include "LocalCache.h"
#include "OpenUrl.h"

namespace localcache_gst {

using localcache_engine::CachedSource;
using localcache_engine::OpenResult;

namespace {

// The resource error a failed open posts: a URL the engine refuses (or a
// file that is not there) is not found; anything else is the origin's or the
// cache's answer to an open.
GstResourceError toResourceError(OpenResult result) {
    return result == OpenResult::kBadUrl ? GST_RESOURCE_ERROR_NOT_FOUND
                                         : GST_RESOURCE_ERROR_OPEN_READ;
}

// The documents whose GStreamer demuxers open the URLs or files they name
// themselves (HLS, DASH, Smooth Streaming, SDP): their entries would not go
// through the cache or its checks, and a remote one could name a local file.
const char* const kManifestTypes[] = {"application/x-hls", "application/dash+xml",
                                      "application/vnd.ms-sstr+xml", "application/sdp"};
// The bytes type-found: the manifests' type finders look at the document's
// start, which the first read of GStreamer's typefind brings.
constexpr int64_t kSniffBytes = 4096;

}  // namespace

void CachedBaseSrc::startUp() {
    std::string error;
    static_cast<void>(localcache_engine::startUp(&error));
}

bool CachedBaseSrc::open(const OpenTarget& target, GstResourceError* code, std::string* error) {
    close(false);
    mError.clear();
    mNotice.clear();
    mOfflineSaid = false;
    // The cache directory compiled into the library, made as the player makes it.
    if (!localcache_support::makeDirectories(android::kCacheDirectory)) {
        *code = GST_RESOURCE_ERROR_OPEN_READ_WRITE;
        *error = std::string("the cache directory ") + android::kCacheDirectory +
                 " could not be created: " + strerror(errno);
        return false;
    }
    // basesrc starts a source that is not flushing.
    mFlushing.store(false);
    CachedSource::Options options;
    options.caFile = target.caFile;
    options.limitRate = target.limitRate;
    options.interrupt = [this]() { return mFlushing.load(); };
    OpenResult result = OpenResult::kOk;
    std::string why;
    std::unique_ptr<CachedSource> source =
            localcache_engine::openUrl(target.url, options, &result, &why);
    if (source == nullptr) {
        *code = toResourceError(result);
        *error = why.empty() ? std::string("the content could not be opened") : why;
        return false;
    }
    if (result == OpenResult::kIgnoresRanges) {
        mNotice = why + "; its whole-content responses go to the cache";
    } else if (source->isOffline()) {
        mNotice = source->getOfflineReason() + "; playing what the cache holds";
        mOfflineSaid = true;
    } else {
        mNotice = source->getNotice();
    }
    mTypeFound = false;
    mRefusal.clear();
    mSize.store(source->getSize());
    mTarget = target;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mSource = std::move(source);
    }
    noteCounts();
    return true;
}

bool CachedBaseSrc::isManifest(const uint8_t* data, int64_t size) {
    // Zeros past the bytes read: a type finder that looks further than a
    // short document's end finds nothing there, rather than failing its look.
    uint8_t head[kSniffBytes] = {};
    memcpy(head, data, static_cast<size_t>(std::min(size, kSniffBytes)));
    GstCaps* caps = gst_type_find_helper_for_data(nullptr, head, sizeof(head), nullptr);
    if (caps == nullptr) return false;
    std::string type = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    gst_caps_unref(caps);
    for (const char* manifest : kManifestTypes) {
        if (type != manifest) continue;
        mRefusal = "the content is a playlist or manifest (" + type +
                   "): its entries are other URLs or files, which do not go through the cache";
        return true;
    }
    return false;
}

GstFlowReturn CachedBaseSrc::fill(uint64_t offset, unsigned size, uint8_t* data, unsigned* filled,
                                  bool checkAtEnd) {
    *filled = 0;
    if (mSource == nullptr || !mRefusal.empty()) {
        mError = mRefusal.empty() ? "no content is open" : mRefusal;
        return GST_FLOW_ERROR;
    }
    const int64_t length = mSource->getSize();
    if (offset >= static_cast<uint64_t>(length)) return GST_FLOW_EOS;
    const int64_t position = static_cast<int64_t>(offset);
    const int64_t want = std::min<int64_t>(size, length - position);
    int64_t got = 0;
    while (got < want) {
        int64_t result = mSource->readAt(position + got, data + got, want - got);
        if (result == 0) break;
        if (result < 0) {
            GstFlowReturn flow = failRead(result, offset + static_cast<uint64_t>(got));
            noteCounts();
            return flow;
        }
        got += result;
    }
    // Every read of the content's start, until one brought its first
    // kSniffBytes: the reader is never made to wait for more than it asked.
    if (!mTypeFound && position == 0) {
        mTypeFound = got >= std::min(kSniffBytes, length);
        if (isManifest(data, got)) {
            mError = mRefusal;
            noteCounts();
            return GST_FLOW_ERROR;
        }
    }
    if (checkAtEnd && position + got == length && !mSource->awaitRevalidation()) {
        mError = mSource->getError();
        noteCounts();
        return GST_FLOW_ERROR;
    }
    noteCounts();
    *filled = static_cast<unsigned>(got);
    return got == 0 ? GST_FLOW_EOS : GST_FLOW_OK;
}

GstFlowReturn CachedBaseSrc::failRead(int64_t result, uint64_t offset) {
    if (result == localcache_engine::kReadStopped) return GST_FLOW_FLUSHING;
    mError = mSource->getError();
    if (mError.empty()) {
        mError = result == localcache_engine::kReadNoMemory
                         ? "no memory for a read of the cache"
                         : "the read at byte " + std::to_string(offset) + " failed";
    }
    return GST_FLOW_ERROR;
}

void CachedBaseSrc::close(bool keepFiles) {
    std::unique_ptr<CachedSource> source;
    {
        std::lock_guard<std::mutex> lock(mLock);
        source = std::move(mSource);
    }
    if (source == nullptr) return;
    if (keepFiles) source->keepFiles();
    source.reset();
    mSize.store(-1);
}

bool CachedBaseSrc::isOpenOn(const OpenTarget& target) const {
    return mSource != nullptr && mTarget == target;
}

void CachedBaseSrc::unlock() {
    mFlushing.store(true);
    std::lock_guard<std::mutex> lock(mLock);
    if (mSource != nullptr) mSource->wakeUp();
}

void CachedBaseSrc::unlockStop() {
    mFlushing.store(false);
}

std::string CachedBaseSrc::takeNotice() {
    // A replay's check that cannot reach the origin makes the play offline
    // during its reads.
    if (!mOfflineSaid && mSource != nullptr && mSource->isOffline()) {
        mOfflineSaid = true;
        if (!mNotice.empty()) mNotice += "; ";
        mNotice += mSource->getOfflineReason() + "; playing what the cache holds";
    }
    std::string notice;
    notice.swap(mNotice);
    return notice;
}

void CachedBaseSrc::noteCounts() {
    Counts counts;
    counts.stats = mSource->getStats();
    counts.size = mSource->getSize();
    counts.cachedAtOpen = mSource->getCachedAtOpen();
    counts.evictions = mSource->getEvictions();
    counts.evictedBytes = mSource->getEvictedBytes();
    counts.peakSpanBytes = mSource->getPeakSpanBytes();
    counts.offline = mSource->isOffline();
    counts.contentChanged = mSource->hasContentChanged();
    std::lock_guard<std::mutex> lock(mLock);
    mCounts = counts;
}

GstStructure* CachedBaseSrc::newStatsStructure() const {
    Counts c;
    {
        std::lock_guard<std::mutex> lock(mLock);
        c = mCounts;
    }
    const localcache_engine::SourceStats& s = c.stats;
    // One field a count, named as SourceStats names it.
    const std::pair<const char*, int64_t> fields[] = {
            {"cache-bytes", s.cacheBytes},
            {"cache-reads", s.cacheReads},
            {"cache-writes", s.cacheWrites},
            {"fetched-served", s.fetchedServed},
            {"origin-bytes", s.originBytes},
            {"origin-requests", s.originRequests},
            {"refetched-bytes", s.refetchedBytes},
            {"cache-write-failures", s.cacheWriteFailures},
            {"largest-window", s.largestWindow},
            {"dropped-responses", s.droppedResponses},
            {"finished-responses", s.finishedResponses},
            {"ahead-requests", s.aheadRequests},
            {"hop-requests", s.hopRequests},
            {"parked-responses", s.parkedResponses},
            {"retried-requests", s.retriedRequests},
            {"moved-requests", s.movedRequests},
            {"stalled-responses", s.stalledResponses},
            {"cut-responses", s.cutResponses},
            {"size", c.size},
            {"cached-at-open", c.cachedAtOpen},
            {"evictions", c.evictions},
            {"evicted-bytes", c.evictedBytes},
            {"peak-span-bytes", c.peakSpanBytes},
    };
    GstStructure* structure = gst_structure_new_empty("localcache-stats");
    for (const auto& field : fields) {
        gst_structure_set(structure, field.first, G_TYPE_INT64, static_cast<gint64>(field.second),
                          nullptr);
    }
    gst_structure_set(structure, "offline", G_TYPE_BOOLEAN, c.offline ? TRUE : FALSE,
                      "content-changed", G_TYPE_BOOLEAN, c.contentChanged ? TRUE : FALSE, nullptr);
    return structure;
}

}  // namespace localcache_gst
