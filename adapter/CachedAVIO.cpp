// CachedAVIO: LocalCache in front of an HTTP origin (libcurl's multi
// interface, driven from read_packet) or a local file.

#include "CachedAVIO.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <curl/curl.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace localcache_play {

namespace {

constexpr int kContextBufferSize = 32 * 1024;
constexpr int64_t kFilePumpSize = 64 * 1024;
// Bytes of a transfer kept behind the demuxer's position for short seeks back.
constexpr int64_t kStreamKeepBehind = 64 * 1024;
constexpr int64_t kStreamKeep = 2 * 1024 * 1024;
// Without a measured link, a transfer with at most this many bytes left is finished.
constexpr int64_t kFinishUnmeasured = 64 * 1024;
constexpr long kConnectTimeoutSeconds = 5;
constexpr long kStallSeconds = 20;
constexpr long kMaxRedirects = 5;

bool startsWithNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

std::string trim(const std::string& text) {
    size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return std::string();
    size_t to = text.find_last_not_of(" \t\r\n");
    return text.substr(from, to - from + 1);
}

// Parses a non-negative decimal that fits in int64_t; false otherwise.
bool parseDecimal(const std::string& text, int64_t* value) {
    if (text.empty() || text.size() > 18) return false;
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// Parses "bytes FIRST-LAST/TOTAL"; total is -1 for "*".
bool parseContentRange(const std::string& text, OriginResponse* response) {
    std::string value = trim(text);
    if (!startsWithNoCase(value, "bytes ")) return false;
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

double nowSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// A local file as the origin: pread in pieces of kFilePumpSize.
class FileOrigin : public Origin {
  public:
    explicit FileOrigin(std::string path) : mPath(std::move(path)) {}
    ~FileOrigin() override {
        if (mFd >= 0) close(mFd);
    }

    OpenResult openFile(std::string* error) {
        mFd = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (mFd < 0 || fstat(mFd, &st) != 0) {
            *error = mPath + ": " + strerror(errno);
            return OpenResult::kBadUrl;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = mPath + ": not a regular file";
            return OpenResult::kUnknownLength;
        }
        mSize = st.st_size;
        return OpenResult::kOk;
    }

    bool start(int64_t from, int64_t to, std::string*) override {
        if (from < 0) from = 0, to = mSize;
        to = std::min(to, mSize);
        mNext = from;
        mEnd = to;
        mResponse = OriginResponse();
        mResponse.status = 206;
        mResponse.first = from;
        mResponse.last = to - 1;
        mResponse.total = mSize;
        mResponse.contentLength = to - from;
        mInFlight = true;
        return true;
    }

    Pump pump(std::string* error) override {
        if (!mInFlight) return Pump::kDone;
        uint8_t buffer[kFilePumpSize];
        int64_t size = std::min(kFilePumpSize, mEnd - mNext);
        ssize_t n = 0;
        do {
            n = pread(mFd, buffer, static_cast<size_t>(size), mNext);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            *error = mPath + (n < 0 ? ": " + std::string(strerror(errno))
                                    : ": ends before byte " + std::to_string(mNext));
            mInFlight = false;
            return Pump::kFailed;
        }
        mNext += n;
        bool accepted = mSink->onBytes(buffer, static_cast<size_t>(n));
        if (!accepted) {
            mInFlight = false;
            *error = "the transfer was stopped";
            return Pump::kFailed;
        }
        if (mNext >= mEnd) {
            mInFlight = false;
            return Pump::kDone;
        }
        return Pump::kMore;
    }

    void abandon() override { mInFlight = false; }
    const OriginResponse* getResponse() const override { return &mResponse; }

  private:
    std::string mPath;
    int mFd = -1;
    int64_t mSize = 0;
    int64_t mNext = 0;
    int64_t mEnd = 0;
    bool mInFlight = false;
    OriginResponse mResponse;
};

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// An http(s):// origin through libcurl: one easy handle on one multi handle,
// so connections are kept and reused between requests; redirects are followed
// at every request, TLS is verified, proxies come from the environment.
class CurlOrigin : public Origin {
  public:
    // Shared by the origin's connections: one multi handle, so that driving
    // one transfer drives the other too (and HTTP/2 puts both on one
    // connection), and what the transfers measured of the link.
    struct Estimate {
        std::unique_ptr<CURLM, MultiDeleter> multi;
        std::map<CURL*, CurlOrigin*> owners;  // whose transfer a message is about
        double roundTripSeconds = 0;
        double connectSeconds = 0;
        bool multiplexed = false;
        bool tls = false;
        int64_t measuredBytes = 0;
        double measuredSeconds = 0;
    };

    CurlOrigin(std::string url, const CachedAVIO::Options& options, UrlSecrets secrets,
               std::shared_ptr<Estimate> estimate = nullptr)
        : mUrl(std::move(url)),
          mOptions(options),
          mSecrets(std::move(secrets)),
          mEstimate(estimate != nullptr ? std::move(estimate) : std::make_shared<Estimate>()) {}

    // Another connection to the same origin, for a request ahead.
    std::unique_ptr<Origin> clone() const override {
        std::unique_ptr<CurlOrigin> other(new CurlOrigin(mUrl, mOptions, mSecrets, mEstimate));
        std::string error;
        if (!other->init(&error)) return nullptr;
        return other;
    }

    // Resuming may hand the bytes libcurl kept to the sink at once.
    void setHeld(bool held) override {
        bool resume = mHeld && !held && mPaused;
        mHeld = held;
        if (resume) {
            mPaused = false;
            curl_easy_pause(mEasy.get(), CURLPAUSE_CONT);
        }
    }

    // Connects and sends a held request; takes no bytes.
    void poke() override {
        if (!mInFlight) return;
        int running = 0;
        curl_multi_perform(mEstimate->multi.get(), &running);
        collectMessages();
    }

    // Hands each finished transfer's result to its origin.
    void collectMessages() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(mEstimate->multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto owner = mEstimate->owners.find(message->easy_handle);
            if (owner == mEstimate->owners.end()) continue;
            owner->second->mFinished = true;
            owner->second->mResult = message->data.result;
        }
    }

    ~CurlOrigin() override {
        abandon();
        // The easy handle goes before the multi handle that holds its connections.
        mEstimate->owners.erase(mEasy.get());
        mEasy.reset();
        mEstimate.reset();
    }

    bool init(std::string* error) {
        if (!CachedAVIO::startUp(error)) return false;
        if (mEstimate->multi == nullptr) mEstimate->multi.reset(curl_multi_init());
        mEasy.reset(curl_easy_init());
        if (mEstimate->multi == nullptr || mEasy == nullptr) {
            *error = "libcurl could not start: out of memory";
            return false;
        }
        mEstimate->owners[mEasy.get()] = this;
        CURL* e = mEasy.get();
        mErrorBuffer[0] = '\0';
        bool ok = curl_easy_setopt(e, CURLOPT_URL, mUrl.c_str()) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                                   static_cast<long>(CURL_HTTP_VERSION_2TLS)) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_USERAGENT, "localcache_play") == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) ==
                          CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, mErrorBuffer) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlOrigin::onWrite) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlOrigin::onHeader) ==
                          CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK &&
                  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024) == CURLE_OK;
        if (ok && !mOptions.caFile.empty()) {
            ok = curl_easy_setopt(e, CURLOPT_CAINFO, mOptions.caFile.c_str()) == CURLE_OK;
        }
        if (!ok) *error = "libcurl does not take the options of this tool";
        return ok;
    }

    bool start(int64_t from, int64_t to, std::string* error) override {
        bool held = mHeld;
        abandon();
        mHeld = held;
        mResponse = OriginResponse();
        mHeadKnown = false;
        mHeaders.clear();
        mStopped = false;
        mUnreachable = false;
        mErrorBuffer[0] = '\0';
        std::string range;
        if (from >= 0) range = std::to_string(from) + "-" + std::to_string(to - 1);
        CURLcode rc = curl_easy_setopt(mEasy.get(), CURLOPT_RANGE,
                                       range.empty() ? nullptr : range.c_str());
        mFinished = false;
        mResult = CURLE_OK;
        CURLMcode mrc = rc == CURLE_OK
                                ? curl_multi_add_handle(mEstimate->multi.get(), mEasy.get())
                                : CURLM_INTERNAL_ERROR;
        if (mrc != CURLM_OK) {
            *error = std::string("libcurl could not start a request: ") +
                     curl_multi_strerror(mrc);
            return false;
        }
        mInFlight = true;
        return true;
    }

    Pump pump(std::string* error) override {
        if (!mInFlight) return Pump::kDone;
        const int64_t bytesBefore = mBytes;
        int64_t measuredUpTo = mBytes;
        for (;;) {
            bool headBefore = mHeadKnown;
            double started = nowSeconds();
            int running = 0;
            CURLMcode mrc = curl_multi_perform(mEstimate->multi.get(), &running);
            if (mrc != CURLM_OK) {
                *error = std::string("libcurl failed: ") + curl_multi_strerror(mrc);
                abandon();
                return Pump::kFailed;
            }
            collectMessages();
            bool finished = mFinished;
            CURLcode done = mResult;
            if (headBefore) {
                mEstimate->measuredBytes += mBytes - measuredUpTo;
                mEstimate->measuredSeconds += nowSeconds() - started;
                measuredUpTo = mBytes;
            }
            if (finished) {
                if (done == CURLE_OK) noteHead();
                curl_multi_remove_handle(mEstimate->multi.get(), mEasy.get());
                mInFlight = false;
                if (done == CURLE_OK) return Pump::kDone;
                if (mStopped) {
                    *error = "the transfer was stopped";
                } else {
                    *error = describe(done);
                }
                return Pump::kFailed;
            }
            if (mBytes > bytesBefore || mHeadKnown != headBefore) return Pump::kMore;
            double waitStarted = nowSeconds();
            mrc = curl_multi_poll(mEstimate->multi.get(), nullptr, 0, 1000, nullptr);
            if (mHeadKnown) mEstimate->measuredSeconds += nowSeconds() - waitStarted;
            if (mrc != CURLM_OK) {
                *error = std::string("libcurl failed: ") + curl_multi_strerror(mrc);
                abandon();
                return Pump::kFailed;
            }
        }
    }

    // Removing a handle whose transfer is unfinished closes its HTTP/1.1
    // connection, or resets its HTTP/2 stream.
    void abandon() override {
        if (mInFlight) {
            if (mPaused) {
                // Resumed only to be removed: what it hands over goes nowhere.
                mDiscarding = true;
                curl_easy_pause(mEasy.get(), CURLPAUSE_CONT);
                mDiscarding = false;
            }
            curl_multi_remove_handle(mEstimate->multi.get(), mEasy.get());
            mInFlight = false;
        }
        mHeld = false;
        mPaused = false;
    }

    const OriginResponse* getResponse() const override {
        return mHeadKnown ? &mResponse : nullptr;
    }
    bool isUnreachable() const override { return mUnreachable; }

    // A new HTTP/1.1 connection costs its handshakes (one round trip for TCP,
    // one more for TLS) or what they were measured to take, if longer; an
    // HTTP/2 connection takes a new stream at no cost.
    double getConnectSeconds() const override {
        if (mEstimate->multiplexed) return 0;
        return std::max(mEstimate->connectSeconds, mEstimate->roundTripSeconds * (mEstimate->tls ? 2 : 1));
    }
    double getRoundTripSeconds() const override { return mEstimate->roundTripSeconds; }
    double getBytesPerSecond() const override {
        // Too few bytes say little about the link.
        if (mEstimate->measuredBytes < 32 * 1024 || mEstimate->measuredSeconds <= 0) return 0;
        return mEstimate->measuredBytes / mEstimate->measuredSeconds;
    }

  private:
    static size_t onHeader(char* data, size_t size, size_t count, void* opaque) {
        CurlOrigin* origin = static_cast<CurlOrigin*>(opaque);
        size_t bytes = size * count;
        std::string line(data, bytes);
        if (line.compare(0, 5, "HTTP/") == 0) {
            // A new response (after a redirect or a 100): forget the last one's head.
            origin->mHeaders.clear();
            size_t space = line.find(' ');
            size_t reason = space == std::string::npos ? space : line.find(' ', space + 1);
            origin->mReason = reason == std::string::npos ? std::string() : trim(line.substr(reason + 1));
            return bytes;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) return bytes;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (origin->mHeaders.count(name) == 0) origin->mHeaders[name] = trim(line.substr(colon + 1));
        return bytes;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* opaque) {
        CurlOrigin* origin = static_cast<CurlOrigin*>(opaque);
        size_t bytes = size * count;
        if (origin->mDiscarding) return bytes;
        if (origin->mHeld) {
            // libcurl hands these bytes again once the transfer is resumed.
            origin->mPaused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        origin->noteHead();
        origin->mBytes += static_cast<int64_t>(bytes);
        // The body of an error response is not content.
        if (origin->mResponse.status != 200 && origin->mResponse.status != 206) return bytes;
        if (!origin->mSink->onBytes(reinterpret_cast<const uint8_t*>(data), bytes)) {
            origin->mStopped = true;
            return 0;
        }
        return bytes;
    }

    // Takes the final response's head once it is known: at its first body
    // byte, or when the transfer ends.
    void noteHead() {
        if (mHeadKnown) return;
        CURL* e = mEasy.get();
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0) return;
        mHeadKnown = true;
        mResponse.status = static_cast<int>(status);
        mResponse.reason = mReason;
        auto range = mHeaders.find("content-range");
        if (range == mHeaders.end() || !parseContentRange(range->second, &mResponse)) {
            mResponse.first = mResponse.last = mResponse.total = -1;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        mResponse.contentLength = length;

        curl_off_t pretransfer = 0, firstByte = 0, connect = 0, appConnect = 0;
        long version = 0;
        char* scheme = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
        curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect);
        curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &appConnect);
        curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
        curl_easy_getinfo(e, CURLINFO_SCHEME, &scheme);
        {
            double roundTrip = static_cast<double>(firstByte - pretransfer) / 1e6;
            if (roundTrip > 0 && (mEstimate->roundTripSeconds == 0 || roundTrip < mEstimate->roundTripSeconds)) {
                mEstimate->roundTripSeconds = roundTrip;
            }
            double handshakes = static_cast<double>(std::max(connect, appConnect)) / 1e6;
            if (handshakes > 0) mEstimate->connectSeconds = std::max(mEstimate->connectSeconds, handshakes);
            mEstimate->multiplexed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
            mEstimate->tls = scheme != nullptr && strcasecmp(scheme, "https") == 0;
        }
    }

    std::string describe(CURLcode code) {
        std::string detail = mErrorBuffer[0] != '\0' ? mErrorBuffer : curl_easy_strerror(code);
        detail = mSecrets.mask(trim(detail));
        switch (code) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
                mUnreachable = true;
                return "the origin cannot be reached: " + detail;
            case CURLE_OPERATION_TIMEDOUT:
                mUnreachable = !mHeadKnown && mResponse.status == 0;
                return (mUnreachable ? "the origin cannot be reached: "
                                     : "the origin's response stalled: ") +
                       detail;
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
                return "the TLS connection to the origin failed: " + detail;
            case CURLE_TOO_MANY_REDIRECTS:
                return "the origin redirects too often: " + detail;
            case CURLE_UNSUPPORTED_PROTOCOL:
                return "the origin redirects to a URL that is not http(s):// (" + detail + ")";
            default:
                return "the origin's response broke off: " + detail;
        }
    }

    std::string mUrl;
    CachedAVIO::Options mOptions;
    UrlSecrets mSecrets;
    std::unique_ptr<CURL, EasyDeleter> mEasy;
    int64_t mBytes = 0;  // body bytes received
    char mErrorBuffer[CURL_ERROR_SIZE];
    std::shared_ptr<Estimate> mEstimate;
    bool mInFlight = false;
    bool mFinished = false;  // its result has come
    CURLcode mResult = CURLE_OK;
    bool mHeld = false;
    bool mPaused = false;
    bool mDiscarding = false;
    bool mHeadKnown = false;
    bool mStopped = false;
    bool mUnreachable = false;
    std::map<std::string, std::string> mHeaders;  // names in lower case
    std::string mReason;
    OriginResponse mResponse;
};

}  // namespace

