// CurlOrigin: transfers over libcurl's multi interface.

#include "CurlOrigin.h"

#include <ctype.h>
#include <dlfcn.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace localcache_engine {

namespace {

// A connection that is not made within this long counts as unreachable: it
// covers a SYN sent three times (Linux retries after 1 s, then 2 s more).
constexpr long kConnectTimeoutSeconds = 5;
constexpr long kMaxRedirects = 5;
// libcurl's receive buffer: one callback per this many bytes at most.
constexpr long kReceiveBufferBytes = 64 * 1024;
// The header fields the engine reads; others are not kept.
const char* const kFields[] = {"content-range", "etag", "last-modified", "content-encoding"};
// A redirect's target as a message quotes it (masked first): its scheme,
// host and path, within a line or two.
constexpr size_t kMaxShownUrl = 256;

std::string trim(const std::string& text) {
    size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return std::string();
    size_t to = text.find_last_not_of(" \t\r\n");
    return text.substr(from, to - from + 1);
}

// A libcurl built with libssh2 (Debian's) starts it in curl_global_init, and
// libssh2's start loads OpenSSL's engines and configuration: 1.2 MiB of
// resident memory and about a millisecond, for SSH, which this origin never
// speaks (http and https only). libssh2 counts its starts and sets up its
// crypto at the first one only, so a first start without crypto leaves
// libcurl's with nothing to do.
void startSshWithoutCrypto() {
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    if (version == nullptr || version->libssh_version == nullptr ||
        strncmp(version->libssh_version, "libssh2/", 8) != 0) {
        return;
    }
    constexpr int kNoCrypto = 0x0001;  // libssh2.h's LIBSSH2_INIT_NO_CRYPTO
    using Init = int (*)(int);
    Init init = reinterpret_cast<Init>(dlsym(RTLD_DEFAULT, "libssh2_init"));
    if (init != nullptr) init(kNoCrypto);
}

CURLcode startCurl() {
    startSshWithoutCrypto();
    return curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace

bool CurlOrigin::startUp(std::string* error) {
    static const CURLcode sGlobal = startCurl();
    if (sGlobal == CURLE_OK) return true;
    *error = std::string("libcurl could not start: ") + curl_easy_strerror(sGlobal);
    return false;
}

CurlOrigin::CurlOrigin(std::string url, std::string caFile, int64_t limitRate)
    : mUrl(std::move(url)), mCaFile(std::move(caFile)), mLimitRate(limitRate), mSecrets(mUrl) {
    mTls = strncasecmp(mUrl.c_str(), "https://", 8) == 0;
}

CurlOrigin::~CurlOrigin() {
    // The easy handles go before the multi handle that holds their connections.
    std::vector<Transfer*> transfers;
    for (auto& entry : mRequests) transfers.push_back(entry.first);
    for (Transfer* transfer : transfers) abandon(transfer);
    mMulti.reset();
}

bool CurlOrigin::init(std::string* error) {
    if (!startUp(error)) return false;
    // Parsed as CURLOPT_URL parses it, so that a URL libcurl refuses is
    // refused here, not reported as a response that broke off.
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
    if (parsed == nullptr) {
        *error = "libcurl could not start: out of memory";
        return false;
    }
    CURLUcode code =
            curl_url_set(parsed.get(), CURLUPART_URL, mUrl.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        *error = std::string("the URL does not parse: ") + curl_url_strerror(code);
        return false;
    }
    mMulti.reset(curl_multi_init());
    if (mMulti == nullptr) {
        *error = "libcurl could not start: out of memory";
        return false;
    }
    return true;
}

bool CurlOrigin::setOptions(Request* request, std::string* error) {
    CURL* e = request->easy.get();
    Transfer* t = request->transfer;
    std::string range;
    if (!t->wholeContent && !t->headOnly) {
        range = std::to_string(t->from) + "-" + (t->to >= 0 ? std::to_string(t->to - 1) : "");
    }
    // The bytes as they are: a coding would be cached as the content.
    const std::string identity = "identity";
    const std::pair<const char*, const std::string*> fields[] = {
            {"Accept-Encoding: ", &identity},
            {"If-Range: ", &t->ifRange},
            {"If-None-Match: ", &t->ifNoneMatch},
            {"If-Modified-Since: ", &t->ifModifiedSince},
    };
    for (const auto& field : fields) {
        if (field.second->empty()) continue;
        std::string header = field.first + *field.second;
        curl_slist* list = curl_slist_append(request->headers.get(), header.c_str());
        if (list == nullptr) {
            *error = "libcurl could not start a request: out of memory";
            return false;
        }
        request->headers.release();
        request->headers.reset(list);
    }
    // Until the first response tells the content's URL, requests follow
    // redirects; then they go to it straight. A HEAD that makes a connection
    // ready follows none: it asks for no byte, and where a redirect would
    // take it is the first response's to tell.
    request->follows = mContentUrl.empty() && !t->headOnly;
    const std::string& url = mContentUrl.empty() ? mUrl : mContentUrl;
    // No redirect takes an https:// URL's request off TLS.
    const char* protocols = mTls ? "https" : "http,https";
    const long follow = request->follows ? 1L : 0L;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                               static_cast<long>(CURL_HTTP_VERSION_2TLS)) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_USERAGENT, "localcache_play") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_ERRORBUFFER, request->errorBuffer) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlOrigin::onWrite) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEDATA, request) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlOrigin::onHeader) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERDATA, request) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str()) ==
                      CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTPHEADER, request->headers.get()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlOrigin::openSocket) ==
                      CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlOrigin::closeSocket) ==
                      CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
    if (ok && t->headOnly) ok = curl_easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK;
    // Over TLS the origin may offer HTTP/2: a request then waits for the
    // first connection's answer and shares it, rather than opening another.
    if (ok && strncasecmp(url.c_str(), "https://", 8) == 0) {
        ok = curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L) == CURLE_OK;
    }
    if (ok && !mCaFile.empty()) {
        ok = curl_easy_setopt(e, CURLOPT_CAINFO, mCaFile.c_str()) == CURLE_OK;
    }
    if (!ok) *error = "libcurl does not take the options of this tool";
    return ok;
}

