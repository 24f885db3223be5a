// The cache directory compiled into the library and the files in it, for the
// tests, the harnesses and the fuzz targets. The plain file helpers come from
// the tools' Files.h, so tools and tests share one copy.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

#include "Files.h"
#include "LocalCache.h"

namespace localcache_test {

using localcache_support::fileExists;
using localcache_support::fileSize;
using localcache_support::listDir;
using localcache_support::listDirectory;
using localcache_support::makeDirectories;
using localcache_support::readAll;
using localcache_support::readFile;
using localcache_support::removeTree;
using localcache_support::writeAll;
using localcache_support::writeFile;

inline std::string cacheDir() {
    return android::kCacheDirectory;
}
inline std::string cachePath(const std::string& name) {
    return cacheDir() + name;
}
inline std::string indexPath() {
    return android::kIndexFileName;
}

// The text of a String8, for comparisons and messages.
inline std::string text(const android::String8& s) {
    return std::string(s.c_str(), s.length());
}

// The names in the cache directory, sorted.
inline std::vector<std::string> listDir() {
    return listDir(cacheDir());
}

// The names in the cache directory that contain ".span", sorted.
inline std::vector<std::string> listSpanFiles() {
    std::vector<std::string> names;
    for (const std::string& name : listDir()) {
        if (name.find(".span") != std::string::npos) names.push_back(name);
    }
    return names;
}

// Creates the cache directory (and its parents) when missing.
inline void makeCacheDir() {
    makeDirectories(cacheDir());
}

// Empties the cache directory, keeping the directory itself.
inline void emptyCacheDir() {
    makeCacheDir();
    for (const std::string& name : listDir()) removeTree(cachePath(name));
}

// Limits the size to which this process may grow a file (RLIMIT_FSIZE), as a
// full disk does; RLIM_INFINITY lifts the limit. A write past it fails or is
// short where SIGXFSZ is ignored (runInChild's children ignore it).
inline bool limitFileSize(rlim_t limit) {
    struct rlimit rl = {limit, RLIM_INFINITY};
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

}  // namespace localcache_test