void CachedAVIO::ContextDeleter::operator()(AVIOContext* context) const {
    if (context == nullptr) return;
    av_freep(&context->buffer);
    avio_context_free(&context);
}

bool CachedAVIO::startUp(std::string* error) {
    static const CURLcode sGlobal = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sGlobal == CURLE_OK) return true;
    *error = std::string("libcurl could not start: ") + curl_easy_strerror(sGlobal);
    return false;
}

std::unique_ptr<CachedAVIO> CachedAVIO::open(const std::string& url, const Options& options,
                                             OpenResult* result, std::string* error) {
    std::unique_ptr<Origin> origin;
    if (startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://")) {
        size_t host = url.find("://") + 3;
        size_t hostEnd = url.find_first_of("/?#", host);
        std::string authority = url.substr(host, hostEnd == std::string::npos ? hostEnd
                                                                              : hostEnd - host);
        size_t at = authority.rfind('@');
        if (at != std::string::npos) authority.erase(0, at + 1);
        if (authority.empty() || authority[0] == ':') {
            *error = "the URL names no host";
            *result = OpenResult::kBadUrl;
            return nullptr;
        }
        std::unique_ptr<CurlOrigin> curl(new CurlOrigin(url, options, UrlSecrets(url)));
        if (!curl->init(error)) {
            *result = OpenResult::kBadUrl;
            return nullptr;
        }
        origin = std::move(curl);
    } else if (url.find("://") != std::string::npos) {
        *error = "only http:// and https:// URLs and local files go through the cache; play "
                 "others with --no-cache or --via ffmpeg-cache";
        *result = OpenResult::kBadUrl;
        return nullptr;
    } else {
        std::unique_ptr<FileOrigin> file(new FileOrigin(url));
        *result = file->openFile(error);
        if (*result != OpenResult::kOk) return nullptr;
        origin = std::move(file);
    }
    return open(url, std::move(origin), options, result, error);
}

