// localcache_play: plays a real media file or URL through the local cache with
// FFmpeg's demuxers, and shows what the cache and the origin did.
//
// Every packet is demuxed (and decoded with --decode); the demuxer's own reads
// and seeks go through CachedAVIO. --no-cache reads the origin directly and
// --via ffmpeg-cache through FFmpeg's cache: protocol, for comparisons.
// Flat out by default; --realtime paces the demuxer like a player with a
// bounded buffer, and --seek-at seeks like a user at given times.

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "CachedAVIO.h"
#include "CachedSource.h"
#include "LocalCache.h"
#include "MaskUrl.h"
#include "OpenUrl.h"
#include "Playback.h"
#include "RangeSet.h"
#include "ToolSupport.h"

namespace {

using localcache_engine::CachedSource;
using localcache_engine::maskUrl;
using localcache_engine::OpenResult;
using localcache_ffmpeg::CachedAVIO;
using localcache_play::kBufferSeconds;
using localcache_play::kStartBufferSeconds;
using localcache_play::MediaClock;
using localcache_play::Playback;
using localcache_tools::defaultLogPath;
using localcache_tools::formatBytes;
using localcache_support::makeDirectories;

constexpr int kExitFailed = 1;   // the input could not be played
constexpr int kExitOptions = 2;  // bad options, no cache directory

constexpr double kNever = std::numeric_limits<double>::infinity();

const char kUsage[] =
        "usage: localcache_play [options] URL-or-FILE\n"
        "\n"
        "Plays a media file or an http(s):// URL through the local cache: FFmpeg demuxes\n"
        "every packet, and its reads and seeks go to the cache first; a miss is fetched\n"
        "from the origin with an HTTP range request (libcurl: kept connections,\n"
        "redirects, TLS, HTTP/2, proxies from http_proxy and the like) and stored in\n"
        "the cache. A request asks from the missing byte to the next cached one or\n"
        "the end; the fetch policy decides when a read waits for a response in\n"
        "flight instead.\n"
        "\n"
        "Only the content is opened, in every mode: FFmpeg plays the formats whose\n"
        "demuxer reads one file (MP4, Matroska, WebM, MPEG-TS, MPEG-PS, Ogg, MP3,\n"
        "AAC, FLAC, WAV, AIFF, AVI, FLV, ASF, AC-3, raw H.264 and HEVC, MXF, ...)\n"
        "and opens no other URL or file; a playlist or manifest (HLS, DASH, an\n"
        "FFmpeg concat list, an image sequence, ...) ends with exit status 1.\n"
        "\n"
        "options:\n"
        "  --passes N        play N times in this process, the cache staying open (1)\n"
        "  --seek SECONDS    after pass 1, seek there and play to the end, like a\n"
        "                    user scrubbing; repeatable\n"
        "  --decode          also decode every packet\n"
        "  --framemd5 FILE   write the demuxed packets with FFmpeg's framemd5 muxer:\n"
        "                    FILE for pass 1, FILE.passN for pass N, FILE.seekN for\n"
        "                    the Nth --seek, FILE.atN (FILE.passN.atN) for the Nth\n"
        "                    --seek-at\n"
        "  --realtime        play in real time, like a player: the demuxer runs at most\n"
        "                    --buffer ahead of the playback clock, which starts, and\n"
        "                    goes on after a stall, once --start-buffer is demuxed\n"
        "  --buffer SECONDS  with --realtime: the most media demuxed ahead (50)\n"
        "  --start-buffer SECONDS\n"
        "                    with --realtime: the media demuxed before playback (2.5)\n"
        "  --seek-at WALL:POSITION\n"
        "                    with --realtime: WALL seconds after each pass started,\n"
        "                    flush the buffer, seek to POSITION seconds and play on\n"
        "                    from there, like a user; repeatable\n"
        "  --json FILE       write the summary as one JSON object\n"
        "  --no-cache        read the origin directly with FFmpeg's http(s) or file\n"
        "                    protocol (the reference)\n"
        "  --via MODE        localcache (the default) or ffmpeg-cache (FFmpeg's own\n"
        "                    cache: protocol around its http(s) or file protocol)\n"
        "  --keep            end without closing the cache, as a killed process would:\n"
        "                    its files stay on disk for the next run\n"
        "  --limit-rate RATE fetch at most RATE bytes per second from the origin\n"
        "  --ca-file FILE    trust the certificates in FILE for https:// (default:\n"
        "                    the system's); certificates and host names are always\n"
        "                    verified, in every mode\n"
        "  --log             show the library's log lines on stderr\n"
        "  --log-file FILE   write the library's log lines to FILE (default:\n"
        "                    localcache_play.log next to the cache directory)\n"
        "  --help            show this text\n"
        "\n"
        "Exit status: 0 played, 1 the input could not be played or the play was\n"
        "stopped (SIGINT, SIGTERM), 2 bad options.\n";

enum class Mode { kLocalCache, kNoCache, kFfmpegCache, kDirect };

// --seek-at: wall seconds after a pass started, the user seeks to position.
struct UserSeek {
    double wall = 0;
    double position = 0;
};

struct Options {
    std::string url;
    int passes = 1;
    std::vector<double> seeks;
    bool realtime = false;
    double buffer = kBufferSeconds;
    double startBuffer = kStartBufferSeconds;
    std::vector<UserSeek> userSeeks;  // by wall time
    bool decode = false;
    std::string framemd5;
    std::string json;
    int64_t limitRate = 0;
    std::string caFile;
    Mode mode = Mode::kLocalCache;
    bool keep = false;
    bool showLog = false;
    std::string logPath;
};

bool parseSize(const char* text, int64_t* bytes) {
    char* end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    if (errno != 0 || end == text || value < 0) return false;
    double unit = 1;
    if (*end == 'K' || *end == 'k')
        unit = 1024.0, ++end;
    else if (*end == 'M' || *end == 'm')
        unit = 1024.0 * 1024, ++end;
    else if (*end == 'G' || *end == 'g')
        unit = 1024.0 * 1024 * 1024, ++end;
    if (*end != '\0' || value * unit > 1e15) return false;
    *bytes = static_cast<int64_t>(value * unit);
    return true;
}

// Seconds from 0 up to (not including) 1e9 at the start of text; *end is set
// after them.
bool parseSeconds(const char* text, double* seconds, char** end) {
    errno = 0;
    *seconds = strtod(text, end);
    return errno == 0 && *end != text && *seconds >= 0 && *seconds < 1e9;
}

bool parseOptions(int argc, char** argv, Options* options, int* exitCode) {
    bool pacing = false;  // an option that needs --realtime
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* text = nullptr;
        auto value = [&]() {
            if (i + 1 >= argc) return false;
            text = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            *exitCode = 0;
            return false;
        } else if (arg == "--passes") {
            ok = value() && (options->passes = atoi(text)) >= 1 && options->passes <= 1000;
        } else if (arg == "--seek") {
            char* end = nullptr;
            double seconds = 0;
            ok = value() && parseSeconds(text, &seconds, &end) && *end == '\0';
            if (ok) options->seeks.push_back(seconds);
        } else if (arg == "--realtime") {
            options->realtime = true;
        } else if (arg == "--buffer" || arg == "--start-buffer") {
            char* end = nullptr;
            double seconds = 0;
            ok = value() && parseSeconds(text, &seconds, &end) && *end == '\0' && seconds > 0;
            if (ok) (arg == "--buffer" ? options->buffer : options->startBuffer) = seconds;
            pacing = true;
        } else if (arg == "--seek-at") {
            char* end = nullptr;
            UserSeek seek;
            ok = value() && parseSeconds(text, &seek.wall, &end) && *end == ':' &&
                 parseSeconds(end + 1, &seek.position, &end) && *end == '\0';
            if (ok) options->userSeeks.push_back(seek);
            pacing = true;
        } else if (arg == "--decode") {
            options->decode = true;
        } else if (arg == "--framemd5") {
            ok = value() && *text != '\0';
            if (ok) options->framemd5 = text;
        } else if (arg == "--json") {
            ok = value() && *text != '\0';
            if (ok) options->json = text;
        } else if (arg == "--limit-rate") {
            ok = value() && parseSize(text, &options->limitRate) && options->limitRate > 0;
        } else if (arg == "--ca-file") {
            ok = value() && *text != '\0';
            if (ok) options->caFile = text;
        } else if (arg == "--no-cache") {
            options->mode = Mode::kNoCache;
        } else if (arg == "--via") {
            ok = value();
            if (ok && strcmp(text, "ffmpeg-cache") == 0) {
                options->mode = Mode::kFfmpegCache;
            } else if (ok && strcmp(text, "localcache") == 0) {
                options->mode = Mode::kLocalCache;
            } else {
                ok = false;
            }
        } else if (arg == "--keep") {
            options->keep = true;
        } else if (arg == "--log") {
            options->showLog = true;
        } else if (arg == "--log-file") {
            ok = value() && *text != '\0';
            if (ok) options->logPath = text;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            fprintf(stderr, "localcache_play: unknown option %s\n%s", arg.c_str(), kUsage);
            *exitCode = kExitOptions;
            return false;
        } else if (options->url.empty()) {
            options->url = arg;
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "localcache_play: %s: a missing or bad value\n%s", arg.c_str(), kUsage);
            *exitCode = kExitOptions;
            return false;
        }
    }
    const char* problem = nullptr;
    if (options->url.empty()) {
        problem = "no URL or file given";
    } else if (pacing && !options->realtime) {
        problem = "--buffer, --start-buffer and --seek-at need --realtime";
    } else if (options->startBuffer > options->buffer) {
        problem = "--start-buffer is more than --buffer";
    }
    if (problem != nullptr) {
        fprintf(stderr, "localcache_play: %s\n%s", problem, kUsage);
        *exitCode = kExitOptions;
        return false;
    }
    std::stable_sort(options->userSeeks.begin(), options->userSeeks.end(),
                     [](const UserSeek& a, const UserSeek& b) { return a.wall < b.wall; });
    return true;
}

