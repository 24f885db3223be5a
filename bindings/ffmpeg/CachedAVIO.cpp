// CachedAVIO: FFmpeg's callbacks on a CachedSource.

#include "CachedAVIO.h"

#include <errno.h>
#include <stdio.h>

#include <limits>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace localcache_ffmpeg {

namespace {

// The context's buffer: what FFmpeg asks of one read at most, and what a
// demuxer's short seek back within it costs no read.
constexpr int kContextBufferSize = 32 * 1024;

}  // namespace

// The buffer is freed through the context's own field, since FFmpeg may have replaced the one it
// was given, and avio_context_free() releases only the context. The buffer must go first, while
// the context can still be read.
void CachedAVIO::ContextDeleter::operator()(AVIOContext* context) const {
    if (context == nullptr) return;
    av_freep(&context->buffer);
    avio_context_free(&context);
}

AVIOContext* CachedAVIO::newContext() {
    // Dropping the old context first means a pointer kept from an earlier call dangles even if
    // this call then returns null.
    mContext.reset();
    mPosition = 0;
    mSource->newPlay();
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kContextBufferSize));
    if (buffer == nullptr) return nullptr;
    AVIOContext* context = avio_alloc_context(buffer, kContextBufferSize, 0, this,
                                              &CachedAVIO::readPacket, nullptr, &CachedAVIO::seek);
    // Until a context exists the buffer belongs to this function; afterwards the deleter frees
    // both.
    if (context == nullptr) {
        av_free(buffer);
        return nullptr;
    }
    context->seekable = AVIO_SEEKABLE_NORMAL;
    mContext.reset(context);
    return context;
}

std::function<bool()> CachedAVIO::interruptOf(const AVIOInterruptCB& callback) {
    if (callback.callback == nullptr) return nullptr;
    // The callback struct is copied into the lambda, so the caller's may go away, but what its
    // opaque points to must outlive the function.
    return [callback]() { return callback.callback(callback.opaque) != 0; };
}

int CachedAVIO::toAvioResult(int64_t result) {
    switch (result) {
        case 0:
            return AVERROR_EOF;
        case localcache_engine::kReadStopped:
            return AVERROR_EXIT;
        case localcache_engine::kReadNoMemory:
            return AVERROR(ENOMEM);
        default:
            return result < 0 ? AVERROR(EIO) : static_cast<int>(result);
    }
}

int CachedAVIO::readPacket(void* opaque, uint8_t* buffer, int size) {
    CachedAVIO* io = static_cast<CachedAVIO*>(opaque);
    if (size <= 0) return 0;
    int64_t result = io->mSource->readAt(io->mPosition, buffer, size);
    // An error or the end leaves the position alone, so a repeated read asks for the same byte.
    if (result > 0) io->mPosition += result;
    return toAvioResult(result);
}

int64_t CachedAVIO::seek(void* opaque, int64_t offset, int whence) {
    CachedAVIO* io = static_cast<CachedAVIO*>(opaque);
    // AVSEEK_FORCE is a flag combined with whence; left in, it would match no case below.
    whence &= ~AVSEEK_FORCE;
    int64_t base;
    switch (whence) {
        case AVSEEK_SIZE:
            return io->mSource->getSize();
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = io->mPosition;
            break;
        case SEEK_END:
            base = io->mSource->getSize();
            break;
        default:
            return AVERROR(EINVAL);
    }
    // The limit is tested before adding, as signed overflow is undefined: at INT64_MAX an offset
    // of 1 is refused. With a size of 1000, -2000 from the end gives -1000, also refused, and the
    // position stays.
    if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) {
        return AVERROR(EINVAL);
    }
    io->mPosition = base + offset;
    return io->mPosition;
}

}  // namespace localcache_ffmpeg