std::unique_ptr<CachedAVIO> CachedAVIO::open(const std::string& url,
                                             std::unique_ptr<Origin> origin,
                                             const Options& options, OpenResult* result,
                                             std::string* error) {
    std::unique_ptr<CachedAVIO> io(new CachedAVIO());
    io->mOptions = options;
    io->mSecrets = UrlSecrets(url);
    io->mOrigin = std::move(origin);
    io->mOrigin->setSink(io.get());
    *result = io->start(url, error);
    if (*result == OpenResult::kOk || *result == OpenResult::kIgnoresRanges) return io;
    return nullptr;
}

OpenResult CachedAVIO::start(const std::string& url, std::string* error) {
    // What the cache's index says of this content; loading only reads the file.
    int64_t indexedLength = -1;
    {
        android::CachedContentIndex index;
        index.load();
        const android::CachedContent* content = index.getContent(android::calculateKey(url));
        if (content != nullptr) indexedLength = content->getSize();
    }
    android::String8 uri(url.c_str(), url.size());
    // A content the index knows opens its cache at once, so that the first
    // request asks for the first bytes it lacks.
    int64_t from = 0;
    int64_t to = mOptions.fetchSize;
    bool probeOnly = false;
    if (indexedLength > 0) {
        mLength = indexedLength;
        mCache.reset(new android::LocalCache(uri, indexedLength));
        const android::CachedContent* content = mCache->getContent();
        if (content == nullptr || content->getSize() != indexedLength) {
            *error = "the cache could not take this content";
            // The cache's files stay as they were.
            mCache.release();
            return OpenResult::kLengthMismatch;
        }
        noteCacheOpened();
        // One byte tells whether the origin is there and still has this
        // length: the first one the cache lacks, so that no byte comes twice
        // (where the demuxer reads first is not known yet), or any one when
        // the cache holds them all.
        from = getCachedEnd(0);
        probeOnly = from >= mLength;
        if (probeOnly) from = 0;
        to = from + 1;
    }

    mWindow = mOptions.fetchSize;
    std::string why;
    OpenResult result = OpenResult::kOk;
    if (!startTransfer(from, to, &why)) {
        *error = why;
        result = OpenResult::kUnreachable;
    } else {
        mDiscard = probeOnly;
        // A content new to the cache is most often read from its start on:
        // the second window leaves with the first, on a second connection.
        if (indexedLength <= 0) startAhead(true);
        while (mInFlight && (!mChecked || mDiscard)) {
            Origin::Pump pump = mOrigin->pump(&why);
            if (mAheadInFlight) mAhead->poke();
            if (!mChecked && mOrigin->getResponse() != nullptr) {
                checkResponse(&mTransferError);
            }
            if (mChecked) result = mCheckResult;
            if (mChecked && result != OpenResult::kOk && result != OpenResult::kIgnoresRanges) {
                why = mTransferError;
                mOrigin->abandon();
                mInFlight = false;
                break;
            }
            if (pump == Origin::Pump::kFailed) {
                if (!mTransferError.empty()) why = mTransferError;
                result = mOrigin->isUnreachable() ? OpenResult::kUnreachable
                                                  : OpenResult::kHttpError;
                mInFlight = false;
                break;
            }
            if (pump == Origin::Pump::kDone) endTransfer();
        }
        if (result != OpenResult::kOk) *error = why;
    }

    if (result == OpenResult::kUnreachable) {
        if (indexedLength <= 0) {
            *error += "; the cache holds nothing of this content";
            return result;
        }
        mOffline = true;
        mOfflineReason = *error;
        error->clear();
        result = OpenResult::kOk;
    } else if (result == OpenResult::kIgnoresRanges) {
        *error = "the origin ignores range requests";
        if (mCache != nullptr) mCache.release();  // its files stay as they were
        mOpening = false;
        return result;
    } else if (result != OpenResult::kOk) {
        if (mCache != nullptr) mCache.release();
        return result;
    }
    mOpening = false;
    if (mCache == nullptr) {
        // A content new to the cache: the first response's bytes wait in
        // memory while the demuxer takes them; the cache opens at the first
        // read they do not serve.
        mUri = url;
        mCachePending = true;
        return OpenResult::kOk;
    }
    if (mCachedAtOpen < 0) noteCacheOpened();
    flushTransfer();
    return OpenResult::kOk;
}

