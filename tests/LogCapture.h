// The capture of the lines the library logs (LogCapture, whose log call is in
// LogCapture.cpp), and the helpers that read log text: its lines, the exact
// debug and error line of a message, and the error lines.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// Where a sanitizer writes its reports; present only in a sanitized build.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace localcache_test {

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

}  // namespace localcache_test
