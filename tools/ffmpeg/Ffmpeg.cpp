/*
 * Wraps the FFmpeg calls the player makes for its side outputs: a framemd5 copy of the demuxed
 * packets and a count of decoded frames. Md5Writer and Decoders both mirror the input's streams by
 * index when opened, so a packet's stream_index selects the matching output stream or decoder
 * directly. Md5Writer expects open, then write for the packets, then finish, and borrows the input
 * context in between.
 */
#include "Ffmpeg.h"

#include <errno.h>

extern "C" {
#include <libavutil/error.h>
}

namespace localcache_play {
namespace {

// Returns false so that a caller can set the message and leave in one statement.
bool fail(const char* what, int rc, std::string* error) {
    *error = std::string(what) + ": " + avError(rc);
    return false;
}

}  // namespace

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(code, text, sizeof(text));
    return text;
}

// The dictionary leaves its owner during the call because av_dict_set may allocate or replace the
// pointer. It is put back before rc is looked at, so a failure leaks nothing. With flags 0 an
// existing entry of the same key is overwritten.
bool setEntry(Dictionary* dictionary, const char* key, const std::string& value) {
    AVDictionary* raw = dictionary->release();
    int rc = av_dict_set(&raw, key, value.c_str(), 0);
    dictionary->reset(raw);
    return rc >= 0;
}

bool Md5Writer::open(const std::string& path, AVFormatContext* input, std::string* error) {
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr, "framemd5", path.c_str());
    // Owned before rc is checked, so each early return below leaves the context to mOutput.
    mOutput.reset(raw);
    if (rc < 0) return fail("framemd5 muxer", rc, error);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(raw, nullptr);
        if (stream == nullptr) return fail("framemd5 stream", AVERROR(ENOMEM), error);
        rc = avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar);
        if (rc < 0) return fail("framemd5 stream", rc, error);
        // A codec tag belongs to the input's container; 0 lets the muxer choose its own.
        stream->codecpar->codec_tag = 0;
        // Only a request: avformat_write_header may pick another time base, which is why write()
        // rescales.
        stream->time_base = input->streams[i]->time_base;
    }
    rc = avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return fail(path.c_str(), rc, error);
    rc = avformat_write_header(raw, nullptr);
    if (rc < 0) return fail("framemd5 header", rc, error);
    // Not owned: write() reads its time bases, so the input must stay open until the last packet
    // is written.
    mInput = input;
    return true;
}

// Changes the caller's packet: its timestamps end up in the output's time base and its position is
// cleared. For example, a pts of 180000 in 1/90000 becomes 2000 in 1/1000.
bool Md5Writer::write(AVPacket* packet, std::string* error) {
    if (mOutput == nullptr) return true;
    AVStream* in = mInput->streams[packet->stream_index];
    AVStream* out = mOutput->streams[packet->stream_index];
    av_packet_rescale_ts(packet, in->time_base, out->time_base);
    packet->pos = -1;
    int rc = av_write_frame(mOutput.get(), packet);
    if (rc < 0) return fail("framemd5 packet", rc, error);
    return true;
}

bool Md5Writer::finish(std::string* error) {
    if (mOutput == nullptr) return true;
    int rc = av_write_trailer(mOutput.get());
    // Closes the file even when the trailer failed, and makes later calls of write() and finish()
    // do nothing.
    mOutput.reset();
    if (rc < 0) return fail("framemd5 trailer", rc, error);
    return true;
}

bool Decoders::open(AVFormatContext* input) {
    mFrame.reset(av_frame_alloc());
    mContexts.clear();
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodec* codec = avcodec_find_decoder(input->streams[i]->codecpar->codec_id);
        std::unique_ptr<AVCodecContext, CodecDeleter> context;
        if (codec != nullptr) {
            context.reset(avcodec_alloc_context3(codec));
            if (context == nullptr ||
                avcodec_parameters_to_context(context.get(), input->streams[i]->codecpar) < 0 ||
                avcodec_open2(context.get(), codec, nullptr) < 0) {
                context.reset();
            }
        }
        // Pushed even when null, so that indexes keep matching the input's streams.
        mContexts.push_back(std::move(context));
    }
    return mFrame != nullptr;
}

void Decoders::decode(const AVPacket* packet) {
    AVCodecContext* context = mContexts[packet->stream_index].get();
    if (context == nullptr) return;
    if (avcodec_send_packet(context, packet) < 0) return;
    // One packet can give no frame or several, so the decoder is emptied before the next packet is
    // sent.
    while (avcodec_receive_frame(context, mFrame.get()) == 0) {
        ++mFrames;
        av_frame_unref(mFrame.get());
    }
}

}  // namespace localcache_play
