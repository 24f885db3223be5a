// Shared helpers for the tests: a fixture that owns an empty cache directory,
// file helpers that work on real files in it, and a capture of the log lines
// the library writes to stderr.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LocalCache.h"

namespace localcache_test {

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

// Removes a file or a whole directory tree; a missing path is no error.
inline void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                removeTree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Creates the cache directory (and its parents) when missing.
inline void makeCacheDir() {
    std::string dir = cacheDir();
    for (size_t i = 1; i < dir.size(); ++i) {
        if (dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    }
}

// Empties the cache directory, keeping the directory itself.
inline void emptyCacheDir() {
    makeCacheDir();
    std::string dir = cacheDir();
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
        for (const std::string& name : names) removeTree(dir + name);
    }
}

// The names in the cache directory, sorted, without "." and "..".
inline std::vector<std::string> listDir() {
    std::vector<std::string> names;
    if (DIR* d = opendir(cacheDir().c_str())) {
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The names in the cache directory that contain ".span", sorted.
inline std::vector<std::string> listSpanFiles() {
    std::vector<std::string> names;
    for (const std::string& name : listDir()) {
        if (name.find(".span") != std::string::npos) names.push_back(name);
    }
    return names;
}

inline bool writeFile(const std::string& path, const std::string& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

inline std::string readFile(const std::string& path) {
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, n);
    fclose(file);
    return bytes;
}

inline bool fileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline long long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Deterministic bytes for a content: the byte at position p depends on the
// seed and p only, so any range can be checked against it.
inline unsigned char contentByte(uint64_t seed, int64_t position) {
    uint64_t x = seed * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(position);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<unsigned char>(x);
}

inline std::string contentBytes(uint64_t seed, int64_t position, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(contentByte(seed, position + static_cast<int64_t>(i)));
    }
    return bytes;
}

// Captures what the library logs: while it lives, stderr goes to a temporary
// file; lines() returns the lines written so far, without their line feeds.
class LogCapture {
  public:
    LogCapture() {
        fflush(stderr);
        mSaved = dup(STDERR_FILENO);
        char name[] = "/tmp/localcache-log-XXXXXX";
        mFd = mkstemp(name);
        unlink(name);
        dup2(mFd, STDERR_FILENO);
    }
    ~LogCapture() { restore(); }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::string text = this->text();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            result.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }

    std::string text() const {
        std::string text;
        if (mFd < 0) return mFinal;
        char buffer[65536];
        off_t offset = 0;
        ssize_t n;
        while ((n = pread(mFd, buffer, sizeof(buffer), offset)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return text;
    }

    bool contains(const std::string& line) const {
        std::vector<std::string> all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // Stops capturing; the text stays readable.
    void restore() {
        if (mFd < 0) return;
        mFinal = text();
        fflush(stderr);
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
        close(mFd);
        mFd = -1;
    }

  private:
    int mSaved = -1;
    int mFd = -1;
    std::string mFinal;
};

// A fixture that owns an empty cache directory for each test.
class CacheDirTest : public testing::Test {
  protected:
    void SetUp() override { emptyCacheDir(); }
    void TearDown() override { emptyCacheDir(); }
};

}  // namespace localcache_test
