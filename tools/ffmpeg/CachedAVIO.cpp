// CachedAVIO: LocalCache in front of an HTTP origin (range requests on one
// kept-alive connection, written on plain sockets) or a local file.

#include "CachedAVIO.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace localcache_play {

namespace {

// Size of the buffer given to avio_alloc_context, and so the usual size of the reads that arrive
// in readPacket.
constexpr int kContextBufferSize = 32 * 1024;
// Applies to each resolved address in turn, so a host with three addresses that do not answer can
// take 15 seconds to fail.
constexpr int kConnectTimeoutMs = 5000;
// Bounds a single wait in recv or send, not a whole request; a slow origin that keeps delivering
// bytes does not run into it.
constexpr int kIoTimeoutSeconds = 20;
constexpr int kMaxRedirects = 5;
// Bounds the response head together with the line length limit in readLine, so an endless head
// cannot hold the reader or fill memory.
constexpr int kMaxHeaderLines = 256;

// Compares only the first strlen(prefix) characters. A text shorter than the prefix does not
// match, because its terminating null differs from the prefix there.
bool startsWithNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

std::string lowerCase(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a signed char gives for bytes above 127.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips blanks and tabs on both sides and also a trailing carriage return; a text of only blanks
// and tabs gives an empty string.
std::string trim(const std::string& text) {
    size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return std::string();
    size_t to = text.find_last_not_of(" \t\r");
    return text.substr(from, to - from + 1);
}

// Parses a non-negative decimal that fits in int64_t; false otherwise.
bool parseDecimal(const std::string& text, int64_t* value) {
    // The largest 18-digit number, 999999999999999999, is below the int64_t maximum of about
    // 9.22e18, so the loop needs no overflow check. A sign or a blank fails the digit test, and
    // *value is left alone on failure.
    if (text.empty() || text.size() > 18) return false;
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// Turns %XX into the byte it names, so "p%40ss" becomes "p@ss". A percent sign without two hex
// digits behind it is copied as it stands, which also keeps std::stoi from throwing.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own increment then steps over the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Uses the monotonic clock, so a change of the system time cannot distort the waits that fetch
// derives from two of these readings.
int64_t nowMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

// Where missing bytes come from.
class Origin {
  public:
    // CachedAVIO holds the concrete origin through this base, so the destructor must be virtual
    // for sockets and descriptors to be closed.
    virtual ~Origin() = default;
    // Learns the content's length.
    virtual OpenResult probe(int64_t* length, std::string* error) = 0;
    // Reads up to size bytes from position into buffer. Returns the bytes
    // delivered (at least 1), or -1 with a message.
    virtual int64_t fetch(int64_t position, int64_t size, uint8_t* buffer, std::string* error) = 0;

    // Running totals over the origin's lifetime, nothing resets them. CachedAVIO::fetch takes the
    // difference around a call to update its own statistics.
    int64_t mRequests = 0;
    // Bytes taken from the source, which can exceed those delivered: HttpOrigin also counts body
    // bytes that it reads and drops.
    int64_t mBytes = 0;
};

namespace {

class FileOrigin : public Origin {
  public:
    explicit FileOrigin(std::string path) : mPath(std::move(path)) {}
    ~FileOrigin() override {
        if (mFd >= 0) close(mFd);
    }

    // Opens the descriptor that fetch reads from, so it has to succeed before the first fetch.
    OpenResult probe(int64_t* length, std::string* error) override {
        mFd = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (mFd < 0 || fstat(mFd, &st) != 0) {
            *error = mPath + ": " + strerror(errno);
            return OpenResult::kBadUrl;
        }
        // A pipe or device reports no usable size, and pread needs a file that can be read at a
        // position.
        if (!S_ISREG(st.st_mode)) {
            *error = mPath + ": not a regular file";
            return OpenResult::kUnknownLength;
        }
        *length = st.st_size;
        return OpenResult::kOk;
    }

    // Reads until size bytes are there or the file ends. A file that has become shorter gives a
    // short count first, and an error once nothing is left at the position.
    int64_t fetch(int64_t position, int64_t size, uint8_t* buffer, std::string* error) override {
        ++mRequests;
        int64_t done = 0;
        while (done < size) {
            // pread takes the position as an argument, so the descriptor's own file offset plays
            // no part and fetches may jump freely.
            ssize_t n =
                    pread(mFd, buffer + done, static_cast<size_t>(size - done), position + done);
            // A signal interrupted the call before it read anything, so the same range is simply
            // asked for again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = mPath + ": " + strerror(errno);
                return -1;
            }
            if (n == 0) break;
            done += n;
        }
        if (done == 0) {
            *error = mPath + ": ends before byte " + std::to_string(position);
            return -1;
        }
        mBytes += done;
        return done;
    }

  private:
    std::string mPath;
    int mFd = -1;
};

// The parts of an origin's URL in the form in which connecting and writing a request need them.
// The defaults are those of plain http with no path.
struct HttpUrl {
    bool tls = false;  // https://
    std::string host;
    std::string port = "80";
    // The authority as the URL wrote it, with port and IPv6 brackets but without user info; host
    // is the bare name for resolving.
    std::string hostHeader;
    std::string target = "/";
    // The complete value of the Authorization header, or empty if the URL holds no user info.
    std::string authorization;
};

bool parseHttpUrl(const std::string& url, HttpUrl* out, std::string* error) {
    if (startsWithNoCase(url, "https://")) {
        out->tls = true;
        out->port = "443";
    } else if (!startsWithNoCase(url, "http://")) {
        *error = "not an http:// or https:// URL";
        return false;
    }
    std::string rest = url.substr(out->tls ? 8 : 7);
    // The fragment is meant for the client only and is not part of an HTTP request, so it goes
    // before the target is cut out.
    size_t fragment = rest.find('#');
    if (fragment != std::string::npos) rest.erase(fragment);
    size_t authorityEnd = rest.find_first_of("/?");
    std::string authority = rest.substr(0, authorityEnd);
    out->target = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
    if (out->target[0] == '?') out->target.insert(0, "/");
    // Takes the last @, so an unescaped @ inside the password stays part of the user info.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string user = percentDecode(authority.substr(0, at));
        authority.erase(0, at + 1);
        // AV_BASE64_SIZE includes room for the terminating null, which is why encoded.data() can
        // be appended as a C string below.
        std::vector<char> encoded(AV_BASE64_SIZE(user.size()));
        av_base64_encode(encoded.data(), static_cast<int>(encoded.size()),
                         reinterpret_cast<const uint8_t*>(user.data()),
                         static_cast<int>(user.size()));
        out->authorization = std::string("Basic ") + encoded.data();
    }
    out->hostHeader = authority;
    // An IPv6 literal contains colons of its own, so the port is looked for only behind the
    // closing bracket: "[::1]:8080" gives host "::1" and port "8080".
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            *error = "the host of the URL is not valid";
            return false;
        }
        out->host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            out->port = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.rfind(':');
        // Without a colon, substr gets npos as its length and takes the whole authority, and the
        // port stays the default of the scheme.
        out->host = authority.substr(0, colon);
        if (colon != std::string::npos) out->port = authority.substr(colon + 1);
    }
    if (out->host.empty() || out->port.empty()) {
        *error = "the URL names no host or port";
        return false;
    }
    return true;
}

