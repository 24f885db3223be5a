/*
 * Plays the content in segments and records what each one measured. setUp opens the engine's
 * source or FFmpeg's cache context; play then opens a demuxer for each pass with openInput and
 * hands it to playPass and, in pass 1, to playSeeks, which both move it with seekTo and run
 * playSegment. That loop reads packets, paces them against Playback and appends the finished
 * segment to mSegments, which getReport copies. mCached picks the route: while it is null, reads
 * go through mDirectIo. Stops and failures travel up as false with a message in error.
 */
#include "Player.h"

#include <errno.h>
#include <stdio.h>
#include <strings.h>

#include <algorithm>

extern "C" {
#include <libavutil/avutil.h>
}

#include "Clock.h"
#include "LocalCache.h"
#include "MaskUrl.h"
#include "Messages.h"
#include "OpenUrl.h"
#include "Playback.h"

namespace localcache_play {
namespace {

using localcache_engine::CachedSource;
using localcache_engine::maskUrl;
using localcache_engine::OpenResult;
using localcache_engine::SourceStats;
using localcache_ffmpeg::CachedAVIO;

// playSegment hands packet timestamps to getSpan unconverted, so both sides must mark an unknown
// one with the same value.
static_assert(MediaClock::kNoTimestamp == AV_NOPTS_VALUE, "MediaClock reads FFmpeg's timestamps");

// FFmpeg's protocols and demuxers poll this while they wait.
const AVIOInterruptCB kInterrupt = {isInterrupted, nullptr};

bool isHttpUrl(const std::string& url) {
    return strncasecmp(url.c_str(), "http://", 7) == 0 ||
           strncasecmp(url.c_str(), "https://", 8) == 0;
}

// Returns false so that a caller can set the message and fail in one statement, return
// stopped(error).
bool stopped(std::string* error) {
    *error = "stopped";
    return false;
}

// The stream whose timestamps pace --realtime: among the audio and video
// streams with a time base (any stream with one when there are none), the one
// the container says has the most packets, else the lowest index. -1 when no
// stream has a time base.
int chooseClockStream(const AVFormatContext* input) {
    int best = -1;
    // The first round takes audio and video streams alone; the second, which admits other types,
    // runs only when the first found none.
    for (int pass = 0; pass < 2 && best < 0; ++pass) {
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVStream* stream = input->streams[i];
            AVMediaType type = stream->codecpar->codec_type;
            bool media = type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO;
            // Cover art is excluded in both rounds: an attached picture is a single packet and
            // could not pace a play. The time base must be positive because playSegment turns
            // timestamps into seconds with it.
            if (stream->time_base.num <= 0 || stream->time_base.den <= 0 ||
                (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 || (pass == 0 && !media)) {
                continue;
            }
            // The strict comparison keeps the lower index on a tie, which includes containers that
            // give no counts (0 for each stream). With counts 250 and 430 the second stream wins.
            if (best < 0 || stream->nb_frames > input->streams[best]->nb_frames) {
                best = static_cast<int>(i);
            }
        }
    }
    return best;
}

}  // namespace

bool Player::setUp(std::string* error) {
    // Both are read before anything is opened, so that pass 1 is charged with the time and link
    // bytes of reaching the origin.
    mSetUpStarted = nowSeconds();
    mSetUpLinkBytes = readLinkBytes();
    mMode = mOptions.mode;
    // The masked name is what messages, the report and FFmpeg's demuxer get; the opens themselves
    // use mOptions.url.
    mName = maskUrl(mOptions.url);
    if (!isHttpUrl(mOptions.url) && mOptions.url.find("://") != std::string::npos) {
        *error = mName + ": only http:// and https:// URLs and local files are played";
        return false;
    }
    // openCached may succeed without a source, having switched mMode to kDirect; there is then
    // nothing for the stop watcher to watch.
    if (mMode == Mode::kLocalCache) {
        if (!openCached(error)) return false;
        if (mCached != nullptr && !mStopWatcher.start(mCached.get(), error)) return false;
    }
    // Only FFmpeg's cache is opened here, once for the whole play. The other direct modes open
    // theirs in openInput, anew for each pass.
    if (mMode == Mode::kFfmpegCache) return openDirect(error);
    return true;
}

bool Player::play(std::string* error) {
    for (int pass = 1; pass <= mOptions.passes; ++pass) {
        Input input;
        Segment segment;
        segment.label = "pass " + std::to_string(pass);
        segment.pass = pass;
        if (!mOptions.framemd5.empty()) {
            // Pass 1 writes to the name as given, later passes to a suffixed one: out, out.pass2,
            // out.pass3.
            segment.md5Path = mOptions.framemd5 + (pass == 1 ? "" : ".pass" + std::to_string(pass));
        }
        startSegment(&segment, nowSeconds());
        // The order matters: playSeeks runs on the input that pass 1 has just played, before the
        // next round opens another, and a failure in one step skips the rest.
        bool played = openInput(&input, error) && playPass(input.get(), segment, error) &&
                      (pass != 1 || playSeeks(input.get(), error));
        if (played) continue;
        // The origin's bytes changed under the play: the demuxer holds the
        // old ones, so the play starts over, once, as a player reloads.
        if (mCached == nullptr || !mCached->hasContentChanged() || mRestarted) return false;
        // Set before the replay, so that a second change of content fails the play instead of
        // looping.
        mRestarted = true;
        fprintf(getUserStream(), "localcache_play: %s; playing it again from the start\n",
                hideSecrets(mCached->getError()).c_str());
        input.reset();
        // The segments recorded so far describe the old content, so the report starts afresh with
        // the replay.
        mSegments.clear();
        error->clear();
        mSetUpStarted = nowSeconds();
        // The loop's increment makes this 1 again, so the replay also repeats pass 1's seeks, and
        // its time counts from the mSetUpStarted just taken.
        pass = 0;
    }
    mUsage = readUsage();
    return true;
}

void Player::keepCache() {
    if (mCached != nullptr) mCached->keepFiles();
}

PlayReport Player::getReport() const {
    PlayReport r;
    r.name = mName;
    r.mode = mMode;
    r.caching = isCaching();
    r.offline = mCached != nullptr && mCached->isOffline();
    r.notice = mNotice;
    r.length = mCached != nullptr ? mCached->getSize() : mLength;
    r.format = mFormat;
    r.streams = mStreams;
    // FFmpeg gives the container's duration in units of 1/AV_TIME_BASE second: 12500000 becomes
    // 12.5 s. An unknown duration leaves the report's field at its default.
    if (mDuration != AV_NOPTS_VALUE)
        r.durationSeconds = static_cast<double>(mDuration) / AV_TIME_BASE;
    r.realtime = mOptions.realtime;
    if (mOptions.realtime) {
        r.bufferSeconds = mOptions.buffer;
        r.startBufferSeconds = mOptions.startBuffer;
    }
    r.usage = mUsage;
    r.segments = mSegments;
    if (mMode == Mode::kFfmpegCache) r.peakDiskBytes = mFfmpegCacheBytes;
    // What follows dereferences both the source and its cache, and isCaching is true only when
    // both exist.
    if (!r.caching) return r;
    r.cachedAtOpen = mCached->getCachedAtOpen();
    r.evictions = mCached->getEvictions();
    r.evictedBytes = mCached->getEvictedBytes();
    r.peakDiskBytes = mCached->getPeakSpanBytes();
    r.key = android::calculateKey(mOptions.url);
    const android::CachedContent* content = mCached->getCache()->getContent();
    if (content != nullptr) {
        for (const android::CacheSpan& span : content->getSpans()) {
            // Spans are added as half-open ranges: position 4096 with length 1000 gives 4096 to
            // 5096.
            r.cached.add(span.position, span.position + span.length);
        }
    }
    return r;
}

bool Player::isCaching() const {
    return mCached != nullptr && mCached->getCache() != nullptr;
}

bool Player::openCached(std::string* error) {
    CachedSource::Options ioOptions;
    ioOptions.limitRate = mOptions.limitRate;
    ioOptions.caFile = mOptions.caFile;
    // A stop cuts the source's waits for the origin short too.
    ioOptions.interrupt = CachedAVIO::interruptOf(kInterrupt);
    OpenResult result;
    std::string why;
    mCached = localcache_engine::openUrl(mOptions.url, ioOptions, &result, &why);
    // The binding holds a plain pointer to the source, so it must not outlive it; the members'
    // order in the class destroys mAvio first.
    if (mCached != nullptr) mAvio.reset(new CachedAVIO(mCached.get()));
    if (result == OpenResult::kIgnoresRanges && mCached != nullptr) {
        mNotice = hideSecrets(why) + "; its whole-content responses go to the cache";
    } else if (mCached == nullptr) {
        if (result == OpenResult::kLengthMismatch) {
            mNotice = hideSecrets(why) + "; playing it without the cache";
            // A length mismatch is the one failed open that still plays: with mCached null and
            // this mode, openInput goes to openDirect. Other failures end the set-up.
            mMode = Mode::kDirect;
        } else {
            *error = hideSecrets(why);
            return false;
        }
    } else if (mCached->isOffline()) {
        mNotice = hideSecrets(mCached->getOfflineReason()) +
                  "; playing what the cache holds (length from the cache's index)";
    } else if (!mCached->getNotice().empty()) {
        mNotice = hideSecrets(mCached->getNotice());
    }
    return true;
}

bool Player::playPass(AVFormatContext* input, Segment segment, std::string* error) {
    const std::vector<UserSeek>& seeks = mOptions.userSeeks;
    // Copied out because the segment is replaced at each seek while the seeks stay relative to the
    // pass. In pass 1 this is the set-up's start, not the moment the input was open.
    const double passStarted = segment.started;
    const int pass = segment.pass;
    // With n seeks a pass has n + 1 segments, the last without a limit. The seeks must be in wall
    // order, since each one bounds the segment before it.
    for (size_t next = 0;; ++next) {
        double seekAt = next < seeks.size() ? passStarted + seeks[next].wall : kNever;
        SegmentEnd end;
        if (!playSegment(input, &segment, seekAt, &end, error)) return false;
        if (next == seeks.size()) return true;
        // Played out before the seek: the user looks at the last picture.
        if (end == SegmentEnd::kPlayedOut && !sleepUntil(seekAt)) return stopped(error);
        segment = Segment();
        char label[64];
        snprintf(label, sizeof(label), "seek %.1f s at %.1f s", seeks[next].position,
                 seeks[next].wall);
        segment.label = (pass == 1 ? "" : "pass " + std::to_string(pass) + " ") + label;
        segment.seek = seeks[next].position;
        segment.seekAt = seeks[next].wall;
        if (!mOptions.framemd5.empty()) {
            std::string passPath = pass == 1 ? "" : ".pass" + std::to_string(pass);
            segment.md5Path = mOptions.framemd5 + passPath + ".at" + std::to_string(next + 1);
        }
        // The segment starts when the user sought, not when the code got here, so a late cut
        // counts towards the new segment's wait. A seek at 12 s in a pass begun at 1000 starts at
        // 1012.
        startSegment(&segment, seekAt);
        if (!seekTo(input, seeks[next].position, error)) return false;
    }
}

bool Player::playSeeks(AVFormatContext* input, std::string* error) {
    for (size_t i = 0; i < mOptions.seeks.size(); ++i) {
        Segment segment;
        char label[64];
        snprintf(label, sizeof(label), "seek %.1f s", mOptions.seeks[i]);
        segment.label = label;
        segment.seek = mOptions.seeks[i];
        if (!mOptions.framemd5.empty()) {
            segment.md5Path = mOptions.framemd5 + ".seek" + std::to_string(i + 1);
        }
        // Started before the seek, so that the seek's own reads and time belong to this segment.
        startSegment(&segment, nowSeconds());
        if (!seekTo(input, mOptions.seeks[i], error)) return false;
        SegmentEnd end;
        if (!playSegment(input, &segment, kNever, &end, error)) return false;
    }
    return true;
}

bool Player::seekTo(AVFormatContext* input, double seconds, std::string* error) {
    // Stream index -1 below makes FFmpeg take the timestamp in AV_TIME_BASE units. Content need
    // not start at 0: with a start time of 1.4 s, a seek to 10 s asks for 11400000.
    int64_t timestamp = static_cast<int64_t>(seconds * AV_TIME_BASE);
    if (input->start_time != AV_NOPTS_VALUE) timestamp += input->start_time;
    int rc = av_seek_frame(input, -1, timestamp, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) {
        // A stop can itself make the seek fail, so it is checked first and reported as a stop.
        if (stopRequested()) return stopped(error);
        char position[32];
        snprintf(position, sizeof(position), "%.1f s", seconds);
        *error = "the seek to " + std::string(position) + " failed: " + avError(rc) + ioError();
        return false;
    }
    return true;
}

bool Player::openDirect(std::string* error) {
    mDirectIo.reset();
    bool http = isHttpUrl(mOptions.url);
    // https runs over tls and tcp, and over httpproxy through an
    // http_proxy, which the cache's libcurl takes too.
    std::string protocols = http ? "http,https,tls,tcp,httpproxy" : "file";
    // The explicit file: prefix keeps a path with a colon in it from being read as some other
    // protocol.
    std::string url = http ? mOptions.url : "file:" + mOptions.url;
    if (mMode == Mode::kFfmpegCache) {
        protocols += ",cache";
        url = "cache:" + url;
    }
    Dictionary options;
    bool set = setEntry(&options, "protocol_whitelist", protocols);
    if (http) {
        set = set && setEntry(&options, "tls_verify", "1");
        if (!mOptions.caFile.empty()) set = set && setEntry(&options, "ca_file", mOptions.caFile);
    }
    if (!set) {
        *error = "out of memory";
        return false;
    }
    takeFfmpegError();
    AVIOContext* raw = nullptr;
    // avio_open2 frees the dictionary it is given and puts one with the unused entries in its
    // place, so ownership is let go before the call and taken back after it.
    AVDictionary* rawOptions = options.release();
    int rc = avio_open2(&raw, url.c_str(), AVIO_FLAG_READ, &kInterrupt, &rawOptions);
    options.reset(rawOptions);
    mDirectIo.reset(raw);
    if (rc < 0) {
        FfmpegError said = takeFfmpegError();
        if (said.source == "tls") {
            *error = mName + ": the TLS connection to the origin failed: " + said.text;
        } else {
            *error = mName + ": " + avError(rc) + (said.text.empty() ? "" : " (" + said.text + ")");
        }
        return false;
    }
    return true;
}

bool Player::openInput(Input* input, std::string* error) {
    AVIOContext* io = nullptr;
    if (mCached != nullptr) {
        io = mAvio->newContext();
        if (io == nullptr) {
            *error = "out of memory";
            return false;
        }
    } else {
        // FFmpeg's cache lives in its context, so it stays open across
        // passes; a direct read starts over each pass.
        if (mMode == Mode::kFfmpegCache) {
            // The context still stands where the last pass left it, so it is rewound before
            // probing.
            int64_t rc = avio_seek(mDirectIo.get(), 0, SEEK_SET);
            if (rc < 0) {
                *error = mName + ": " + avError(static_cast<int>(rc));
                return false;
            }
        } else if (!openDirect(error)) {
            return false;
        }
        io = mDirectIo.get();
    }
    Input owner(avformat_alloc_context());
    AVFormatContext* raw = owner.get();
    if (raw == nullptr) {
        *error = "out of memory";
        return false;
    }
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;  // so that closing it leaves io alone
    raw->interrupt_callback = kInterrupt;
    if (!openNothingElse(raw, &mRefused, error)) return false;
    const AVInputFormat* format = nullptr;
    // The format is probed before any demuxer is opened, so that findSingleFile can turn it down
    // first. Probing leaves the read bytes buffered in io, and the open below starts from the
    // beginning again.
    int rc = av_probe_input_buffer2(io, &format, mName.c_str(), raw, 0, 0);
    if (rc < 0) {
        *error = mName + ": " + avError(rc) + ioError();
        return false;
    }
    const SingleFileDemuxer* demuxer = findSingleFile(format);
    if (demuxer == nullptr) {
        *error = mName + ": " + describeRefusedFormat(format, mMode == Mode::kLocalCache);
        return false;
    }
    Dictionary options;
    if (demuxer->offOption != nullptr && !setEntry(&options, demuxer->offOption, "0")) {
        *error = "out of memory";
        return false;
    }
    AVDictionary* rawOptions = options.release();
    // avformat_open_input frees the context itself when it fails; an owner still holding it would
    // free it twice.
    raw = owner.release();
    rc = avformat_open_input(&raw, mName.c_str(), format, &rawOptions);
    options.reset(rawOptions);
    input->reset(raw);  // null when the open failed (FFmpeg freed it)
    if (rc < 0) {
        *error = mName + ": " + avError(rc) + ioError() + refusedOpens();
        return false;
    }
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) {
        *error = mName + ": no stream information: " + avError(rc) + ioError() + refusedOpens();
        return false;
    }
    // Filled by the first input that opens, then kept: the report and the progress line use these
    // values for later passes too.
    if (mFormat.empty()) {
        mFormat = raw->iformat->name;
        mStreams = raw->nb_streams;
        mDuration = raw->duration;
        mLength = avio_size(io);
    }
    // A demuxer that goes on without what it asked for plays less than
    // the content.
    if (mRefused.count > 0) {
        *error = mName + ": " + mRefused.describe();
        return false;
    }
    // Chosen for each input, since the index is used on that input's own streams.
    mClockStream = chooseClockStream(raw);
    return true;
}