bool CachedAVIO::openCache() {
    if (!mCachePending) return true;
    mCachePending = false;
    mCache.reset(new android::LocalCache(android::String8(mUri.c_str(), mUri.size()), mLength));
    const android::CachedContent* content = mCache->getContent();
    if (content == nullptr || content->getSize() != mLength) {
        // Its files stay as they were.
        mCache.release();
        failRead("the cache could not take this content");
        return false;
    }
    noteCacheOpened();
    // What came before the cache opened goes in now.
    flushTransfer();
    return true;
}

CachedAVIO::~CachedAVIO() {
    if (mOrigin != nullptr) mOrigin->abandon();
    if (mAhead != nullptr) mAhead->abandon();
}

android::LocalCache* CachedAVIO::releaseCache() {
    openCache();
    flushTransfer();
    return mCache.release();
}

void CachedAVIO::resetStats() {
    mStats = CachedAVIOStats();
}

AVIOContext* CachedAVIO::newContext() {
    mContext.reset();
    mPosition = 0;
    mLastReadEnd = -1;
    // A new context reads from the cache, not from an earlier cache read in memory.
    mReadStart = mReadEnd = 0;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kContextBufferSize));
    if (buffer == nullptr) return nullptr;
    AVIOContext* context = avio_alloc_context(buffer, kContextBufferSize, 0, this,
                                              &CachedAVIO::readPacket, nullptr, &CachedAVIO::seek);
    if (context == nullptr) {
        av_free(buffer);
        return nullptr;
    }
    context->seekable = AVIO_SEEKABLE_NORMAL;
    mContext.reset(context);
    return context;
}