struct HttpResponse {
    int status = 0;
    std::string reason;
    bool keepAlive = false;
    std::map<std::string, std::string> headers;  // names in lower case

    // An absent header and one with an empty value look the same here; parseDecimal and
    // parseContentRange reject both. The name has to be given in lower case.
    std::string header(const char* name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Parses "bytes FIRST-LAST/TOTAL"; total is -1 for "*".
bool parseContentRange(const std::string& text, int64_t* first, int64_t* last, int64_t* total) {
    std::string value = trim(text);
    if (!startsWithNoCase(value, "bytes ")) return false;
    value = trim(value.substr(6));
    size_t dash = value.find('-');
    size_t slash = value.find('/');
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
    if (!parseDecimal(value.substr(0, dash), first) ||
        !parseDecimal(value.substr(dash + 1, slash - dash - 1), last)) {
        return false;
    }
    std::string size = value.substr(slash + 1);
    if (size == "*") {
        *total = -1;
        return true;
    }
    return parseDecimal(size, total);
}

struct TlsDeleter {
    // avio_closep wants the address of a pointer so that it can null it; here that is the by-value
    // parameter, and unique_ptr looks after its own copy.
    void operator()(AVIOContext* context) const { avio_closep(&context); }
};

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(code, text, sizeof(text));
    return text;
}

// HTTP/1.1 range requests on one kept-alive connection: a plain socket for
// http://, FFmpeg's tls protocol (certificate and host name verified) for https://.
class HttpOrigin : public Origin {
  public:
    HttpOrigin(HttpUrl url, std::string caFile)
        : mUrl(std::move(url)), mCaFile(std::move(caFile)), mIn(64 * 1024) {}
    ~HttpOrigin() override { disconnect(); }