bool CurlOrigin::start(Transfer* transfer, std::string* error) {
    abandon(transfer);
    std::unique_ptr<Request> request(new Request());
    request->origin = this;
    request->transfer = transfer;
    request->easy.reset(curl_easy_init());
    if (request->easy == nullptr) {
        *error = "libcurl could not start a request: out of memory";
        return false;
    }
    if (!setOptions(request.get(), error)) return false;
    transfer->state = Transfer::State::kStarted;
    transfer->requestLeft = false;
    transfer->headKnown = false;
    transfer->head = OriginResponse();
    transfer->error.clear();
    transfer->unreachable = false;
    transfer->startedAt = transfer->lastByteAt = now();
    CURLMcode rc = curl_multi_add_handle(mMulti.get(), request->easy.get());
    if (rc != CURLM_OK) {
        transfer->state = Transfer::State::kFailed;
        *error = std::string("libcurl could not start a request: ") + curl_multi_strerror(rc);
        return false;
    }
    mRequests[transfer] = std::move(request);
    return true;
}

void CurlOrigin::setParked(Transfer* transfer, bool parked) {
    transfer->parked = parked;
    auto found = mRequests.find(transfer);
    if (parked || found == mRequests.end() || !found->second->paused ||
        found->second->ratePaused) {
        return;
    }
    found->second->paused = false;
    // libcurl hands over the bytes it kept at once, from inside this call.
    curl_easy_pause(found->second->easy.get(), CURLPAUSE_CONT);
}

curl_socket_t CurlOrigin::openSocket(void* opaque, curlsocktype, curl_sockaddr* address) {
    curl_socket_t socket =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD) static_cast<CurlOrigin*>(opaque)->mSockets.insert(socket);
    return socket;
}

int CurlOrigin::closeSocket(void* opaque, curl_socket_t socket) {
    static_cast<CurlOrigin*>(opaque)->mSockets.erase(socket);
    return close(socket);
}

