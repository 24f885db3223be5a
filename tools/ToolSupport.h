// Helpers shared by the demo and the inspector: parsing span file names in any
// directory, listing the span files of a directory in the order the start-up
// scan meets them, byte counts for people, the text bar of a content's cached
// bytes, and the tools' log files. Files and directories come from Files.h,
// which the tests share.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Files.h"
#include "LocalCache.h"
#include "RangeSet.h"

namespace localcache_tools {

// The four numbers of a span file name.
struct SpanName {
    uint64_t key = 0;
    int64_t position = 0;
    int64_t length = 0;
    int64_t lastAccessTimeStamp = 0;
};

// Parses a span file name without its directory: "<key>_<pos>_<len>_<time>"
// by the library's own rules; text after the fourth number is not examined.
// Whether the name holds ".span" is the caller's test.
inline bool parseSpanName(const char* name, SpanName* span) {
    return android::CacheSpan::parseFileName(name, &span->key, &span->position, &span->length,
                                             &span->lastAccessTimeStamp);
}

// A span file as found on disk.
struct SpanFile {
    std::string name;
    SpanName span;
    int64_t fileSize = -1;  // -1 when stat fails
};

// The span files of dir whose names parse, in listing order.
inline std::vector<SpanFile> listSpanFiles(const std::string& dir) {
    std::vector<std::string> names;
    std::vector<SpanFile> files;
    if (!localcache_support::listDirectory(dir, &names)) return files;
    for (const std::string& name : names) {
        SpanFile file;
        if (name.find(".span") == std::string::npos) continue;
        if (!parseSpanName(name.c_str(), &file.span)) continue;
        struct stat st;
        file.name = name;
        if (stat((dir + name).c_str(), &st) == 0) file.fileSize = st.st_size;
        files.push_back(file);
    }
    return files;
}

// A byte count for people: "512 B", "64.0 KiB", "48.0 MiB", "1.50 GiB".
inline std::string formatBytes(int64_t bytes) {
    char text[64];
    double value = static_cast<double>(bytes);
    if (bytes < 0) {
        snprintf(text, sizeof(text), "%lld B", static_cast<long long>(bytes));
    } else if (bytes < 1024) {
        snprintf(text, sizeof(text), "%lld B", static_cast<long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        snprintf(text, sizeof(text), "%.1f KiB", value / 1024);
    } else if (bytes < 1024LL * 1024 * 1024) {
        snprintf(text, sizeof(text), "%.1f MiB", value / (1024 * 1024));
    } else {
        snprintf(text, sizeof(text), "%.2f GiB", value / (1024.0 * 1024 * 1024));
    }
    return text;
}

constexpr int kBarColumns = 64;

// The cached bytes of a content of size bytes as a bar of kBarColumns marks
// (fewer for a content of fewer bytes): '#' for a column whose bytes are all
// cached, '+' for one partly cached, '.' for one with no cached byte.
inline std::string drawBar(int64_t size, const localcache_support::RangeSet& cached) {
    if (size <= 0) size = cached.end();
    int64_t columns = std::min<int64_t>(kBarColumns, std::max<int64_t>(size, 1));
    std::string bar;
    for (int64_t c = 0; c < columns; ++c) {
        // size / columns * c + size % columns * c / columns never overflows.
        int64_t from = size / columns * c + size % columns * c / columns;
        int64_t to = size / columns * (c + 1) + size % columns * (c + 1) / columns;
        int64_t bytes = cached.covered(from, to);
        bar += bytes == 0 ? '.' : bytes == to - from ? '#' : '+';
    }
    return bar;
}

// A tool's log file, fileName in the parent of the compiled-in cache
// directory (the build tree, on the host).
inline std::string defaultLogPath(const std::string& fileName) {
    return localcache_support::parentDirectory(android::kCacheDirectory) + fileName;
}

}  // namespace localcache_tools
