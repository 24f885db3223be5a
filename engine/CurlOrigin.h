// CurlOrigin: an http(s):// origin through libcurl's multi interface, driven
// from the caller's thread.
//
// Contract:
// - One multi handle drives every transfer; each transfer has an easy handle
//   of its own, and the multi handle's connection cache keeps connections
//   between them, so a request reuses an idle connection. Over https://
//   requests wait for the first connection's protocol (CURLOPT_PIPEWAIT), so
//   that they share it where the origin multiplexes (HTTP/2).
// - The content's URL is the one the first response (not a HEAD's) came
//   from, after its redirects (at most 5; an https:// URL's stay on https, an
//   http:// URL's on http or https). Every later request goes to it and
//   follows no redirect: a redirect then reaches the sink as a response with
//   its target in OriginResponse::redirectTo. A request sent before that URL
//   was known that lands elsewhere is sent again to it, once, unseen by the
//   sink.
// - TLS certificates and host names are verified (caFile, else the system's);
//   proxies come from the environment.
// - Every request asks for the bytes as they are (Accept-Encoding: identity),
//   and nothing is decoded: a body the origin encodes anyway reaches the sink
//   encoded, with its Content-Encoding in the head.
// - A transfer's head reaches the sink with its first body byte, or when it
//   ends without a body; an error response's body is not handed on. Header
//   values are whole (libcurl takes lines of at most CURL_MAX_HTTP_HEADER).
// - Error texts are turned into messages a user can act on, with the secrets
//   of the URL given and of the content's URL masked.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "MaskUrl.h"
#include "Origin.h"

namespace localcache_engine {

class CurlOrigin : public Origin {
  public:
    // libcurl's process-wide set-up (its TLS library's among others), which
    // is not thread-safe: a program calls it once at its start, before any
    // thread; otherwise the first CurlOrigin does. A libcurl built with
    // libssh2 has it started without its crypto first (see CurlOrigin.cpp): a
    // program that speaks SSH through libssh2 as well starts libssh2 itself
    // before this.
    static bool startUp(std::string* error);

    // limitRate caps each transfer's bytes per second (0: no cap).
    CurlOrigin(std::string url, std::string caFile, int64_t limitRate = 0);
    ~CurlOrigin() override;

    CurlOrigin(const CurlOrigin&) = delete;
    CurlOrigin& operator=(const CurlOrigin&) = delete;

    // Creates the multi handle. False, with error set, when libcurl cannot
    // start or does not parse the URL.
    bool init(std::string* error);

    bool start(Transfer* transfer, std::string* error) override;
    void setParked(Transfer* transfer, bool parked) override;
    void abandon(Transfer* transfer) override;
    void pump(double waitSeconds) override;
    void wakeUp() override;
    OriginTimes getTimes() const override { return mTimes; }
    // The multi handle's connection cache keeps an idle connection for the
    // next request.
    bool keepsConnections() const override { return true; }
    double getConnectionFreedAt() const override { return mConnectionFreedAt; }
    // Read off the transfer's socket; not known over HTTP/2, where streams
    // share the connection's window.
    ReceiveWindow getReceiveWindow(const Transfer* transfer) const override;

  private:
    struct EasyDeleter {
        void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
    };
    struct MultiDeleter {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };
    struct SlistDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    // One transfer's easy handle and what libcurl told of its response so far.
    struct Request {
        CurlOrigin* origin = nullptr;
        Transfer* transfer = nullptr;
        std::unique_ptr<CURL, EasyDeleter> easy;
        std::unique_ptr<curl_slist, SlistDeleter> headers;
        std::map<std::string, std::string> fields;  // names in lower case
        std::string reason;
        bool follows = false;    // sent before the content's URL was known: redirects followed
        bool misrouted = false;  // so, and it landed elsewhere: sent again
        bool headDelivered = false;
        bool paused = false;
        bool stopped = false;      // the sink refused its bytes
        bool discarding = false;   // resumed only to be removed
        bool ratePaused = false;     // paused to keep --limit-rate's pace
        int64_t limitedBytes = 0;  // body bytes taken, for that pace
        char errorBuffer[CURL_ERROR_SIZE] = {};
    };

    static size_t onHeader(char* data, size_t size, size_t count, void* opaque);
    static size_t onWrite(char* data, size_t size, size_t count, void* opaque);
    static curl_socket_t openSocket(void* opaque, curlsocktype purpose, curl_sockaddr* address);
    static int closeSocket(void* opaque, curl_socket_t socket);
    bool setOptions(Request* request, std::string* error);
    // Fills in the transfer's head from what libcurl has; false until the
    // final response's status is known, or when it came from another URL than
    // the content's (misrouted set).
    bool deliverHead(Request* request);
    void noteTimes(CURL* easy);
    void collectMessages();
    // Resumes the transfers whose pace allows more bytes now, and shortens the
    // wait to the next one due.
    void resumeDue(double* waitSeconds);
    void remove(Request* request);
    // The open socket of libcurl's connection from this local port, or
    // CURL_SOCKET_BAD.
    curl_socket_t findSocket(long localPort) const;
    std::string describe(Request* request, CURLcode code);
    // The text with the secrets of both URLs masked.
    std::string mask(const std::string& text) const;

    std::string mUrl;
    std::string mCaFile;
    int64_t mLimitRate = 0;
    UrlSecrets mSecrets;
    bool mTls = false;  // the URL given is https://: so are its redirects
    // The content's URL, once the first response told it, and its secrets (a
    // CDN's token in its query).
    std::string mContentUrl;
    UrlSecrets mContentSecrets;
    // The sockets libcurl opened through openSocket() and has not closed:
    // the kernel's receive window of a transfer is read off its socket.
    std::set<curl_socket_t> mSockets;
    std::unique_ptr<CURLM, MultiDeleter> mMulti;
    std::map<Transfer*, std::unique_ptr<Request>> mRequests;
    OriginTimes mTimes;
    double mConnectionFreedAt = 0;
};

}  // namespace localcache_engine