// The user's stream (a copy of stderr taken before the library's log lines
// were sent elsewhere) and the parts of the URL that must never be shown.
FILE* gUser = stderr;
localcache_engine::UrlSecrets gSecrets;

// Replaces every secret part of the URL in text by "***".
std::string hideSecrets(const std::string& text) {
    return gSecrets.mask(text);
}

// av_log_format_line2() on a format and arguments of the caller's.
int formatLogLine(void* context, int level, char* line, int size, int* printPrefix,
                  const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = av_log_format_line2(context, level, format, arguments, line, size, printPrefix);
    va_end(arguments);
    return length;
}

// FFmpeg's last error line, kept for the message of an open that fails: who
// logged it (a URLContext's protocol, a demuxer's name) and its text, masked.
struct FfmpegError {
    std::string source;
    std::string text;
};
FfmpegError gLastFfmpegError;
std::mutex gLogMutex;  // FFmpeg's decoder threads log too
int gPrintPrefix = 1;  // the next line starts with FFmpeg's prefix

// FFmpeg's own messages, errors only, with the URLs' secrets masked. A line
// is formatted whole before it is masked, since a secret cut in two would
// pass the mask in part, and FFmpeg's formatter cuts a message at 64 KiB: it
// gives the prefix ("[tls @ 0x...] "), vsnprintf the message.
void logFfmpeg(void* context, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_ERROR) return;
    std::lock_guard<std::mutex> lock(gLogMutex);
    int printPrefix = gPrintPrefix;
    char small[256];  // a class name and an address; a longer prefix is formatted again
    int length = formatLogLine(context, level, small, sizeof(small), &gPrintPrefix, "%s", "");
    if (length < 0) return;
    std::string prefix(static_cast<size_t>(length) + 1, '\0');
    if (length < static_cast<int>(sizeof(small))) {
        memcpy(&prefix[0], small, prefix.size());
    } else {
        gPrintPrefix = printPrefix;
        formatLogLine(context, level, &prefix[0], static_cast<int>(prefix.size()), &gPrintPrefix,
                      "%s", "");
    }
    prefix.pop_back();
    va_list copy;
    va_copy(copy, arguments);
    length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return;
    std::string message(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&message[0], message.size(), format, arguments);
    message.pop_back();
    if (!message.empty()) gPrintPrefix = message.back() == '\n' || message.back() == '\r';
    std::string masked = hideSecrets(message);
    fputs((hideSecrets(prefix) + masked).c_str(), gUser);
    const AVClass* avClass = context != nullptr ? *static_cast<AVClass**>(context) : nullptr;
    gLastFfmpegError.source =
            avClass != nullptr && avClass->item_name != nullptr ? avClass->item_name(context) : "";
    while (!masked.empty() && isspace(static_cast<unsigned char>(masked.back()))) masked.pop_back();
    gLastFfmpegError.text = masked;
}

// FFmpeg's last error line since the last call, and forgets it.
FfmpegError takeFfmpegError() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    FfmpegError error = gLastFfmpegError;
    gLastFfmpegError = FfmpegError();
    return error;
}

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(code, text, sizeof(text));
    return text;
}

double nowSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The stop: SIGINT and SIGTERM, like a player's stop button, end the play at
// once. The flag is read by the play's loop, its sleeps, and FFmpeg's reads
// through kInterrupt. The self-pipe wakes whoever sleeps: nobody reads it, so
// once written it stays readable and every later poll on it returns at once.
std::atomic<bool> gStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
int gStopPipe[2] = {-1, -1};

// The one place where the stop flag is set. Async-signal-safe: an atomic store
// and a write(2) that cannot block (the pipe is non-blocking; when it is full,
// it is readable already).
void requestStop() {
    gStopRequested.store(true);
    int saved = errno;
    if (gStopPipe[1] >= 0) {
        ssize_t written = write(gStopPipe[1], "s", 1);
        static_cast<void>(written);
    }
    errno = saved;
}

bool stopRequested() {
    return gStopRequested.load();
}

void onStopSignal(int) {
    requestStop();
}

// Makes the stop pipe and routes SIGINT and SIGTERM to requestStop(). Any
// thread may take the signal (libcurl's resolver threads included): the pipe
// wakes the play wherever it sleeps.
bool installStop(std::string* error) {
    if (pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("the stop pipe could not be made: ") + strerror(errno);
        return false;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        *error = std::string("the stop signals could not be set up: ") + strerror(errno);
        return false;
    }
    return true;
}

// With --realtime, the monotonic time of the user's next seek while the
// demuxer reads, else kNever. A player's loader gives up a read waiting on the
// origin when the user seeks: the bytes it waited for are not played.
std::atomic<double> gSeekDueAt{kNever};

bool seekIsDue() {
    return nowSeconds() >= gSeekDueAt.load();
}

// FFmpeg's protocols (--no-cache, --via ffmpeg-cache) and demuxers poll this
// while they wait, so their own reads give up on a stop, or on a seek that
// comes due, too.
int isInterrupted(void*) {
    return stopRequested() || seekIsDue() ? 1 : 0;
}
const AVIOInterruptCB kInterrupt = {isInterrupted, nullptr};

