/*
 * Builds a log line in a stack buffer, prefix first and message after it, then sends it to stderr
 * and returns its byte count or -1.
 */
#include <android/log.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

char priorityLetter(int priority) {
    static const char kLetters[] = "??VDIWEF";
    return priority >= 0 && priority < 8 ? kLetters[priority] : '?';
}

}  // namespace

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
    char line[4096];
    int prefix = snprintf(line, sizeof(line), "%c/%s: ", priorityLetter(priority),
                          tag == nullptr ? "" : tag);
    if (prefix < 0) return -1;
    // snprintf returns the untruncated length, so an overlong tag would otherwise put used past
    // the buffer.
    size_t used = static_cast<size_t>(prefix) < sizeof(line) ? static_cast<size_t>(prefix)
                                                             : sizeof(line) - 1;
    va_list args;
    va_start(args, format);
    int message = vsnprintf(line + used, sizeof(line) - used, format, args);
    va_end(args);
    // This too is the untruncated length: a 14-byte prefix and 5000-byte message give 5014, cut to
    // 4094 below, so 4095 bytes go out.
    if (message > 0) used += static_cast<size_t>(message);
    // A message too long for the buffer is cut; the line still ends with a line feed.
    if (used > sizeof(line) - 2) used = sizeof(line) - 2;
    line[used++] = '\n';

    size_t written = 0;
    while (written < used) {
        ssize_t n = write(STDERR_FILENO, line + written, used - written);
        // A signal before any byte was written just repeats the call.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        written += static_cast<size_t>(n);
    }
    return static_cast<int>(used);
}
