// localcache_gst_check: plays a content with GStreamer's playbin into appsinks,
// flat out, and prints the MD5 of every decoded buffer of each stream in
// order, per segment (the pass, then each seek), with the figures a
// comparison needs: the time to the first decoded buffer, each seek's
// latency, and the bytes the source element gave.
//
//   localcache_gst_check [options] URL-OR-PATH
//
// --via says how the content is read:
//   element      (the default) the http(s) URL through localcachesrc, as the
//                URI localcache+URL (a localcache+ URI is taken as it is)
//   filesrc      a local file, as its file:// URI
//   souphttpsrc  the http(s) URL as it is: playbin's own source, buffering in
//                memory
//   download     the same with playbin's download buffering (its flag
//                "download": the stream kept in a temporary file)
//
// Options: --seek SECONDS (repeatable: after the pass, a flushing seek to the
// key frame at or before it, played to the end), --ca-file FILE (the
// element's ca-file, souphttpsrc's ssl-ca-file), --keep-files and
// --limit-rate BYTES (the element's keep-files and limit-rate), --kill-after
// BYTES (SIGKILL once the source gave that many), --md5 FILE (the checksums,
// one line a segment and stream), --json FILE (the figures), --log-file FILE
// (what goes to stderr but the program's own lines: the cache library's log
// lines on a host build, GStreamer's debug log).
//
// Playbin's buffering messages are not obeyed: the play runs flat out, so
// that the first decoded buffer comes as soon as the source lets it. When the
// element's play fails because the content changed at the origin, the play
// starts over once, as a player reloads. Exit status 0 when every segment
// played to its end, 1 when the play failed (the error's text printed, URL
// secrets masked), 2 for a bad command line.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "MaskUrl.h"

namespace {

// Options.

enum class Via { kElement, kFilesrc, kSouphttpsrc, kDownload };

struct Options {
    Via via = Via::kElement;
    std::string input;
    std::vector<double> seeks;
    std::string caFile;
    bool keepFiles = false;
    int64_t killAfter = -1;
    int64_t limitRate = 0;
    std::string md5Path;
    std::string jsonPath;
    std::string logPath;
};

const char* const kUsage =
        "usage: localcache_gst_check [--via element|filesrc|souphttpsrc|download] "
        "[--seek SECONDS]... [--ca-file FILE] [--keep-files] [--limit-rate BYTES] "
        "[--kill-after BYTES] "
        "[--md5 FILE] [--json FILE] [--log-file FILE] URL-OR-PATH\n";

bool parseNumber(const char* text, double* value) {
    char* end = nullptr;
    *value = strtod(text, &end);
    return end != text && *end == '\0' && *value >= 0;
}

bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool takesValue = arg == "--via" || arg == "--seek" || arg == "--ca-file" ||
                          arg == "--kill-after" || arg == "--limit-rate" || arg == "--md5" ||
                          arg == "--json" || arg == "--log-file";
        if (takesValue && i + 1 >= argc) {
            *error = arg + " needs a value";
            return false;
        }
        const char* value = takesValue ? argv[++i] : nullptr;
        double number = 0;
        if (arg == "--via") {
            std::string via = value;
            if (via == "element") {
                options->via = Via::kElement;
            } else if (via == "filesrc") {
                options->via = Via::kFilesrc;
            } else if (via == "souphttpsrc") {
                options->via = Via::kSouphttpsrc;
            } else if (via == "download") {
                options->via = Via::kDownload;
            } else {
                *error = "--via takes element, filesrc, souphttpsrc or download, not " + via;
                return false;
            }
        } else if (arg == "--seek") {
            if (!parseNumber(value, &number)) {
                *error = std::string("--seek takes seconds, not ") + value;
                return false;
            }
            options->seeks.push_back(number);
        } else if (arg == "--kill-after") {
            if (!parseNumber(value, &number) || number < 1) {
                *error = std::string("--kill-after takes a count of bytes, not ") + value;
                return false;
            }
            options->killAfter = static_cast<int64_t>(number);
        } else if (arg == "--limit-rate") {
            if (!parseNumber(value, &number) || number < 1) {
                *error = std::string("--limit-rate takes bytes a second, not ") + value;
                return false;
            }
            options->limitRate = static_cast<int64_t>(number);
        } else if (arg == "--ca-file") {
            options->caFile = value;
        } else if (arg == "--md5") {
            options->md5Path = value;
        } else if (arg == "--json") {
            options->jsonPath = value;
        } else if (arg == "--log-file") {
            options->logPath = value;
        } else if (arg == "--keep-files") {
            options->keepFiles = true;
        } else if (arg.compare(0, 2, "--") == 0 || !options->input.empty()) {
            *error = "unknown argument " + arg;
            return false;
        } else {
            options->input = arg;
        }
    }
    if (options->input.empty()) {
        *error = "no URL or path given";
        return false;
    }
    return true;
}