// Sleeps until the monotonic time `until`. False, at once, on a stop.
bool sleepUntil(double until) {
    for (;;) {
        if (stopRequested()) return false;
        double left = until - nowSeconds();
        if (left <= 0) return true;
        timespec timeout;
        timeout.tv_sec = static_cast<time_t>(left);
        timeout.tv_nsec = static_cast<long>((left - static_cast<double>(timeout.tv_sec)) * 1e9);
        pollfd stop = {gStopPipe[0], POLLIN, 0};
        // A signal ends the wait with EINTR; the loop then looks at the flag.
        if (ppoll(&stop, 1, &timeout, nullptr) < 0 && errno != EINTR) {
            nanosleep(&timeout, nullptr);
        }
    }
}

// Wakes, on a stop or when a user's seek comes due, what the play's own
// thread cannot: a read of the cache's adapter that waits on the origin. The
// stop pipe wakes the thread from poll(2), the seek's time ends its poll; a
// byte on a pipe of its own tells it of a new seek time, or ends it.
class StopWatcher {
  public:
    StopWatcher() = default;
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;
    ~StopWatcher() { end(); }

    // Starts the thread for the adapter; false with a message when it cannot.
    bool start(CachedSource* cached, std::string* error) {
        mCached = cached;
        if (pipe2(mQuit, O_CLOEXEC) != 0) {
            *error = std::string("the stop watcher's pipe could not be made: ") + strerror(errno);
            return false;
        }
        try {
            mThread = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            *error = std::string("the stop watcher could not start: ") + e.what();
            return false;
        }
        return true;
    }

    // The next seek's time (gSeekDueAt) changed.
    void seekTimeChanged() {
        if (mThread.joinable()) {
            ssize_t written = write(mQuit[1], "s", 1);
            static_cast<void>(written);
        }
    }

    // Ends the thread and waits for it.
    void end() {
        if (mThread.joinable()) {
            ssize_t written = write(mQuit[1], "q", 1);
            static_cast<void>(written);
            mThread.join();
        }
        for (int& fd : mQuit) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }

  private:
    void run() {
        pollfd fds[2] = {{gStopPipe[0], POLLIN, 0}, {mQuit[0], POLLIN, 0}};
        double woken = kNever;  // the seek time a wake-up was sent for
        for (;;) {
            double due = gSeekDueAt.load();
            int timeout = -1;
            if (due != kNever && due != woken) {
                // Rounded up: a wake-up before the time finds no seek due.
                double left = std::max(0.0, due - nowSeconds());
                timeout = static_cast<int>(std::min(left * 1000 + 1, 3600e3));
            }
            int rc = poll(fds, 2, timeout);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return;
            if (rc == 0) {
                if (seekIsDue()) {
                    woken = due;
                    mCached->wakeUp();
                }
                continue;
            }
            if (fds[1].revents != 0) {
                char what = 'q';
                if (read(mQuit[0], &what, 1) != 1 || what == 'q') return;
                continue;
            }
            if (fds[0].revents != 0) {
                // A read waiting on the origin looks at its interrupt
                // callback (kInterrupt) at once.
                mCached->wakeUp();
                return;
            }
        }
    }

    CachedSource* mCached = nullptr;
    int mQuit[2] = {-1, -1};
    std::thread mThread;
};

// gSeekDueAt while a segment plays: the time its --seek-at comes due.
class SeekDue {
  public:
    SeekDue(double at, StopWatcher* watcher) : mWatcher(watcher) { set(at); }
    ~SeekDue() { set(kNever); }
    SeekDue(const SeekDue&) = delete;
    SeekDue& operator=(const SeekDue&) = delete;

  private:
    void set(double at) {
        gSeekDueAt.store(at);
        mWatcher->seekTimeChanged();
    }

    StopWatcher* mWatcher;
};

// The bytes received by the network interfaces of this process's network
// namespace, the loopback left out, from /proc/self/net/dev; -1 when it cannot
// be read. In a namespace of its own, as the tests run the player, these are
// exactly the bytes of its link.
int64_t readLinkBytes() {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen("/proc/self/net/dev", "r"), fclose);
    if (file == nullptr) return -1;
    char line[512];
    int64_t total = 0;
    // Two lines of headings, then "name: rx_bytes rx_packets ..." per interface.
    for (int number = 1; fgets(line, sizeof(line), file.get()) != nullptr; ++number) {
        char* colon = strchr(line, ':');
        if (number <= 2 || colon == nullptr) continue;
        *colon = '\0';
        if (strcmp(line + strspn(line, " "), "lo") == 0) continue;
        unsigned long long received = 0;
        if (sscanf(colon + 1, "%llu", &received) != 1) return -1;
        total += static_cast<int64_t>(received);
    }
    return total;
}

// The whole run's CPU time (user and system, every thread) and peak resident
// size; -1 when getrusage fails.
struct Usage {
    double cpuSeconds = -1;
    int64_t peakRssKib = -1;
};

Usage readUsage() {
    Usage usage;
    rusage self;
    if (getrusage(RUSAGE_SELF, &self) != 0) return usage;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    usage.cpuSeconds = seconds(self.ru_utime) + seconds(self.ru_stime);
    usage.peakRssKib = self.ru_maxrss;  // KiB on Linux
    return usage;
}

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

using Input = std::unique_ptr<AVFormatContext, InputDeleter>;
using Output = std::unique_ptr<AVFormatContext, OutputDeleter>;

// Writes packets with the framemd5 muxer, stream-copied as they come.
class Md5Writer {
  public:
    bool open(const std::string& path, AVFormatContext* input, std::string* error) {
        AVFormatContext* raw = nullptr;
        int rc = avformat_alloc_output_context2(&raw, nullptr, "framemd5", path.c_str());
        mOutput.reset(raw);
        if (rc < 0) return fail("framemd5 muxer", rc, error);
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            AVStream* stream = avformat_new_stream(raw, nullptr);
            if (stream == nullptr) return fail("framemd5 stream", AVERROR(ENOMEM), error);
            rc = avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar);
            if (rc < 0) return fail("framemd5 stream", rc, error);
            stream->codecpar->codec_tag = 0;
            stream->time_base = input->streams[i]->time_base;
        }
        rc = avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) return fail(path.c_str(), rc, error);
        rc = avformat_write_header(raw, nullptr);
        if (rc < 0) return fail("framemd5 header", rc, error);
        mInput = input;
        return true;
    }

    bool write(AVPacket* packet, std::string* error) {
        if (mOutput == nullptr) return true;
        AVStream* in = mInput->streams[packet->stream_index];
        AVStream* out = mOutput->streams[packet->stream_index];
        av_packet_rescale_ts(packet, in->time_base, out->time_base);
        packet->pos = -1;
        int rc = av_write_frame(mOutput.get(), packet);
        if (rc < 0) return fail("framemd5 packet", rc, error);
        return true;
    }

    bool finish(std::string* error) {
        if (mOutput == nullptr) return true;
        int rc = av_write_trailer(mOutput.get());
        mOutput.reset();
        if (rc < 0) return fail("framemd5 trailer", rc, error);
        return true;
    }

  private:
    static bool fail(const char* what, int rc, std::string* error) {
        *error = std::string(what) + ": " + avError(rc);
        return false;
    }

    Output mOutput;
    AVFormatContext* mInput = nullptr;
};

