#include "LocalCache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <android/log.h>
#include <utils/Timers.h>

#define LOG_TAG "LocalCache"
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

// File offsets and sizes are 64-bit on every ABI. glibc's 32-bit ABIs need
// _FILE_OFFSET_BITS=64 for that (the build defines it), or readdir also fails
// on 64-bit directory cookies; bionic's readdir has 64-bit cookies everywhere.
#if !defined(__BIONIC__)
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64 (large-file support)");
#endif

namespace android {

namespace {

constexpr size_t kCacheDirectoryLength = sizeof(kCacheDirectory) - 1;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Every file is opened with these: a FIFO or device planted in the cache
// directory must not block the caller (they change nothing for regular files),
// and a link planted there is not followed out of it (the open fails).
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;

// Numbers appear in names and log lines as the unsigned decimal of their
// 64-bit pattern.
inline uint64_t bits(int64_t value) {
    return static_cast<uint64_t>(value);
}

int64_t currentTimeStamp() {
    return systemTime(SYSTEM_TIME_REALTIME) / 1000;
}

// Reads an unsigned decimal the way sscanf's "%llu" does (white space, then an
// optional sign, then digits; "-n" stands for 2^64 - n), but fails instead of
// overflowing when the digits do not fit in 64 bits. end is the end of the text.
bool parseScanfUnsigned(const char** text, const char* end, uint64_t* value) {
    const char* p = *text;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    uint64_t magnitude;
    std::from_chars_result parsed = std::from_chars(p, end, magnitude);
    if (parsed.ec != std::errc()) return false;
    *value = negative ? 0 - magnitude : magnitude;
    *text = parsed.ptr;
    return true;
}

// The byte distance from start to position, for position >= start; exact
// even when the signed difference would not fit.
inline uint64_t distance(int64_t start, int64_t position) {
    return bits(position) - bits(start);
}

// Whether span holds the byte at position (position <= p < position + length).
inline bool covers(const CacheSpan& span, int64_t position) {
    return span.position <= position && span.length > 0 &&
           distance(span.position, position) < bits(span.length);
}

// Whether position lies within span or exactly at its end.
inline bool reaches(const CacheSpan& span, int64_t position) {
    return span.position <= position && span.length >= 0 &&
           distance(span.position, position) <= bits(span.length);
}

// Adds or subtracts a byte count without overflowing; lengths come from file
// names that a damaged directory can make arbitrary.
inline int64_t addBytes(int64_t total, int64_t bytes) {
    int64_t result;
    if (__builtin_add_overflow(total, bytes, &result)) {
        return bytes > 0 ? kInt64Max : std::numeric_limits<int64_t>::min();
    }
    return result;
}

// Whether a file of the cache directory is the library's own: a regular file
// with no name but its own. A second name is a hard link to a file elsewhere,
// whose bytes must be neither served nor changed.
inline bool isOwnFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Span

CacheSpan::CacheSpan(uint64_t key, int64_t position)
    : key(key), position(position), length(0), lastAccessTimeStamp(currentTimeStamp()) {
    char name[kFileNameBufferSize];
    formatFileName(name, key, position, length, lastAccessTimeStamp);
    fileName.setTo(name);
    ALOGD("CacheSpan(), creates a new span - key = %" PRIu64 ", position = %" PRIu64
          ", length = %" PRIu64 ", lastAccessTimeStamp = %" PRIu64 ", fileName = %s",
          key, bits(position), bits(length), bits(lastAccessTimeStamp), fileName.c_str());
}

CacheSpan::CacheSpan(int64_t position)
    : key(0), position(position), length(0), lastAccessTimeStamp(0) {}

CacheSpan::CacheSpan(uint64_t key, int64_t position, int64_t length, int64_t lastAccessTimeStamp,
                     String8 fileName)
    : key(key),
      position(position),
      length(length),
      lastAccessTimeStamp(lastAccessTimeStamp),
      fileName(std::move(fileName)) {}

CacheSpan::CacheSpan() : key(0), position(0), length(0), lastAccessTimeStamp(0) {}

size_t CacheSpan::formatFileName(char* buffer, uint64_t key, int64_t position, int64_t length,
                                 int64_t lastAccessTimeStamp) {
    // Four numbers of at most 20 digits and the directory fit the buffer.
    char* const end = buffer + kFileNameBufferSize;
    memcpy(buffer, kCacheDirectory, kCacheDirectoryLength);
    char* out = std::to_chars(buffer + kCacheDirectoryLength, end, key).ptr;
    *out++ = '_';
    out = std::to_chars(out, end, bits(position)).ptr;
    *out++ = '_';
    out = std::to_chars(out, end, bits(length)).ptr;
    *out++ = '_';
    out = std::to_chars(out, end, bits(lastAccessTimeStamp)).ptr;
    memcpy(out, ".span", 6);
    return static_cast<size_t>(out - buffer) + 5;
}

bool CacheSpan::parseFileName(const char* name, uint64_t* key, int64_t* position, int64_t* length,
                              int64_t* lastAccessTimeStamp) {
    const char* end = name + strlen(name);
    uint64_t numbers[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && (name == end || *name++ != '_')) return false;
        if (!parseScanfUnsigned(&name, end, &numbers[i])) return false;
    }
    *key = numbers[0];
    *position = static_cast<int64_t>(numbers[1]);
    *length = static_cast<int64_t>(numbers[2]);
    *lastAccessTimeStamp = static_cast<int64_t>(numbers[3]);
    return true;
}

CacheSpan* CacheSpan::create(String8 fileName) {
    const char* text = fileName.c_str();
    if (strncmp(text, kCacheDirectory, kCacheDirectoryLength) != 0) return nullptr;
    uint64_t key;
    int64_t position, length, lastAccessTimeStamp;
    if (!parseFileName(text + kCacheDirectoryLength, &key, &position, &length,
                       &lastAccessTimeStamp)) {
        return nullptr;
    }
    return new (std::nothrow)
            CacheSpan(key, position, length, lastAccessTimeStamp, std::move(fileName));
}

int64_t CacheSpan::setLength(int64_t newLength) const {
    length = newLength;
    return length;
}

int64_t CacheSpan::read(int64_t position, void* buffer, uint64_t size) const {
    int fd = openOwnFile(fileName.c_str(), O_RDONLY);
    if (fd < 0) {
        ALOGE("CacheSpan.read(), The reading file is not opened.");
        return -1;
    }
    uint64_t offset = distance(this->position, position);
    uint64_t available = offset < bits(length) ? bits(length) - offset : 0;
    uint64_t count = size < available ? size : available;
    uint64_t delivered = 0;
    while (delivered < count) {
        size_t chunk = count - delivered < (1u << 30) ? count - delivered : (1u << 30);
        ssize_t n = pread(fd, static_cast<char*>(buffer) + delivered, chunk,
                          static_cast<off_t>(offset + delivered));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        delivered += static_cast<uint64_t>(n);
    }
    close(fd);
    if (delivered == 0 && count > 0) {
        ALOGE("CacheSpan.read(), The reading file could not be read.");
        return -1;
    }
    renameFile();
    return static_cast<int64_t>(delivered);
}

int64_t CacheSpan::write(const void* buffer, uint64_t size) const {
    // Only a span without bytes may start a new file: anything appended to a
    // fresh file lands at offset 0, which is the span's own position only
    // when the span is empty.
    int flags = O_WRONLY | O_APPEND | (length == 0 ? O_CREAT : 0);
    // openOwnFile tells a hard link or a device from a span file before
    // anything is cut or written.
    struct stat st;
    int fd = openOwnFile(fileName.c_str(), flags, kCacheFileMode, &st);
    if (fd < 0) {
        ALOGE("CacheSpan.write(), The writing file is not opened.");
        return -1;
    }
    // The file must hold the span's bytes and no more before the append.
    off_t end = st.st_size;
    bool held = end == length;
    if (end > length) {
        // A process that ended between an append and its rename left bytes past
        // the length the name carries. The bytes up to it are the span's: cut
        // the rest off rather than lose the span.
        held = ftruncate(fd, length) == 0 && lseek(fd, 0, SEEK_END) == length;
        if (held) {
            ALOGE("CacheSpan.write(), The writing file is longer than the span and thus is cut "
                  "back.");
        }
    }
    if (!held || size > bits(kInt64Max - length)) {
        close(fd);
        ALOGE("CacheSpan.write(), The writing file is not opened.");
        return -1;
    }
    uint64_t stored = 0;
    while (stored < size) {
        size_t chunk = size - stored < (1u << 30) ? size - stored : (1u << 30);
        ssize_t n = ::write(fd, static_cast<const char*>(buffer) + stored, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        stored += static_cast<uint64_t>(n);
    }
    if (close(fd) != 0) {
        // The data may not have reached the file; believe only what it holds.
        uint64_t held = lstat(fileName.c_str(), &st) == 0 && isOwnFile(st) && st.st_size > length
                                ? static_cast<uint64_t>(st.st_size - length)
                                : 0;
        if (held < stored) stored = held;
    }
    if (stored < size) {
        ALOGE("CacheSpan.write(), The writing file took %" PRIu64 " of %" PRIu64 " bytes.", stored,
              size);
        if (stored == 0) return -1;
    }
    length += static_cast<int64_t>(stored);
    renameFile();
    return static_cast<int64_t>(stored);
}

void CacheSpan::renameFile() const {
    lastAccessTimeStamp = currentTimeStamp();
    char name[kFileNameBufferSize];
    size_t nameLength = formatFileName(name, key, position, length, lastAccessTimeStamp);
    if (rename(fileName.c_str(), name) != 0) {
        // The bytes are still under the old name; keep it so they are found.
        ALOGE(" CacheSpan.renameFile(), Error renaming the file : %s", fileName.c_str());
        return;
    }
    fileName.setTo(name, nameLength);
}

// ---------------------------------------------------------------------------
// Files of the cache directory

int openOwnFile(const char* path, int flags, mode_t mode, struct stat* st) {
    struct stat own;
    if (st == nullptr) st = &own;
    memset(st, 0, sizeof(*st));
    int fd = open(path, flags | kOpenFlags, mode);
    if (fd < 0) return -1;
    bool examined = fstat(fd, st) == 0;
    bool kept = examined && isOwnFile(*st);
    if (kept && (flags & O_CREAT) != 0 && (st->st_mode & 07777) != mode) {
        // The umask may have taken bits from mode, or the file was there.
        kept = fchmod(fd, mode) == 0;
        if (kept) st->st_mode = (st->st_mode & ~07777) | mode;
    }
    if (kept) return fd;
    if (!examined) memset(st, 0, sizeof(*st));
    close(fd);
    errno = EPERM;
    return -1;
}

// ---------------------------------------------------------------------------
// Index file text

IndexFileReader::IndexFileReader(const char* text, size_t size)
    : mFd(-1), mText(text), mEnd(size) {}

IndexFileReader::IndexFileReader(int fd) : mFd(fd), mText(mBuffer), mEnd(0) {}

bool IndexFileReader::readCount(uint64_t* count) {
    return readUnsigned(count);
}

bool IndexFileReader::readRecord(uint64_t* key, int64_t* size) {
    return readUnsigned(key) && readSigned(size);
}

bool IndexFileReader::readUnsigned(uint64_t* value) {
    skipSpace();
    if (peek() == '+') ++mPosition;
    return readDigits(value);
}

bool IndexFileReader::readSigned(int64_t* value) {
    skipSpace();
    bool negative = false;
    if (peek() == '+' || peek() == '-') negative = mText[mPosition++] == '-';
    uint64_t magnitude;
    if (!readDigits(&magnitude)) return false;
    uint64_t limit = negative ? bits(kInt64Max) + 1 : bits(kInt64Max);
    if (magnitude > limit) return false;
    *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool IndexFileReader::readDigits(uint64_t* value) {
    int c = peek();
    if (c < '0' || c > '9') return false;
    // A number may straddle two reads of the file, so its digits are gathered
    // first. Leading zeros change nothing, and past them 21 digits are already
    // more than 64 bits hold.
    while (c == '0') {
        ++mPosition;
        c = peek();
    }
    char digits[21];
    size_t count = 0;
    for (; c >= '0' && c <= '9' && count < sizeof(digits); c = peek()) {
        digits[count++] = static_cast<char>(c);
        ++mPosition;
    }
    if (count == 0) {
        *value = 0;
        return true;
    }
    return std::from_chars(digits, digits + count, *value).ec == std::errc();
}

void IndexFileReader::skipSpace() {
    for (int c = peek(); c == ' ' || (c >= '\t' && c <= '\r'); c = peek()) ++mPosition;
}

int IndexFileReader::peek() {
    if (mPosition == mEnd && !fill()) return -1;
    return static_cast<unsigned char>(mText[mPosition]);
}

bool IndexFileReader::fill() {
    if (mFd < 0) return false;
    ssize_t n;
    do {
        n = ::read(mFd, mBuffer, sizeof(mBuffer));
    } while (n < 0 && errno == EINTR);
    mPosition = 0;
    mEnd = n > 0 ? static_cast<size_t>(n) : 0;
    return mEnd > 0;
}

IndexRecordReader::IndexRecordReader(const char* text, size_t size) : mReader(text, size) {
    start();
}

IndexRecordReader::IndexRecordReader(int fd) : mReader(fd) {
    start();
}

void IndexRecordReader::start() {
    mHasCount = mReader.readCount(&mCount);
    if (!mHasCount) mCount = 0;
}

bool IndexRecordReader::readRecord(uint64_t* key, int64_t* size) {
    if (mUnreadRecord != 0 || mNumRead == mCount) return false;
    if (!mReader.readRecord(key, size)) {
        mUnreadRecord = mNumRead + 1;
        return false;
    }
    ++mNumRead;
    return true;
}

namespace {

template <typename Number>
void appendLine(std::string* text, Number value) {
    char line[24];
    char* end = std::to_chars(line, line + sizeof(line) - 1, value).ptr;
    *end++ = '\n';
    text->append(line, static_cast<size_t>(end - line));
}

}  // namespace

IndexFileFormatter::IndexFileFormatter(uint64_t count) {
    appendLine(&mText, count);
}

void IndexFileFormatter::addRecord(uint64_t key, int64_t size) {
    appendLine(&mText, key);
    appendLine(&mText, size);
}

// ---------------------------------------------------------------------------
// Content key

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

// Little-endian loads from any alignment, whatever the host's byte order.
inline uint64_t load64(const unsigned char* p) {
    return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
           static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24 |
           static_cast<uint64_t>(p[4]) << 32 | static_cast<uint64_t>(p[5]) << 40 |
           static_cast<uint64_t>(p[6]) << 48 | static_cast<uint64_t>(p[7]) << 56;
}

inline uint32_t load32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t rot(uint64_t v, unsigned r) {
    return r == 0 ? v : (v >> r) | (v << (64 - r));
}

inline uint64_t shiftMix(uint64_t v) {
    return v ^ (v >> 47);
}

inline uint64_t hash16(uint64_t u, uint64_t v) {
    uint64_t a = (u ^ v) * kMul;
    a ^= a >> 47;
    uint64_t b = (v ^ a) * kMul;
    b ^= b >> 47;
    return b * kMul;
}

struct WeakPair {
    uint64_t first;
    uint64_t second;
};

inline WeakPair weak32(const unsigned char* p, uint64_t s1, uint64_t s2) {
    uint64_t w = load64(p), x = load64(p + 8), y = load64(p + 16), z = load64(p + 24);
    uint64_t a = s1 + w;
    uint64_t b = rot(s2 + a + z, 21);
    uint64_t c = a;
    a += x;
    a += y;
    b += rot(a, 44);
    return {a + z, b + c};
}

uint64_t hashTo16(const unsigned char* s, uint64_t n) {
    if (n > 8) {
        uint64_t a = load64(s), b = load64(s + n - 8);
        return hash16(a, rot(b + n, static_cast<unsigned>(n))) ^ b;
    }
    if (n >= 4) {
        uint32_t a = load32(s), b = load32(s + n - 4);
        uint32_t shifted = a << 3;  // kept to 32 bits: the top three bits of a are lost
        return hash16(n + shifted, b);
    }
    if (n > 0) {
        uint64_t a = s[0], b = s[n >> 1], c = s[n - 1];
        uint64_t y = a + (b << 8);
        uint64_t z = n + (c << 2);
        return shiftMix(y * k2 ^ z * k3) * k2;
    }
    return k2;
}

uint64_t hashTo32(const unsigned char* s, uint64_t n) {
    uint64_t a = load64(s) * k1;
    uint64_t b = load64(s + 8);
    uint64_t c = load64(s + n - 8) * k2;
    uint64_t d = load64(s + n - 16) * k0;
    return hash16(rot(a - b, 43) + rot(c, 30) + d, a + rot(b ^ k3, 20) - c + n);
}

uint64_t hashTo64(const unsigned char* s, uint64_t n) {
    uint64_t z = load64(s + 24);
    uint64_t a = load64(s) + (n + load64(s + n - 16)) * k0;
    uint64_t b = rot(a + z, 52);
    uint64_t c = rot(a, 37);
    a += load64(s + 8);
    c += rot(a, 7);
    a += load64(s + 16);
    uint64_t vf = a + z;
    uint64_t vs = b + rot(a, 31) + c;
    a = load64(s + 16) + load64(s + n - 32);
    z += load64(s + n - 8);  // increased, not replaced
    b = rot(a + z, 52);
    c = rot(a, 37);
    a += load64(s + n - 24);
    c += rot(a, 7);
    a += load64(s + n - 16);
    uint64_t wf = a + z;
    uint64_t ws = b + rot(a, 31) + c;
    uint64_t r = shiftMix((vf + ws) * k2 + (wf + vs) * k0);
    return shiftMix(r * k0 + vs) * k2;
}

uint64_t hashLong(const unsigned char* s, uint64_t n) {
    uint64_t x = load64(s + n - 40);
    uint64_t y = load64(s + n - 16) + load64(s + n - 56);
    uint64_t z = hash16(load64(s + n - 48) + n, load64(s + n - 24));
    WeakPair v = weak32(s + n - 64, n, z);
    WeakPair w = weak32(s + n - 32, y + k1, x);
    x = x * k1 + load64(s);
    uint64_t remaining = (n - 1) & ~static_cast<uint64_t>(63);
    const unsigned char* p = s;
    do {
        x = rot(x + y + v.first + load64(p + 8), 37) * k1;
        y = rot(y + v.second + load64(p + 48), 42) * k1;
        x ^= w.second;
        y += v.first + load64(p + 40);
        z = rot(z + w.first, 33) * k1;
        v = weak32(p, v.second * k1, x + w.first);
        w = weak32(p + 32, z + w.second, y + load64(p + 16));
        std::swap(x, z);
        p += 64;
        remaining -= 64;
    } while (remaining != 0);
    return hash16(hash16(v.first, w.first) + shiftMix(y) * k1 + z, hash16(v.second, w.second) + x);
}

}  // namespace

uint64_t CalculateKey::operator()(const char* data, size_t length) const {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(data);
    uint64_t n = length;
    if (n <= 16) return hashTo16(s, n);
    if (n <= 32) return hashTo32(s, n);
    if (n <= 64) return hashTo64(s, n);
    return hashLong(s, n);
}

const CalculateKey calculateKey{};

// ---------------------------------------------------------------------------
// Content

CachedContent::CachedContent(uint64_t key, int64_t size)
    : mMaxSpanLength(kMaxSpanLength), mKey(key), mSize(size) {
    ALOGD("CachedContent(), key = %" PRIu64 ", size = %" PRIu64, key, bits(size));
}

CacheSpan* CachedContent::getSpan(int64_t position) const {
    auto it = mSpans.upper_bound(CacheSpan(position));
    if (it == mSpans.begin()) return nullptr;
    --it;
    // Set elements are const; spans change only in their mutable fields.
    return covers(*it, position) ? const_cast<CacheSpan*>(&*it) : nullptr;
}

CacheSpan* CachedContent::getOrAddSpan(int64_t position) const {
    auto it = mSpans.upper_bound(CacheSpan(position));
    if (it != mSpans.begin()) {
        --it;
        if (reaches(*it, position) && it->length < mMaxSpanLength) {
            return const_cast<CacheSpan*>(&*it);
        }
    }
    // A full span starting at position stays; the new one is then dropped.
    auto inserted = mSpans.insert(CacheSpan(mKey, position));
    return const_cast<CacheSpan*>(&*inserted.first);
}

CacheSpan* CachedContent::getSpanAfter(int64_t position) const {
    auto it = mSpans.upper_bound(CacheSpan(position));
    return it == mSpans.end() ? nullptr : const_cast<CacheSpan*>(&*it);
}

bool CachedContent::addSpan(const CacheSpan* span) const {
    return mSpans.insert(*span).second;
}

void CachedContent::removeSpan(CacheSpan span) const {
    auto it = mSpans.find(CacheSpan(span.position));
    if (it == mSpans.end()) {
        ALOGE("CachedContent.removeSpan(), %s is not existed", span.fileName.c_str());
        return;
    }
    mSpans.erase(it);
}

// ---------------------------------------------------------------------------
// Content index

namespace {

bool syncCacheDirectory() {
    // The directory is the fixed path of the device's layout, which may reach
    // it through a link; only the entries inside it are refused as links.
    int fd = open(kCacheDirectory, O_RDONLY | O_DIRECTORY | (kOpenFlags & ~O_NOFOLLOW));
    if (fd < 0) return false;
    bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

CachedContent* CachedContentIndex::getContent(uint64_t key) {
    auto it = mContents.find(key);
    return it == mContents.end() ? nullptr : &it->second;
}

CachedContent* CachedContentIndex::getOrAddContent(String8 uri, int64_t size) {
    uint64_t key = calculateKey(std::string(uri.c_str()));
    auto it = mContents.find(key);
    if (it != mContents.end()) {
        ALOGD("CachedContentIndex.getOrAddContent(), finds the content (%" PRIu64 ") in the cache.",
              key);
        return &it->second;
    }
    ALOGD("CachedContentIndex.getOrAddContent(), could not find the content (%" PRIu64
          ") and thus adds it in the cache.",
          key);
    CachedContent content(key, size);
    CachedContent* stored = &mContents.emplace(key, content).first->second;
    save();
    return stored;
}

void CachedContentIndex::addContent(uint64_t key, int64_t size) {
    CachedContent content(key, size);
    mContents.emplace(key, content);
}

void CachedContentIndex::removeSpan(CacheSpan span) {
    auto it = mContents.find(span.key);
    if (it == mContents.end()) {
        ALOGE("CachedContentIndex.removeSpan(), The content (%" PRIu64 ") is not in the cache.",
              span.key);
        return;
    }
    it->second.removeSpan(span);
    if (it->second.getNumSpans() > 0) return;
    mContents.erase(it);
    save();
}

void CachedContentIndex::removeContent(uint64_t key) {
    mContents.erase(key);
}

bool CachedContentIndex::save() {
    // A new file, made here: whatever holds the name (a leftover of a save
    // that was cut short, or a link planted in its place) loses the name and
    // is neither truncated nor written.
    unlink(kIndexTempFileName);
    int fd = openOwnFile(kIndexTempFileName, O_WRONLY | O_CREAT | O_EXCL, kCacheFileMode);
    if (fd < 0) {
        ALOGE("CacheContentIndex.save(). The index file could not be opened.");
        mFileBehind = true;
        return false;
    }
    uint64_t count = mContents.size();
    IndexFileFormatter text(count);
    for (const auto& entry : mContents) text.addRecord(entry.first, entry.second.getSize());
    ALOGD("CachedContentIndex.save(), The local cache stores %" PRIu64 " contents.", count);
    bool written = writeAll(fd, text.getText().data(), text.getText().size());
    // The index replaces the old one only once all of it is on the device.
    written = written && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written) {
        ALOGE("CacheContentIndex.save(). The index file could not be written.");
        unlink(kIndexTempFileName);
        mFileBehind = true;
        return false;
    }
    if (rename(kIndexTempFileName, kIndexFileName) != 0) {
        ALOGE("CacheContentIndex.save(). The index file could not be replaced.");
        unlink(kIndexTempFileName);
        mFileBehind = true;
        return false;
    }
    // The rename lives in the directory: until the directory is on the device,
    // a power cut can bring back the previous index, and with it the deletion
    // of the spans of every content added since.
    mFileBehind = !syncCacheDirectory();
    if (mFileBehind) ALOGE("CacheContentIndex.save(). The cache directory could not be synced.");
    return !mFileBehind;
}

void CachedContentIndex::load() {
    // Every save makes the index file anew, so a second name is a hard link
    // to another file, not an index.
    int fd = openOwnFile(kIndexFileName, O_RDONLY);
    if (fd < 0) {
        ALOGE("CacheContentIndex.load(). The index file could not be opened.");
        return;
    }
    IndexRecordReader records(fd);
    ALOGD("CachedContentIndex.load(), The local cache has %" PRIu64 " contents.",
          records.getCount());
    uint64_t key;
    int64_t size;
    while (records.readRecord(&key, &size)) addContent(key, size);
    if (records.getUnreadRecord() != 0) {
        ALOGE("CachedContentIndex.load(), Record %" PRIu64 " of the index file could not be read.",
              records.getUnreadRecord());
    }
    close(fd);
}

// ---------------------------------------------------------------------------
// Evictor

CacheEvictor::CacheEvictor() : mMaxBytes(kMaxCacheBytes), mCurrentBytes(0) {}

CacheSpan CacheEvictor::addSpan(CacheSpan span) {
    int64_t length = span.length;
    if (mSpans.insert(std::move(span)).second) mCurrentBytes = addBytes(mCurrentBytes, length);
    return evictIfOverBudget();
}

CacheSpan CacheEvictor::removeSpan() {
    if (mSpans.empty()) return nullSpan();
    CacheSpan evicted = std::move(mSpans.extract(mSpans.begin()).value());
    mCurrentBytes = addBytes(mCurrentBytes, -evicted.length);
    remove(evicted.fileName.c_str());
    ++mNumEvictions;
    mEvictedBytes = addBytes(mEvictedBytes, evicted.length);
    return evicted;
}

bool CacheEvictor::removeSpan(const CacheSpan& span) {
    auto it = mSpans.find(span);
    if (it == mSpans.end()) return false;
    mCurrentBytes = addBytes(mCurrentBytes, -it->length);
    remove(it->fileName.c_str());
    mSpans.erase(it);
    return true;
}

CacheSpan CacheEvictor::touchSpan(CacheSpan oldSpan, CacheSpan newSpan) {
    int64_t length = newSpan.length;
    auto it = mSpans.find(oldSpan);
    if (it != mSpans.end()) {
        mCurrentBytes = addBytes(mCurrentBytes, -it->length);
        // Reuse the node of the old copy: an access then allocates nothing here.
        auto node = mSpans.extract(it);
        node.value() = std::move(newSpan);
        if (mSpans.insert(std::move(node)).inserted) {
            mCurrentBytes = addBytes(mCurrentBytes, length);
        }
    } else if (mSpans.insert(std::move(newSpan)).second) {
        mCurrentBytes = addBytes(mCurrentBytes, length);
    }
    return evictIfOverBudget();
}

void CacheEvictor::removeAllFiles() {
    while (!mSpans.empty()) removeSpan();
    remove(kIndexFileName);
}

CacheSpan CacheEvictor::evictIfOverBudget() {
    if (mCurrentBytes > mMaxBytes && !mSpans.empty()) return removeSpan();
    return nullSpan();
}

// ---------------------------------------------------------------------------
// Local cache

Mutex LocalCache::sLock;
LocalCache* LocalCache::sInstance = nullptr;

namespace {

// The URI as it may appear in the log: user name and password, query and
// fragment, where streaming URIs carry credentials and tokens, are masked.
std::string maskUri(const char* uri) {
    std::string text(uri);
    size_t queryStart = text.find_first_of("?#");
    std::string masked = text.substr(0, queryStart);
    size_t scheme = masked.find("://");
    if (scheme != std::string::npos && masked.find('/') == scheme + 1) {
        size_t authorityStart = scheme + 3;
        size_t authorityEnd = masked.find('/', authorityStart);
        size_t at =
                masked.rfind('@', authorityEnd == std::string::npos ? masked.size() : authorityEnd);
        if (at != std::string::npos && at >= authorityStart) {
            masked.replace(authorityStart, at - authorityStart, "***");
        }
    }
    if (queryStart != std::string::npos) {
        size_t fragment = text.find('#', queryStart);
        if (text[queryStart] == '?') masked += "?***";
        if (fragment != std::string::npos) masked += "#***";
    }
    return masked;
}

// Whether a span parsed from a name can describe real bytes: the library never
// makes a span of negative length or one whose end does not fit in 64 bits.
bool isUsableSpan(const CacheSpan& span) {
    int64_t end;
    return span.length >= 0 && !__builtin_add_overflow(span.position, span.length, &end);
}

// Whether the span's file no longer holds the span's bytes: missing although
// the span has bytes, not a regular file of its own (a link, a FIFO, a file
// with a second name), or shorter than the span. A longer file still holds
// them (a process ended between an append and its rename); the next append
// cuts it back. Asked after an access failed, of the name itself: a link is
// what is damaged, not what it points at.
bool isSpanFileDamaged(const CacheSpan& span) {
    struct stat st;
    if (lstat(span.fileName.c_str(), &st) != 0) {
        return span.length > 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    return !isOwnFile(st) || st.st_size < span.length;
}

// Whether a read or write may go ahead with these arguments; logs why not.
bool areArgumentsUsable(const char* operation, int64_t position, const void* buffer,
                        uint64_t size) {
    if (buffer == nullptr && size > 0) {
        ALOGE("LocalCache.%s(), buffer is null", operation);
        return false;
    }
    if (size > bits(kInt64Max) || position > kInt64Max - static_cast<int64_t>(size)) {
        ALOGE("LocalCache.%s(), position + size is out of range", operation);
        return false;
    }
    return true;
}

void removeFileOrLog(const char* path) {
    if (remove(path) != 0) ALOGE("LocalCache.loadSpans(), Error deleting the file : %s", path);
}

}  // namespace

LocalCache::LocalCache(String8 uri, int64_t length)
    : mEvictor(nullptr), mContentIndex(nullptr), mContent(nullptr), mKey(0), mSize(length) {
    ALOGD("LocalCache(), uri = %s", maskUri(uri.c_str()).c_str());
    mEvictor = new CacheEvictor();
    mContentIndex = new CachedContentIndex();
    mContentIndex->load();
    loadSpans();
    mContent = mContentIndex->getOrAddContent(uri, length);
    mKey = mContent->getKey();
    mSize = mContent->getSize();
}

LocalCache::~LocalCache() {
    if (mEvictor != nullptr) mEvictor->removeAllFiles();
    delete mEvictor;
    mEvictor = nullptr;
    delete mContentIndex;
    mContentIndex = nullptr;
    mContent = nullptr;
}

void LocalCache::abandon(LocalCache* cache) {
    if (cache == nullptr) return;
    // Without its evictor the destructor deletes no file.
    delete cache->mEvictor;
    cache->mEvictor = nullptr;
    delete cache;
}

int64_t LocalCache::read(int64_t position, void* buffer, uint64_t size) {
    // An index file left behind by a failed save would cost the spans of the
    // contents it misses at the next start-up; one more try per call.
    if (mContentIndex->isFileBehind()) mContentIndex->save();
    if (!areArgumentsUsable("read", position, buffer, size)) return -1;
    if (mSize >= 1 && position >= mSize) return 0;
    if (mContent == nullptr) return -1;
    CacheSpan* span = mContent->getSpan(position);
    if (span == nullptr) return -1;
    CacheSpan oldSpan = *span;
    int64_t result = span->read(position, buffer, size);
    if (result < 0 && isSpanFileDamaged(oldSpan)) {
        ALOGE("LocalCache.read(), %s is damaged and thus is removed.", oldSpan.fileName.c_str());
        removeDamagedSpan(oldSpan);
        return -1;
    }
    removeEvictedSpan(mEvictor->touchSpan(std::move(oldSpan), *span));
    return result;
}

int64_t LocalCache::write(int64_t position, void* buffer, uint64_t size) {
    if (mContentIndex->isFileBehind()) mContentIndex->save();
    if (!areArgumentsUsable("write", position, buffer, size)) return -1;
    const char* bytes = static_cast<const char*>(buffer);
    const int64_t start = position;
    uint64_t remaining = size;
    bool damagedSpanRemoved = false;
    while (remaining > 0) {
        CachedContent* content = mContent != nullptr ? mContent : restoreContent();
        // Bytes a read would already find stay as they are.
        if (CacheSpan* cached = content->getSpan(position)) {
            uint64_t skip = bits(cached->length) - distance(cached->position, position);
            if (skip > remaining) skip = remaining;
            position += static_cast<int64_t>(skip);
            bytes += skip;
            remaining -= skip;
            continue;
        }
        CacheSpan* span = content->getOrAddSpan(position);
        // The uncached run ends where the next span starts.
        uint64_t count = remaining;
        if (CacheSpan* next = content->getSpanAfter(position)) {
            uint64_t gap = distance(position, next->position);
            if (gap < count) count = gap;
        }
        CacheSpan oldSpan = *span;
        int64_t stored = span->write(bytes, count);
        if (stored < 0 && !damagedSpanRemoved && isSpanFileDamaged(oldSpan)) {
            ALOGE("LocalCache.write(), %s is damaged and thus is removed.",
                  oldSpan.fileName.c_str());
            removeDamagedSpan(oldSpan);
            damagedSpanRemoved = true;
            // Bytes passed over above may have been the removed span's: start
            // again, so that they are stored anew.
            bytes = static_cast<const char*>(buffer);
            position = start;
            remaining = size;
            continue;
        }
        removeEvictedSpan(mEvictor->touchSpan(std::move(oldSpan), *span));
        if (stored != static_cast<int64_t>(count)) return -1;
        position += static_cast<int64_t>(count);
        bytes += count;
        remaining -= count;
    }
    return static_cast<int64_t>(size);
}

bool LocalCache::resetContent(int64_t length) {
    uint64_t removed = 0;
    if (mContent != nullptr) {
        // Copies: each removal changes the content's set.
        std::vector<CacheSpan> spans(mContent->getSpans().begin(), mContent->getSpans().end());
        for (const CacheSpan& span : spans) {
            if (!mEvictor->removeSpan(span)) remove(span.fileName.c_str());
            mContent->removeSpan(span);
            ++removed;
        }
    }
    ALOGD("LocalCache.resetContent(), key = %" PRIu64 ", size = %" PRId64 ", %" PRIu64
          " spans removed.",
          mKey, length, removed);
    mContentIndex->removeContent(mKey);
    mSize = length;
    mContentIndex->addContent(mKey, mSize);
    mContent = mContentIndex->getContent(mKey);
    if (!mContentIndex->save()) {
        ALOGE("LocalCache.resetContent(), the index file could not be saved.");
        return false;
    }
    return true;
}

void LocalCache::loadIndex() {
    if (mContentIndex != nullptr) mContentIndex->load();
}

void LocalCache::loadSpans() {
    uint64_t count = 0;
    DIR* dir = opendir(kCacheDirectory);
    if (dir == nullptr) {
        ALOGE("LocalCache.loadSpans(), The cache directory could not be opened.");
        ALOGD("LocalCache.loadSpans(), %" PRIu64 " spans are loaded.", count);
        return;
    }
    char path[kFileNameBufferSize];
    memcpy(path, kCacheDirectory, kCacheDirectoryLength);
    while (true) {
        // A null entry with errno set is a directory that could not be read
        // on (an I/O error, a cookie that does not fit), not its end.
        errno = 0;
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) ALOGE("LocalCache.loadSpans(), The cache directory could not be read.");
            break;
        }
        size_t nameLength = strlen(entry->d_name);
        if (kCacheDirectoryLength + nameLength >= sizeof(path)) continue;
        memcpy(path + kCacheDirectoryLength, entry->d_name, nameLength + 1);
        // Only the entry's own name counts, so a directory path that holds
        // ".span" does not make every entry look like a span file.
        if (strstr(entry->d_name, ".span") == nullptr) continue;

        CacheSpan* span = CacheSpan::create(String8(path, kCacheDirectoryLength + nameLength));
        // A length the evictor's count cannot take would cost it its count.
        if (span == nullptr || !isUsableSpan(*span) ||
            span->length > kInt64Max - mEvictor->getCurrentBytes()) {
            ALOGE("LocalCache.loadSpans(), %s could not be interpreted and thus is removed.", path);
            removeFileOrLog(path);
            delete span;
            continue;
        }
        CachedContent* content = mContentIndex->getContent(span->key);
        if (content == nullptr) {
            ALOGE("LocalCache.loadSpans(), %s does not belong to the index and thus is removed.",
                  path);
            removeFileOrLog(path);
            delete span;
            continue;
        }
        // A second file for a position the content holds is stale; keeping it
        // would let content and evictor disagree about which span is there.
        if (!content->addSpan(span)) {
            // The very file of a span held already (a scan of an open cache)
            // is that span, not a stale copy: it stays and is not added again.
            auto held = content->getSpans().find(CacheSpan(span->position));
            if (held->fileName == span->fileName) {
                delete span;
                continue;
            }
            ALOGE("LocalCache.loadSpans(), %s duplicates a loaded span and thus is removed.", path);
            removeFileOrLog(path);
            delete span;
            continue;
        }
        CacheSpan evicted = mEvictor->addSpan(*span);
        if (evicted.length != 0) {
            removeEvictedSpan(evicted);
        } else {
            ++count;
        }
        delete span;
    }
    ALOGD("LocalCache.loadSpans(), %" PRIu64 " spans are loaded.", count);
    closedir(dir);
}

void LocalCache::removeEvictedSpan(const CacheSpan& evicted) {
    if (evicted.length == 0) return;
    mContentIndex->removeSpan(evicted);
    if (mContent != nullptr && evicted.key == mKey) mContent = mContentIndex->getContent(mKey);
}

void LocalCache::removeDamagedSpan(const CacheSpan& span) {
    // The name goes, never what a link there points at: remove unlinks it (or
    // takes away an empty directory), and neither follows a link.
    if (!mEvictor->removeSpan(span)) remove(span.fileName.c_str());
    mContentIndex->removeSpan(span);
    if (mContent != nullptr && span.key == mKey) mContent = mContentIndex->getContent(mKey);
}

CachedContent* LocalCache::restoreContent() {
    mContentIndex->addContent(mKey, mSize);
    mContentIndex->save();
    mContent = mContentIndex->getContent(mKey);
    return mContent;
}

}  // namespace android