const char* viaName(Via via) {
    switch (via) {
        case Via::kElement:
            return "element";
        case Via::kFilesrc:
            return "filesrc";
        case Via::kSouphttpsrc:
            return "souphttpsrc";
        case Via::kDownload:
            return "download";
    }
    return "?";
}

bool isHttp(const std::string& text) {
    return strncasecmp(text.c_str(), "http://", 7) == 0 ||
           strncasecmp(text.c_str(), "https://", 8) == 0;
}

// The URI playbin plays for the input; false with a message when the input
// does not suit the way.
bool uriOf(const Options& options, std::string* uri, std::string* error) {
    const std::string& input = options.input;
    switch (options.via) {
        case Via::kElement:
            if (strncasecmp(input.c_str(), "localcache+", 11) == 0) {
                *uri = input;
            } else if (isHttp(input)) {
                *uri = "localcache+" + input;
            } else {
                *error = "--via element plays an http:// or https:// URL";
                return false;
            }
            return true;
        case Via::kFilesrc: {
            GError* failure = nullptr;
            gchar* fileUri = gst_filename_to_uri(input.c_str(), &failure);
            if (fileUri == nullptr) {
                *error = std::string("no file URI for the path: ") + failure->message;
                g_error_free(failure);
                return false;
            }
            *uri = fileUri;
            g_free(fileUri);
            return true;
        }
        case Via::kSouphttpsrc:
        case Via::kDownload:
            if (!isHttp(input)) {
                *error = std::string("--via ") + viaName(options.via) +
                         " plays an http:// or https:// URL";
                return false;
            }
            *uri = input;
            return true;
    }
    return false;
}

// The program's own lines: a copy of stderr taken before --log-file took it.
FILE* gUser = stderr;

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

double wallSeconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What was decoded.

// The MD5 of a stream's decoded bytes in order (of a video frame its visible
// pixels, row by row: a row's padding is not the decoder's output), and of
// its timestamps.
class StreamDigest {
  public:
    StreamDigest()
        : mData(g_checksum_new(G_CHECKSUM_MD5), g_checksum_free),
          mTimes(g_checksum_new(G_CHECKSUM_MD5), g_checksum_free) {}