// Decoders for every stream that has one.
class Decoders {
  public:
    bool open(AVFormatContext* input) {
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
            mContexts.push_back(std::move(context));
        }
        return mFrame != nullptr;
    }

    void decode(const AVPacket* packet) {
        AVCodecContext* context = mContexts[packet->stream_index].get();
        if (context == nullptr) return;
        if (avcodec_send_packet(context, packet) < 0) {
            ++mErrors;
            return;
        }
        while (avcodec_receive_frame(context, mFrame.get()) == 0) {
            ++mFrames;
            av_frame_unref(mFrame.get());
        }
    }

    int64_t mFrames = 0;
    int64_t mErrors = 0;

  private:
    std::vector<std::unique_ptr<AVCodecContext, CodecDeleter>> mContexts;
    std::unique_ptr<AVFrame, FrameDeleter> mFrame;
};

// The cache adapter's counts over a segment; -1 where FFmpeg does the reading.
struct AdapterCounts {
    int64_t originBytes = -1;
    int64_t originRequests = -1;
    int64_t cacheBytes = -1;
    int64_t fetchedServed = -1;
    int64_t refetched = -1;
    int64_t cacheReads = -1;
    int64_t cacheWrites = -1;
    int64_t largestWindow = -1;
    int64_t dropped = -1;
    int64_t finished = -1;
    int64_t parked = -1;
    int64_t cut = -1;
    int64_t retried = -1;
    int64_t moved = -1;
    int64_t boxes = -1;
    int64_t stalled = -1;
};

// The one place that reads SourceStats.
AdapterCounts readAdapterCounts(const CachedSource& cached) {
    const localcache_engine::SourceStats& stats = cached.getStats();
    AdapterCounts counts;
    counts.originBytes = stats.originBytes;
    counts.originRequests = stats.originRequests;
    counts.cacheBytes = stats.cacheBytes;
    counts.fetchedServed = stats.fetchedServed;
    counts.refetched = stats.refetchedBytes;
    counts.cacheReads = stats.cacheReads;
    counts.cacheWrites = stats.cacheWrites;
    counts.largestWindow = stats.largestWindow;
    counts.dropped = stats.droppedResponses;
    counts.finished = stats.finishedResponses;
    counts.parked = stats.parkedResponses;
    counts.cut = stats.cutResponses;
    counts.retried = stats.retriedRequests;
    counts.moved = stats.movedRequests;
    counts.boxes = stats.boxRequests;
    counts.stalled = stats.stalledResponses;
    return counts;
}

struct Segment {
    std::string label;  // "pass 1", "seek 5.0 s", "seek 5.0 s at 2.0 s"
    std::string md5Path;
    double seek = -1;    // the position sought, for a --seek or --seek-at
    double seekAt = -1;  // a --seek-at's wall seconds after its pass started
    int pass = 0;        // for a pass, its number; 0 for a seek
    int64_t packets = 0;
    int64_t frames = 0;
    AdapterCounts io;
    double started = 0;  // monotonic: the set-up for pass 1, the seek for a seek
    double seconds = 0;
    double firstPacketSeconds = -1;  // from the start to the first demuxed packet
    double startedAt = 0;  // wall clock, seconds since the epoch
    int64_t stalls = -1;   // with --realtime only
    double stallSeconds = -1;
    int64_t linkStart = -1;  // readLinkBytes() at the start
    int64_t linkBytes = -1;
};

// The stream whose timestamps pace --realtime: among the audio and video
// streams with a time base (any stream with one when there are none), the one
// the container says has the most packets, else the lowest index. -1 when no
// stream has a time base.
int chooseClockStream(const AVFormatContext* input) {
    int best = -1;
    for (int pass = 0; pass < 2 && best < 0; ++pass) {
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVStream* stream = input->streams[i];
            AVMediaType type = stream->codecpar->codec_type;
            bool media = type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO;
            if (stream->time_base.num <= 0 || stream->time_base.den <= 0 ||
                (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 || (pass == 0 && !media)) {
                continue;
            }
            if (best < 0 || stream->nb_frames > input->streams[best]->nb_frames) {
                best = static_cast<int>(i);
            }
        }
    }
    return best;
}

// A progress bar on a terminal: position in the content and the hit ratio.
class Progress {
  public:
    Progress(bool enabled) : mEnabled(enabled) {}

    // fromCache and fromFetches are the bytes served by each; origin the bytes received.
    void show(const std::string& label, int64_t position, int64_t length, int64_t fromCache,
              int64_t fromFetches, int64_t origin) {
        if (!mEnabled) return;
        double now = nowSeconds();
        if (now - mShown < 0.1) return;
        mShown = now;
        const int columns = 40;
        int filled =
                length > 0
                        ? static_cast<int>(std::min<int64_t>(position, length) * columns / length)
                        : 0;
        std::string bar(static_cast<size_t>(filled), '#');
        bar.resize(columns, '.');
        int64_t served = fromCache + fromFetches;
        fprintf(gUser, "\r%-12s [%s] %5.1f %%  hit %5.1f %%  origin %-10s", label.c_str(),
                bar.c_str(),
                length > 0 ? 100.0 * std::min<int64_t>(position, length) / length : 0.0,
                served > 0 ? 100.0 * fromCache / served : 0.0, formatBytes(origin).c_str());
        fflush(gUser);
        mDirty = true;
    }

    void clear() {
        if (!mDirty) return;
        fprintf(gUser, "\r%100s\r", "");
        fflush(gUser);
        mDirty = false;
    }

  private:
    bool mEnabled;
    bool mDirty = false;
    double mShown = 0;
};

// Only the content is opened, in every mode: the demuxer reads it through
// the one AVIOContext the player gives (the cache's, or in the reference
// modes FFmpeg's own, on the URL or the file alone), and every other way to
// open something is closed. The format is probed through that context and
// played only when its demuxer reads one file (kSingleFileDemuxers), which
// format_whitelist holds nested demuxers to as well; io_open refuses every
// URL (and remembers it for the message); protocol_whitelist names no
// protocol, for the opens that go around io_open (a nested context's own
// io_open, a demuxer that opens RTP through the protocols).

// The demuxers that are played, by AVInputFormat::name: each reads the one
// file it is given and opens nothing else. offOption: an option of the
// demuxer that would open other files, held at 0.
struct SingleFileDemuxer {
    const char* name;
    const char* offOption;
};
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

// The entry of kSingleFileDemuxers for the format, or null.
const SingleFileDemuxer* findSingleFile(const AVInputFormat* format) {
    for (const SingleFileDemuxer& demuxer : kSingleFileDemuxers) {
        if (strcmp(format->name, demuxer.name) == 0) return &demuxer;
    }
    return nullptr;
}

bool isPlaylist(const AVInputFormat* format) {
    for (const char* name : kPlaylistDemuxers) {
        if (strcmp(format->name, name) == 0) return true;
    }
    return false;
}

// What io_open refused: how many opens, and the first URL, masked.
struct RefusedOpens {
    int64_t count = 0;
    std::string first;

    // The sentence for a message, or empty when nothing was refused.
    std::string describe() const {
        if (count == 0) return "";
        std::string more = count > 1 ? " and " + std::to_string(count - 1) + " more" : "";
        return "the demuxer asked to open " + first + more +
               ", which was refused: only the content is opened";
    }
};

// AVFormatContext::io_open: refuses every URL. Nested contexts share the
// caller's opaque, the RefusedOpens.
int refuseOpen(AVFormatContext* context, AVIOContext**, const char* url, int, AVDictionary**) {
    auto* refused = static_cast<RefusedOpens*>(context->opaque);
    if (refused != nullptr && refused->count++ == 0) {
        refused->first = hideSecrets(url != nullptr ? url : "");
    }
    return AVERROR(EPERM);
}

