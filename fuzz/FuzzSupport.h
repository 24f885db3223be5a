// What the fuzz targets share: a check that stops the run with a message (the
// fuzzer then keeps the input that failed), and an empty cache directory for
// each input.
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

// Makes the cache directory when missing and empties it.
inline void startInput() {
    localcache_test::emptyCacheDir();
}

}  // namespace localcache_fuzz