    void add(GstSample* sample) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (buffer == nullptr) return;
        ++mBuffers;
        gint64 times[2] = {static_cast<gint64>(GST_BUFFER_PTS(buffer)),
                           static_cast<gint64>(GST_BUFFER_DURATION(buffer))};
        g_checksum_update(mTimes.get(), reinterpret_cast<const guchar*>(times), sizeof(times));
        GstVideoInfo info;
        GstCaps* caps = gst_sample_get_caps(sample);
        if (caps != nullptr && gst_video_info_from_caps(&info, caps)) {
            addFrame(&info, buffer);
            return;
        }
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        g_checksum_update(mData.get(), map.data, static_cast<gssize>(map.size));
        gst_buffer_unmap(buffer, &map);
    }

    int64_t getBuffers() const { return mBuffers; }
    std::string getDataMd5() const { return g_checksum_get_string(mData.get()); }
    std::string getTimesMd5() const { return g_checksum_get_string(mTimes.get()); }

  private:
    void addFrame(GstVideoInfo* info, GstBuffer* buffer) {
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, info, buffer, GST_MAP_READ)) return;
        const GstVideoFormatInfo* format = frame.info.finfo;
        for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
            // The plane's first component gives its rows' width and count.
            guint component = 0;
            while (component + 1 < GST_VIDEO_FORMAT_INFO_N_COMPONENTS(format) &&
                   GST_VIDEO_FORMAT_INFO_PLANE(format, component) != plane) {
                ++component;
            }
            const guint8* data =
                    static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
            int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
            int rowBytes = GST_VIDEO_FRAME_COMP_WIDTH(&frame, component) *
                           GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, component);
            if (rowBytes <= 0 || rowBytes > stride) rowBytes = stride;
            int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, component);
            for (int row = 0; row < rows; ++row) {
                g_checksum_update(mData.get(), data + static_cast<ptrdiff_t>(row) * stride,
                                  rowBytes);
            }
        }
        gst_video_frame_unmap(&frame);
    }

    std::unique_ptr<GChecksum, void (*)(GChecksum*)> mData;
    std::unique_ptr<GChecksum, void (*)(GChecksum*)> mTimes;
    int64_t mBuffers = 0;
};

// A segment: the pass from the start, or a seek played to the end.
struct Segment {
    std::string label;        // "pass", "seek1", ...
    double seek = -1;         // the position sought, seconds
    double started = 0;       // monotonic: the play's start, or the seek's call
    double startedAt = 0;     // wall clock, seconds since the epoch
    double firstBuffer = -1;  // from started to the first decoded buffer
    double seconds = 0;
    int64_t sourceBytesAtStart = 0;
    int64_t sourceBytes = 0;
    StreamDigest video;
    StreamDigest audio;
};

// The play's state, shared by the streaming threads (the sinks, the probe)
// and the main thread.
struct Play {
    std::mutex lock;
    std::vector<std::unique_ptr<Segment>> segments;
    int64_t sourceBytes = 0;
    int64_t killAfter = -1;
    int pullMode = -1;             // the source's pad mode at its first buffer: 1 pull, 0 push
    GstElement* source = nullptr;  // a reference, from source-setup
    std::string sourceFactory;
    std::string caFile;
    bool keepFiles = false;
    int64_t limitRate = 0;

    Segment* current() { return segments.back().get(); }
    ~Play() {
        if (source != nullptr) gst_object_unref(source);
    }
};

GstFlowReturn takeSample(GstAppSink* sink, Play* play, bool preroll, bool video) {
    GstSample* sample = preroll ? gst_app_sink_pull_preroll(sink) : gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    double now = nowSeconds();
    {
        std::lock_guard<std::mutex> lock(play->lock);
        Segment* segment = play->current();
        if (segment->firstBuffer < 0) segment->firstBuffer = now - segment->started;
        // The preroll buffer is rendered again as the first sample: counted once.
        if (!preroll) (video ? segment->video : segment->audio).add(sample);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstFlowReturn onVideoPreroll(GstAppSink* sink, gpointer data) {
    return takeSample(sink, static_cast<Play*>(data), true, true);
}
GstFlowReturn onVideoSample(GstAppSink* sink, gpointer data) {
    return takeSample(sink, static_cast<Play*>(data), false, true);
}
GstFlowReturn onAudioPreroll(GstAppSink* sink, gpointer data) {
    return takeSample(sink, static_cast<Play*>(data), true, false);
}
GstFlowReturn onAudioSample(GstAppSink* sink, gpointer data) {
    return takeSample(sink, static_cast<Play*>(data), false, false);
}

GstElement* makeSink(Play* play, bool video) {
    GstElement* sink = gst_element_factory_make("appsink", video ? "video" : "audio");
    if (sink == nullptr) return nullptr;
    g_object_set(sink, "sync", FALSE, "enable-last-sample", FALSE, nullptr);
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_preroll = video ? onVideoPreroll : onAudioPreroll;
    callbacks.new_sample = video ? onVideoSample : onAudioSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, play, nullptr);
    return sink;
}

// Counts the bytes the source gives, pushed or pulled; kills the process
// once they reach --kill-after.
GstPadProbeReturn countBytes(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    Play* play = static_cast<Play*>(data);
    gsize bytes = 0;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        bytes = gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    }
    std::lock_guard<std::mutex> lock(play->lock);
    if (play->pullMode < 0) play->pullMode = GST_PAD_MODE(pad) == GST_PAD_MODE_PULL ? 1 : 0;
    play->sourceBytes += static_cast<int64_t>(bytes);
    if (play->killAfter > 0 && play->sourceBytes >= play->killAfter) {
        // As the world kills a player: no cleanup, the cache's files as they are.
        kill(getpid(), SIGKILL);
    }
    return GST_PAD_PROBE_OK;
}