int CachedAVIO::readPacket(void* opaque, uint8_t* buffer, int size) {
    return static_cast<CachedAVIO*>(opaque)->read(buffer, size);
}

int64_t CachedAVIO::seek(void* opaque, int64_t offset, int whence) {
    CachedAVIO* io = static_cast<CachedAVIO*>(opaque);
    whence &= ~AVSEEK_FORCE;
    int64_t base;
    switch (whence) {
        case AVSEEK_SIZE:
            return io->mLength;
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = io->mPosition;
            break;
        case SEEK_END:
            base = io->mLength;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) {
        return AVERROR(EINVAL);
    }
    io->mPosition = base + offset;
    return io->mPosition;
}

int CachedAVIO::read(uint8_t* buffer, int size) {
    if (size <= 0) return 0;
    if (mPosition >= mLength) return AVERROR_EOF;
    int64_t want = std::min<int64_t>(size, mLength - mPosition);
    bool retried = false;
    for (;;) {
        int64_t n = 0;
        if (mPosition >= mStreamStart && mPosition < mStreamEnd) {
            n = std::min(want, mStreamEnd - mPosition);
            memcpy(buffer, mStream.data() + (mPosition - mStreamStart), static_cast<size_t>(n));
            mStats.fetchedServed += n;
        } else if (mPosition >= mReadStart && mPosition < mReadEnd) {
            n = std::min(want, mReadEnd - mPosition);
            memcpy(buffer, mRead.data() + (mPosition - mReadStart), static_cast<size_t>(n));
            mStats.cacheBytes += n;
        }
        if (n > 0) {
            mPosition += n;
            mLastReadEnd = mPosition;
            return static_cast<int>(n);
        }

        if (mInFlight && mPosition >= mStreamEnd && mPosition < mTransferEnd) {
            // Ahead in the transfer: wait for it, unless a new request would
            // bring the byte sooner than the bytes in between.
            int64_t gap = mPosition - mStreamEnd;
            double bandwidth = mOrigin->getBytesPerSecond();
            double newRequest = mOrigin->getConnectSeconds() + mOrigin->getRoundTripSeconds();
            bool wait = mWhole || gap == 0 ||
                        (bandwidth > 0 ? gap / bandwidth < newRequest : gap <= kFinishUnmeasured);
            if (wait) {
                if (!openCache()) return AVERROR(EIO);
                if (!pumpTransfer()) {
                    // A connection that broke (a reset, a response held too
                    // long for the origin) costs one new request, not the play.
                    if (!mRetryable || retried) return AVERROR(EIO);
                    retried = true;
                    mError.clear();
                }
                continue;
            }
        }

        if (!openCache()) return AVERROR(EIO);
        if (mCache != nullptr) {
            if (static_cast<int64_t>(mRead.size()) < kCacheReadSize) {
                mRead.resize(static_cast<size_t>(kCacheReadSize));
            }
            int64_t got = mCache->read(mPosition, mRead.data(),
                                       static_cast<uint64_t>(std::min(kCacheReadSize,
                                                                      mLength - mPosition)));
            noteEvictions();
            if (got > 0) {
                ++mStats.cacheReads;
                mReadStart = mPosition;
                mReadEnd = mPosition + got;
                continue;
            }
            if (got == 0) return AVERROR_EOF;
        }
        if (!fetchAt(want)) return AVERROR(EIO);
    }
}

void CachedAVIO::failRead(const std::string& error) {
    mError = mSecrets.mask(error);
}

