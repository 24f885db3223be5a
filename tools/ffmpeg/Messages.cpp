#include "Messages.h"

#include <ctype.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "MaskUrl.h"

namespace localcache_play {
namespace {

FILE* gUser = stderr;
localcache_engine::UrlSecrets gSecrets;

FfmpegError gLastFfmpegError;
std::mutex gLogMutex;  // FFmpeg's decoder threads log too
int gPrintPrefix = 1;  // the next line starts with FFmpeg's prefix

// av_log_format_line2() on a format and arguments of the caller's.
int formatLogLine(void* context, int level, char* line, int size, int* printPrefix,
                  const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = av_log_format_line2(context, level, format, arguments, line, size, printPrefix);
    va_end(arguments);
    return length;
}

// FFmpeg's log callback. A line is formatted whole before it is masked, since
// a secret cut in two would pass the mask in part, and FFmpeg's formatter cuts
// a message at 64 KiB: it gives the prefix ("[tls @ 0x...] "), vsnprintf the
// message.
void logFfmpeg(void* context, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_ERROR) return;
    std::lock_guard<std::mutex> lock(gLogMutex);
    int printPrefix = gPrintPrefix;
    char small[256];  // a class name and an address; a longer prefix is formatted again
    int length = formatLogLine(context, level, small, sizeof(small), &gPrintPrefix, "%s", "");
    if (length < 0) return;
    std::string prefix(static_cast<size_t>(length) + 1, '\0');
    if (length < static_cast<int>(sizeof(small))) {
        memcpy(&prefix[0], small, prefix.size());
    } else {
        gPrintPrefix = printPrefix;
        formatLogLine(context, level, &prefix[0], static_cast<int>(prefix.size()), &gPrintPrefix,
                      "%s", "");
    }
    prefix.pop_back();
    va_list copy;
    va_copy(copy, arguments);
    length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return;
    std::string message(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&message[0], message.size(), format, arguments);
    message.pop_back();
    if (!message.empty()) gPrintPrefix = message.back() == '\n' || message.back() == '\r';
    std::string masked = hideSecrets(message);
    fputs((hideSecrets(prefix) + masked).c_str(), gUser);
    const AVClass* avClass = context != nullptr ? *static_cast<AVClass**>(context) : nullptr;
    gLastFfmpegError.source =
            avClass != nullptr && avClass->item_name != nullptr ? avClass->item_name(context) : "";
    while (!masked.empty() && isspace(static_cast<unsigned char>(masked.back()))) masked.pop_back();
    gLastFfmpegError.text = masked;
}

}  // namespace

void setSecrets(const std::string& url) {
    gSecrets = localcache_engine::UrlSecrets(url);
}

std::string hideSecrets(const std::string& text) {
    return gSecrets.mask(text);
}

void openUserStream() {
    int fd = dup(STDERR_FILENO);
    FILE* user = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (user == nullptr && fd >= 0) close(fd);
    gUser = user != nullptr ? user : stderr;
}

FILE* getUserStream() {
    return gUser;
}

void routeFfmpegLog() {
    av_log_set_callback(logFfmpeg);
}

FfmpegError takeFfmpegError() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    FfmpegError error = gLastFfmpegError;
    gLastFfmpegError = FfmpegError();
    return error;
}

}  // namespace localcache_play