bool hasProperty(GstElement* element, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

void onSourceSetup(GstElement*, GstElement* source, gpointer data) {
    Play* play = static_cast<Play*>(data);
    if (!play->caFile.empty()) {
        if (hasProperty(source, "ca-file")) {
            g_object_set(source, "ca-file", play->caFile.c_str(), nullptr);
        } else if (hasProperty(source, "ssl-ca-file")) {
            g_object_set(source, "ssl-ca-file", play->caFile.c_str(), nullptr);
        }
    }
    if (play->keepFiles && hasProperty(source, "keep-files")) {
        g_object_set(source, "keep-files", TRUE, nullptr);
    }
    if (play->limitRate > 0 && hasProperty(source, "limit-rate")) {
        g_object_set(source, "limit-rate", static_cast<gint64>(play->limitRate), nullptr);
    }
    GstPad* pad = gst_element_get_static_pad(source, "src");
    if (pad != nullptr) {
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(
                                  GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                  GST_PAD_PROBE_TYPE_PUSH | GST_PAD_PROBE_TYPE_PULL),
                          countBytes, play, nullptr);
        gst_object_unref(pad);
    }
    GstElementFactory* factory = gst_element_get_factory(source);
    std::lock_guard<std::mutex> lock(play->lock);
    if (play->source != nullptr) gst_object_unref(play->source);
    play->source = GST_ELEMENT(gst_object_ref(source));
    play->sourceFactory = factory != nullptr ? GST_OBJECT_NAME(factory) : "";
}

struct ElementUnref {
    void operator()(GstElement* element) const {
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
    }
};
using Pipeline = std::unique_ptr<GstElement, ElementUnref>;

// The play.

class Player {
  public:
    Player(const Options& options, const std::string& uri)
        : mOptions(options), mUri(uri), mSecrets(options.input) {}

    // Plays the pass and the seeks; false with mError set when the play failed.
    bool run() {
        for (int attempt = 0;; ++attempt) {
            if (playAll()) return true;
            // The origin's bytes changed under the play: the demuxer holds the
            // old ones, so the play starts over, once, on the new ones.
            if (attempt > 0 || !contentChanged()) return false;
            fprintf(gUser, "localcache_gst_check: %s; playing it again from the start\n",
                    mError.c_str());
            mRestarted = true;
            mError.clear();
        }
    }

    void report(FILE* out) const;
    bool writeMd5(const std::string& path) const;
    bool writeJson(const std::string& path) const;
    const std::string& getError() const { return mError; }

