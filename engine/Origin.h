// Origin: where the bytes a cache lacks come from, one transfer record per
// request, whichever connection carries it.
//
// Contract:
// - The source owns each Transfer; start() sends its request (bytes [from, to),
//   or from `from` to the end while the length is unknown, with the
//   conditions that are set); pump() moves every started transfer on, fills in its
//   head, hands its body bytes in order to the sink and ends it (kDone, or
//   kFailed with error set); abandon() drops it at once (an HTTP/1.1
//   connection with a response unfinished is closed) and no callback follows.
// - A parked transfer keeps its connection and its place in the response but
//   takes no byte: the socket's receive buffer fills and TCP stops the sender.
// - requestLeft is set once the request has left on a connection: by start()
//   itself, or by a later pump().
// - now() is the clock every timing of the engine uses (a test's origin may
//   keep its own); wakeUp() may be called from any thread and makes a waiting
//   pump() return at once.
// - No call throws; error texts never hold the URL's secrets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "PageBuffer.h"

namespace localcache_engine {

// One response's head, as far as the engine needs it.
struct OriginResponse {
    int status = 0;       // 206 for a range, 200 for the whole content
    std::string reason;   // the status line's text, if any
    int64_t first = -1;   // Content-Range: bytes first-last/total
    int64_t last = -1;
    int64_t total = -1;   // -1 when not stated ("*" or no Content-Range)
    int64_t contentLength = -1;
    std::string etag;          // the validators, as sent; empty when absent
    std::string lastModified;
    std::string contentEncoding;  // as sent; empty when absent
    // Where a redirect points that its request did not follow (a request to
    // the content's URL follows none), its secrets masked; empty otherwise.
    std::string redirectTo;
};

// A request and its response.
struct Transfer {
    enum class State { kIdle, kStarted, kDone, kFailed };

    // What was asked: [from, to); to is -1 while the content's length is not
    // known (the request then asks for everything from `from` on).
    int64_t from = 0;
    int64_t to = -1;
    bool wholeContent = false;  // no Range header: the whole content
    bool headOnly = false; // a HEAD: a connection made ready, no byte asked for
    std::string ifRange;   // sent as If-Range when not empty
    // Sent as If-None-Match and If-Modified-Since when not empty: an origin
    // whose content is unchanged then answers 304, with no body.
    std::string ifNoneMatch;
    std::string ifModifiedSince;

    State state = State::kIdle;
    bool parked = false;
    // Its request has left on a connection; false while that connection is
    // still being made (a lost SYN keeps it so for a second or more).
    bool requestLeft = false;
    bool headKnown = false;
    OriginResponse head;
    std::string error;         // why it failed
    bool unreachable = false;  // it failed before any connection answered
    // Its failure is the origin's own answer (a certificate not trusted, a
    // redirect refused, a header too long), which asking again brings again.
    bool lasting = false;

    // Body bytes [bodyFrom, next) have arrived (bodyFrom is the head's first
    // byte, 0 for a whole-content response); the sink sets both.
    int64_t bodyFrom = 0;
    int64_t next = 0;
    double startedAt = 0;
    double firstByteAt = 0;  // the first body byte, 0 before
    int64_t firstPiece = 0;  // the bytes handed in with it
    double lastByteAt = 0;   // the last body byte, or the start

    // The source's side: the bytes kept in memory, [bufferStart, next), of
    // which those before `flushed` are in the cache, and how it ended.
    PageBuffer buffer;
    int64_t bufferStart = 0;
    int64_t flushed = 0;
    bool rejected = false;  // its head or body did not fit the request
    bool closed = false;    // stopped on purpose: its head said all there was to know
    bool cut = false;       // ended where bytes cached meanwhile begin
    bool stale = false;     // bytes of a content that has since started over
    bool parkedAhead = false; // parked for being too far ahead of the reader
    double parkedAt = 0;      // when it was last parked
    bool endsEarly = false; // `to` was moved before what was asked: it ends there
    bool hopRequest = false;       // a hop's box: its bytes serve from memory, not the cache
    double usedAt = 0;      // when a read last took bytes from it

