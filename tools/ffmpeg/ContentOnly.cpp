#include "ContentOnly.h"

#include <errno.h>
#include <string.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "Ffmpeg.h"
#include "Messages.h"

namespace localcache_play {
namespace {

// The demuxers that are played.
const SingleFileDemuxer kSingleFileDemuxers[] = {
        // MP4, MOV, M4A, 3GP: a track's data references to other files only with enable_drefs.
        {"mov,mp4,m4a,3gp,3g2,mj2", "enable_drefs"},
        {"matroska,webm", nullptr},  // Matroska, WebM: one file; linked segments are not followed
        {"mpegts", nullptr},         // MPEG-TS: one stream of packets
        {"mpeg", nullptr},           // MPEG-PS (.mpg, .vob): one stream of packs
        {"ogg", nullptr},            // Ogg (Vorbis, Opus, FLAC, Theora): one stream of pages
        {"mp3", nullptr},            // MPEG audio layers 1 to 3: frames, ID3 and Xing tags
        {"aac", nullptr},            // AAC in ADTS: frames
        {"loas", nullptr},           // AAC in LATM/LOAS: frames
        {"flac", nullptr},           // FLAC: metadata blocks and frames
        {"wav", nullptr},            // WAV (and S/PDIF in it): RIFF chunks
        {"w64", nullptr},            // Sony Wave64: chunks
        {"aiff", nullptr},           // AIFF, AIFF-C: chunks
        {"caf", nullptr},            // Apple CAF: chunks
        {"au", nullptr},             // Sun AU: a header and samples
        {"avi", nullptr},            // AVI: RIFF chunks; embedded subtitles are read from memory
        {"flv", nullptr},            // FLV: tags
        {"live_flv", nullptr},       // FLV of a live stream: tags
        {"asf", nullptr},            // ASF, WMA, WMV: objects
        {"ac3", nullptr},            // AC-3: frames
        {"eac3", nullptr},           // E-AC-3: frames
        {"dts", nullptr},            // DTS: frames
        {"truehd", nullptr},         // Dolby TrueHD: frames
        {"mlp", nullptr},            // MLP: frames
        {"amr", nullptr},            // AMR-NB, AMR-WB with their header: frames
        {"h264", nullptr},           // raw H.264: NAL units
        {"hevc", nullptr},           // raw HEVC: NAL units
        {"m4v", nullptr},            // raw MPEG-4 Part 2 video
        {"mpegvideo", nullptr},      // raw MPEG-1, MPEG-2 video
        {"obu", nullptr},            // raw AV1 (low overhead OBUs)
        {"ivf", nullptr},            // IVF (VP8, VP9, AV1): a header and frames
        {"mxf", nullptr},            // MXF: KLV packets of one file (no external essence)
        {"nut", nullptr},            // NUT: packets
        {"rm", nullptr},             // RealMedia: chunks
        {"dv", nullptr},             // DV: frames
        {"wv", nullptr},             // WavPack: blocks (a correction file is not looked for)
        {"ape", nullptr},            // Monkey's Audio: frames
        {"tta", nullptr},            // True Audio: frames
        {"tak", nullptr},            // TAK: frames
        {"mpc", nullptr},            // Musepack SV7: frames
        {"mpc8", nullptr},           // Musepack SV8: packets
        {"dsf", nullptr},            // DSD Stream File: chunks
        {"yuv4mpegpipe", nullptr},   // YUV4MPEG2: a header and frames
};

// The demuxers that open what their file names, by AVInputFormat::name: a
// playlist's or manifest's entries, a sequence's next file, a stream on the
// network. Those that take a URL and no file (rtsp, rtp, sap) are never
// probed on an AVIOContext.
const char* const kPlaylistDemuxers[] = {
        "hls",     // HLS: media playlists and their segments
        "dash",    // DASH: a manifest of segments
        "imf",     // IMF: a composition playlist over the files of an asset map (probed once
                   // FFmpeg no longer holds it experimental)
        "concat",  // FFmpeg's concat script: a list of files
        "image2",  // an image sequence: a file name pattern
        "sdp",     // SDP: RTP streams, received from the network
        "vobsub",  // VobSub: an index whose subtitles are in the .sub file beside it
        "mlv",     // Magic Lantern Video: chunks in the files beside it (.M00, ...)
};

// protocol_whitelist for a context that opens nothing: a name no FFmpeg
// protocol has.
const char kNoProtocol[] = "none";

// format_whitelist: every name of kSingleFileDemuxers.
std::string singleFileFormats() {
    std::string names;
    for (const SingleFileDemuxer& demuxer : kSingleFileDemuxers) {
        names += (names.empty() ? "" : ",") + std::string(demuxer.name);
    }
    return names;
}

bool isPlaylist(const AVInputFormat* format) {
    for (const char* name : kPlaylistDemuxers) {
        if (strcmp(format->name, name) == 0) return true;
    }
    return false;
}

// AVFormatContext::io_open: refuses every URL. Nested contexts share the
// caller's opaque, the RefusedOpens.
int refuseOpen(AVFormatContext* context, AVIOContext**, const char* url, int, AVDictionary**) {
    auto* refused = static_cast<RefusedOpens*>(context->opaque);
    if (refused != nullptr && refused->count++ == 0) {
        refused->first = hideSecrets(url != nullptr ? url : "");
    }
    return AVERROR(EPERM);
}

}  // namespace

const SingleFileDemuxer* findSingleFile(const AVInputFormat* format) {
    for (const SingleFileDemuxer& demuxer : kSingleFileDemuxers) {
        if (strcmp(format->name, demuxer.name) == 0) return &demuxer;
    }
    return nullptr;
}

std::string describeRefusedFormat(const AVInputFormat* format, bool throughCache) {
    if (isPlaylist(format)) {
        return "is a playlist or manifest (" + std::string(format->name) +
               "): its entries are other URLs or files, which " +
               (throughCache ? "do not go through the cache"
                             : "the player does not open in any mode");
    }
    std::string kind = format->long_name != nullptr ? format->long_name : format->name;
    return "is " + kind + " (" + format->name +
           "), not a format the player knows to read one file alone; only those are "
           "played, so that nothing but the content is opened";
}

std::string RefusedOpens::describe() const {
    if (count == 0) return "";
    std::string more = count > 1 ? " and " + std::to_string(count - 1) + " more" : "";
    return "the demuxer asked to open " + first + more +
           ", which was refused: only the content is opened";
}

bool openNothingElse(AVFormatContext* context, RefusedOpens* refused, std::string* error) {
    *refused = RefusedOpens();
    context->opaque = refused;
    context->io_open = refuseOpen;
    int rc = av_opt_set(context, "format_whitelist", singleFileFormats().c_str(), 0);
    if (rc >= 0) rc = av_opt_set(context, "protocol_whitelist", kNoProtocol, 0);
    if (rc < 0) {
        *error = "FFmpeg's whitelists could not be set: " + avError(rc);
        return false;
    }
    return true;
}

}  // namespace localcache_play