  private:
    bool playAll() {
        mPlay.reset(new Play());
        mPlay->killAfter = mOptions.killAfter;
        mPlay->caFile = mOptions.caFile;
        mPlay->keepFiles = mOptions.keepFiles;
        mPlay->limitRate = mOptions.limitRate;
        mStats.reset();
        Pipeline pipeline(gst_element_factory_make("playbin", "play"));
        GstElement* videoSink = makeSink(mPlay.get(), true);
        GstElement* audioSink = makeSink(mPlay.get(), false);
        if (pipeline == nullptr || videoSink == nullptr || audioSink == nullptr) {
            if (videoSink != nullptr) gst_object_unref(videoSink);
            if (audioSink != nullptr) gst_object_unref(audioSink);
            mError = "no playbin or appsink: GStreamer's base plugins are missing";
            return false;
        }
        g_object_set(pipeline.get(), "uri", mUri.c_str(), "video-sink", videoSink, "audio-sink",
                     audioSink, nullptr);
        gst_util_set_object_arg(G_OBJECT(pipeline.get()), "flags",
                                mOptions.via == Via::kDownload ? "video+audio+soft-volume+download"
                                                               : "video+audio+soft-volume");
        g_signal_connect(pipeline.get(), "source-setup", G_CALLBACK(onSourceSetup), mPlay.get());

        newSegment("pass", -1);
        // A state change that fails has posted its error: awaitEnd() takes it.
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        if (!awaitEnd(pipeline.get())) return finish(pipeline.get(), false);
        for (size_t i = 0; i < mOptions.seeks.size(); ++i) {
            double position = mOptions.seeks[i];
            newSegment("seek" + std::to_string(i + 1), position);
            auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT |
                                                   GST_SEEK_FLAG_SNAP_BEFORE);
            if (!gst_element_seek_simple(pipeline.get(), GST_FORMAT_TIME, flags,
                                         static_cast<gint64>(position * GST_SECOND))) {
                char text[64];
                snprintf(text, sizeof(text), "the seek to %.3f s failed", position);
                mError = text;
                return finish(pipeline.get(), false);
            }
            if (!awaitEnd(pipeline.get())) return finish(pipeline.get(), false);
        }
        return finish(pipeline.get(), true);
    }

    void newSegment(const std::string& label, double seek) {
        std::unique_ptr<Segment> segment(new Segment());
        segment->label = label;
        segment->seek = seek;
        segment->started = nowSeconds();
        segment->startedAt = wallSeconds();
        std::lock_guard<std::mutex> lock(mPlay->lock);
        if (!mPlay->segments.empty()) closeSegment(mPlay->current());
        segment->sourceBytesAtStart = mPlay->sourceBytes;
        mPlay->segments.push_back(std::move(segment));
    }

    // Under the play's lock.
    void closeSegment(Segment* segment) {
        segment->seconds = nowSeconds() - segment->started;
        segment->sourceBytes = mPlay->sourceBytes - segment->sourceBytesAtStart;
    }

    // Waits for the segment's end of stream; false with mError set on an error.
    bool awaitEnd(GstElement* pipeline) {
        GstBus* bus = gst_element_get_bus(pipeline);
        bool ended = false;
        for (;;) {
            GstMessage* message = gst_bus_timed_pop_filtered(
                    bus, GST_CLOCK_TIME_NONE,
                    static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR |
                                                GST_MESSAGE_WARNING));
            if (message == nullptr) break;
            GstMessageType type = GST_MESSAGE_TYPE(message);
            if (type == GST_MESSAGE_EOS) {
                ended = true;
            } else {
                GError* error = nullptr;
                gchar* debug = nullptr;
                if (type == GST_MESSAGE_ERROR) {
                    gst_message_parse_error(message, &error, &debug);
                } else {
                    gst_message_parse_warning(message, &error, &debug);
                }
                std::string text = mSecrets.mask(error != nullptr ? error->message : "?");
                std::string from = GST_MESSAGE_SRC_NAME(message) != nullptr
                                           ? GST_MESSAGE_SRC_NAME(message)
                                           : "?";
                if (type == GST_MESSAGE_ERROR) {
                    mError = text;
                    mErrorFrom = from;
                } else {
                    mWarnings.push_back(text);
                    fprintf(gUser, "localcache_gst_check: warning from %s: %s\n", from.c_str(),
                            text.c_str());
                }
                if (error != nullptr) g_error_free(error);
                g_free(debug);
            }
            gst_message_unref(message);
            if (type != GST_MESSAGE_WARNING) break;
        }
        gst_object_unref(bus);
        return ended;
    }

    // Ends the play: reads the element's counts while it is open, then stops.
    bool finish(GstElement* pipeline, bool played) {
        {
            std::lock_guard<std::mutex> lock(mPlay->lock);
            closeSegment(mPlay->current());
            if (mPlay->source != nullptr && hasProperty(mPlay->source, "stats")) {
                GstStructure* stats = nullptr;
                g_object_get(mPlay->source, "stats", &stats, nullptr);
                mStats.reset(stats);
            }
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        return played;
    }

    bool contentChanged() const {
        gboolean changed = FALSE;
        return mStats != nullptr &&
               gst_structure_get_boolean(mStats.get(), "content-changed", &changed) && changed;
    }

    struct StructureFree {
        void operator()(GstStructure* structure) const { gst_structure_free(structure); }
    };

    const Options& mOptions;
    std::string mUri;
    localcache_engine::UrlSecrets mSecrets;
    std::unique_ptr<Play> mPlay;
    std::unique_ptr<GstStructure, StructureFree> mStats;
    std::string mError;
    std::string mErrorFrom;
    std::vector<std::string> mWarnings;
    bool mRestarted = false;
};

