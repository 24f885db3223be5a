/*
 * Turns the command line into a PlayOptions in one pass from left to right, then checks the rules
 * that span several options. A false return means the program should end with the exit code that
 * was set, the text for the user having been printed already. Values are checked as they are read,
 * by parseSize and parseSeconds for numbers, while the need for --realtime and the order of the
 * two buffer sizes wait until the end, so options may come in any order.
 */
#include "PlayOptions.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace localcache_play {
namespace {

// Printed to stdout for --help and to stderr after an error message. The defaults in parentheses
// are plain text, so they have to be changed together with the values they describe.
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

// A byte rate: a number, with K, M or G for KiB, MiB or GiB.
bool parseSize(const char* text, int64_t* bytes) {
    char* end = nullptr;
    // strtod reports a range error only through errno and never clears it, so an old value would
    // look like a failure.
    errno = 0;
    double value = strtod(text, &end);
    // end == text means that no number was found, as in "M" or an empty string.
    if (errno != 0 || end == text || value < 0) return false;
    // Without a suffix the number is in bytes. Just one letter is consumed, so "1.5M" gives
    // 1572864 while "1MB" fails the check for the end of the text.
    double unit = 1;
    if (*end == 'K' || *end == 'k')
        unit = 1024.0, ++end;
    else if (*end == 'M' || *end == 'm')
        unit = 1024.0 * 1024, ++end;
    else if (*end == 'G' || *end == 'g')
        unit = 1024.0 * 1024 * 1024, ++end;
    // The limit keeps the product well inside int64_t before the cast, and also turns away "inf".
    // *bytes is left untouched on failure.
    if (*end != '\0' || value * unit > 1e15) return false;
    *bytes = static_cast<int64_t>(value * unit);
    return true;
}

// Seconds from 0 up to (not including) 1e9 at the start of text; *end is set
// after them.
bool parseSeconds(const char* text, double* seconds, char** end) {
    // Cleared first for the same reason as in parseSize.
    errno = 0;
    *seconds = strtod(text, end);
    // Leaves the text after the number to the caller, which lets --seek-at find its ':' there and
    // the other options insist on the end of the string.
    return errno == 0 && *end != text && *seconds >= 0 && *seconds < 1e9;
}

}  // namespace

// These strings are also what --via compares its value with, so renaming one changes the command
// line.
const char* getModeName(Mode mode) {
    switch (mode) {
        case Mode::kLocalCache:
            return "localcache";
        case Mode::kNoCache:
            return "no-cache";
        case Mode::kFfmpegCache:
            return "ffmpeg-cache";
        case Mode::kDirect:
            return "direct";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch,
    // compilers can warn when a new mode is left out.
    return "";
}

// On success *exitCode is not written, so the caller may read it only after a false return.
// *options may be partly filled when parsing fails.
bool parseOptions(int argc, char** argv, PlayOptions* options, int* exitCode) {
    bool pacing = false;  // an option that needs --realtime
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* text = nullptr;
        // Takes the next argument as the value and moves i past it, so the loop doesn't read it as
        // an option. Whatever follows is taken, even with a leading dash: "--json --keep" names a
        // file "--keep". It returns false at the end of the line and leaves text null, so the
        // tests below call it first and rely on && to stop there.
        auto value = [&]() {
            if (i + 1 >= argc) return false;
            text = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            // Acts as soon as it is met, so arguments after it are not looked at, but a bad option
            // before it still ends with an error.
            fputs(kUsage, stdout);
            *exitCode = 0;
            return false;
        } else if (arg == "--passes") {
            // atoi gives 0 for text that is no number, which the lower bound then refuses.
            ok = value() && (options->passes = atoi(text)) >= 1 && options->passes <= 1000;
        } else if (arg == "--seek") {
            char* end = nullptr;
            double seconds = 0;
            ok = value() && parseSeconds(text, &seconds, &end) && *end == '\0';
            // Kept in the order given, unlike the --seek-at list, which is sorted below.
            if (ok) options->seeks.push_back(seconds);
        } else if (arg == "--realtime") {
            options->realtime = true;
        } else if (arg == "--buffer" || arg == "--start-buffer") {
            char* end = nullptr;
            double seconds = 0;
            // Stricter than parseSeconds, which accepts 0.
            ok = value() && parseSeconds(text, &seconds, &end) && *end == '\0' && seconds > 0;
            if (ok) (arg == "--buffer" ? options->buffer : options->startBuffer) = seconds;
            // Only noted here, since --realtime may still follow.
            pacing = true;
        } else if (arg == "--seek-at") {
            char* end = nullptr;
            UserSeek seek;
            // Both halves share end: for "10:95.5" the first call stops at the ':', and the second
            // starts one character later and must reach the end of the string, giving wall 10 and
            // position 95.5.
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
            // The test for more than 0 comes after the cast to whole bytes, so "0.5" is refused as
            // well as "0".
            ok = value() && parseSize(text, &options->limitRate) && options->limitRate > 0;
        } else if (arg == "--ca-file") {
            ok = value() && *text != '\0';
            if (ok) options->caFile = text;
        } else if (arg == "--no-cache") {
            // Writes the same field as --via, so the later of the two on the command line wins.
            options->mode = Mode::kNoCache;
        } else if (arg == "--via") {
            bool named = value();
            ok = false;
            // Only these two modes can be named here; "no-cache" and "direct" are refused although
            // getModeName knows them.
            for (Mode mode : {Mode::kLocalCache, Mode::kFfmpegCache}) {
                if (named && strcmp(text, getModeName(mode)) == 0) {
                    options->mode = mode;
                    ok = true;
                }
            }
        } else if (arg == "--keep") {
            options->keep = true;
        } else if (arg == "--log") {
            options->showLog = true;
        } else if (arg == "--log-file") {
            ok = value() && *text != '\0';
            if (ok) options->logPath = text;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            // A lone "-" does not get here and is taken as the input. Since there is no "--"
            // marker, a file whose name starts with a dash has to be given with a path, such as
            // "./-a.mp4".
            fprintf(stderr, "localcache_play: unknown option %s\n%s", arg.c_str(), kUsage);
            *exitCode = kExitOptions;
            return false;
        } else if (options->url.empty()) {
            options->url = arg;
        } else {
            // A second input is refused, with the same message as a bad value.
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "localcache_play: %s: a missing or bad value\n%s", arg.c_str(), kUsage);
            *exitCode = kExitOptions;
            return false;
        }
    }
    // Holds the first rule that is broken, so one message is printed even when several apply.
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
    // Puts the seeks in the order of their wall times, whatever the order on the command line. The
    // sort is stable, so two seeks at the same time stay as the user gave them: 20:5, 10:60, 10:30
    // becomes 10:60, 10:30, 20:5.
    std::stable_sort(options->userSeeks.begin(), options->userSeeks.end(),
                     [](const UserSeek& a, const UserSeek& b) { return a.wall < b.wall; });
    return true;
}

}  // namespace localcache_play