bool CachedAVIO::fetchAt(int64_t want) {
    if (mOffline) {
        failRead("byte " + std::to_string(mPosition) + " is not cached and " + mOfflineReason);
        return false;
    }
    if (mAheadInFlight && mPosition >= mAheadFrom && mPosition < mAheadTo) {
        // Back at the request ahead or at a parked transfer: it goes on.
        if (mInFlight && !leaveTransfer(true)) return false;
        takeAhead();
        return true;
    }
    if (mInFlight && !leaveTransfer(false)) return false;
    std::string error;
    if (mWhole) {
        // Whole-content responses only: start over from the first byte.
        if (!startTransfer(-1, mLength, &error)) {
            failRead(error);
            return false;
        }
        return true;
    }
    // A miss where the last transfer ended, or past cached bytes after it, is
    // sequential: the window grows. Any other starts small again.
    int64_t gap = mPosition - mLastTransferEnd;
    bool sequential = mLastTransferEnd >= 0 && gap >= 0 &&
                      (gap <= mOptions.fetchSize ||
                       mEverCached.covered(mLastTransferEnd, mPosition) == gap);
    int64_t cap = std::max(kMaxWindow, mOptions.fetchSize);
    mWindow = sequential ? std::min(cap, std::max(mOptions.fetchSize, mWindow * 2))
                         : mOptions.fetchSize;
    int64_t end = std::min(mLength, mPosition + std::max(mWindow, want));
    const android::CachedContent* content = mCache != nullptr ? mCache->getContent() : nullptr;
    if (content != nullptr) {
        const android::CacheSpan* next = content->getSpanAfter(mPosition);
        if (next != nullptr && next->position < end) end = next->position;
    }
    if (!startTransfer(mPosition, end, &error)) {
        failRead(error);
        return false;
    }
    return true;
}

bool CachedAVIO::startTransfer(int64_t from, int64_t to, std::string* error) {
    flushTransfer();
    if (!mOrigin->start(from, to, error)) return false;
    ++mStats.originRequests;
    beginTransfer(std::max<int64_t>(from, 0), to, false);
    return true;
}

void CachedAVIO::beginTransfer(int64_t from, int64_t to, bool checked) {
    mInFlight = true;
    mChecked = checked;
    mDiscard = false;
    mTransferError.clear();
    mTransferFrom = from;
    mTransferEnd = to;
    mStats.largestWindow = std::max(mStats.largestWindow, to - from);
    mStream.clear();
    mStreamStart = mStreamEnd = mFlushed = from;
    mRateStarted = nowSeconds();
    mRateBytes = 0;
}

OpenResult CachedAVIO::checkResponse(std::string* error) {
    mChecked = true;
    mCheckResult = checkHead(error);
    return mCheckResult;
}

OpenResult CachedAVIO::checkHead(std::string* error) {
    const OriginResponse& r = *mOrigin->getResponse();
    bool opening = mOpening;
    if (r.status == 206 && !mWhole) {
        if (r.total < 0) {
            *error = "the origin does not state the content's length";
            return OpenResult::kUnknownLength;
        }
        if (r.first != mTransferFrom || r.last < r.first || r.last >= mTransferEnd) {
            *error = "the origin sent another range than asked for";
            return OpenResult::kHttpError;
        }
        if (mLength >= 0 && r.total != mLength) {
            *error = opening ? "the cache holds this content with another length (" +
                                       std::to_string(mLength) + " bytes, the origin says " +
                                       std::to_string(r.total) + ")"
                             : "the origin's content changed its length";
            return OpenResult::kLengthMismatch;
        }
        mLength = r.total;
        mTransferEnd = r.last + 1;
        return OpenResult::kOk;
    }
    if (r.status == 200 && (mWhole || (opening && mTransferFrom == 0))) {
        if (r.contentLength < 0) {
            *error = "the origin ignores range requests and states no length";
            return OpenResult::kUnknownLength;
        }
        if (mLength >= 0 && r.contentLength != mLength && !mWhole) {
            // The index knows another length: play it without the cache.
            *error = "the cache holds this content with another length (" +
                     std::to_string(mLength) + " bytes, the origin says " +
                     std::to_string(r.contentLength) + ")";
            return OpenResult::kLengthMismatch;
        }
        mWhole = true;
        mLength = r.contentLength;
        mTransferFrom = 0;
        mTransferEnd = mLength;
        return OpenResult::kIgnoresRanges;
    }
    if (r.status == 200) {
        *error = "the origin ignored a range request";
        return OpenResult::kHttpError;
    }
    if (r.status == 416) {
        *error = "the origin holds no bytes of this content (HTTP 416)";
        return OpenResult::kUnknownLength;
    }
    *error = "the origin answered HTTP " + std::to_string(r.status) +
             (r.reason.empty() ? "" : " " + r.reason) +
             (opening ? "" : " for bytes from " + std::to_string(mTransferFrom));
    return OpenResult::kHttpError;
}

bool CachedAVIO::onBytes(const uint8_t* data, size_t size) {
    mStats.originBytes += static_cast<int64_t>(size);
    if (!mChecked) {
        OpenResult result = checkResponse(&mTransferError);
        if (result != OpenResult::kOk && result != OpenResult::kIgnoresRanges) return false;
    }
    if (mDiscard) return true;
    int64_t bytes = static_cast<int64_t>(size);
    if (mStreamEnd + bytes > mTransferEnd) {
        mTransferError = "the origin sent more bytes than asked for";
        return false;
    }
    // Bytes already in the cache (or, without a cache, consumed) leave the
    // buffer, except a few behind the demuxer's position.
    if (static_cast<int64_t>(mStream.size()) + bytes > kStreamKeep) {
        bool reading = mPosition >= mStreamStart && mPosition <= mStreamEnd;
        int64_t cut = reading ? std::min(mFlushed, mPosition - kStreamKeepBehind) : mFlushed;
        if (cut > mStreamStart) {
            mStream.erase(mStream.begin(), mStream.begin() + (cut - mStreamStart));
            mStreamStart = cut;
        }
    }
    mStream.insert(mStream.end(), data, data + size);
    mStreamEnd += bytes;
    if (mWhole) mFlushed = mStreamEnd;
    if (mStreamEnd - mFlushed >= kWriteChunk) flushTransfer();
    return true;
}

