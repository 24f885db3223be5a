// CachedAVIO: an FFmpeg AVIOContext that reads through a CachedSource, which
// the caller owns and keeps while the binding lives.
//
// Contract:
// - newContext() gives the context for AVFormatContext::pb (with
//   AVFMT_FLAG_CUSTOM_IO), owned here, at position 0 of a new play
//   (CachedSource::newPlay()); each call frees the previous one.
// - The context's reads are the source's readAt() at its position, a read's
//   ReadError mapped to FFmpeg's codes: kReadFailed to AVERROR(EIO),
//   kReadStopped to AVERROR_EXIT, kReadNoMemory to AVERROR(ENOMEM), the end of
//   the content to AVERROR_EOF. Seeks (SEEK_SET, SEEK_CUR, SEEK_END,
//   AVSEEK_FORCE) only move the position; AVSEEK_SIZE is the content's length;
//   a position below 0 or past INT64_MAX is AVERROR(EINVAL).
// - interruptOf() turns FFmpeg's interrupt callback into the source's.
// - No call throws.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>

extern "C" {
#include <libavformat/avio.h>
}

#include "CachedSource.h"

namespace localcache_ffmpeg {

class CachedAVIO {
  public:
    explicit CachedAVIO(localcache_engine::CachedSource* source) : mSource(source) {}

    CachedAVIO(const CachedAVIO&) = delete;
    CachedAVIO& operator=(const CachedAVIO&) = delete;

    // The context for a new play; null when FFmpeg has no memory for it.
    AVIOContext* newContext();

    // FFmpeg's interrupt callback as the source's: true when it says stop.
    static std::function<bool()> interruptOf(const AVIOInterruptCB& callback);
    // A readAt() result as an AVIOContext read's.
    static int toAvioResult(int64_t result);

  private:
    static int readPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);

    struct ContextDeleter {
        void operator()(AVIOContext* context) const;
    };

    localcache_engine::CachedSource* mSource;
    std::unique_ptr<AVIOContext, ContextDeleter> mContext;
    int64_t mPosition = 0;
};

}  // namespace localcache_ffmpeg