    // Asks for the first byte with HEAD, since a 206 answer proves that ranges work and carries
    // the total length in Content-Range. Each redirect changes mUrl for good, so later fetches go
    // straight to the final place.
    OpenResult probe(int64_t* length, std::string* error) override {
        for (int redirects = 0;; ++redirects) {
            HttpResponse response;
            bool unreachable = false;
            // Only a failure to connect counts as unreachable, which is the one result that lets
            // CachedAVIO::open go on offline from the cache.
            if (!exchange("HEAD", 0, 0, &response, error, &unreachable)) {
                return unreachable ? OpenResult::kUnreachable : OpenResult::kHttpError;
            }
            if (response.status == 405 || response.status == 501) {
                // HEAD refused: ask for the first byte instead.
                if (!exchange("GET", 0, 0, &response, error, &unreachable)) {
                    return unreachable ? OpenResult::kUnreachable : OpenResult::kHttpError;
                }
                if (response.status == 206) {
                    uint8_t byte;
                    // Takes the one-byte body off the connection so that the next response starts
                    // at its head.
                    if (readBody(response, &byte, 1, error) < 0) return OpenResult::kHttpError;
                } else {
                    // Any other answer to GET may have a body of unknown size behind its head;
                    // dropping the connection is cheaper than reading it.
                    disconnect();
                }
            } else if (!response.keepAlive) {
                disconnect();
            }
            int status = response.status;
            if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
                // The next request may go to another host, and connected() would otherwise reuse
                // the socket to the old one.
                disconnect();
                std::string location = response.header("location");
                // Five redirects are followed; the sixth, seen with redirects at 5, ends the
                // probe.
                if (redirects == kMaxRedirects || location.empty()) {
                    *error = "the origin redirects too often or to nowhere";
                    return OpenResult::kHttpError;
                }
                if (location[0] == '/') {
                    // Only the path changes, so host, port, scheme and credentials stay in force.
                    mUrl.target = location;
                } else {
                    HttpUrl next;
                    if (!parseHttpUrl(location, &next, error)) {
                        *error = "the origin redirects to a URL that is not http(s):// (" + *error +
                                 ")";
                        return OpenResult::kHttpError;
                    }
                    // Replaces the credentials too: user info from the first URL is not sent to
                    // the new place unless the Location itself contains some.
                    mUrl = next;
                }
                continue;
            }
            if (status == 206) {
                int64_t first, last, total;
                // A total of "*" comes back as -1 and is refused here, because CachedAVIO needs
                // the length to report sizes and the end of the content.
                if (!parseContentRange(response.header("content-range"), &first, &last, &total) ||
                    total < 0) {
                    *error = "the origin does not state the content's length";
                    return OpenResult::kUnknownLength;
                }
                *length = total;
                return OpenResult::kOk;
            }
            if (status == 200) {
                // Played from whole-content responses, without the cache.
                mWhole = true;
                if (!parseDecimal(response.header("content-length"), length)) {
                    *error = "the origin ignores range requests and states no length";
                    return OpenResult::kUnknownLength;
                }
                *error = "the origin ignores range requests";
                return OpenResult::kIgnoresRanges;
            }
            if (status == 416) {
                *error = "the origin holds no bytes of this content (HTTP 416)";
                return OpenResult::kUnknownLength;
            }
            *error = "the origin answered HTTP " + std::to_string(status) +
                     (response.reason.empty() ? "" : " " + response.reason);
            return OpenResult::kHttpError;
        }
    }

    // Asks for an inclusive range, so position 1000 and size 500 become bytes 1000-1499. The
    // answer may be shorter, and the caller then gets fewer bytes.
    int64_t fetch(int64_t position, int64_t size, uint8_t* buffer, std::string* error) override {
        if (mWhole) return fetchFromWhole(position, size, buffer, error);
        HttpResponse response;
        bool unreachable = false;
        if (!exchange("GET", position, position + size - 1, &response, error, &unreachable)) {
            return -1;
        }
        if (response.status != 206) {
            // The unread body would be taken for the head of the next response, so the connection
            // cannot be kept. The same holds for the two checks below.
            disconnect();
            *error = response.status == 200
                             ? std::string("the origin ignored a range request")
                             : "the origin answered HTTP " + std::to_string(response.status) +
                                       " for bytes from " + std::to_string(position);
            return -1;
        }
        int64_t first, last, total;
        if (!parseContentRange(response.header("content-range"), &first, &last, &total) ||
            first != position || last < first) {
            disconnect();
            *error = "the origin sent another range than asked for";
            return -1;
        }
        int64_t length = -1;
        // The body is measured by Content-Length, so it has to agree with the range: 1000-1499
        // must come with 500.
        if (!parseDecimal(response.header("content-length"), &length) ||
            length != last - first + 1) {
            disconnect();
            *error = "the origin's Content-Length does not match its Content-Range";
            return -1;
        }
        return readBody(response, buffer, size, error);
    }

  private:
    // For an origin that ignores ranges: reads on in the open response of the
    // whole content, skipping forward; a position behind it takes a new request.
    int64_t fetchFromWhole(int64_t position, int64_t size, uint8_t* buffer, std::string* error) {
        // The stream only moves forward. A later position is reached by reading and dropping the
        // bytes between, an earlier one by starting again from byte 0.
        if (!mStreamOpen || position < mStreamPosition) {
            disconnect();
            HttpResponse response;
            bool unreachable = false;
            // A negative first position makes exchange leave out the Range header.
            if (!exchange("GET", -1, -1, &response, error, &unreachable)) return -1;
            if (response.status != 200 ||
                !parseDecimal(response.header("content-length"), &mStreamRemaining) ||
                !response.header("transfer-encoding").empty()) {
                disconnect();
                *error = "the origin answered HTTP " + std::to_string(response.status) +
                         " without a Content-Length";
                return -1;
            }
            mStreamPosition = 0;
            mStreamOpen = true;
        }
        int64_t done = 0;
        // One loop both skips and copies. With the stream at 100, position 300 and 500 bytes
        // buffered, the first pass drops 200 and the second copies up to 300.
        while (mStreamRemaining > 0 && done < size) {
            if (!fill()) {
                disconnect();
                *error = std::string("the origin's response broke off: ") + strerror(errno);
                return -1;
            }
            int64_t take = std::min<int64_t>(mInEnd - mInStart, mStreamRemaining);
            if (mStreamPosition < position) {
                // Stops the skip exactly at the position, so that the next pass copies from its
                // first byte.
                take = std::min(take, position - mStreamPosition);
            } else {
                take = std::min(take, size - done);
                memcpy(buffer + done, mIn.data() + mInStart, static_cast<size_t>(take));
                done += take;
            }
            mInStart += static_cast<size_t>(take);
            mStreamPosition += take;
            mStreamRemaining -= take;
            // Skipped bytes count as well, since they were transferred from the origin.
            mBytes += take;
        }
        // The response is used up. Closing also clears mStreamOpen, so a later fetch begins with a
        // new request.
        if (mStreamRemaining == 0) disconnect();
        if (done == 0) {
            *error = "the origin's response ends before byte " + std::to_string(position);
            return -1;
        }
        return done;
    }

