// Only the content is opened, in every mode: the demuxer reads it through
// the one AVIOContext the player gives (the cache's, or in the reference
// modes FFmpeg's own, on the URL or the file alone), and every other way to
// open something is closed. The format is probed through that context and
// played only when its demuxer reads one file (findSingleFile), which
// format_whitelist holds nested demuxers to as well; io_open refuses every
// URL (and remembers it for the message); protocol_whitelist names no
// protocol, for the opens that go around io_open (a nested context's own
// io_open, a demuxer that opens RTP through the protocols).
#pragma once

#include <stdint.h>

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace localcache_play {

// A demuxer that is played: it reads the one file it is given and opens
// nothing else. offOption: an option of the demuxer that would open other
// files, to be held at 0.
struct SingleFileDemuxer {
    const char* name;  // AVInputFormat::name
    const char* offOption;
};

// The played demuxer of a probed format, or null when it is not played.
const SingleFileDemuxer* findSingleFile(const AVInputFormat* format);

// Why a probed format that findSingleFile() refuses is not played, for
// "<name>: ...". throughCache: the play reads through the cache.
std::string describeRefusedFormat(const AVInputFormat* format, bool throughCache);

// What io_open refused: how many opens, and the first URL, masked.
struct RefusedOpens {
    int64_t count = 0;
    std::string first;

    // The sentence for a message, or empty when nothing was refused.
    std::string describe() const;
};

// Closes every way for the input context to open something but its pb: its
// io_open refuses every URL and counts it in *refused (which must outlive
// the context), its whitelists name only played demuxers and no protocol.
// False with a message when FFmpeg does not take the whitelists.
bool openNothingElse(AVFormatContext* context, RefusedOpens* refused, std::string* error);

}  // namespace localcache_play