// The report.

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string jsonNumber(double value) {
    if (value < 0) return "null";
    char text[32];
    snprintf(text, sizeof(text), "%.6f", value);
    return text;
}

gboolean addStatsField(GQuark field, const GValue* value, gpointer data) {
    std::string* out = static_cast<std::string*>(data);
    if (out->size() > 1) *out += ", ";
    *out += jsonString(g_quark_to_string(field)) + ": ";
    if (G_VALUE_HOLDS_INT64(value)) {
        *out += std::to_string(static_cast<long long>(g_value_get_int64(value)));
    } else if (G_VALUE_HOLDS_BOOLEAN(value)) {
        *out += g_value_get_boolean(value) ? "true" : "false";
    } else {
        *out += "null";
    }
    return TRUE;
}

void Player::report(FILE* out) const {
    for (const auto& segment : mPlay->segments) {
        char first[32] = "no decoded buffer";
        if (segment->firstBuffer >= 0) {
            snprintf(first, sizeof(first), "first buffer %.3f s", segment->firstBuffer);
        }
        fprintf(out, "%-6s %7.3f s, %s, %lld bytes from the source", segment->label.c_str(),
                segment->seconds, first, static_cast<long long>(segment->sourceBytes));
        for (const StreamDigest* stream : {&segment->video, &segment->audio}) {
            if (stream->getBuffers() == 0) continue;
            fprintf(out, ", %s %lld buffers", stream == &segment->video ? "video" : "audio",
                    static_cast<long long>(stream->getBuffers()));
        }
        fprintf(out, "\n");
    }
}

bool Player::writeMd5(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    for (const auto& segment : mPlay->segments) {
        for (const StreamDigest* stream : {&segment->video, &segment->audio}) {
            if (stream->getBuffers() == 0) continue;
            fprintf(f, "%s %s %lld %s %s\n", segment->label.c_str(),
                    stream == &segment->video ? "video" : "audio",
                    static_cast<long long>(stream->getBuffers()), stream->getDataMd5().c_str(),
                    stream->getTimesMd5().c_str());
        }
    }
    return fclose(f) == 0;
}