bool CachedAVIO::pumpTransfer() {
    std::string error;
    int64_t bytesBefore = mStats.originBytes;
    Origin::Pump pump = mOrigin->pump(&error);
    if (mAheadInFlight) {
        mAhead->poke();
    }
    if (mOptions.limitRate > 0) {
        // --limit-rate: each transfer's bytes at most at that pace.
        mRateBytes += mStats.originBytes - bytesBefore;
        double wait = mRateStarted + static_cast<double>(mRateBytes) / mOptions.limitRate -
                      nowSeconds();
        if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
    }
    if (!mChecked && mOrigin->getResponse() != nullptr) {
        OpenResult result = checkResponse(&mTransferError);
        if (result != OpenResult::kOk && result != OpenResult::kIgnoresRanges) {
            mOrigin->abandon();
            pump = Origin::Pump::kFailed;
        }
    }
    if (pump == Origin::Pump::kFailed) {
        // A response that did not fit the request is not asked for again.
        mRetryable = mTransferError.empty() && !mOffline;
        failRead(!mTransferError.empty() ? mTransferError : error);
        mOrigin->abandon();
        endTransfer();
        return false;
    }
    if (pump == Origin::Pump::kDone) {
        bool short_ = mStreamEnd < mTransferEnd && !mDiscard;
        endTransfer();
        if (short_) {
            mRetryable = true;
            failRead("the origin's response ended before byte " + std::to_string(mStreamEnd));
            return false;
        }
        if (!mLeaving && mAheadInFlight && mAheadFrom == mStreamEnd) {
            takeAhead();
            // Its bytes may all be waiting already: the next one may leave now.
            if (!mLeaving) startAhead(false);
        } else if (!mLeaving && mPosition >= mTransferFrom && mPosition < mStreamEnd) {
            // The demuxer is still reading this window: the next one leaves now.
            startAhead(true);
        }
    } else if (!mLeaving && mInFlight && mPosition >= mTransferFrom) {
        startAhead(false);
    }
    return true;
}

void CachedAVIO::startAhead(bool early) {
    if (mAheadInFlight || mWhole || mNoAhead || mDiscard || (!early && mCache == nullptr)) return;
    double bandwidth = mOrigin->getBytesPerSecond();
    double roundTrip = mOrigin->getRoundTripSeconds();
    int64_t from = mTransferEnd;
    int64_t window = std::min(std::max(kMaxWindow, mOptions.fetchSize),
                              std::max(mOptions.fetchSize, mWindow * 2));
    bool returning = false;
    if (mLength >= 0 && from >= mLength) {
        // Nothing follows a transfer that reaches the end; a demuxer that
        // looked at the end (a duration) goes back to where it was reading.
        // Dropping the request ahead took its connection: the handshakes
        // come again.
        if (mReturnTo <= mReturnFrom) return;
        from = mReturnFrom;
        window = mReturnTo - mReturnFrom;
        returning = true;
    }
    // The next request leaves when the bytes still to come take about a round
    // trip and a half, plus the handshakes of the second connection the first
    // time: its response then follows this one's last byte. Early (the first
    // response of a content), it leaves at once: the first window alone takes
    // less than a round trip on a fast link.
    if (!early) {
        double lead = roundTrip * 1.5 +
                      (mAhead == nullptr || returning ? mOrigin->getConnectSeconds() : 0);
        if (bandwidth <= 0 || roundTrip <= 0 || mTransferEnd - mStreamEnd > bandwidth * lead) {
            return;
        }
    }
    const android::CachedContent* content = mCache != nullptr ? mCache->getContent() : nullptr;
    bool cached = content != nullptr && content->getSpan(from) != nullptr;
    if (returning && cached) mReturnFrom = mReturnTo = 0;
    if ((mCache != nullptr && content == nullptr) || cached || getAhead() == nullptr) return;
    if (returning) mReturnFrom = mReturnTo = 0;
    // Before the first response the length is not known yet; the response
    // to this request tells it too.
    int64_t to = mLength >= 0 ? std::min(mLength, from + window) : from + window;
    const android::CacheSpan* next = content != nullptr ? content->getSpanAfter(from) : nullptr;
    if (next != nullptr && next->position < to) to = next->position;
    std::string error;
    mAhead->setHeld(true);
    if (!mAhead->start(from, to, &error)) return;
    mAhead->poke();
    ++mStats.originRequests;
    ++mStats.aheadRequests;
    mAheadInFlight = true;
    mAheadParked = false;
    mAheadFrom = from;
    mAheadTo = to;
    mAheadWindow = window;
}

void CachedAVIO::takeAhead() {
    flushTransfer();
    std::swap(mOrigin, mAhead);
    mAheadInFlight = false;
    if (mAheadParked) ++mStats.finishedResponses;
    // A parked transfer's head was checked before it was parked.
    beginTransfer(mAheadFrom, mAheadTo, mAheadParked);
    mAheadParked = false;
    mWindow = mAheadWindow;
    mOrigin->setHeld(false);
}

void CachedAVIO::dropAhead() {
    if (!mAheadInFlight) return;
    mAhead->abandon();
    mAheadInFlight = false;
    ++mStats.droppedResponses;
}

void CachedAVIO::endTransfer() {
    flushTransfer();
    mInFlight = false;
    if (!mDiscard) mLastTransferEnd = mStreamEnd;
    mDiscard = false;
}

