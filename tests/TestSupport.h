// What the tests share: the cache directory and the files in it, the true
// bytes of a content, a capture of the lines the library logs, a way to run
// code in a child process, the seeds, random numbers and figures of the
// reliability harnesses, and a fixture that owns an empty cache directory.
// Everything but the fixture works without a test framework, so the fuzz
// targets use it too: they define LOCALCACHE_TEST_WITHOUT_GTEST.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#if !defined(LOCALCACHE_TEST_WITHOUT_GTEST)
#include <gtest/gtest.h>
#endif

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

// Where a sanitizer writes its reports; present only in a sanitized build.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace localcache_test {

// ---------------------------------------------------------------------------
// The cache directory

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

// ---------------------------------------------------------------------------
// Files and directories

inline bool fileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline long long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Writes every byte to fd; false when a write fails.
inline bool writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool writeAll(int fd, const std::string& bytes) {
    return writeAll(fd, bytes.data(), bytes.size());
}

// Creates or replaces the file with these bytes.
inline bool writeFile(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes);
    return close(fd) == 0 && ok;
}

// Sets *bytes to the file's bytes; false (and no bytes) when it does not open.
inline bool readFile(const std::string& path, std::string* bytes) {
    bytes->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) bytes->append(buffer, static_cast<size_t>(n));
    close(fd);
    return true;
}

// The file's bytes; empty when it does not open.
inline std::string readFile(const std::string& path) {
    std::string bytes;
    readFile(path, &bytes);
    return bytes;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> listDir(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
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

// Removes a file or a whole directory tree; a missing path is no error.
inline void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : listDir(path)) removeTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Creates the directory and its parents when missing.
inline void makeDirectories(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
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

// ---------------------------------------------------------------------------
// The true bytes of a content

// The byte at position p of the content with this seed; any range can be
// checked against it without keeping the bytes. Positions wrap at the ends
// of the 64-bit range, as span positions may.
inline unsigned char contentByte(uint64_t seed, uint64_t position) {
    uint64_t x = seed * 0x9e3779b97f4a7c15ULL + position;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<unsigned char>(x);
}

inline void fillContentBytes(uint64_t seed, int64_t position, unsigned char* out, size_t size) {
    for (size_t i = 0; i < size; ++i) out[i] = contentByte(seed, static_cast<uint64_t>(position) + i);
}

inline std::string contentBytes(uint64_t seed, int64_t position, size_t size) {
    std::string bytes(size, '\0');
    fillContentBytes(seed, position, reinterpret_cast<unsigned char*>(&bytes[0]), size);
    return bytes;
}

// ---------------------------------------------------------------------------
// The library's log

// The lines of a text, without their line feeds.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The lines the library logs for a message, at debug and at error level.
inline std::string debugLine(const std::string& message) {
    return "D/LocalCache: " + message;
}
inline std::string errorLine(const std::string& message) {
    return "E/LocalCache: " + message;
}

// The error lines ("E/<tag>: ...") of a log's text.
inline std::vector<std::string> errorLines(const std::string& text) {
    std::vector<std::string> errors;
    for (const std::string& line : splitLines(text)) {
        if (line.compare(0, 2, "E/") == 0) errors.push_back(line);
    }
    return errors;
}

inline uint64_t countOccurrences(const std::string& text, const char* needle) {
    uint64_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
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

// Captures what the library logs while it lives: lines() returns the lines
// logged so far, without their line feeds, and take() the text logged since
// its last call. Meanwhile stderr, where the platform's log prints its own
// lines, goes to a second file: platformText() returns what was printed
// there. Sanitizer reports still go to the real stderr.
//
// A child forked while a capture is active logs into the same file. A process
// whose files are limited in size (RLIMIT_FSIZE) loses the lines a file cannot
// take: LogCapture(LogCapture::kPipe) sends them into a pipe of 1 MiB
// instead, which take() and text() read out (a full pipe drops lines rather
// than stopping the library), and stderr to /dev/null. LogCapture(fd) sends
// the lines to fd and leaves stderr alone.
class LogCapture {
  public:
    enum Keep { kFile, kPipe };

    explicit LogCapture(Keep keep = kFile) : mKeep(keep) {
        if (keep == kPipe) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
                fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
                mRead = ends[0];
                mFd = ends[1];
            }
            takeStderr(open("/dev/null", O_WRONLY | O_CLOEXEC));
        } else {
            mFd = temporaryFile();
            takeStderr(temporaryFile());
        }
        pushLogCaptureFd(mFd);
    }
    explicit LogCapture(int fd) : mFd(fd), mOwnsFd(false) { pushLogCaptureFd(mFd); }
    ~LogCapture() { restore(); }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return splitLines(text()); }

    std::string text() const {
        if (!mActive || !mOwnsFd) return mFinal;
        if (mKeep == kPipe) return drainPipe();
        return readFrom(mFd, 0);
    }

    // The text logged since the last call.
    std::string take() {
        std::string since;
        if (mKeep == kFile && mActive && mOwnsFd) {
            since = readFrom(mFd, mTaken);
        } else {
            std::string all = text();
            since = all.substr(std::min(mTaken, all.size()));
        }
        mTaken += since.size();
        return since;
    }

    // What the platform's log printed to stderr meanwhile (nothing for kPipe).
    std::string platformText() const {
        if (!mActive) return mFinalPlatform;
        fflush(stderr);
        return readFrom(mPlatformFd, 0);
    }

    bool contains(const std::string& line) const {
        std::vector<std::string> all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // Stops capturing; the text stays readable.
    void restore() {
        if (!mActive) return;
        popLogCaptureFd(mFd);
        if (!mOwnsFd) {
            mActive = false;
            return;
        }
        mFinal = text();
        mActive = false;
        close(mFd);
        if (mRead >= 0) close(mRead);
        fflush(stderr);
        if (mKeep == kFile) mFinalPlatform = readFrom(mPlatformFd, 0);
        giveStderrBack();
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

    static std::string readFrom(int fd, size_t offset) {
        std::string text;
        if (fd < 0) return text;
        char buffer[65536];
        ssize_t n;
        while ((n = pread(fd, buffer, sizeof(buffer), static_cast<off_t>(offset))) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            offset += static_cast<size_t>(n);
        }
        return text;
    }

    // The lines the pipe holds join those read before.
    std::string drainPipe() const {
        char buffer[65536];
        ssize_t n;
        while (mRead >= 0 && (n = read(mRead, buffer, sizeof(buffer))) > 0) {
            mFinal.append(buffer, static_cast<size_t>(n));
        }
        return mFinal;
    }

    // Points stderr at fd, and the first capture to do so points the
    // sanitizers' reports at the real stderr.
    void takeStderr(int fd) {
        fflush(stderr);
        mPlatformFd = fd;
        mSaved = dup(STDERR_FILENO);
        if (mSaved < 0 || fd < 0) return;
        if (sStderrTaken++ == 0 && __sanitizer_set_report_fd != nullptr) {
            sReportFd = dup(STDERR_FILENO);
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(sReportFd)));
        }
        dup2(fd, STDERR_FILENO);
        mTookStderr = true;
    }

    void giveStderrBack() {
        if (mTookStderr) {
            dup2(mSaved, STDERR_FILENO);
            if (--sStderrTaken == 0 && sReportFd >= 0) {
                __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(2)));
                close(sReportFd);
                sReportFd = -1;
            }
        }
        if (mSaved >= 0) close(mSaved);
        if (mPlatformFd >= 0) close(mPlatformFd);
    }

    static inline int sStderrTaken = 0;
    static inline int sReportFd = -1;

    Keep mKeep = kFile;
    int mFd = -1;
    int mRead = -1;  // the pipe's end, for kPipe
    bool mOwnsFd = true;
    bool mActive = true;
    bool mTookStderr = false;
    int mSaved = -1;
    int mPlatformFd = -1;
    size_t mTaken = 0;
    mutable std::string mFinal;  // for kPipe, also what was read while active
    std::string mFinalPlatform;
};