    // Sends one request and reads the response head. A kept-alive connection
    // that the server closed meanwhile is opened again once.
    bool exchange(const char* method, int64_t first, int64_t last, HttpResponse* response,
                  std::string* error, bool* unreachable) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Remembers whether this attempt opened the connection itself, which decides below if
            // a failure is worth a second try.
            bool fresh = !connected();
            if (fresh && !connectToOrigin(error, unreachable)) return false;
            std::string request = std::string(method) + " " + mUrl.target + " HTTP/1.1\r\n" +
                                  "Host: " + mUrl.hostHeader + "\r\n" +
                                  "User-Agent: localcache_play\r\n";
            // Both ends of the range are inclusive, so 0 and 0 ask for exactly one byte.
            if (first >= 0) {
                request += "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) +
                           "\r\n";
            }
            if (!mUrl.authorization.empty()) {
                request += "Authorization: " + mUrl.authorization + "\r\n";
            }
            request += "\r\n";
            // Counts each request written, so a repeat on a new connection counts as a second one.
            ++mRequests;
            if (sendAll(request) && readHead(response, error)) return true;
            disconnect();
            // On a new connection the failure is the origin's answer and is reported. On a reused
            // one it may only mean an idle timeout at the server, and GET and HEAD can be repeated
            // without side effects.
            if (fresh) {
                if (error->empty())
                    *error = std::string("the origin closed the connection: ") + strerror(errno);
                return false;
            }
            // The message belongs to the dropped connection; left in place, it would hide the real
            // reason if the second attempt fails too.
            error->clear();
        }
        return false;
    }

    bool connected() const { return mFd >= 0 || mTls != nullptr; }

    // Tries the resolved addresses in order and keeps the first that accepts, so a host whose IPv6
    // address is dead is still reached over IPv4. The error reported is that of the last address
    // tried.
    bool connectToOrigin(std::string* error, bool* unreachable) {
        if (mUrl.tls) return connectTls(error, unreachable);
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(mUrl.host.c_str(), mUrl.port.c_str(), &hints, &found);
        if (rc != 0) {
            *unreachable = true;
            *error = std::string("the origin cannot be reached: ") + gai_strerror(rc);
            return false;
        }
        // Frees the address list on each way out of the loop, including the early return on
        // success.
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
        int lastErrno = ECONNREFUSED;
        for (addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
            // Non-blocking only for the connect, so that poll can limit the wait instead of the
            // much longer system timeout.
            int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            a->ai_protocol);
            if (fd < 0) {
                lastErrno = errno;
                continue;
            }
            int result = connect(fd, a->ai_addr, a->ai_addrlen);
            if (result != 0 && errno == EINPROGRESS) {
                pollfd p = {fd, POLLOUT, 0};
                int ready = poll(&p, 1, kConnectTimeoutMs);
                // Stands if poll runs out of time, as getsockopt is then not called and the
                // address counts as timed out.
                int soError = ETIMEDOUT;
                socklen_t length = sizeof(soError);
                // A writable socket only means that the attempt has ended; SO_ERROR tells whether
                // it succeeded.
                if (ready > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
                result = soError == 0 ? 0 : -1;
                errno = soError;
            }
            if (result != 0) {
                lastErrno = errno;
                close(fd);
                continue;
            }
            // sendAll and fill rely on blocking calls. With the timeouts below, a stalled peer
            // makes them fail instead of hanging.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            timeval timeout = {kIoTimeoutSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
            mFd = fd;
            mInStart = mInEnd = 0;
            return true;
        }
        *unreachable = true;
        *error = std::string("the origin cannot be reached: ") + strerror(lastErrno);
        return false;
    }

    bool connectTls(std::string* error, bool* unreachable) {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "tls_verify", "1", 0);
        if (!mCaFile.empty()) av_dict_set(&options, "ca_file", mCaFile.c_str(), 0);
        // The option is in microseconds, so 20 seconds become 20000000.
        av_dict_set(&options, "rw_timeout", std::to_string(kIoTimeoutSeconds * 1000000).c_str(), 0);
        // parseHttpUrl took the brackets off an IPv6 host; a colon in the name shows that they
        // have to go back on before the port is appended.
        std::string host =
                mUrl.host.find(':') != std::string::npos ? "[" + mUrl.host + "]" : mUrl.host;
        std::string url = "tls://" + host + ":" + mUrl.port;
        AVIOContext* raw = nullptr;
        int rc = avio_open2(&raw, url.c_str(), AVIO_FLAG_READ_WRITE, nullptr, &options);
        // avio_open2 leaves the options it did not use in the dictionary, so it must be freed on
        // success as well as on failure.
        av_dict_free(&options);
        mTls.reset(raw);
        if (rc < 0) {
            mTls.reset();
            *unreachable = rc == AVERROR(ECONNREFUSED) || rc == AVERROR(ETIMEDOUT) ||
                           rc == AVERROR(EHOSTUNREACH) || rc == AVERROR(ENETUNREACH);
            *error = std::string(*unreachable ? "the origin cannot be reached: "
                                              : "the TLS connection to the origin failed: ") +
                     avError(rc);
            return false;
        }
        mInStart = mInEnd = 0;
        return true;
    }

    // Brings connection state back to unconnected and may be called repeatedly. Buffered input
    // goes too, because bytes of the old connection would corrupt the next response head.
    void disconnect() {
        mTls.reset();
        if (mFd >= 0) close(mFd);
        mFd = -1;
        mStreamOpen = false;
        mInStart = mInEnd = 0;
    }

    bool sendAll(const std::string& data) {
        if (mTls != nullptr) {
            avio_write(mTls.get(), reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size()));
            // avio_write only fills the context's buffer. Without the flush the request would stay
            // there while readHead waits for an answer.
            avio_flush(mTls.get());
            return mTls->error == 0;
        }
        size_t done = 0;
        while (done < data.size()) {
            // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error; otherwise
            // SIGPIPE would end the process. A partial send is carried on from done.
            ssize_t n = send(mFd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Makes at least one byte available; false at the end of the stream or on an error.
    bool fill() {
        // Unread bytes must be used up first, as the reads below overwrite the buffer from its
        // start.
        if (mInStart < mInEnd) return true;
        if (mTls != nullptr) {
            // On a read-write context this reads straight from the connection.
            int n = avio_read_partial(mTls.get(), reinterpret_cast<unsigned char*>(mIn.data()),
                                      static_cast<int>(mIn.size()));
            if (n <= 0) {
                // Callers build their message from errno, so FFmpeg's codes are translated back
                // and an end of stream, which has no errno, is reported as a reset connection.
                errno = n == 0 || n == AVERROR_EOF ? ECONNRESET : AVUNERROR(n);
                return false;
            }
            mInStart = 0;
            mInEnd = static_cast<size_t>(n);
            return true;
        }
        for (;;) {
            ssize_t n = recv(mFd, mIn.data(), mIn.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = ECONNRESET;
                return false;
            }
            mInStart = 0;
            mInEnd = static_cast<size_t>(n);
            return true;
        }
    }

    // Returns the line without its LF or CRLF. The byte after it stays in the buffer, so a body
    // that follows the head is not lost.
    bool readLine(std::string* line) {
        line->clear();
        for (;;) {
            if (!fill()) return false;
            char c = mIn[mInStart++];
            if (c == '\n') {
                if (!line->empty() && line->back() == '\r') line->pop_back();
                return true;
            }
            // Gives up on a line without an end, which a peer that does not speak HTTP could send.
            if (line->size() > 16384) return false;
            *line += c;
        }
    }

    bool readHead(HttpResponse* response, std::string* error) {
        std::string line;
        // Leaves the error empty, which lets exchange fill in that the origin closed the
        // connection.
        if (!readLine(&line)) return false;
        // "HTTP/1.1 206 Partial Content"
        if (line.compare(0, 5, "HTTP/") != 0 || line.size() < 12) {
            *error = "the origin does not speak HTTP";
            return false;
        }
        bool http11 = line.compare(5, 3, "1.1") == 0;
        response->status = atoi(line.c_str() + 9);
        response->reason = line.size() > 13 ? line.substr(13) : std::string();
        for (int lines = 0;; ++lines) {
            if (lines == kMaxHeaderLines || !readLine(&line)) {
                *error = "the origin's response head is cut off or too long";
                return false;
            }
            // The empty line ends the head; what follows in the buffer is the body.
            if (line.empty()) break;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = lowerCase(line.substr(0, colon));
            // The first value of a repeated name is kept and later ones are ignored.
            if (response->headers.count(name) == 0) {
                response->headers[name] = trim(line.substr(colon + 1));
            }
        }
        std::string connection = lowerCase(response->header("connection"));
        // HTTP/1.1 keeps the connection unless told to close it, while older versions close it
        // unless keep-alive is agreed.
        response->keepAlive = http11 ? connection.find("close") == std::string::npos
                                     : connection.find("keep-alive") != std::string::npos;
        return true;
    }

    // Reads the body of a 206 response; keeps up to size bytes in buffer.
    int64_t readBody(const HttpResponse& response, uint8_t* buffer, int64_t size,
                     std::string* error) {
        int64_t length = -1;
        // Only a plain body of known length can be read to its exact end. A transfer encoding
        // would put framing bytes between the content.
        if (!parseDecimal(response.header("content-length"), &length) ||
            !response.header("transfer-encoding").empty()) {
            disconnect();
            *error = "the origin's range response states no Content-Length";
            return -1;
        }
        int64_t done = 0;
        // Runs to the end of the body, not of the buffer, because leftover bytes would be read as
        // the next response head.
        while (done < length) {
            if (!fill()) {
                disconnect();
                *error = std::string("the origin's response broke off: ") + strerror(errno);
                return -1;
            }
            int64_t available = static_cast<int64_t>(mInEnd - mInStart);
            int64_t take = std::min(available, length - done);
            // With a body of 500 and a size of 300, reads of 200 and 300 keep 200 and then 100;
            // once the buffer is full nothing more is kept.
            int64_t keep = std::max<int64_t>(0, std::min(take, size - done));
            memcpy(buffer + done, mIn.data() + mInStart, static_cast<size_t>(keep));
            mInStart += static_cast<size_t>(take);
            done += take;
        }
        if (!response.keepAlive) disconnect();
        int64_t kept = std::min(length, size);
        mBytes += length;
        if (kept <= 0) {
            *error = "the origin sent an empty range";
            return -1;
        }
        return kept;
    }

    HttpUrl mUrl;
    std::string mCaFile;
    std::unique_ptr<AVIOContext, TlsDeleter> mTls;
    // Receive buffer shared by heads and bodies; the unread bytes lie from mInStart up to, not
    // including, mInEnd.
    std::vector<char> mIn;
    size_t mInStart = 0;
    size_t mInEnd = 0;
    int mFd = -1;
    // Set by probe when the origin answers 200 to a range request, and sends later fetches through
    // fetchFromWhole.
    bool mWhole = false;
    bool mStreamOpen = false;  // a whole-content response is being read
    // Offset in the content of the next unread byte of the open response. It means something only
    // while mStreamOpen is set, as does mStreamRemaining.
    int64_t mStreamPosition = 0;
    int64_t mStreamRemaining = 0;
};

}  // namespace