// libcurl tells a transfer's socket only once it is done; its local port
// finds the socket among those it opened.
curl_socket_t CurlOrigin::findSocket(long localPort) const {
    if (localPort <= 0) return CURL_SOCKET_BAD;
    for (curl_socket_t socket : mSockets) {
        sockaddr_storage local = {};
        socklen_t length = sizeof(local);
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        int port = 0;
        if (local.ss_family == AF_INET) {
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        } else if (local.ss_family == AF_INET6) {
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
        }
        if (port == localPort) return socket;
    }
    return CURL_SOCKET_BAD;
}

ReceiveWindow CurlOrigin::getReceiveWindow(const Transfer* transfer) const {
    ReceiveWindow window;
    if (mTimes.multiplexed) return window;
    auto found = mRequests.find(const_cast<Transfer*>(transfer));
    if (found == mRequests.end()) return window;
    long port = 0;
    if (curl_easy_getinfo(found->second->easy.get(), CURLINFO_LOCAL_PORT, &port) != CURLE_OK) {
        return window;
    }
    curl_socket_t socket = findSocket(port);
    if (socket == CURL_SOCKET_BAD) return window;
    int buffer = 0;
    socklen_t size = sizeof(buffer);
    int queued = 0;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &buffer, &size) != 0 || buffer <= 0 ||
        ioctl(socket, FIONREAD, &queued) != 0 || queued < 0) {
        return window;
    }
    // Linux advertises about half its receive buffer as the window (the
    // default tcp_adv_win_scale); the rest is its bookkeeping of the bytes.
    window.bytes = buffer / 2;
    window.queued = queued;
    // A kernel older than the field (Linux 5.4) tells a shorter record.
    tcp_info info = {};
    socklen_t infoSize = sizeof(info);
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0 &&
        infoSize >= offsetof(tcp_info, tcpi_rcv_ooopack) + sizeof(info.tcpi_rcv_ooopack)) {
        window.lossSeen = info.tcpi_rcv_ooopack > 0;
    }
    return window;
}

void CurlOrigin::abandon(Transfer* transfer) {
    auto found = mRequests.find(transfer);
    if (found == mRequests.end()) return;
    if (transfer->state == Transfer::State::kStarted) transfer->state = Transfer::State::kFailed;
    remove(found->second.get());
    mRequests.erase(found);
}

// Removing a handle whose transfer is unfinished closes its HTTP/1.1
// connection, or resets its HTTP/2 stream.
void CurlOrigin::remove(Request* request) {
    if (request->paused) {
        // Resumed only to be removed: what it hands over goes nowhere.
        request->discarding = true;
        request->paused = false;
        curl_easy_pause(request->easy.get(), CURLPAUSE_CONT);
    }
    curl_multi_remove_handle(mMulti.get(), request->easy.get());
}

void CurlOrigin::wakeUp() {
    if (mMulti != nullptr) curl_multi_wakeup(mMulti.get());
}

