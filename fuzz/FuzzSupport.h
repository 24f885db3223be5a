// What the fuzz targets share: a check that stops the run with a message (the
// fuzzer then keeps the input that failed), and the cache directory made once.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ReliabilityModel.h"

namespace localcache_fuzz {

// libFuzzer may close stderr (-close_fd_mask=2) to silence the library's log,
// so a failure is told on stdout too.
inline void require(bool condition, const std::string& what) {
    if (condition) return;
    printf("localcache fuzz check failed: %s\n", what.c_str());
    fflush(stdout);
    fprintf(stderr, "localcache fuzz check failed: %s\n", what.c_str());
    abort();
}

inline void requireEmpty(const std::string& error) {
    require(error.empty(), error);
}

// Makes the cache directory on the first call and empties it on every call.
inline void startInput() {
    static bool made = false;
    if (!made) {
        localcache_reliability::resetCacheDirectory();
        made = true;
        return;
    }
    localcache_reliability::resetCacheDirectory();
}

}  // namespace localcache_fuzz