    bool isActive() const { return state == State::kStarted; }
    int64_t broughtBytes() const { return next - bodyFrom; }
};

// What a new connection and one round trip cost, as the origin measured them.
struct OriginTimes {
    double roundTripSeconds = 0;  // a request's first byte after it left, at best
    double connectSeconds = 0;    // the handshakes of a new connection (TCP, TLS), at best
    bool multiplexed = false;     // requests share one connection (HTTP/2)

    // One response's figures (0: not measured, as for a reused connection).
    // Each keeps the quickest seen: a lost packet adds a retransmission
    // timeout (1 s for a SYN) to the one request it hit, not to the next.
    void note(double roundTrip, double handshakes, bool shared);
};

// A transfer's receive side in the kernel: the bytes its connection lets the
// origin send while the reader takes none (the receive window), and those of
// them already queued at the socket, which closing the connection throws
// away. -1 when not known.
struct ReceiveWindow {
    int64_t bytes = -1;
    int64_t queued = -1;
    // Packets of it came out of order: the path loses (or reorders) packets.
    // False when not known.
    bool lossSeen = false;
};

class Origin {
  public:
    class Sink {
      public:
        virtual ~Sink() = default;
        // The head is known. False stops the transfer before its body.
        virtual bool onHead(Transfer* transfer) = 0;
        // Body bytes, in order. False stops the transfer.
        virtual bool onBytes(Transfer* transfer, const uint8_t* data, size_t size) = 0;
    };

    virtual ~Origin() = default;

    void setSink(Sink* sink) { mSink = sink; }

    // Sends the transfer's request. False, with error set, when it cannot leave.
    virtual bool start(Transfer* transfer, std::string* error) = 0;
    virtual void setParked(Transfer* transfer, bool parked) = 0;
    virtual void abandon(Transfer* transfer) = 0;
    // Moves every started transfer on, waiting at most waitSeconds for
    // something to happen (0: only what is ready now).
    virtual void pump(double waitSeconds) = 0;
    virtual void wakeUp() {}
    virtual double now() const;
    virtual OriginTimes getTimes() const { return OriginTimes(); }
    // Whether several transfers can be in flight at once (a local file: no gain).
    virtual bool takesParallelTransfers() const { return true; }
    // Whether a connection made now (by a HEAD) serves a later request.
    virtual bool keepsConnections() const { return false; }
    // When a transfer last ended and left its connection open for the next
    // request; 0 when none has.
    virtual double getConnectionFreedAt() const { return 0; }
    // What the kernel holds for the transfer's connection (see
    // ReceiveWindow); unknown by default.
    virtual ReceiveWindow getReceiveWindow(const Transfer*) const { return {}; }

  protected:
    Sink* mSink = nullptr;
};

// A local file as the origin: every transfer is answered at once with a 206,
// and pump() reads the next piece of each.
class FileOrigin : public Origin {
  public:
    explicit FileOrigin(std::string path);
    ~FileOrigin() override;

    // Opens the file. False, with error set, when it is not a readable
    // regular file; notRegular then says whether it exists but is not one.
    bool openFile(std::string* error, bool* notRegular);

    bool start(Transfer* transfer, std::string* error) override;
    void setParked(Transfer* transfer, bool parked) override { transfer->parked = parked; }
    void abandon(Transfer* transfer) override;
    void pump(double waitSeconds) override;
    bool takesParallelTransfers() const override { return false; }

  private:
    std::string mPath;
    int mFd = -1;
    int64_t mSize = 0;
    std::vector<Transfer*> mStarted;
};

// Parses "bytes FIRST-LAST/TOTAL" into response (total -1 for "*"): spaces
// and tabs around it and after "bytes " are allowed, none around the numbers.
// False when the text is not of that form or a number has more than 18
// digits (so that it fits in int64_t); response's range may then be partly
// set. A last byte before the first is the caller's to refuse.
bool parseContentRange(const std::string& text, OriginResponse* response);

// Whether a Content-Encoding value names no coding but identity: empty, or a
// list of "identity" (any case) only.
bool isIdentityCoding(const std::string& contentEncoding);

// A header value as a message may quote it: control characters as '?', and
// cut to maxLength characters with "..." after it.
// By default enough for any list of codings a server sends (each registered
// one has at most 12 characters), within one line of a message.
constexpr size_t kMaxShownValue = 64;
std::string shownValue(const std::string& value, size_t maxLength = kMaxShownValue);

}  // namespace localcache_engine