bool Player::writeJson(const std::string& path) const {
    std::string out = "{\n  \"via\": " + jsonString(viaName(mOptions.via)) + ",\n";
    out += "  \"source\": " + jsonString(mPlay->sourceFactory) + ",\n";
    out += "  \"pull_mode\": " +
           std::string(mPlay->pullMode < 0 ? "null"
                       : mPlay->pullMode   ? "true"
                                           : "false") +
           ",\n";
    const Segment* first = mPlay->segments.front().get();
    out += "  \"first_buffer_seconds\": " + jsonNumber(first->firstBuffer) + ",\n";
    out += "  \"source_bytes\": " + std::to_string(static_cast<long long>(mPlay->sourceBytes)) +
           ",\n";
    out += "  \"restarted\": " + std::string(mRestarted ? "true" : "false") + ",\n";
    out += "  \"error\": " + (mError.empty() ? std::string("null") : jsonString(mError)) + ",\n";
    out += "  \"error_from\": " +
           (mErrorFrom.empty() ? std::string("null") : jsonString(mErrorFrom)) + ",\n";
    out += "  \"warnings\": [";
    for (size_t i = 0; i < mWarnings.size(); ++i) {
        out += (i ? ", " : "") + jsonString(mWarnings[i]);
    }
    out += "],\n  \"stats\": ";
    if (mStats != nullptr) {
        std::string fields = "{";
        gst_structure_foreach(mStats.get(), addStatsField, &fields);
        out += fields + "}";
    } else {
        out += "null";
    }
    out += ",\n  \"segments\": [";
    for (size_t i = 0; i < mPlay->segments.size(); ++i) {
        const Segment& s = *mPlay->segments[i];
        out += std::string(i ? "," : "") + "\n    {\"label\": " + jsonString(s.label) +
               ", \"seek\": " + jsonNumber(s.seek) +
               ", \"started_at\": " + jsonNumber(s.startedAt) +
               ", \"seconds\": " + jsonNumber(s.seconds) +
               ", \"first_buffer_seconds\": " + jsonNumber(s.firstBuffer) +
               ", \"source_bytes\": " + std::to_string(static_cast<long long>(s.sourceBytes)) +
               ", \"streams\": {";
        bool any = false;
        for (const StreamDigest* stream : {&s.video, &s.audio}) {
            if (stream->getBuffers() == 0) continue;
            out += std::string(any ? ", " : "") +
                   jsonString(stream == &s.video ? "video" : "audio") + ": {\"buffers\": " +
                   std::to_string(static_cast<long long>(stream->getBuffers())) +
                   ", \"md5\": " + jsonString(stream->getDataMd5()) +
                   ", \"times_md5\": " + jsonString(stream->getTimesMd5()) + "}";
            any = true;
        }
        out += "}}";
    }
    out += "\n  ]\n}\n";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool written = fwrite(out.data(), 1, out.size(), f) == out.size();
    return fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "localcache_gst_check: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (!options.logPath.empty()) {
        int logFd = open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int userFd = dup(STDERR_FILENO);
        FILE* user = userFd >= 0 ? fdopen(userFd, "w") : nullptr;
        if (logFd < 0 || user == nullptr) {
            fprintf(stderr, "localcache_gst_check: %s could not be opened: %s\n",
                    options.logPath.c_str(), strerror(errno));
            return 2;
        }
        fflush(stderr);
        dup2(logFd, STDERR_FILENO);
        close(logFd);
        gUser = user;
    }
    gst_init(nullptr, nullptr);
    std::string uri;
    if (!uriOf(options, &uri, &error)) {
        fprintf(gUser, "localcache_gst_check: %s\n", error.c_str());
        return 2;
    }
    int status = 0;
    {
        Player player(options, uri);
        bool played = player.run();
        player.report(stdout);
        fflush(stdout);
        if (!options.md5Path.empty() && !player.writeMd5(options.md5Path)) {
            fprintf(gUser, "localcache_gst_check: %s could not be written\n",
                    options.md5Path.c_str());
            status = 1;
        }
        if (!options.jsonPath.empty() && !player.writeJson(options.jsonPath)) {
            fprintf(gUser, "localcache_gst_check: %s could not be written\n",
                    options.jsonPath.c_str());
            status = 1;
        }
        if (!played) {
            fprintf(gUser, "localcache_gst_check: error: %s\n", player.getError().c_str());
            status = 1;
        }
    }
    gst_deinit();
    return status;
}