inline std::vector<std::string> errorLines(const LogCapture& log) {
    return errorLines(log.text());
}

// ---------------------------------------------------------------------------
// Child processes

// How a child process ended and what it left.
struct ChildResult {
    // Its exit code, or 128 + the number of the signal that ended it (as a
    // shell reports it); -1 when no child could be started.
    int status = -1;
    // What it wrote to the descriptor runInChild gave it.
    std::string output;
    // The lines the library logged in it, "<L>/<tag>: <message>\n" each.
    std::string log;

    std::vector<std::string> logLines() const { return splitLines(log); }
};

// Forks a child that runs body(out) and ends with _exit(the value it
// returns): no destructor or exit handler runs, as when a process is killed,
// so the cache files stay as the body left them. What the body writes to out
// comes back as output, and the lines the library logs in the child as log;
// both go through pipes, which a file-size limit (RLIMIT_FSIZE) does not
// cover, and the child ignores SIGXFSZ, so such a limit shows as a short
// write. The child's stdout and stderr stay the test's. With killAfterSeconds
// of 0 or more the child is killed with SIGKILL after that long, unless it
// ended before.
inline ChildResult runInChild(const std::function<int(int out)>& body,
                              double killAfterSeconds = -1) {
    ChildResult result;
    int out[2], lines[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(lines, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        close(lines[0]);
        signal(SIGXFSZ, SIG_IGN);
        LogCapture capture(lines[1]);
        _exit(body(out[1]));
    }
    close(out[1]);
    close(lines[1]);
    if (child < 0) {
        close(out[0]);
        close(lines[0]);
        return result;
    }

    using Clock = std::chrono::steady_clock;
    bool killPending = killAfterSeconds >= 0;
    Clock::time_point deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(killPending ? killAfterSeconds : 0));
    struct pollfd ends[2] = {{out[0], POLLIN, 0}, {lines[0], POLLIN, 0}};
    std::string* into[2] = {&result.output, &result.log};
    int stillOpen = 2;
    while (stillOpen > 0) {
        int timeout = -1;
        if (killPending) {
            Clock::duration left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                kill(child, SIGKILL);
                killPending = false;
                continue;
            }
            // Whole milliseconds, so the kill comes on time, not up to one late.
            timeout = static_cast<int>(std::min<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 1000));
        }
        int ready = poll(ends, 2, timeout);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0) continue;
            char buffer[65536];
            ssize_t n = read(ends[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(ends[i].fd);
                ends[i].fd = -1;
                --stillOpen;
            }
        }
    }
    for (const pollfd& end : ends) {
        if (end.fd >= 0) close(end.fd);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

// The same for a body that writes nothing to the parent.
inline ChildResult runInChild(const std::function<int()>& body) {
    return runInChild([&body](int) { return body(); });
}

// ---------------------------------------------------------------------------
// Ending a cache

// Ends a LocalCache the way a process that dies ends it: the stores are freed
// and nothing on disk changes (the destructor would delete every file).
inline void abandon(android::LocalCache* cache) {
    if (cache == nullptr) return;
    delete cache->getEvictor();
    delete cache->getContentIndex();
    ::operator delete(cache);
}

// The (position, length) of each span the open content holds.
inline std::vector<std::pair<int64_t, int64_t>> spansOf(const android::LocalCache& cache) {
    std::vector<std::pair<int64_t, int64_t>> spans;
    if (cache.getContent() == nullptr) return spans;
    for (const android::CacheSpan& span : cache.getContent()->getSpans()) {
        spans.emplace_back(span.getPosition(), span.getLength());
    }
    return spans;
}

// ---------------------------------------------------------------------------
// Seeds, random numbers and figures of the reliability harnesses

// A harness's knob: the number in the environment variable name (decimal, or
// hexadecimal with 0x), fallback when it is unset or empty, 0 when negative.
inline uint64_t knob(const char* name, uint64_t fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    if (*text == '-') return 0;
    return strtoull(text, nullptr, 0);
}

// A count knob, kept within an int.
inline int countKnob(const char* name, int fallback) {
    uint64_t value = knob(name, static_cast<uint64_t>(fallback));
    return value > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(value);
}

// A small deterministic generator (splitmix64), the same on every host.
class Random {
  public:
    explicit Random(uint64_t seed) : mState(seed) {}
    uint64_t next() {
        uint64_t z = (mState += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A number in [0, bound).
    uint64_t below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
    int64_t between(int64_t low, int64_t high) {
        return low + static_cast<int64_t>(below(static_cast<uint64_t>(high - low) + 1));
    }
    bool chance(unsigned percent) { return below(100) < percent; }

  private:
    uint64_t mState;
};

// The folder beside the cache directory where the harnesses leave their
// figures and logs, "<build>/reliability/" for the cache "<build>/cache/".
inline std::string reliabilityDirectory() {
    std::string dir = cacheDir();
    dir.pop_back();
    size_t slash = dir.rfind('/');
    std::string parent = slash == std::string::npos ? "." : dir.substr(0, slash);
    std::string result = parent + "/reliability/";
    makeDirectories(result.substr(0, result.size() - 1));
    return result;
}

// A harness's figures, by name.
class Counts {
  public:
    void add(const std::string& name, uint64_t amount = 1) { mValues[name] += amount; }
    uint64_t get(const std::string& name) const {
        auto it = mValues.find(name);
        return it == mValues.end() ? 0 : it->second;
    }
    void merge(const Counts& other) {
        for (const auto& value : other.mValues) mValues[value.first] += value.second;
    }
    const std::map<std::string, uint64_t>& values() const { return mValues; }

    // "name value" lines, the form the CI report reads.
    std::string text() const {
        std::string out;
        for (const auto& value : mValues) {
            out += value.first + " " + std::to_string(value.second) + "\n";
        }
        return out;
    }

    bool parse(const std::string& text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            size_t space = line.find(' ');
            if (space == std::string::npos) return false;
            mValues[line.substr(0, space)] += strtoull(line.c_str() + space + 1, nullptr, 10);
        }
        return true;
    }

    // Leaves the figures of one harness run for the CI report.
    void save(const std::string& name) const {
        writeFile(reliabilityDirectory() + name + ".txt", text());
    }

  private:
    std::map<std::string, uint64_t> mValues;
};

#if !defined(LOCALCACHE_TEST_WITHOUT_GTEST)
// A fixture that owns an empty cache directory for each test.
class CacheDirTest : public testing::Test {
  protected:
    void SetUp() override { emptyCacheDir(); }
    void TearDown() override { emptyCacheDir(); }
};
#endif

}  // namespace localcache_test
