// A progress bar on the user's terminal while a segment plays: its position
// in the content, the hit ratio and the origin's bytes, redrawn at most ten
// times a second on one line, which clear() wipes before anything else is
// printed.
#pragma once

#include <stdint.h>

#include <string>

namespace localcache_play {

class Progress {
  public:
    // enabled: whether to draw at all (the user's stream is a terminal and
    // the library's log lines do not share it).
    explicit Progress(bool enabled) : mEnabled(enabled) {}

    // fromCache and fromFetches are the bytes served by each; origin the
    // bytes received.
    void show(const std::string& label, int64_t position, int64_t length, int64_t fromCache,
              int64_t fromFetches, int64_t origin);

    void clear();

  private:
    bool mEnabled;
    bool mDirty = false;
    double mShown = 0;
};

}  // namespace localcache_play
