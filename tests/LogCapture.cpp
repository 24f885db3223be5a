// The log call of every test binary: records the line for the active
// LogCapture (LogCapture.h), then hands the message to the platform's log.
// This definition takes the place of the platform layer's __android_log_print
// for the whole binary, the library's calls included; the platform's own is
// found behind it with dlsym(RTLD_NEXT).
#include <android/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "Files.h"
#include "LogCapture.h"

namespace {

// The descriptors of the active captures, oldest first. Captures are made and
// ended by the test's main thread; the log call may come from any thread.
constexpr int kMaxCaptures = 16;
std::atomic<int> gCaptureFds[kMaxCaptures];
std::atomic<int> gCaptureCount{0};

char priorityLetter(int priority) {
    static const char kLetters[] = "??VDIWEF";
    return priority >= 0 && priority < 8 ? kLetters[priority] : '?';
}

using LogPrint = int (*)(int, const char*, const char*, ...);

LogPrint platformLogPrint() {
    static LogPrint next = reinterpret_cast<LogPrint>(dlsym(RTLD_NEXT, "__android_log_print"));
    return next;
}

}  // namespace

namespace localcache_test {

void pushLogCaptureFd(int fd) {
    int count = gCaptureCount.load();
    if (count >= kMaxCaptures) {
        fprintf(stderr, "LogCapture: more than %d captures at once\n", kMaxCaptures);
        abort();
    }
    gCaptureFds[count].store(fd);
    gCaptureCount.store(count + 1);
}

// Ends the capture on fd and any newer one still open.
void popLogCaptureFd(int fd) {
    for (int i = gCaptureCount.load() - 1; i >= 0; --i) {
        if (gCaptureFds[i].load() == fd) {
            gCaptureCount.store(i);
            return;
        }
    }
}

}  // namespace localcache_test

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
    int saved = errno;
    std::string message;
    char small[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (length > 0 && static_cast<size_t>(length) < sizeof(small)) {
        message.assign(small, static_cast<size_t>(length));
    } else if (length > 0) {
        message.resize(static_cast<size_t>(length) + 1);
        va_start(args, format);
        vsnprintf(&message[0], message.size(), format, args);
        va_end(args);
        message.resize(static_cast<size_t>(length));
    }
    std::string line = std::string(1, priorityLetter(priority)) + "/" + (tag ? tag : "") + ": " +
                       message + "\n";

    int count = gCaptureCount.load();
    if (count > 0) localcache_support::writeAll(gCaptureFds[count - 1].load(), line);

    errno = saved;
    if (LogPrint next = platformLogPrint()) return next(priority, tag, "%s", message.c_str());
    localcache_support::writeAll(STDERR_FILENO, line);
    errno = saved;
    return static_cast<int>(line.size());
}