struct DictionaryDeleter {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
using Dictionary = std::unique_ptr<AVDictionary, DictionaryDeleter>;

// av_dict_set on a Dictionary; false when out of memory.
bool setEntry(Dictionary* dictionary, const char* key, const std::string& value) {
    AVDictionary* raw = dictionary->release();
    int rc = av_dict_set(&raw, key, value.c_str(), 0);
    dictionary->reset(raw);
    return rc >= 0;
}

bool isHttpUrl(const std::string& url) {
    return strncasecmp(url.c_str(), "http://", 7) == 0 ||
           strncasecmp(url.c_str(), "https://", 8) == 0;
}

static_assert(MediaClock::kNoTimestamp == AV_NOPTS_VALUE, "MediaClock reads FFmpeg's timestamps");

int64_t measureFfmpegCacheFile();
double renamesPerMib(const Segment& s);

class Player {
  public:
    Player(const Options& options, Progress* progress) : mOptions(options), mProgress(progress) {}

    // Sets up the input's I/O. False with a message when it cannot be played.
    bool setUp(std::string* error) {
        mSetUpStarted = nowSeconds();
        mSetUpLinkBytes = readLinkBytes();
        mMode = mOptions.mode;
        mName = maskUrl(mOptions.url);
        if (!isHttpUrl(mOptions.url) && mOptions.url.find("://") != std::string::npos) {
            *error = mName + ": only http:// and https:// URLs and local files are played";
            return false;
        }
        if (mMode == Mode::kLocalCache) {
            if (!openCached(error)) return false;
            if (mCached != nullptr && !mStopWatcher.start(mCached.get(), error)) return false;
        }
        if (mMode == Mode::kFfmpegCache) return openDirect(error);
        return true;
    }

    // Pass 1 with its --seek-at seeks, then each --seek on pass 1's input
    // (like a user scrubbing), then passes 2 to N with theirs, each opening
    // the input anew. False with "stopped" on a stop.
    bool play(std::string* error) {
        for (int pass = 1; pass <= mOptions.passes; ++pass) {
            Input input;
            Segment segment;
            segment.label = "pass " + std::to_string(pass);
            segment.pass = pass;
            if (!mOptions.framemd5.empty()) {
                segment.md5Path =
                        mOptions.framemd5 + (pass == 1 ? "" : ".pass" + std::to_string(pass));
            }
            startSegment(&segment, nowSeconds());
            bool played = openInput(&input, error) && playPass(input.get(), segment, error) &&
                          (pass != 1 || playSeeks(input.get(), error));
            if (played) continue;
            // The origin's bytes changed under the play: the demuxer holds the
            // old ones, so the play starts over, once, as a player reloads.
            if (mCached == nullptr || !mCached->hasContentChanged() || mRestarted) return false;
            mRestarted = true;
            fprintf(gUser, "localcache_play: %s; playing it again from the start\n",
                    hideSecrets(mCached->getError()).c_str());
            input.reset();
            mSegments.clear();
            error->clear();
            mSetUpStarted = nowSeconds();
            pass = 0;
        }
        mUsage = readUsage();
        return true;
    }

    void printSummary() const;
    bool writeJson(const std::string& path, std::string* error) const;
    void keepCache() {
        if (mCached != nullptr) mCached->keepFiles();
    }
    const std::string& notice() const { return mNotice; }
    bool caching() const {
        return mCached != nullptr && const_cast<CachedSource*>(mCached.get())->getCache() != nullptr;
    }

