// Validators: the ETag and Last-Modified of each cached content, on disk.

#include "Validators.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "Files.h"
#include "LocalCache.h"

namespace localcache_play {

namespace {

constexpr char kHeader[] = "CachedAVIO validators 1";
// A validator longer than this is not one a server sends (nginx's ETag has
// under 30 characters, an HTTP date 29).
constexpr size_t kMaxValueLength = 512;

bool syncDirectory() {
    int fd = open(android::kCacheDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace

std::string Validator::getIfRange() const {
    if (!etag.empty() && etag.compare(0, 2, "W/") != 0) return etag;
    return lastModified;
}

bool Validator::differsFrom(const Validator& other) const {
    if (!etag.empty() && !other.etag.empty()) return etag != other.etag;
    if (!lastModified.empty() && !other.lastModified.empty()) {
        return lastModified != other.lastModified;
    }
    return false;
}

std::string ValidatorFile::getPath() {
    return std::string(android::kCacheDirectory) + "CachedAVIO.validators";
}

bool ValidatorFile::isStorable(const std::string& value) {
    if (value.size() > kMaxValueLength) return false;
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

void ValidatorFile::load() {
    mValidators.clear();
    std::string path = getPath();
    struct stat st;
    int fd = android::openOwnFile(path.c_str(), O_RDONLY, 0, &st);
    if (fd < 0) return;
    if (st.st_size > kMaxFileBytes) {
        close(fd);
        return;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
    size_t lineStart = 0;
    bool first = true;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        // A last line without its newline was cut short.
        if (lineEnd == std::string::npos) break;
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (first) {
            first = false;
            if (line != kHeader) return;
            continue;
        }
        size_t tab1 = line.find('\t');
        size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos || line.find('\t', tab2 + 1) != std::string::npos) continue;
        uint64_t key = 0;
        const char* keyEnd = line.data() + tab1;
        auto parsed = std::from_chars(line.data(), keyEnd, key);
        if (tab1 == 0 || parsed.ec != std::errc() || parsed.ptr != keyEnd) continue;
        Validator validator;
        validator.etag = line.substr(tab1 + 1, tab2 - tab1 - 1);
        validator.lastModified = line.substr(tab2 + 1);
        if (!isStorable(validator.etag) || !isStorable(validator.lastModified)) continue;
        mValidators[key] = validator;
    }
}

bool ValidatorFile::save(std::string* error) {
    std::string text = std::string(kHeader) + "\n";
    for (const auto& entry : mValidators) {
        text += std::to_string(entry.first) + "\t" + entry.second.etag + "\t" +
                entry.second.lastModified + "\n";
    }
    std::string path = getPath();
    std::string temporary = path + ".tmp";
    // Made new here: whatever holds the name loses it, a link there included.
    unlink(temporary.c_str());
    int fd = android::openOwnFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        *error = temporary + ": " + strerror(errno);
        return false;
    }
    bool written = localcache_tools::writeAll(fd, text) && fsync(fd) == 0;
    int writeErrno = errno;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = temporary + ": " + strerror(written ? errno : writeErrno);
        unlink(temporary.c_str());
        return false;
    }
    if (!syncDirectory()) {
        *error = std::string(android::kCacheDirectory) + ": " + strerror(errno);
        return false;
    }
    return true;
}

void ValidatorFile::removeFile() {
    unlink(getPath().c_str());
}

bool ValidatorFile::get(uint64_t key, Validator* validator) const {
    auto found = mValidators.find(key);
    if (found == mValidators.end()) return false;
    *validator = found->second;
    return true;
}

void ValidatorFile::set(uint64_t key, const Validator& validator) {
    mValidators[key] = validator;
}

void ValidatorFile::keepOnly(const std::set<uint64_t>& keys) {
    for (auto it = mValidators.begin(); it != mValidators.end();) {
        it = keys.count(it->first) == 0 ? mValidators.erase(it) : std::next(it);
    }
}

}  // namespace localcache_play
