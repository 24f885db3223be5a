/*
 * Samples the player's own process through /proc and getrusage: bytes received, CPU time, peak
 * memory and the disk blocks of FFmpeg's cache file. The functions share no state, and each call
 * reads the current values afresh, so the traffic of an interval is the difference of two
 * readings.
 */
#include "Measurement.h"

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Files.h"

namespace localcache_play {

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
        // Names are padded with spaces on the left, so "    lo" must be skipped to its first
        // letter before comparing.
        if (strcmp(line + strspn(line, " "), "lo") == 0) continue;
        unsigned long long received = 0;
        // Gives up on the whole sum, since a total lacking one interface would look like a valid
        // count.
        if (sscanf(colon + 1, "%llu", &received) != 1) return -1;
        total += static_cast<int64_t>(received);
    }
    return total;
}

Usage readUsage() {
    Usage usage;
    rusage self;
    if (getrusage(RUSAGE_SELF, &self) != 0) return usage;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    usage.cpuSeconds = seconds(self.ru_utime) + seconds(self.ru_stime);
    usage.peakRssKib = self.ru_maxrss;  // KiB on Linux
    return usage;
}

int64_t measureFfmpegCacheFile() {
    int64_t bytes = 0;
    std::vector<std::string> names;
    if (!localcache_support::listDirectory("/proc/self/fd/", &names)) return 0;
    for (const std::string& name : names) {
        std::string path = "/proc/self/fd/" + name;
        char target[4096];
        // readlink adds no terminator, so one byte is kept for it.
        ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        struct stat st;
        // Matched as a substring because Linux appends " (deleted)" to the target of an unlinked
        // file. stat goes through the /proc link, which still reaches the open file when its name
        // is gone.
        if (strstr(target, "/ffcache") == nullptr || stat(path.c_str(), &st) != 0) continue;
        // Counts allocated space, not length: 8 blocks are 4096 bytes, and holes in a sparse file
        // add nothing.
        bytes += static_cast<int64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
    }
    return bytes;
}

}  // namespace localcache_play