std::string Player::refusedOpens() const {
    std::string what = mRefused.describe();
    return what.empty() ? "" : "; " + what;
}

std::string Player::ioError() const {
    if (mCached == nullptr || mCached->getError().empty()) return "";
    return " (" + hideSecrets(mCached->getError()) + ")";
}

void Player::startSegment(Segment* segment, double started) {
    // Only pass 1's first segment carries pass 1 here. It keeps the source's statistics from the
    // set-up and ignores the started argument; other segments begin with cleared statistics.
    bool fromSetUp = segment->pass == 1;
    if (mCached != nullptr && !fromSetUp) mCached->resetStats();
    segment->started = fromSetUp ? mSetUpStarted : started;
    segment->linkStart = fromSetUp ? mSetUpLinkBytes : readLinkBytes();
    segment->startedAt = wallClockSeconds();
}

bool Player::playSegment(AVFormatContext* input, Segment* segment, double seekAt, SegmentEnd* end,
                         std::string* error) {
    Md5Writer md5;
    if (!segment->md5Path.empty() && !md5.open(segment->md5Path, input, error)) return false;
    Decoders decoders;
    if (mOptions.decode && !decoders.open(input)) {
        *error = "out of memory";
        return false;
    }
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (packet == nullptr) {
        *error = "out of memory";
        return false;
    }
    Playback playback(mOptions.startBuffer, mOptions.buffer);
    // Without a clock stream the index is -1 and no packet matches it, so Playback stays empty:
    // reading is never held back and finish returns at once.
    MediaClock clock(mClockStream >= 0 ? av_q2d(input->streams[mClockStream]->time_base) : 0);
    bool cut = false;
    SeekDue due(seekAt, &mStopWatcher);
    for (;;) {
        if (stopRequested()) return stopped(error);
        if (mOptions.realtime) {
            // A full buffer sleeps until there is room, but no longer than the user's seek. With
            // room at 1020 and the seek at 1012 it wakes at 1012, and the check below cuts the
            // segment.
            double readAt = std::min(playback.getReadTime(), seekAt);
            if (readAt > nowSeconds() && !sleepUntil(readAt)) return stopped(error);
            if (nowSeconds() >= seekAt) {
                cut = true;
                break;
            }
        }
        int rc = av_read_frame(input, packet.get());
        // A read that fails once the seek is due was given up for it, so it ends the segment
        // without an error, unless a stop came too.
        if (rc < 0 && seekIsDue() && !stopRequested()) {
            cut = true;
            break;
        }
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            if (stopRequested()) return stopped(error);
            *error = "demuxing stopped: " + avError(rc) + ioError() + refusedOpens();
            return false;
        }
        double now = nowSeconds();
        if (now >= seekAt) {
            // Demuxed after the user's seek: flushed with the buffer.
            av_packet_unref(packet.get());
            cut = true;
            break;
        }
        // Measured from the segment's start, so pass 1 includes the set-up and a seek includes the
        // seeking.
        if (segment->packets++ == 0) segment->firstPacketSeconds = now - segment->started;
        double mediaStart = 0, mediaEnd = 0;
        if (mOptions.realtime && packet->stream_index == mClockStream &&
            clock.getSpan(packet->dts, packet->pts, packet->duration, &mediaStart, &mediaEnd)) {
            playback.addMedia(mediaStart, mediaEnd, now);
        }
        if (mOptions.decode) decoders.decode(packet.get());
        bool written = md5.write(packet.get(), error);
        // The one packet is reused for each read, so its data is released in every round, and
        // before a failed write returns.
        av_packet_unref(packet.get());
        if (!written) return false;
        if (mCached != nullptr) {
            const SourceStats& stats = mCached->getStats();
            mProgress->show(segment->label, avio_tell(input->pb), mCached->getSize(),
                            stats.cacheBytes, stats.fetchedServed, stats.originBytes);
        } else {
            mProgress->show(segment->label, avio_tell(input->pb), mLength, 0, 0, 0);
        }
    }
    // An interrupted read leaves its error on the I/O context. Left there, it would be reported as
    // a failure just below and could spoil the reads after the seek.
    if (cut && input->pb != nullptr && input->pb->error == AVERROR_EXIT && !stopRequested()) {
        // The seek came due while a read waited: the read gave up, as a
        // player's loader does, and the demuxer seeks from here.
        input->pb->error = 0;
        input->pb->eof_reached = 0;
    }
    // Demuxers often take a failed read for the end of the input.
    if (input->pb != nullptr && input->pb->error < 0) {
        if (stopRequested()) return stopped(error);
        *error = "reading stopped: " + avError(input->pb->error) + ioError() + refusedOpens();
        return false;
    }
    if (mRefused.count > 0) {
        *error = mName + ": " + mRefused.describe();
        return false;
    }
    // A replay's check may still be on its way: the play ends on bytes
    // the origin vouched for, or it cannot be reached.
    if (mCached != nullptr && !mCached->awaitRevalidation()) {
        *error = "reading stopped: " + hideSecrets(mCached->getError());
        return false;
    }
    mProgress->clear();
    segment->frames = decoders.getFrames();
    if (!md5.finish(error)) return false;
    double ended = nowSeconds();
    if (mOptions.realtime) {
        if (!cut) {
            // The end is demuxed; what the buffer holds plays out.
            double playedOut = playback.finish(ended);
            // Played out at 1030 with a seek at 1012, it sleeps to 1012 and reports a cut; played
            // out at 1008, it ends there and playPass waits for the seek.
            ended = std::min(playedOut, seekAt);
            if (!sleepUntil(ended)) return stopped(error);
            cut = playedOut > seekAt;
        } else {
            // Dated to the seek itself, so that this segment ends exactly where the next one
            // starts; the flush closes a stall still running at that time.
            ended = seekAt;
            playback.flush(seekAt);
        }
        segment->stalls = playback.getStalls();
        segment->stallSeconds = playback.getStallSeconds();
    }
    segment->seconds = ended - segment->started;
    int64_t link = readLinkBytes();
    // A negative reading means the count is not known, and one below the start gives no usable
    // difference; linkBytes then keeps its default. From 5000 to 9000 gives 4000.
    if (link >= 0 && segment->linkStart >= 0 && link >= segment->linkStart) {
        segment->linkBytes = link - segment->linkStart;
    }
    if (mCached != nullptr) segment->io = mCached->getStats();
    if (mMode == Mode::kFfmpegCache) {
        mFfmpegCacheBytes = std::max(mFfmpegCacheBytes, measureFfmpegCacheFile());
    }
    // Reached only by a segment that ended well: the failures and stops above return first and
    // leave no entry in the report.
    mSegments.push_back(*segment);
    *end = cut ? SegmentEnd::kUserSeek : SegmentEnd::kPlayedOut;
    return true;
}

}  // namespace localcache_play
