#include "Progress.h"

#include <stdio.h>

#include <algorithm>

#include "Clock.h"
#include "Messages.h"
#include "ToolSupport.h"

namespace localcache_play {

// 0.1 s between redraws: the bar looks live, and drawing costs nothing beside
// the demuxing.
constexpr double kRedrawSeconds = 0.1;
// The line clear() wipes; the bar's 40 marks and the figures beside it (95
// columns in all) stay within it.
constexpr int kLineColumns = 100;
constexpr int kBarColumns = 40;

void Progress::show(const std::string& label, int64_t position, int64_t length, int64_t fromCache,
                    int64_t fromFetches, int64_t origin) {
    if (!mEnabled) return;
    double now = nowSeconds();
    if (now - mShown < kRedrawSeconds) return;
    mShown = now;
    int filled =
            length > 0
                    ? static_cast<int>(std::min<int64_t>(position, length) * kBarColumns / length)
                    : 0;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kBarColumns, '.');
    int64_t served = fromCache + fromFetches;
    FILE* user = getUserStream();
    fprintf(user, "\r%-12s [%s] %5.1f %%  hit %5.1f %%  origin %-10s", label.c_str(), bar.c_str(),
            length > 0 ? 100.0 * static_cast<double>(std::min<int64_t>(position, length)) /
                                 static_cast<double>(length)
                       : 0.0,
            served > 0 ? 100.0 * static_cast<double>(fromCache) / static_cast<double>(served) : 0.0,
            localcache_tools::formatBytes(origin).c_str());
    fflush(user);
    mDirty = true;
}

void Progress::clear() {
    if (!mDirty) return;
    fprintf(getUserStream(), "\r%*s\r", kLineColumns, "");
    fflush(getUserStream());
    mDirty = false;
}

}  // namespace localcache_play