std::string maskUrl(const std::string& text) {
    size_t queryStart = text.find_first_of("?#");
    std::string masked = text.substr(0, queryStart);
    size_t scheme = masked.find("://");
    if (scheme != std::string::npos) {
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

void CachedAVIO::ContextDeleter::operator()(AVIOContext* context) const {
    if (context == nullptr) return;
    // FFmpeg may have replaced the buffer since newContext allocated it, so the pointer in the
    // context is the one to free, and avio_context_free does not do it.
    av_freep(&context->buffer);
    avio_context_free(&context);
}

// Chooses the origin, probes it and then compares its length with the cache's index before the
// cache is opened for this content. A null return comes with *result and *error set; an origin
// that ignores ranges still gives an object, but one without a cache.
std::unique_ptr<CachedAVIO> CachedAVIO::open(const std::string& url, const Options& options,
                                             OpenResult* result, std::string* error) {
    std::unique_ptr<CachedAVIO> io(new CachedAVIO());
    io->mOptions = options;
    if (startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://")) {
        HttpUrl parsed;
        if (!parseHttpUrl(url, &parsed, error)) {
            *result = OpenResult::kBadUrl;
            return nullptr;
        }
        io->mOrigin.reset(new HttpOrigin(parsed, options.caFile));
    } else if (url.find("://") != std::string::npos) {
        *error = "only http:// and https:// URLs and local files go through the cache; play "
                 "others with --no-cache or --via ffmpeg-cache";
        *result = OpenResult::kBadUrl;
        return nullptr;
    } else {
        io->mOrigin.reset(new FileOrigin(url));
    }

    int64_t length = -1;
    *result = io->mOrigin->probe(&length, error);
    if (*result == OpenResult::kOk && length <= 0) {
        *error = "the content is empty";
        *result = OpenResult::kUnknownLength;
    }
    // Takes over what the probe cost; fetch adds only the growth from here on.
    io->mStats.originRequests = io->mOrigin->mRequests;
    io->mStats.originBytes = io->mOrigin->mBytes;

    // What the cache's index says of this content; loading only reads the file.
    int64_t indexedLength = -1;
    {
        // The index lives only in this block, so it is gone before LocalCache is created below.
        android::CachedContentIndex index;
        index.load();
        const android::CachedContent* content = index.getContent(android::calculateKey(url));
        if (content != nullptr) indexedLength = content->getSize();
    }
    if (*result == OpenResult::kUnreachable) {
        // Without an indexed length there is neither content to play nor a size to report, so the
        // origin's failure is final.
        if (indexedLength <= 0) {
            *error += "; the cache holds nothing of this content";
            return nullptr;
        }
        // The cache now supplies the length. Reads of cached bytes work as usual, and a gap still
        // tries the origin, with an error that says the byte is not cached.
        io->mOffline = true;
        length = indexedLength;
        io->mOfflineReason = *error;
        *result = OpenResult::kOk;
    } else if (*result == OpenResult::kIgnoresRanges) {
        // Returns before mCache is set. A null mCache is what makes read and fetch pass the cache
        // by.
        io->mLength = length;
        return io;
    } else if (*result != OpenResult::kOk) {
        return nullptr;
    } else if (indexedLength > 0 && indexedLength != length) {
        *error = "the cache holds this content with another length (" +
                 std::to_string(indexedLength) + " bytes, the origin says " +
                 std::to_string(length) + ")";
        *result = OpenResult::kLengthMismatch;
        return nullptr;
    }

    io->mLength = length;
    io->mCache.reset(new android::LocalCache(android::String8(url.c_str(), url.size()), length));
    const android::CachedContent* content = io->mCache->getContent();
    // Checked again on the opened cache, since the index was read earlier and from a separate
    // object.
    if (content == nullptr || content->getSize() != length) {
        *error = "the cache could not take this content";
        *result = OpenResult::kLengthMismatch;
        // The cache's files stay as they were.
        io->mCache.release();
        return nullptr;
    }
    for (const android::CacheSpan& span : content->getSpans()) {
        io->mCachedAtOpen += span.length;
        // Counts what is already there as cached once, so that fetching it again after an eviction
        // shows up in refetchedBytes.
        io->addEverCached(span.position, span.position + span.length);
    }
    // Takes the spans held now as the baseline for later comparisons; the counters then start from
    // zero, so evictions before playback do not appear.
    io->noteEvictions();
    io->mEvictions = 0;
    io->mEvictedBytes = 0;
    return io;
}

// Origin is a complete type only in this file, so the destructor that deletes it is defined here.
CachedAVIO::~CachedAVIO() = default;

// Starts playback over from byte 0 with a new context. The returned pointer stays owned by this
// object and is invalid after the next call; the callbacks receive this, so the object must
// outlive the context's use.
AVIOContext* CachedAVIO::newContext() {
    mContext.reset();
    mPosition = 0;
    // A new context reads from the cache, not from an earlier fetch in memory.
    mFetchStart = mFetchEnd = 0;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kContextBufferSize));
    if (buffer == nullptr) return nullptr;
    AVIOContext* context = avio_alloc_context(buffer, kContextBufferSize, 0, this,
                                              &CachedAVIO::readPacket, nullptr, &CachedAVIO::seek);
    if (context == nullptr) {
        // The buffer belongs to the context only once that exists; until then it has to be freed
        // here.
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

// Only moves mPosition and does no I/O. A position past the end is accepted, and the next read
// there reports the end of the file.
int64_t CachedAVIO::seek(void* opaque, int64_t offset, int whence) {
    CachedAVIO* io = static_cast<CachedAVIO*>(opaque);
    // FFmpeg may add this flag to whence, and with it none of the cases below would match.
    whence &= ~AVSEEK_FORCE;
    int64_t base;
    switch (whence) {
        case AVSEEK_SIZE:
            // A question for the size, not a move, so the position stays.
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
    // Tests against the maximum minus offset because adding first could overflow. A negative
    // offset cannot overflow, as base is not negative, and only has to stay at or above zero.
    if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) {
        return AVERROR(EINVAL);
    }
    io->mPosition = base + offset;
    return io->mPosition;
}

// Looks in the last fetch in memory, then in the cache, then fetches and goes round once more. The
// second round finds the bytes in memory, since fetch places its window at mPosition.
int CachedAVIO::read(uint8_t* buffer, int size) {
    if (size <= 0) return 0;
    for (int round = 0; round < 2; ++round) {
        if (mPosition >= mLength) return AVERROR_EOF;
        int64_t want = std::min<int64_t>(size, mLength - mPosition);
        // Comes before the cache, so bytes just fetched are counted as fetched and not as cache
        // hits, and playback goes on even if the cache failed to store them.
        if (mPosition >= mFetchStart && mPosition < mFetchEnd) {
            int64_t n = std::min(want, mFetchEnd - mPosition);
            memcpy(buffer, mFetch.data() + (mPosition - mFetchStart), static_cast<size_t>(n));
            mPosition += n;
            mStats.fetchedServed += n;
            return static_cast<int>(n);
        }
        if (mCache != nullptr) {
            // A negative result means that the cache has nothing to give at this position, and
            // control falls through to the origin.
            int64_t n = mCache->read(mPosition, buffer, static_cast<uint64_t>(want));
            noteEvictions();
            if (n > 0) {
                mPosition += n;
                mStats.cacheBytes += n;
                return static_cast<int>(n);
            }
            if (n == 0) return AVERROR_EOF;
        }
        if (!fetch(want)) return AVERROR(EIO);
    }
    mError = "a fetch brought no bytes at " + std::to_string(mPosition);
    return AVERROR(EIO);
}

// Fills mFetch from the origin, starting at mPosition, and offers the bytes to the cache. It does
// not move mPosition; read does that when it hands the bytes out.
bool CachedAVIO::fetch(int64_t want) {
    // Fetches ahead by at least fetchSize but not past the end. At position 1000 with want 200 and
    // fetchSize 500 the end is 1500; a cached span starting at 1300 shortens it to 1300.
    int64_t end = std::min(mLength, mPosition + std::max(want, mOptions.fetchSize));
    const android::CachedContent* content = mCache != nullptr ? mCache->getContent() : nullptr;
    if (content != nullptr) {
        // Stop where the cache holds bytes again.
        const android::CacheSpan* next = content->getSpanAfter(mPosition);
        if (next != nullptr && next->position < end) end = next->position;
    }
    int64_t size = end - mPosition;
    // The buffer only grows, so later fetches of the same size or less do not allocate again.
    if (static_cast<int64_t>(mFetch.size()) < size) mFetch.resize(static_cast<size_t>(size));
    std::string error;
    int64_t started = nowMicroseconds();
    int64_t requestsBefore = mOrigin->mRequests;
    int64_t bytesBefore = mOrigin->mBytes;
    int64_t got = mOrigin->fetch(mPosition, size, mFetch.data(), &error);
    // Updated before the result is checked, so failed fetches count with what they cost.
    mStats.originRequests += mOrigin->mRequests - requestsBefore;
    mStats.originBytes += mOrigin->mBytes - bytesBefore;
    // The buffer may have been overwritten even if the fetch failed, so the old window no longer
    // describes it.
    mFetchStart = mFetchEnd = 0;
    if (got <= 0) {
        mError = mOffline ? "byte " + std::to_string(mPosition) + " is not cached and " + error
                          : error;
        return false;
    }
    if (mOptions.limitRate > 0) {
        // The time at which got bytes are due at the limit: 500000 bytes at 1000000 per second are
        // due half a second after the start. The transfer's own time counts towards it, so only
        // the remainder is waited.
        int64_t due = started + got * 1000000 / mOptions.limitRate;
        int64_t wait = due - nowMicroseconds();
        if (wait > 0) usleep(static_cast<useconds_t>(wait));
    }
    if (mCache != nullptr) {
        // Must come before addEverCached, which would otherwise make the new range count as
        // fetched again.
        mStats.refetchedBytes += getEverCached(mPosition, mPosition + got);
        int64_t stored = mCache->write(mPosition, mFetch.data(), static_cast<uint64_t>(got));
        noteEvictions();
        // A failed or short write is only counted; the read is served from mFetch regardless.
        if (stored != got) ++mStats.cacheWriteFailures;
        addEverCached(mPosition, mPosition + got);
    }
    mFetchStart = mPosition;
    mFetchEnd = mPosition + got;
    return true;
}

// Keeps mEverCached as a map from start to end of half-open ranges that neither overlap nor touch.
// With 0-100 and 200-300 present, adding 100-200 leaves the single range 0-300.
void CachedAVIO::addEverCached(int64_t from, int64_t to) {
    if (from >= to) return;
    auto it = mEverCached.upper_bound(from);
    // Only the range starting at or before from can reach into the new one from the left, because
    // the ranges are disjoint. Using >= also joins one that ends exactly at from.
    if (it != mEverCached.begin() && std::prev(it)->second >= from) {
        --it;
        from = it->first;
        to = std::max(to, it->second);
        it = mEverCached.erase(it);
    }
    // Absorbs the ranges that start inside or right at the end of the new one; to may grow on the
    // way.
    while (it != mEverCached.end() && it->first <= to) {
        to = std::max(to, it->second);
        it = mEverCached.erase(it);
    }
    mEverCached.emplace(from, to);
}

// Sums the overlap of from-to with the recorded ranges. With 0-100 and 200-300 recorded, 50-250
// gives 50 plus 50, so 100.
int64_t CachedAVIO::getEverCached(int64_t from, int64_t to) const {
    int64_t bytes = 0;
    auto it = mEverCached.upper_bound(from);
    // The range before may start earlier and still reach past from, so the walk begins there.
    if (it != mEverCached.begin()) --it;
    for (; it != mEverCached.end() && it->first < to; ++it) {
        // The maximum with zero covers that first range when it ends before from, where the
        // difference would be negative.
        bytes += std::max<int64_t>(0, std::min(it->second, to) - std::max(it->first, from));
    }
    return bytes;
}

// Finds evictions by comparing the evictor's spans with those of the previous call. It uses mCache
// unchecked, so it may be called only when there is a cache, and it has to follow each cache
// access that is to be accounted for.
void CachedAVIO::noteEvictions() {
    const android::CacheEvictor* evictor = mCache->getEvictor();
    int64_t bytes = evictor->getCurrentBytes();
    uint64_t spans = evictor->getNumSpans();
    mPeakSpanBytes = std::max(mPeakSpanBytes, bytes);
    // Copying the spans is the costly part, and most of it is avoided by returning when both
    // totals are as before; the peak above is updated first.
    if (bytes == mHeldBytes && spans == mHeldSpans) return;
    std::map<std::pair<uint64_t, int64_t>, int64_t> held;
    for (const android::CacheSpan& span : evictor->getSpans()) {
        // The content's key is part of the map key, because the evictor's spans can belong to
        // several contents that use the same positions.
        held[{span.key, span.position}] = span.length;
    }
    for (const auto& old : mHeld) {
        // A span held before and absent now was evicted. If spans of 100 and 50 bytes were held
        // and only the second is left beside a new one, that is one eviction of 100 bytes.
        if (held.count(old.first) == 0) {
            ++mEvictions;
            mEvictedBytes += old.second;
        }
    }
    // The current spans become the baseline for the next call, and the old map is freed on return.
    mHeld.swap(held);
    mHeldBytes = bytes;
    mHeldSpans = spans;
}

}  // namespace localcache_play
