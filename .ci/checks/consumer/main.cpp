// Uses an installed localcache: computes a content key, then stores bytes in
// the cache directory the library was built with and reads them back.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "LocalCache.h"

int main() {
    // The key of "abc" is fixed, whatever the build.
    if (android::calculateKey(std::string("abc")) != 4220206313085259313ULL) {
        fprintf(stderr, "consumer: wrong content key\n");
        return 1;
    }
    // The library never creates its directory; its user does.
    std::string dir = android::kCacheDirectory;
    for (size_t i = 1; i < dir.size(); ++i) {
        if (dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    }

    char bytes[1000];
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<char>(i * 7);
    int64_t read = -1;
    char back[sizeof(bytes)] = {};
    {
        android::LocalCache cache(android::String8("https://example.com/consumer.bin"),
                                  sizeof(bytes));
        if (cache.write(0, bytes, sizeof(bytes)) != static_cast<int64_t>(sizeof(bytes))) {
            fprintf(stderr, "consumer: the write to %s failed\n", dir.c_str());
            return 1;
        }
        read = cache.read(0, back, sizeof(back));
    }
    if (read != static_cast<int64_t>(sizeof(bytes)) || memcmp(back, bytes, sizeof(bytes)) != 0) {
        fprintf(stderr, "consumer: read %lld bytes, not the ones written\n",
                static_cast<long long>(read));
        return 1;
    }
    printf("consumer: stored and read back %zu bytes in %s\n", sizeof(bytes), dir.c_str());
    return 0;
}
