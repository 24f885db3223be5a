// FFmpeg for the player: its handles owned from the moment they exist, its
// codes as text, and what the player writes with it: the demuxed packets in
// FFmpeg's framemd5 format, and the decoded frames of --decode.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace localcache_play {

struct InputDeleter {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct OutputDeleter {
    void operator()(AVFormatContext* context) const {
        if (context == nullptr) return;
        if (context->pb != nullptr) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
struct IoDeleter {
    void operator()(AVIOContext* context) const { avio_closep(&context); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct DictionaryDeleter {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

using Input = std::unique_ptr<AVFormatContext, InputDeleter>;
using Output = std::unique_ptr<AVFormatContext, OutputDeleter>;
using Dictionary = std::unique_ptr<AVDictionary, DictionaryDeleter>;

// av_strerror's text for an FFmpeg code.
std::string avError(int code);

// av_dict_set on a Dictionary; false when out of memory.
bool setEntry(Dictionary* dictionary, const char* key, const std::string& value);

// Writes packets with the framemd5 muxer, stream-copied as they come. Each
// call returns false with a message ("framemd5 header: ...") when FFmpeg
// fails; a writer that was not opened writes nothing and never fails.
class Md5Writer {
  public:
    // Creates or truncates the file at path, with a stream for each of
    // input's, and writes the header.
    bool open(const std::string& path, AVFormatContext* input, std::string* error);

    // Writes the packet, its timestamps rescaled to the output's streams.
    bool write(AVPacket* packet, std::string* error);

    // Writes the trailer and closes the file.
    bool finish(std::string* error);

  private:
    Output mOutput;
    AVFormatContext* mInput = nullptr;
};

// Decoders for every stream that has one; the frames they give are counted
// and dropped, a packet a decoder refuses is passed over.
class Decoders {
  public:
    // False when out of memory; a stream whose decoder does not open is not
    // decoded.
    bool open(AVFormatContext* input);

    void decode(const AVPacket* packet);

    int64_t getFrames() const { return mFrames; }

  private:
    std::vector<std::unique_ptr<AVCodecContext, CodecDeleter>> mContexts;
    std::unique_ptr<AVFrame, FrameDeleter> mFrame;
    int64_t mFrames = 0;
};

}  // namespace localcache_play