bool CachedAVIO::leaveTransfer(bool keepAhead) {
    int64_t remaining = mTransferEnd - mStreamEnd;
    double bandwidth = mOrigin->getBytesPerSecond();
    bool finishable = mChecked && !mWhole && !mDiscard;
    bool finish = finishable &&
                  (bandwidth > 0 ? remaining / bandwidth < mOrigin->getConnectSeconds()
                                 : remaining <= kFinishUnmeasured);
    // A demuxer that reads an index at the end (an MP4's moov box) right
    // after the first bytes comes back here: when the request ahead goes on
    // from this transfer, at most a first window is left and the read away
    // needs few bytes, both are kept, this one finished and the request ahead
    // held, rather than the request ahead dropped with the bytes it already
    // has on the link. A larger read away would share the link with both.
    bool chained = mAheadInFlight && !mAheadParked && mAheadFrom == mTransferEnd;
    if (!keepAhead && finishable && chained && remaining <= mOptions.fetchSize &&
        mLength - mPosition <= kFinishUnmeasured) {
        finish = true;
        keepAhead = true;
    }
    if (!keepAhead && chained) {
        // Asked for again once the read away reaches the end, in case the
        // demuxer comes back.
        mReturnFrom = mAheadFrom;
        mReturnTo = mAheadTo;
    }
    if (!keepAhead) dropAhead();
    if (finish) {
        ++mStats.finishedResponses;
        mLeaving = true;
        while (mInFlight) {
            if (!pumpTransfer()) {
                // A failure on the way to the end costs this transfer only.
                mError.clear();
                break;
            }
        }
        mLeaving = false;
        return true;
    }
    if (!keepAhead && !mAheadInFlight && mChecked && !mWhole && !mDiscard && remaining > 0 &&
        getAhead() != nullptr) {
        // Parked on its connection rather than dropped: a demuxer that looks
        // at the end (an index, a duration) often comes back right here.
        flushTransfer();
        std::swap(mOrigin, mAhead);
        mAhead->setHeld(true);
        mAheadInFlight = true;
        mAheadParked = true;
        mAheadFrom = mStreamEnd;
        mAheadTo = mTransferEnd;
        mAheadWindow = mWindow;
        mInFlight = false;
        mLastTransferEnd = mStreamEnd;
        ++mStats.parkedResponses;
        return true;
    }
    if (!mDiscard) ++mStats.droppedResponses;
    mOrigin->abandon();
    endTransfer();
    return true;
}

Origin* CachedAVIO::getAhead() {
    if (mAhead == nullptr && !mNoAhead) {
        mAhead = mOrigin->clone();
        if (mAhead == nullptr) {
            mNoAhead = true;
        } else {
            mAhead->setSink(this);
        }
    }
    return mAhead.get();
}

void CachedAVIO::flushTransfer() {
    if (mWhole || mDiscard) {
        mFlushed = mStreamEnd;
        return;
    }
    if (mCache == nullptr) return;
    while (mFlushed < mStreamEnd) {
        int64_t size = mStreamEnd - mFlushed;
        // The evictor drops one span per write: near the budget, no write
        // larger than the span it will drop, so the cache stays within it.
        const android::CacheEvictor* evictor = mCache->getEvictor();
        if (evictor->getCurrentBytes() + size > android::kMaxCacheBytes &&
            !evictor->getSpans().empty()) {
            size = std::min(size, std::max<int64_t>(evictor->getSpans().begin()->length, 4096));
        }
        uint8_t* bytes = mStream.data() + (mFlushed - mStreamStart);
        mStats.refetchedBytes += mEverCached.covered(mFlushed, mFlushed + size);
        int64_t stored = mCache->write(mFlushed, bytes, static_cast<uint64_t>(size));
        ++mStats.cacheWrites;
        noteEvictions();
        if (stored != size) ++mStats.cacheWriteFailures;
        mEverCached.add(mFlushed, mFlushed + size);
        mFlushed += size;
    }
}

int64_t CachedAVIO::getCachedEnd(int64_t position) const {
    const android::CachedContent* content = mCache != nullptr ? mCache->getContent() : nullptr;
    if (content == nullptr) return position;
    for (;;) {
        const android::CacheSpan* span = content->getSpan(position);
        if (span == nullptr || span->length <= 0) return position;
        position = span->position + span->length;
    }
}

void CachedAVIO::noteCacheOpened() {
    mCachedAtOpen = 0;
    for (const android::CacheSpan& span : mCache->getContent()->getSpans()) {
        mCachedAtOpen += span.length;
        mEverCached.add(span.position, span.position + span.length);
    }
    noteEvictions();
    mEvictions = 0;
    mEvictedBytes = 0;
}

void CachedAVIO::noteEvictions() {
    const android::CacheEvictor* evictor = mCache->getEvictor();
    int64_t bytes = evictor->getCurrentBytes();
    uint64_t spans = evictor->getNumSpans();
    mPeakSpanBytes = std::max(mPeakSpanBytes, bytes);
    if (bytes == mHeldBytes && spans == mHeldSpans) return;
    std::map<std::pair<uint64_t, int64_t>, int64_t> held;
    for (const android::CacheSpan& span : evictor->getSpans()) {
        held[{span.key, span.position}] = span.length;
    }
    for (const auto& old : mHeld) {
        if (held.count(old.first) == 0) {
            ++mEvictions;
            mEvictedBytes += old.second;
        }
    }
    mHeld.swap(held);
    mHeldBytes = bytes;
    mHeldSpans = spans;
}

}  // namespace localcache_play
