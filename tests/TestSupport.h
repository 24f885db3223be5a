// Shared helpers for the tests: a fixture that owns an empty cache directory,
// file helpers that work on real files in it, and a capture of the log lines
// the library writes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LocalCache.h"

// The name under which a test binary that replaces a C library call finds the
// library's own definition with dlsym(RTLD_NEXT, ...). With large-file support
// glibc binds open, pread, readdir and their kin to their "64" names, the
// replacement included; on 32-bit ABIs the plain ones take 32-bit offsets.
#if defined(__USE_FILE_OFFSET64)
#define LOCALCACHE_LIBC_SYMBOL(name) #name "64"
#else
#define LOCALCACHE_LIBC_SYMBOL(name) #name
#endif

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

// Log capture at the log call itself. Every test binary links
// tests/LogCapture.cpp, which takes the place of the platform's
// __android_log_print: while a capture is active, each call appends its line,
// "<L>/<tag>: <message>\n", to the capture's file in one write, then passes the
// message on to the platform's log. The lines are thus the same whichever
// platform layer the build uses (the platform's own liblog prints another
// format and drops debug lines). Captures nest; the newest one gets the lines.
void pushLogCaptureFd(int fd);
void popLogCaptureFd(int fd);

// The (position, length) of each span the open content holds.
inline std::vector<std::pair<int64_t, int64_t>> spansOf(const android::LocalCache& cache) {
    std::vector<std::pair<int64_t, int64_t>> spans;
    if (cache.getContent() == nullptr) return spans;
    for (const android::CacheSpan& span : cache.getContent()->getSpans()) {
        spans.emplace_back(span.getPosition(), span.getLength());
    }
    return spans;
}

// Captures what the library logs while it lives: lines() returns the lines
// logged so far, without their line feeds. Meanwhile stderr, where the
// platform's log prints its own lines, goes to a second file:
// platformText() returns what was printed there.
//
// A child forked while a capture is active logs into the same file. A child
// whose files are limited in size (RLIMIT_FSIZE) should capture into a pipe
// instead: LogCapture(fd) sends the lines to fd and leaves stderr alone.
class LogCapture {
  public:
    LogCapture() {
        mFd = temporaryFile();
        fflush(stderr);
        mSaved = dup(STDERR_FILENO);
        mPlatformFd = temporaryFile();
        if (mSaved >= 0 && mPlatformFd >= 0) dup2(mPlatformFd, STDERR_FILENO);
        pushLogCaptureFd(mFd);
    }
    explicit LogCapture(int fd) : mFd(fd), mOwnsFd(false) { pushLogCaptureFd(mFd); }
    ~LogCapture() { restore(); }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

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

    std::string text() const { return mActive && mOwnsFd ? readAll(mFd) : mFinal; }

    // What the platform's log printed to stderr meanwhile.
    std::string platformText() const {
        if (!mActive) return mFinalPlatform;
        fflush(stderr);
        return readAll(mPlatformFd);
    }

    bool contains(const std::string& line) const {
        std::vector<std::string> all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // Stops capturing; the text stays readable.
    void restore() {
        if (!mActive) return;
        popLogCaptureFd(mFd);
        mActive = false;
        if (!mOwnsFd) return;
        mFinal = readAll(mFd);
        close(mFd);
        fflush(stderr);
        mFinalPlatform = readAll(mPlatformFd);
        if (mSaved >= 0) {
            dup2(mSaved, STDERR_FILENO);
            close(mSaved);
        }
        if (mPlatformFd >= 0) close(mPlatformFd);
    }

  private:
    static int temporaryFile() {
#if defined(__ANDROID__)
        char name[] = "/data/local/tmp/localcache-log-XXXXXX";  // a device has no /tmp
#else
        char name[] = "/tmp/localcache-log-XXXXXX";
#endif
        int fd = mkstemp(name);
        if (fd >= 0) unlink(name);
        // Every line goes to the end, also when a forked child adds some.
        if (fd >= 0) fcntl(fd, F_SETFL, O_APPEND);
        return fd;
    }

    static std::string readAll(int fd) {
        std::string text;
        if (fd < 0) return text;
        char buffer[65536];
        off_t offset = 0;
        ssize_t n;
        while ((n = pread(fd, buffer, sizeof(buffer), offset)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return text;
    }

    int mFd = -1;
    bool mOwnsFd = true;
    bool mActive = true;
    int mSaved = -1;
    int mPlatformFd = -1;
    std::string mFinal;
    std::string mFinalPlatform;
};

// A fixture that owns an empty cache directory for each test.
class CacheDirTest : public testing::Test {
  protected:
    void SetUp() override { emptyCacheDir(); }
    void TearDown() override { emptyCacheDir(); }
};

}  // namespace localcache_test
