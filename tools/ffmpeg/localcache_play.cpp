// localcache_play: plays a real media file or URL through the local cache with
// FFmpeg's demuxers, and shows what the cache and the origin did.
//
// Every packet is demuxed (and decoded with --decode); the demuxer's own reads
// and seeks go through the engine's FFmpeg binding. --no-cache reads the
// origin directly and --via ffmpeg-cache through FFmpeg's cache: protocol, for
// comparisons. Flat out by default; --realtime paces the demuxer like a player
// with a bounded buffer (Playback.h), and --seek-at seeks like a user at given
// times.
//
// The parts, one job each: PlayOptions (the command line), StopSignal (the
// stop and the user's seek), Messages (what the user sees, masked), Player
// (the play), Playback (the real-time model), ContentOnly (nothing but the
// content is opened), Ffmpeg (FFmpeg's handles, framemd5, decoders),
// Measurement (link bytes, CPU, memory, disk), Report (the summary and the
// JSON), Progress (the bar). This file sets them up in order.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "Files.h"
#include "LocalCache.h"
#include "Messages.h"
#include "OpenUrl.h"
#include "PlayOptions.h"
#include "Player.h"
#include "Progress.h"
#include "Report.h"
#include "StopSignal.h"
#include "ToolSupport.h"

using namespace localcache_play;

int main(int argc, char** argv) {
    PlayOptions options;
    int exitCode = 0;
    if (!parseOptions(argc, argv, &options, &exitCode)) return exitCode;
    setSecrets(options.url);

    const std::string dir = android::kCacheDirectory;
    if (options.mode == Mode::kLocalCache && !localcache_support::makeDirectories(dir)) {
        fprintf(stderr, "localcache_play: the cache directory %s could not be created: %s\n",
                dir.c_str(), strerror(errno));
        return kExitOptions;
    }

    // The tool talks to the user on its own copy of stderr; the library's log
    // lines, written to stderr, go to the log file unless --log asks for them.
    openUserStream();
    FILE* user = getUserStream();
    std::string logPath = options.logPath.empty()
                                  ? localcache_tools::defaultLogPath("localcache_play.log")
                                  : options.logPath;
    if (!options.showLog) {
        fflush(stderr);
        int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0) logFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (logFd >= 0) {
            dup2(logFd, STDERR_FILENO);
            close(logFd);
        }
    }
    routeFfmpegLog();
    std::string startUpError;
    if (!installStop(&startUpError) ||
        (options.mode == Mode::kLocalCache && !localcache_engine::startUp(&startUpError))) {
        fprintf(user, "localcache_play: %s\n", startUpError.c_str());
        return kExitFailed;
    }

    Progress progress(!options.showLog && isatty(fileno(user)));
    Player player(options, &progress);
    std::string error;
    bool ok = player.setUp(&error);
    if (ok && !player.getNotice().empty()) {
        fprintf(user, "localcache_play: %s\n", player.getNotice().c_str());
    }
    ok = ok && player.play(&error);
    // A stop during the set-up or the play, whatever it interrupted.
    if (stopRequested()) {
        ok = false;
        error = "stopped";
    }
    progress.clear();
    if (ok) {
        PlayReport report = player.getReport();
        printSummary(report);
        if (!options.json.empty() && !writeJson(report, options.json, &error)) ok = false;
    }
    if (!ok) fprintf(user, "localcache_play: %s\n", hideSecrets(error).c_str());
    fflush(stdout);
    fflush(user);
    if (options.keep) player.keepCache();
    return ok ? 0 : kExitFailed;
}
