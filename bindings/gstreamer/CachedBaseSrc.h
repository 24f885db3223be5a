// CachedBaseSrc: what GStreamer's source element (LocalCacheSrc.h) does with
// the engine: it opens a CachedSource on a URL, fills the buffers GstBaseSrc
// asks for by offset and size, stops a read that waits when basesrc unlocks,
// and keeps the source's counts where other threads may read them. Every
// call into the engine is made here; the element is GObject glue around it.
//
// Contract:
// - startUp() is the engine's process-wide set-up (libcurl's); the plugin
//   calls it when it is loaded. A failure is the first open's to report.
// - open(target) makes the cache directory compiled into the library when it
//   is missing (0700, as the player makes it), then opens the source on the
//   target's URL: openUrl() of engine/OpenUrl.h, with every check of its
//   origin (TLS verified, against the target's CA file when it names one),
//   each transfer at most limitRate bytes a second when it is above 0. False
//   with the GStreamer resource error to post and the engine's message (no
//   URL secret in it). A source open already is closed first, deleting its
//   cache's files.
// - isOpenOn(target): whether a source is open on it, which a new start may
//   take as it is (basesrc starts and stops a source to answer a query before
//   its pad is active: an open is a request, and a close with the files
//   deleted would lose a replay's cached bytes).
// - fill(offset, size, data, filled) reads [offset, offset + size) into data,
//   whole: a demuxer in pull mode takes a short buffer for the content's end.
//   GST_FLOW_OK with filled bytes (fewer than size only at the content's
//   end); GST_FLOW_EOS at or past the end; GST_FLOW_FLUSHING when unlock()
//   stopped the read; GST_FLOW_ERROR when the read failed (the origin failed
//   or lied, a byte is missing offline, the content changed at the origin, no
//   memory), getError() then says why. A fill at offset 0 fails too when the
//   content is a playlist or manifest whose GStreamer demuxer opens the URLs
//   or files it names (HLS, DASH, Smooth Streaming, SDP, as GStreamer's type
//   finders tell from the fill's bytes, up to 4 KiB), and every fill after
//   it: only the content plays. With checkAtEnd, a fill that reaches the
//   content's end waits for the answer to a replay's check (a reader that
//   reads on to the end: basesrc's push mode), and a check that says the
//   content changed fails it.
// - takeNotice() after open() or fill(): what the user should know that was
//   not said yet (the origin ignores ranges, the content changed before a
//   byte was served, the play is offline: at open, or when a replay's check
//   found the origin out of reach), or empty.
// - unlock() (from any thread) makes a read that waits return
//   GST_FLOW_FLUSHING at once, and every read after it until unlockStop().
// - close(keepFiles) ends the source: with keepFiles the cache's files stay as
//   a killed process leaves them (CachedSource::keepFiles()), so that a new
//   process replays from them; otherwise the cache is closed, which deletes
//   its files.
// - getSize() and newStatsStructure() may be called from any thread: they
//   read copies taken when the source opened and after each fill.
// - open(), fill() and close() are basesrc's start, fill and stop (and the
//   element's change to NULL), which never run at once; no call throws.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <gst/gst.h>

#include "CachedSource.h"

namespace localcache_gst {

// What a source opens on.
struct OpenTarget {
    std::string url;
    std::string caFile;
    int64_t limitRate = 0;

    bool operator==(const OpenTarget& other) const {
        return url == other.url && caFile == other.caFile && limitRate == other.limitRate;
    }
};

class CachedBaseSrc {
  public:
    CachedBaseSrc() = default;
    ~CachedBaseSrc() { close(false); }

    CachedBaseSrc(const CachedBaseSrc&) = delete;
    CachedBaseSrc& operator=(const CachedBaseSrc&) = delete;

    static void startUp();

    bool open(const OpenTarget& target, GstResourceError* code, std::string* error);
    GstFlowReturn fill(uint64_t offset, unsigned size, uint8_t* data, unsigned* filled,
                       bool checkAtEnd);
    void close(bool keepFiles);
    bool isOpenOn(const OpenTarget& target) const;

    void unlock();
    void unlockStop();

    // The content's length, -1 while no source is open.
    int64_t getSize() const { return mSize.load(); }
    const std::string& getError() const { return mError; }
    std::string takeNotice();
    // The counts of the open source (or of the last one) as a new structure
    // named "localcache-stats": the engine's counts (SourceStats), the
    // content's size, the bytes cached when it opened, the evictions, and
    // whether the play is offline and the content changed at the origin.
    GstStructure* newStatsStructure() const;

  private:
    // What other threads read of the source, copied after each call.
    struct Counts {
        localcache_engine::SourceStats stats;
        int64_t size = -1;
        int64_t cachedAtOpen = -1;
        int64_t evictions = 0;
        int64_t evictedBytes = 0;
        int64_t peakSpanBytes = 0;
        bool offline = false;
        bool contentChanged = false;
    };
    void noteCounts();
    GstFlowReturn failRead(int64_t result, uint64_t offset);
    // Whether the size bytes of data, the content's start, are a manifest's;
    // mRefusal then says so.
    bool isManifest(const uint8_t* data, int64_t size);

    std::unique_ptr<localcache_engine::CachedSource> mSource;
    OpenTarget mTarget;  // what mSource was opened on
    std::atomic<bool> mFlushing{false};
    std::atomic<int64_t> mSize{-1};
    // Guards mSource against unlock()'s wakeUp() while open() and close()
    // set it, and mCounts.
    mutable std::mutex mLock;
    Counts mCounts;
    std::string mError;
    std::string mNotice;
    bool mOfflineSaid = false;
    bool mTypeFound = false;  // a fill brought the first bytes to look at
    std::string mRefusal;     // why the content is not served, once it is a manifest
};

}  // namespace localcache_gst