void CurlOrigin::pump(double waitSeconds) {
    if (mLimitRate > 0) resumeDue(&waitSeconds);
    int running = 0;
    curl_multi_perform(mMulti.get(), &running);
    collectMessages();
    if (waitSeconds > 0) {
        int milliseconds = static_cast<int>(std::min(waitSeconds, 60.0) * 1000);
        curl_multi_poll(mMulti.get(), nullptr, 0, std::max(milliseconds, 1), nullptr);
        curl_multi_perform(mMulti.get(), &running);
        collectMessages();
    }
    for (auto& entry : mRequests) {
        Transfer* transfer = entry.first;
        if (transfer->requestLeft) continue;
        // libcurl notes the moment the request leaves, on a new connection
        // or on one it reuses.
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(entry.second->easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        transfer->requestLeft = pretransfer > 0 || transfer->headKnown;
    }
}

void CurlOrigin::resumeDue(double* waitSeconds) {
    double now = this->now();
    std::vector<Request*> due;
    for (auto& entry : mRequests) {
        Request* request = entry.second.get();
        if (!request->ratePaused) continue;
        double dueAt = request->transfer->startedAt +
                       static_cast<double>(request->limitedBytes) / mLimitRate;
        if (dueAt <= now) {
            due.push_back(request);
        } else {
            *waitSeconds = std::min(*waitSeconds, dueAt - now);
        }
    }
    for (Request* request : due) {
        request->ratePaused = false;
        if (request->transfer->parked) continue;
        request->paused = false;
        curl_easy_pause(request->easy.get(), CURLPAUSE_CONT);
    }
}

void CurlOrigin::collectMessages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(mMulti.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Request* request = nullptr;
        for (auto& entry : mRequests) {
            if (entry.second->easy.get() == message->easy_handle) request = entry.second.get();
        }
        if (request == nullptr) continue;
        CURLcode result = message->data.result;
        Transfer* transfer = request->transfer;
        bool refused = request->stopped;
        if (result == CURLE_OK && !request->headDelivered && deliverHead(request)) {
            request->headDelivered = true;
            if (!mSink->onHead(transfer)) refused = true;
        }
        long port = 0;
        curl_easy_getinfo(request->easy.get(), CURLINFO_LOCAL_PORT, &port);
        remove(request);
        // libcurl keeps the connection for the next request unless the
        // response ended it.
        if (result == CURLE_OK && findSocket(port) != CURL_SOCKET_BAD) mConnectionFreedAt = now();
        std::unique_ptr<Request> done = std::move(mRequests[transfer]);
        mRequests.erase(transfer);
        if (done->misrouted) {
            // Its bytes would be another URL's: asked again of the content's.
            std::string error;
            if (!start(transfer, &error)) {
                transfer->state = Transfer::State::kFailed;
                transfer->error = error;
            }
            continue;
        }
        if (refused) {
            transfer->state = Transfer::State::kFailed;
        } else if (result == CURLE_OK && transfer->headKnown) {
            transfer->state = Transfer::State::kDone;
        } else {
            transfer->state = Transfer::State::kFailed;
            if (transfer->error.empty()) transfer->error = describe(done.get(), result);
        }
    }
}

size_t CurlOrigin::onHeader(char* data, size_t size, size_t count, void* opaque) {
    Request* request = static_cast<Request*>(opaque);
    size_t bytes = size * count;
    std::string line(data, bytes);
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new response (after a redirect or a 100): forget the last one's head.
        request->fields.clear();
        size_t space = line.find(' ');
        size_t reason = space == std::string::npos ? space : line.find(' ', space + 1);
        request->reason = reason == std::string::npos ? std::string() : trim(line.substr(reason + 1));
        return bytes;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return bytes;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (std::find(std::begin(kFields), std::end(kFields), name) == std::end(kFields)) {
        return bytes;
    }
    std::string value = trim(line.substr(colon + 1));
    auto found = request->fields.find(name);
    if (found == request->fields.end()) {
        request->fields[name] = value;
    } else if (name == "content-encoding" && isIdentityCoding(found->second)) {
        // Codings listed on several lines all apply: the first that is not
        // identity is the one to tell.
        found->second = value;
    }
    return bytes;
}

