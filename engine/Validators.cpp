// Validators: the ETag and Last-Modified of each cached content, on disk,
// shared by the processes that use one cache directory.

#include "Validators.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "Files.h"
#include "LocalCache.h"

namespace localcache_engine {

namespace {

constexpr char kHeader[] = "CachedAVIO validators 1";
constexpr char kFileName[] = "CachedAVIO.validators";
// A validator longer than this is not one a server sends (nginx's ETag has
// under 30 characters, an HTTP date 29).
constexpr size_t kMaxValueLength = 512;
// A save takes milliseconds: looking at the lock again every 10 ms adds at
// most that to a wait.
constexpr long kLockPollNanoseconds = 10 * 1000 * 1000;

double monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads the file as load() takes it: a regular file with one name, at most
// kMaxFileBytes. False when there is none such.
bool readText(std::string* text) {
    struct stat st;
    int fd = android::openOwnFile(ValidatorFile::getPath().c_str(), O_RDONLY, 0, &st);
    if (fd < 0) return false;
    if (st.st_size > ValidatorFile::kMaxFileBytes) {
        close(fd);
        return false;
    }
    text->assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text->size()) {
        ssize_t n = read(fd, &(*text)[got], text->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text->resize(got);
    return true;
}

// The contents the index file lists now, read as the library reads it.
std::set<uint64_t> readIndexedKeys() {
    std::set<uint64_t> keys;
    int fd = android::openOwnFile(android::kIndexFileName, O_RDONLY);
    if (fd < 0) return keys;
    android::IndexRecordReader records(fd);
    uint64_t key;
    int64_t size;
    while (records.readRecord(&key, &size)) keys.insert(key);
    close(fd);
    return keys;
}

// A temporary file of a save: "CachedAVIO.validators.<pid>.tmp", or the one
// name that every process shared before.
bool isTemporaryName(const std::string& name) {
    const std::string prefix = std::string(kFileName) + ".";
    const std::string suffix = ".tmp";
    if (name == prefix + "tmp") return true;
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    for (size_t i = prefix.size(); i < name.size() - suffix.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// Holds the advisory lock of the cache directory while it lives; its
// descriptor also syncs the directory.
class DirectoryLock {
  public:
    ~DirectoryLock() {
        if (mFd >= 0) close(mFd);  // which releases the lock
    }

    // Opens the directory and takes its lock, waiting up to
    // kLockWaitSeconds. False, with error set, when it could not.
    bool lock(std::string* error) {
        // The directory is the fixed path of the device's layout, which may
        // reach it through a link, as the library opens it.
        mFd = open(android::kCacheDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (mFd < 0) {
            *error = std::string(android::kCacheDirectory) + ": " + strerror(errno);
            return false;
        }
        const double deadline = monotonicSeconds() + ValidatorFile::kLockWaitSeconds;
        for (;;) {
            if (flock(mFd, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            // A file system that takes no lock still gets the save that one
            // process on it needs.
            if (errno != EWOULDBLOCK) return true;
            if (monotonicSeconds() >= deadline) {
                *error = std::string(android::kCacheDirectory) +
                         ": another process held the lock of the cache directory for " +
                         std::to_string(static_cast<int>(ValidatorFile::kLockWaitSeconds)) +
                         " s; the validators were not saved";
                return false;
            }
            timespec pause = {0, kLockPollNanoseconds};
            nanosleep(&pause, nullptr);
        }
    }

    bool syncDirectory() { return fsync(mFd) == 0; }

  private:
    int mFd = -1;
};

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
    return std::string(android::kCacheDirectory) + kFileName;
}

bool ValidatorFile::isStorable(const std::string& value) {
    if (value.size() > kMaxValueLength) return false;
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

ValidatorRecords ValidatorFile::parse(const std::string& text) {
    ValidatorRecords records;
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
            if (line != kHeader) return records;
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
        records[key] = validator;
    }
    return records;
}

std::string ValidatorFile::format(const ValidatorRecords& records) {
    std::string text = std::string(kHeader) + "\n";
    for (const auto& entry : records) {
        if (!isStorable(entry.second.etag) || !isStorable(entry.second.lastModified)) continue;
        text += std::to_string(entry.first) + "\t" + entry.second.etag + "\t" +
                entry.second.lastModified + "\n";
    }
    return text;
}

void ValidatorFile::load() {
    mSet.clear();
    mRemoved.clear();
    mDropped.clear();
    std::string text;
    mValidators = readText(&text) ? parse(text) : ValidatorRecords();
}

bool ValidatorFile::save(std::string* error) {
    DirectoryLock lock;
    if (!lock.lock(error)) return false;
    // No save but this one is under way, so every temporary file is one that
    // a killed process left.
    std::vector<std::string> names;
    localcache_support::listDirectory(android::kCacheDirectory, &names);
    for (const std::string& name : names) {
        if (isTemporaryName(name)) unlink((android::kCacheDirectory + name).c_str());
    }

    std::string text;
    ValidatorRecords records = readText(&text) ? parse(text) : ValidatorRecords();
    bool dropsHold = false;
    for (const auto& dropped : mDropped) {
        auto found = records.find(dropped.first);
        dropsHold = dropsHold || (found != records.end() && found->second == dropped.second);
    }
    if (dropsHold) {
        std::set<uint64_t> indexed = readIndexedKeys();
        for (const auto& dropped : mDropped) {
            auto found = records.find(dropped.first);
            if (found != records.end() && found->second == dropped.second &&
                indexed.count(dropped.first) == 0) {
                records.erase(found);
            }
        }
    }
    for (uint64_t key : mRemoved) records.erase(key);
    for (const auto& entry : mSet) records[entry.first] = entry.second;
    text = format(records);
    if (static_cast<int64_t>(text.size()) > kMaxFileBytes) {
        // A load would refuse the whole file: this process's records are the
        // ones it vouches for now, and the others' contents are fetched anew.
        records = mSet;
        text = format(records);
        if (static_cast<int64_t>(text.size()) > kMaxFileBytes) {
            *error = getPath() + ": the validators would take more than 1 MiB";
            return false;
        }
    }

    std::string path = getPath();
    std::string temporary = path + "." + std::to_string(static_cast<long long>(getpid())) + ".tmp";
    int fd = android::openOwnFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL,
                                  android::kCacheFileMode);
    if (fd < 0) {
        *error = temporary + ": " + strerror(errno);
        return false;
    }
    bool written = localcache_support::writeAll(fd, text) && fsync(fd) == 0;
    int writeErrno = errno;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = temporary + ": " + strerror(written ? errno : writeErrno);
        unlink(temporary.c_str());
        return false;
    }
    // The rename lives in the directory; until it is on the device, a power
    // cut can bring back the file without the record.
    if (!lock.syncDirectory()) {
        *error = std::string(android::kCacheDirectory) + ": " + strerror(errno);
        return false;
    }
    mValidators = records;
    mSet.clear();
    mRemoved.clear();
    mDropped.clear();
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
    mSet[key] = validator;
    mRemoved.erase(key);
    mDropped.erase(key);
}

void ValidatorFile::remove(uint64_t key) {
    mValidators.erase(key);
    mSet.erase(key);
    mDropped.erase(key);
    mRemoved.insert(key);
}

void ValidatorFile::keepOnly(const std::set<uint64_t>& keys) {
    for (auto it = mValidators.begin(); it != mValidators.end();) {
        if (keys.count(it->first) != 0) {
            ++it;
            continue;
        }
        mDropped[it->first] = it->second;
        mSet.erase(it->first);
        it = mValidators.erase(it);
    }
}

}  // namespace localcache_engine