  private:
    // Opens the cache's adapter on the URL. False with a message when it
    // cannot be played; a cache that cannot take the content plays without it.
    bool openCached(std::string* error) {
        CachedSource::Options ioOptions;
        ioOptions.limitRate = mOptions.limitRate;
        ioOptions.caFile = mOptions.caFile;
        // A stop cuts the adapter's waits for the origin short too.
        ioOptions.interrupt = CachedAVIO::interruptOf(kInterrupt);
        OpenResult result;
        std::string why;
        mCached = localcache_engine::openUrl(mOptions.url, ioOptions, &result, &why);
        if (mCached != nullptr) mAvio.reset(new CachedAVIO(mCached.get()));
        if (result == OpenResult::kIgnoresRanges && mCached != nullptr) {
            mNotice = hideSecrets(why) + "; its whole-content responses go to the cache";
        } else if (mCached == nullptr) {
            if (result == OpenResult::kLengthMismatch) {
                mNotice = hideSecrets(why) + "; playing it without the cache";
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

    // How a segment ended: its content played out, or a --seek-at came first.
    enum class SegmentEnd { kPlayedOut, kUserSeek };

    static bool stopped(std::string* error) {
        *error = "stopped";
        return false;
    }

    // Plays a pass from its start, with the --seek-at seeks at their wall
    // times after the pass started: each ends the segment playing then, and
    // one for the seek begins.
    bool playPass(AVFormatContext* input, Segment segment, std::string* error) {
        const std::vector<UserSeek>& seeks = mOptions.userSeeks;
        const double passStarted = segment.started;
        const int pass = segment.pass;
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
            startSegment(&segment, seekAt);
            if (!seekTo(input, seeks[next].position, error)) return false;
        }
    }

    bool playSeeks(AVFormatContext* input, std::string* error) {
        for (size_t i = 0; i < mOptions.seeks.size(); ++i) {
            Segment segment;
            char label[64];
            snprintf(label, sizeof(label), "seek %.1f s", mOptions.seeks[i]);
            segment.label = label;
            segment.seek = mOptions.seeks[i];
            if (!mOptions.framemd5.empty()) {
                segment.md5Path = mOptions.framemd5 + ".seek" + std::to_string(i + 1);
            }
            startSegment(&segment, nowSeconds());
            if (!seekTo(input, mOptions.seeks[i], error)) return false;
            SegmentEnd end;
            if (!playSegment(input, &segment, kNever, &end, error)) return false;
        }
        return true;
    }

    // Seeks the input to seconds from its start, to the key frame at or before.
    bool seekTo(AVFormatContext* input, double seconds, std::string* error) {
        int64_t timestamp = static_cast<int64_t>(seconds * AV_TIME_BASE);
        if (input->start_time != AV_NOPTS_VALUE) timestamp += input->start_time;
        int rc = av_seek_frame(input, -1, timestamp, AVSEEK_FLAG_BACKWARD);
        if (rc < 0) {
            if (stopRequested()) return stopped(error);
            char position[32];
            snprintf(position, sizeof(position), "%.1f s", seconds);
            *error = "the seek to " + std::string(position) + " failed: " + avError(rc) +
                     ioError();
            return false;
        }
        return true;
    }

    // Opens the content with FFmpeg's own protocols (the reference modes, and
    // a content the cache cannot take): an http(s):// URL through http and
    // https alone, with the certificate and host name verified as the
    // cache's mode does (--ca-file, else the system's trust), or the file
    // alone; FFmpeg's cache: protocol around either with --via ffmpeg-cache.
    bool openDirect(std::string* error) {
        mDirectIo.reset();
        bool http = isHttpUrl(mOptions.url);
        // https runs over tls and tcp, and over httpproxy through an
        // http_proxy, which the cache's libcurl takes too.
        std::string protocols = http ? "http,https,tls,tcp,httpproxy" : "file";
        std::string url = http ? mOptions.url : "file:" + mOptions.url;
        if (mMode == Mode::kFfmpegCache) {
            protocols += ",cache";
            url = "cache:" + url;
        }
        Dictionary options;
        bool set = setEntry(&options, "protocol_whitelist", protocols);
        if (http) {
            set = set && setEntry(&options, "tls_verify", "1");
            if (!mOptions.caFile.empty())
                set = set && setEntry(&options, "ca_file", mOptions.caFile);
        }
        if (!set) {
            *error = "out of memory";
            return false;
        }
        takeFfmpegError();
        AVIOContext* raw = nullptr;
        AVDictionary* rawOptions = options.release();
        int rc = avio_open2(&raw, url.c_str(), AVIO_FLAG_READ, &kInterrupt, &rawOptions);
        options.reset(rawOptions);
        mDirectIo.reset(raw);
        if (rc < 0) {
            FfmpegError said = takeFfmpegError();
            if (said.source == "tls") {
                *error = mName + ": the TLS connection to the origin failed: " + said.text;
            } else {
                *error = mName + ": " + avError(rc) +
                         (said.text.empty() ? "" : " (" + said.text + ")");
            }
            return false;
        }
        return true;
    }

    bool openInput(Input* input, std::string* error) {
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
        mRefused = RefusedOpens();
        raw->opaque = &mRefused;
        raw->io_open = refuseOpen;
        int rc = av_opt_set(raw, "format_whitelist", singleFileFormats().c_str(), 0);
        if (rc >= 0) rc = av_opt_set(raw, "protocol_whitelist", kNoProtocol, 0);
        if (rc < 0) {
            *error = "FFmpeg's whitelists could not be set: " + avError(rc);
            return false;
        }
        const AVInputFormat* format = nullptr;
        rc = av_probe_input_buffer2(io, &format, mName.c_str(), raw, 0, 0);
        if (rc < 0) {
            *error = mName + ": " + avError(rc) + ioError();
            return false;
        }
        const SingleFileDemuxer* demuxer = findSingleFile(format);
        if (demuxer == nullptr) {
            *error = mName + ": " + describeRefusedFormat(format);
            return false;
        }
        Dictionary options;
        if (demuxer->offOption != nullptr && !setEntry(&options, demuxer->offOption, "0")) {
            *error = "out of memory";
            return false;
        }
        AVDictionary* rawOptions = options.release();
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
        mClockStream = chooseClockStream(raw);
        return true;
    }

    // Why a probed format is not played, for "<name>: ...".
    std::string describeRefusedFormat(const AVInputFormat* format) const {
        if (isPlaylist(format)) {
            return "is a playlist or manifest (" + std::string(format->name) +
                   "): its entries are other URLs or files, which " +
                   (mMode == Mode::kLocalCache ? "do not go through the cache"
                                               : "the player does not open in any mode");
        }
        std::string kind = format->long_name != nullptr ? format->long_name : format->name;
        return "is " + kind + " (" + format->name +
               "), not a format the player knows to read one file alone; only those are "
               "played, so that nothing but the content is opened";
    }

    // What io_open refused, after "; ", or empty.
    std::string refusedOpens() const {
        std::string what = mRefused.describe();
        return what.empty() ? "" : "; " + what;
    }

    // What the cache adapter knows of the last failed read, in parentheses.
    std::string ioError() const {
        if (mCached == nullptr || mCached->getError().empty()) return "";
        return " (" + hideSecrets(mCached->getError()) + ")";
    }

    // A segment starts at the monotonic time started; pass 1 counts from the
    // set-up on, since opening the origin is part of it.
    void startSegment(Segment* segment, double started) {
        bool fromSetUp = segment->pass == 1;
        if (mCached != nullptr && !fromSetUp) mCached->resetStats();
        segment->started = fromSetUp ? mSetUpStarted : started;
        segment->linkStart = fromSetUp ? mSetUpLinkBytes : readLinkBytes();
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        segment->startedAt = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    }

    // Demuxes from where the input stands until the content's end has played
    // out, or, with --realtime, until the monotonic time seekAt when that comes
    // first (*end says which); then adds the segment to mSegments. With
    // --realtime it sleeps while the buffer is full.
    bool playSegment(AVFormatContext* input, Segment* segment, double seekAt, SegmentEnd* end,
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
        MediaClock clock(mClockStream >= 0 ? av_q2d(input->streams[mClockStream]->time_base) : 0);
        bool cut = false;
        SeekDue due(seekAt, &mStopWatcher);
        for (;;) {
            if (stopRequested()) return stopped(error);
            if (mOptions.realtime) {
                double readAt = std::min(playback.getReadTime(), seekAt);
                if (readAt > nowSeconds() && !sleepUntil(readAt)) return stopped(error);
                if (nowSeconds() >= seekAt) {
                    cut = true;
                    break;
                }
            }
            int rc = av_read_frame(input, packet.get());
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
            if (segment->packets++ == 0) segment->firstPacketSeconds = now - segment->started;
            double mediaStart = 0, mediaEnd = 0;
            if (mOptions.realtime && packet->stream_index == mClockStream &&
                clock.getSpan(packet->dts, packet->pts, packet->duration, &mediaStart, &mediaEnd)) {
                playback.addMedia(mediaStart, mediaEnd, now);
            }
            if (mOptions.decode) decoders.decode(packet.get());
            bool written = md5.write(packet.get(), error);
            av_packet_unref(packet.get());
            if (!written) return false;
            if (mCached != nullptr) {
                AdapterCounts counts = readAdapterCounts(*mCached);
                mProgress->show(segment->label, avio_tell(input->pb), mCached->getSize(),
                                counts.cacheBytes, counts.fetchedServed, counts.originBytes);
            } else {
                mProgress->show(segment->label, avio_tell(input->pb), mLength, 0, 0, 0);
            }
        }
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
        if (mCached != nullptr && !mCached->awaitCheck()) {
            *error = "reading stopped: " + hideSecrets(mCached->getError());
            return false;
        }
        mProgress->clear();
        segment->frames = decoders.mFrames;
        if (!md5.finish(error)) return false;
        double ended = nowSeconds();
        if (mOptions.realtime) {
            if (!cut) {
                // The end is demuxed; what the buffer holds plays out.
                double playedOut = playback.finish(ended);
                ended = std::min(playedOut, seekAt);
                if (!sleepUntil(ended)) return stopped(error);
                cut = playedOut > seekAt;
            } else {
                ended = seekAt;
                playback.flush(seekAt);
            }
            segment->stalls = playback.getStalls();
            segment->stallSeconds = playback.getStallSeconds();
        }
        segment->seconds = ended - segment->started;
        int64_t link = readLinkBytes();
        if (link >= 0 && segment->linkStart >= 0 && link >= segment->linkStart) {
            segment->linkBytes = link - segment->linkStart;
        }
        if (mCached != nullptr) segment->io = readAdapterCounts(*mCached);
        if (mMode == Mode::kFfmpegCache) {
            mFfmpegCacheBytes = std::max(mFfmpegCacheBytes, measureFfmpegCacheFile());
        }
        mSegments.push_back(*segment);
        *end = cut ? SegmentEnd::kUserSeek : SegmentEnd::kPlayedOut;
        return true;
    }

    const char* modeName() const {
        switch (mMode) {
            case Mode::kLocalCache:
                return "localcache";
            case Mode::kNoCache:
                return "no-cache";
            case Mode::kFfmpegCache:
                return "ffmpeg-cache";
            case Mode::kDirect:
                return "direct";
        }
        return "";
    }

    const Options& mOptions;
    Progress* mProgress;
    Mode mMode = Mode::kLocalCache;
    std::string mName;
    std::string mNotice;
    std::unique_ptr<CachedSource> mCached;
    std::unique_ptr<CachedAVIO> mAvio;  // FFmpeg's context on mCached
    StopWatcher mStopWatcher;  // after mCached: it ends first
    std::unique_ptr<AVIOContext, IoDeleter> mDirectIo;
    std::vector<Segment> mSegments;
    std::string mFormat;
    unsigned mStreams = 0;
    int64_t mDuration = AV_NOPTS_VALUE;
    int64_t mLength = -1;
    int64_t mFfmpegCacheBytes = 0;
    double mSetUpStarted = 0;
    bool mRestarted = false;  // the content changed once and the play started over
    int64_t mSetUpLinkBytes = -1;
    int mClockStream = -1;  // the stream that paces --realtime
    Usage mUsage;
    RefusedOpens mRefused;  // by the input open last
};

// The cache's span renames (one per cache read and one per cache write) per
// MiB served to the demuxer.
double renamesPerMib(const Segment& s) {
    int64_t served = s.io.cacheBytes + s.io.fetchedServed;
    if (s.io.cacheReads < 0 || served <= 0) return 0;
    return (s.io.cacheReads + s.io.cacheWrites) / (served / (1024.0 * 1024.0));
}

// The disk space FFmpeg's cache: protocol holds: the blocks of the temporary
// "ffcache" file it keeps open (unlinked) in this process. Found by looking at
// the process's open files; it only grows while the input is open.
int64_t measureFfmpegCacheFile() {
    int64_t bytes = 0;
    std::vector<std::string> names;
    if (!localcache_support::listDirectory("/proc/self/fd/", &names)) return 0;
    for (const std::string& name : names) {
        std::string path = "/proc/self/fd/" + name;
        char target[4096];
        ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        struct stat st;
        if (strstr(target, "/ffcache") == nullptr || stat(path.c_str(), &st) != 0) continue;
        bytes += static_cast<int64_t>(st.st_blocks) * 512;
    }
    return bytes;
}

void Player::printSummary() const {
    printf("localcache_play: %s\n", mName.c_str());
    if (!mFormat.empty()) {
        printf("  content          %s, %s, %u stream%s", formatBytes(mLength).c_str(),
               mFormat.c_str(), mStreams, mStreams == 1 ? "" : "s");
        if (mDuration != AV_NOPTS_VALUE) printf(", %.1f s", mDuration / 1e6);
        printf("\n");
    }
    switch (mMode) {
        case Mode::kLocalCache:
            if (!caching()) {
                printf("  read through     whole-content responses, not cached\n");
                break;
            }
            printf("  read through     the local cache\n");
            printf("  cached at start  %s of this content\n",
                   formatBytes(mCached->getCachedAtOpen()).c_str());
            break;
        case Mode::kNoCache:
            printf("  read through     the origin directly (--no-cache)\n");
            break;
        case Mode::kFfmpegCache:
            printf("  read through     FFmpeg's cache: protocol\n");
            break;
        case Mode::kDirect:
            printf("  read through     the origin directly\n");
            break;
    }
    if (!mNotice.empty()) printf("  note             %s\n", mNotice.c_str());
    if (mOptions.realtime) {
        printf("  played           in real time, buffer %.1f s, start buffer %.1f s\n",
               mOptions.buffer, mOptions.startBuffer);
    }
    int width = 14;
    for (const Segment& s : mSegments) width = std::max(width, static_cast<int>(s.label.size()));
    printf("\n  %-*s %9s %11s %11s %9s %8s %8s %9s %10s %8s\n", width, "", "packets",
           "from cache", "from origin", "requests", "seconds", "first", "renames", "window",
           "dropped");
    printf("  %-*s %9s %11s %11s %9s %8s %8s %9s %10s %8s\n", width, "", "", "", "", "", "",
           "packet s", "per MiB", "largest", "finished");
    int64_t cache = 0, served = 0, origin = 0, requests = 0;
    for (const Segment& s : mSegments) {
        if (s.io.cacheBytes >= 0) {
            printf("  %-*s %9lld %11s %11s %9lld %8.2f %8.2f %9.2f %10s %4lld/%-3lld\n", width,
                   s.label.c_str(), static_cast<long long>(s.packets),
                   formatBytes(s.io.cacheBytes).c_str(), formatBytes(s.io.originBytes).c_str(),
                   static_cast<long long>(s.io.originRequests), s.seconds, s.firstPacketSeconds,
                   renamesPerMib(s), formatBytes(s.io.largestWindow).c_str(),
                   static_cast<long long>(s.io.dropped), static_cast<long long>(s.io.finished));
            cache += s.io.cacheBytes;
            served += s.io.cacheBytes + s.io.fetchedServed;
            origin += s.io.originBytes;
            requests += s.io.originRequests;
        } else {
            printf("  %-*s %9lld %11s %11s %9s %8.2f %8.2f\n", width, s.label.c_str(),
                   static_cast<long long>(s.packets), "-", "-", "-", s.seconds,
                   s.firstPacketSeconds);
        }
    }
    // What the user feels, and what came over the link.
    printf("\n  %-*s %8s %9s %7s %8s %12s\n", width, "", "first", "seek", "stalls", "stalled",
           "link");
    printf("  %-*s %8s %9s %7s %8s %12s\n", width, "", "packet s", "latency s", "", "s",
           "received");
    for (const Segment& s : mSegments) {
        // A seek that got no packet before the next one has neither.
        char first[32] = "-", latency[32] = "-", stalls[32] = "-", stalled[32] = "-";
        if (s.firstPacketSeconds >= 0) {
            snprintf(first, sizeof(first), "%.3f", s.firstPacketSeconds);
            if (s.seek >= 0) snprintf(latency, sizeof(latency), "%.3f", s.firstPacketSeconds);
        }
        if (s.stalls >= 0) {
            snprintf(stalls, sizeof(stalls), "%lld", static_cast<long long>(s.stalls));
            snprintf(stalled, sizeof(stalled), "%.2f", s.stallSeconds);
        }
        printf("  %-*s %8s %9s %7s %8s %12s\n", width, s.label.c_str(), first, latency, stalls,
               stalled, s.linkBytes < 0 ? "-" : formatBytes(s.linkBytes).c_str());
    }
    printf("\n  run              %.2f s of CPU (user and system), peak RSS %lld KiB\n",
           mUsage.cpuSeconds, static_cast<long long>(mUsage.peakRssKib));
    if (mMode == Mode::kFfmpegCache) {
        printf("\n  FFmpeg's cache file  %s on disk at the end\n",
               formatBytes(mFfmpegCacheBytes).c_str());
    }
    if (mCached == nullptr) return;
    printf("\n  from the cache   %s, hit ratio %.1f %%\n", formatBytes(cache).c_str(),
           served > 0 ? 100.0 * cache / served : 0.0);
    printf("  from the origin  %s in %lld requests\n", formatBytes(origin).c_str(),
           static_cast<long long>(requests));
    if (!caching()) return;
    printf("  evictions        %lld spans (%s); at most %s held\n",
           static_cast<long long>(mCached->getEvictions()),
           formatBytes(mCached->getEvictedBytes()).c_str(),
           formatBytes(mCached->getPeakSpanBytes()).c_str());
    android::LocalCache* cache_ = const_cast<CachedSource*>(mCached.get())->getCache();
    const android::CachedContent* content = cache_ != nullptr ? cache_->getContent() : nullptr;
    localcache_support::RangeSet cached;
    if (content != nullptr) {
        for (const android::CacheSpan& span : content->getSpans()) {
            cached.add(span.position, span.position + span.length);
        }
    }
    printf("\n  cache picture (# cached, + partly, . not cached):\n  %" PRIu64 " [%s] %s of %s\n",
           android::calculateKey(mOptions.url),
           localcache_tools::drawBar(mCached->getSize(), cached).c_str(),
           formatBytes(cached.total()).c_str(), formatBytes(mCached->getSize()).c_str());
}

bool Player::writeJson(const std::string& path, std::string* error) const {
    std::string out = "{\"url\": " + jsonString(mName) + ", \"mode\": " + jsonString(modeName());
    out += ", \"length\": " + std::to_string(mCached != nullptr ? mCached->getSize() : mLength);
    out += ", \"notice\": " + jsonString(mNotice);
    out += ", \"offline\": ";
    out += mCached != nullptr && mCached->isOffline() ? "true" : "false";
    out += ", \"cache_directory\": " + jsonString(android::kCacheDirectory);
    auto number = [](int64_t value) {
        return value < 0 ? std::string("null") : std::to_string(value);
    };
    // Seconds with the digits given, or null when negative (not measured).
    auto decimal = [](double value, int digits) {
        if (value < 0) return std::string("null");
        char text[48];
        snprintf(text, sizeof(text), "%.*f", digits, value);
        return std::string(text);
    };
    out += ", \"realtime\": ";
    out += mOptions.realtime ? "true" : "false";
    out += ", \"buffer_seconds\": " + decimal(mOptions.realtime ? mOptions.buffer : -1, 3);
    out += ", \"start_buffer_seconds\": " +
           decimal(mOptions.realtime ? mOptions.startBuffer : -1, 3);
    out += ", \"cpu_seconds\": " + decimal(mUsage.cpuSeconds, 3);
    out += ", \"peak_rss_kib\": " + number(mUsage.peakRssKib);
    out += ", \"passes\": [";
    for (size_t i = 0; i < mSegments.size(); ++i) {
        const Segment& s = mSegments[i];
        char seconds[32];
        snprintf(seconds, sizeof(seconds), "%.6f", s.seconds);
        char startedAt[32];
        snprintf(startedAt, sizeof(startedAt), "%.6f", s.startedAt);
        char seek[32];
        snprintf(seek, sizeof(seek), "%.3f", s.seek);
        char firstPacket[32];
        snprintf(firstPacket, sizeof(firstPacket), "%.6f", s.firstPacketSeconds);
        char renames[32];
        snprintf(renames, sizeof(renames), "%.3f", renamesPerMib(s));
        out += i == 0 ? "" : ", ";
        out += "{\"label\": " + jsonString(s.label) +
               ", \"seek\": " + (s.seek < 0 ? std::string("null") : std::string(seek)) +
               ", \"seek_at\": " + decimal(s.seekAt, 3) +
               ", \"packets\": " + std::to_string(s.packets) +
               ", \"frames\": " + std::to_string(s.frames) +
               ", \"origin_bytes\": " + number(s.io.originBytes) +
               ", \"origin_requests\": " + number(s.io.originRequests) +
               ", \"cache_bytes\": " + number(s.io.cacheBytes) +
               ", \"fetched_bytes_served\": " + number(s.io.fetchedServed) +
               ", \"refetched_bytes\": " + number(s.io.refetched) +
               ", \"cache_reads\": " + number(s.io.cacheReads) +
               ", \"cache_writes\": " + number(s.io.cacheWrites) +
               ", \"renames_per_mib\": " + (s.io.cacheReads < 0 ? "null" : std::string(renames)) +
               ", \"largest_window\": " + number(s.io.largestWindow) +
               ", \"dropped_responses\": " + number(s.io.dropped) +
               ", \"finished_responses\": " + number(s.io.finished) +
               ", \"parked_responses\": " + number(s.io.parked) +
               ", \"cut_responses\": " + number(s.io.cut) +
               ", \"retried_requests\": " + number(s.io.retried) +
               ", \"moved_requests\": " + number(s.io.moved) +
               ", \"box_requests\": " + number(s.io.boxes) +
               ", \"stalled_responses\": " + number(s.io.stalled) +
               ", \"first_packet_seconds\": " +
               (s.firstPacketSeconds < 0 ? "null" : std::string(firstPacket)) +
               ", \"seek_latency_seconds\": " +
               decimal(s.seek >= 0 ? s.firstPacketSeconds : -1, 6) +
               ", \"stalls\": " + number(s.stalls) +
               ", \"stall_seconds\": " + decimal(s.stallSeconds, 6) +
               ", \"link_bytes\": " + number(s.linkBytes) +
               ", \"seconds\": " + seconds +
               ", \"started_at\": " + startedAt + "}";
    }
    out += "]";
    out += ", \"caching\": ";
    out += caching() ? "true" : "false";
    if (caching()) {
        out += ", \"evictions\": " + std::to_string(mCached->getEvictions());
        out += ", \"evicted_bytes\": " + std::to_string(mCached->getEvictedBytes());
        out += ", \"peak_span_bytes\": " + std::to_string(mCached->getPeakSpanBytes());
        out += ", \"cached_at_open\": " + std::to_string(mCached->getCachedAtOpen());
        out += ", \"peak_disk_bytes\": " + std::to_string(mCached->getPeakSpanBytes());
    } else {
        out += ", \"peak_disk_bytes\": ";
        out += mMode == Mode::kFfmpegCache ? std::to_string(mFfmpegCacheBytes) : "null";
        out += ", \"evictions\": null, \"evicted_bytes\": null, \"peak_span_bytes\": null";
        out += ", \"cached_at_open\": null";
    }
    out += "}\n";
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    bool ok = fputs(out.c_str(), file) >= 0;
    ok = fclose(file) == 0 && ok;
    if (!ok) *error = path + ": " + strerror(errno);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int exitCode = 0;
    if (!parseOptions(argc, argv, &options, &exitCode)) return exitCode;
    gSecrets = localcache_engine::UrlSecrets(options.url);

    const std::string dir = android::kCacheDirectory;
    if (options.mode == Mode::kLocalCache && !makeDirectories(dir)) {
        fprintf(stderr, "localcache_play: the cache directory %s could not be created: %s\n",
                dir.c_str(), strerror(errno));
        return kExitOptions;
    }

    // The tool talks to the user on its own copy of stderr; the library's log
    // lines, written to stderr, go to the log file unless --log asks for them.
    gUser = fdopen(dup(STDERR_FILENO), "w");
    if (gUser == nullptr) gUser = stderr;
    std::string logPath =
            options.logPath.empty() ? defaultLogPath("localcache_play.log") : options.logPath;
    if (!options.showLog) {
        fflush(stderr);
        int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0) logFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (logFd >= 0) {
            dup2(logFd, STDERR_FILENO);
            close(logFd);
        }
    }
    av_log_set_callback(logFfmpeg);
    std::string startUpError;
    if (!installStop(&startUpError) ||
        (options.mode == Mode::kLocalCache && !localcache_engine::startUp(&startUpError))) {
        fprintf(gUser, "localcache_play: %s\n", startUpError.c_str());
        return 1;
    }

    Progress progress(!options.showLog && isatty(fileno(gUser)));
    Player player(options, &progress);
    std::string error;
    bool ok = player.setUp(&error);
    if (ok && !player.notice().empty()) {
        fprintf(gUser, "localcache_play: %s\n", player.notice().c_str());
    }
    ok = ok && player.play(&error);
    // A stop during the set-up or the play, whatever it interrupted.
    if (stopRequested()) {
        ok = false;
        error = "stopped";
    }
    progress.clear();
    if (ok) {
        player.printSummary();
        if (!options.json.empty() && !player.writeJson(options.json, &error)) ok = false;
    }
    if (!ok) fprintf(gUser, "localcache_play: %s\n", hideSecrets(error).c_str());
    fflush(stdout);
    fflush(gUser);
    if (options.keep) player.keepCache();
    return ok ? 0 : kExitFailed;
}