size_t CurlOrigin::onWrite(char* data, size_t size, size_t count, void* opaque) {
    Request* request = static_cast<Request*>(opaque);
    CurlOrigin* origin = request->origin;
    Transfer* transfer = request->transfer;
    size_t bytes = size * count;
    if (request->discarding) return bytes;
    if (!request->headDelivered) {
        // A misrouted response ends here, to be asked again.
        if (!origin->deliverHead(request)) return request->misrouted ? 0 : bytes;
        request->headDelivered = true;
        if (!origin->mSink->onHead(transfer)) {
            request->stopped = true;
            return 0;
        }
    }
    // The body of an error response is not content.
    if (transfer->head.status != 200 && transfer->head.status != 206) return bytes;
    if (transfer->parked) {
        // libcurl hands these bytes again once the transfer is resumed.
        request->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    double now = origin->now();
    if (origin->mLimitRate > 0 && request->limitedBytes >
                                          (now - transfer->startedAt) * origin->mLimitRate) {
        // Ahead of --limit-rate's pace: paused until pump() finds it due.
        request->paused = request->ratePaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    request->limitedBytes += static_cast<int64_t>(bytes);
    transfer->lastByteAt = now;
    if (!origin->mSink->onBytes(transfer, reinterpret_cast<const uint8_t*>(data), bytes)) {
        request->stopped = true;
        return 0;
    }
    return bytes;
}

bool CurlOrigin::deliverHead(Request* request) {
    CURL* e = request->easy.get();
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) return false;
    Transfer* transfer = request->transfer;
    if (request->follows && !transfer->headOnly) {
        char* effective = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
        std::string url = effective != nullptr ? effective : mUrl;
        if (mContentUrl.empty()) {
            mContentUrl = url;
            mContentSecrets = UrlSecrets(mContentUrl);
        } else if (url != mContentUrl) {
            request->misrouted = true;
            return false;
        }
    }
    OriginResponse& head = transfer->head;
    head = OriginResponse();
    head.status = static_cast<int>(status);
    head.reason = request->reason;
    auto field = [&](const char* name) {
        auto found = request->fields.find(name);
        return found == request->fields.end() ? std::string() : found->second;
    };
    std::string range = field("content-range");
    if (range.empty() || !parseContentRange(range, &head)) head.first = head.last = head.total = -1;
    curl_off_t length = -1;
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head.contentLength = length;
    head.etag = field("etag");
    head.lastModified = field("last-modified");
    head.contentEncoding = field("content-encoding");
    char* location = nullptr;
    if (!request->follows && status >= 300 && status < 400 && status != 304 &&
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        head.redirectTo = shownValue(mask(location), kMaxShownUrl);
    }
    transfer->headKnown = true;
    noteTimes(e);
    return true;
}

void CurlOrigin::noteTimes(CURL* e) {
    curl_off_t pretransfer = 0, firstByte = 0, lookup = 0, connect = 0, appConnect = 0;
    long version = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
    curl_easy_getinfo(e, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &appConnect);
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
    // From the request's last byte out to the response's first byte in.
    double roundTrip = static_cast<double>(firstByte - pretransfer) / 1e6;
    // A reused connection reports no handshake.
    double handshakes =
            connect > 0 ? static_cast<double>(std::max(connect, appConnect) - lookup) / 1e6 : 0;
    mTimes.note(roundTrip, handshakes,
                version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3);
}

std::string CurlOrigin::describe(Request* request, CURLcode code) {
    std::string detail =
            request->errorBuffer[0] != '\0' ? request->errorBuffer : curl_easy_strerror(code);
    detail = mask(trim(detail));
    Transfer* transfer = request->transfer;
    switch (code) {
        case CURLE_OUT_OF_MEMORY:
            // libcurl's answer, with no text, to a header line longer than it takes.
            if (!transfer->headKnown && request->errorBuffer[0] == '\0') {
                transfer->lasting = true;
                return "the origin sent a header line over " +
                       std::to_string(CURL_MAX_HTTP_HEADER / 1024) +
                       " KiB, more than libcurl takes";
            }
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            transfer->unreachable = true;
            return "the origin cannot be reached: " + detail;
        case CURLE_OPERATION_TIMEDOUT:
            transfer->unreachable = !transfer->headKnown;
            return (transfer->unreachable ? "the origin cannot be reached: "
                                          : "the origin's response stalled: ") +
                   detail;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            transfer->lasting = true;
            return "the TLS connection to the origin failed: " + detail;
        case CURLE_SSL_CONNECT_ERROR:  // a handshake cut short may go through again
            return "the TLS connection to the origin failed: " + detail;
        case CURLE_TOO_MANY_REDIRECTS:
            transfer->lasting = true;
            return "the origin redirects too often: " + detail;
        case CURLE_UNSUPPORTED_PROTOCOL:
            transfer->lasting = true;
            return std::string("the origin redirects to a URL that is not ") +
                   (mTls ? "https://" : "http(s)://") + " (" + detail + ")";
        default:
            break;
    }
    return "the origin's response broke off: " + detail;
}

std::string CurlOrigin::mask(const std::string& text) const {
    return mContentSecrets.mask(mSecrets.mask(text));
}

}  // namespace localcache_engine
