// The origin's common parts and a local file as the origin.

#include "Origin.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace localcache_engine {

namespace {

// Bytes one pump() reads of each transfer of a local file.
constexpr int64_t kFilePumpSize = 64 * 1024;

std::string trim(const std::string& text) {
    size_t from = text.find_first_not_of(" \t");
    // Blank text must leave here: substr() throws when its start is npos.
    if (from == std::string::npos) return std::string();
    size_t to = text.find_last_not_of(" \t\r\n");
    return text.substr(from, to - from + 1);
}

// A non-negative decimal of at most 18 digits, so that it fits in int64_t.
bool parseDecimal(const std::string& text, int64_t* value) {
    if (text.empty() || text.size() > 18) return false;
    // Digits gather in a local, so refused text leaves *value as it was.
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

}  // namespace

void OriginTimes::note(double roundTrip, double handshakes, bool shared) {
    // Zero means unmeasured both in the argument and in the field, so the first real figure is
    // taken whatever it is: 0.08, 0.05, then 1.05 leaves 0.05.
    if (roundTrip > 0 && (roundTripSeconds == 0 || roundTrip < roundTripSeconds)) {
        roundTripSeconds = roundTrip;
    }
    if (handshakes > 0 && (connectSeconds == 0 || handshakes < connectSeconds)) {
        connectSeconds = handshakes;
    }
    // Unlike the two times, this follows the latest response.
    multiplexed = shared;
}

bool parseContentRange(const std::string& text, OriginResponse* response) {
    std::string value = trim(text);
    if (strncasecmp(value.c_str(), "bytes ", 6) != 0) return false;
    value = trim(value.substr(6));
    size_t dash = value.find('-');
    size_t slash = value.find('/');
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
    if (!parseDecimal(value.substr(0, dash), &response->first) ||
        !parseDecimal(value.substr(dash + 1, slash - dash - 1), &response->last)) {
        return false;
    }
    std::string size = value.substr(slash + 1);
    if (size == "*") {
        response->total = -1;
        return true;
    }
    return parseDecimal(size, &response->total);
}

bool isIdentityCoding(const std::string& contentEncoding) {
    // The bound includes size() so that an empty value gets one pass; `from` then becomes size() +
    // 1 and ends the loop. Empty list items pass, as in "identity,".
    for (size_t from = 0; from <= contentEncoding.size();) {
        size_t end = contentEncoding.find(',', from);
        if (end == std::string::npos) end = contentEncoding.size();
        std::string coding = trim(contentEncoding.substr(from, end - from));
        // By length too: a NUL inside the value ends no comparison early.
        if (!coding.empty() &&
            (coding.size() != 8 || strncasecmp(coding.data(), "identity", 8) != 0)) {
            return false;
        }
        from = end + 1;
    }
    return true;
}

std::string shownValue(const std::string& value, size_t maxLength) {
    std::string shown = value.substr(0, maxLength);
    for (char& c : shown) {
        // Where char is signed, bytes from 0x80 up would compare as negative and turn into '?';
        // unsigned, they stay.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return value.size() > maxLength ? shown + "..." : shown;
}

double Origin::now() const {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

FileOrigin::FileOrigin(std::string path) : mPath(std::move(path)) {}

FileOrigin::~FileOrigin() {
    if (mFd >= 0) close(mFd);
}

bool FileOrigin::openFile(std::string* error, bool* notRegular) {
    *notRegular = false;
    // The descriptor is kept even when a check below fails; the destructor closes it.
    mFd = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (mFd < 0 || fstat(mFd, &st) != 0) {
        *error = mPath + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = mPath + ": not a regular file";
        *notRegular = true;
        return false;
    }
    // The size is taken once: later growth is not served, and a shrunken file shows up in pump()
    // as an early end.
    mSize = st.st_size;
    return true;
}

// Needs openFile() to have succeeded and a sink to be set, since onHead() is called from here.
bool FileOrigin::start(Transfer* transfer, std::string*) {
    int64_t from = transfer->wholeContent ? 0 : transfer->from;
    // With 1000 bytes, a transfer from 200 with `to` at -1 or 5000 ends at 1000: last is 999 and
    // contentLength 800.
    int64_t to = transfer->to < 0 || transfer->wholeContent ? mSize : std::min(transfer->to, mSize);
    transfer->state = Transfer::State::kStarted;
    transfer->startedAt = transfer->lastByteAt = now();
    transfer->requestLeft = true;
    transfer->headKnown = true;
    transfer->head = OriginResponse();
    transfer->head.status = 206;
    transfer->head.first = from;
    transfer->head.last = to - 1;
    transfer->head.total = mSize;
    transfer->head.contentLength = to - from;
    mStarted.push_back(transfer);
    // A refused head still returns true; the caller sees the refusal as state kFailed.
    if (!mSink->onHead(transfer)) abandon(transfer);
    return true;
}

void FileOrigin::abandon(Transfer* transfer) {
    mStarted.erase(std::remove(mStarted.begin(), mStarted.end(), transfer), mStarted.end());
    // An ending already recorded stays, which lets pump() set kDone before calling this.
    if (transfer->state == Transfer::State::kStarted) transfer->state = Transfer::State::kFailed;
}

void FileOrigin::pump(double) {
    // A copy: a sink's callback may abandon transfers.
    std::vector<Transfer*> started = mStarted;
    for (Transfer* transfer : started) {
        // Only the pointer is compared, so a transfer that a callback abandoned and freed is not
        // touched.
        if (std::find(mStarted.begin(), mStarted.end(), transfer) == mStarted.end()) continue;
        if (transfer->parked) continue;
        int64_t end = transfer->head.last + 1;
        // `next` is advanced by the sink, not here. An empty range, such as that of an empty file
        // (last -1, end 0), finishes here without a read.
        if (transfer->next >= end) {
            transfer->state = Transfer::State::kDone;
            abandon(transfer);
            continue;
        }
        // Reused for each piece, so the sink must copy what it keeps.
        uint8_t buffer[kFilePumpSize];
        int64_t size = std::min(kFilePumpSize, end - transfer->next);
        ssize_t n = 0;
        do {
            // The explicit offset lets transfers share one descriptor without disturbing each
            // other's position.
            n = pread(mFd, buffer, static_cast<size_t>(size), transfer->next);
        } while (n < 0 && errno == EINTR);
        // Zero is the end of the file before the end of the range, so it fails too instead of
        // being retried at every pump().
        if (n <= 0) {
            transfer->error = mPath + (n < 0 ? ": " + std::string(strerror(errno))
                                              : ": ends before byte " +
                                                        std::to_string(transfer->next));
            abandon(transfer);
            continue;
        }
        transfer->lastByteAt = now();
        if (!mSink->onBytes(transfer, buffer, static_cast<size_t>(n))) {
            abandon(transfer);
            continue;
        }
        // A short read just leaves the rest to the next pump().
        if (transfer->next >= end) {
            abandon(transfer);
            // Set after abandon(), which has just marked the still started transfer kFailed.
            transfer->state = Transfer::State::kDone;
        }
    }
}

}  // namespace localcache_engine
