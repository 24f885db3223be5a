// CachedSource with a local file or a scripted origin: what a demuxer's reads
// and seeks get, what the origin is asked for, how every response is checked,
// and what the fetch policy's decisions do. The real-server tests
// (tools/ffmpeg/) cover HTTP, the kernel's link, kills and a stopped origin.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CachedSource.h"
#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ContentBytes.h"

namespace {

using localcache_engine::CachedSource;
using localcache_engine::FetchPolicy;
using localcache_engine::FileOrigin;
using localcache_engine::OpenResult;
using localcache_engine::Origin;
using localcache_engine::OriginTimes;
using localcache_engine::Transfer;
using localcache_engine::Validator;
using localcache_engine::ValidatorFile;
using namespace localcache_test;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kPiece = 64 * kKiB;

// An origin that serves bytes from memory and answers as the test scripts it,
// on the test's own clock. Each head comes a round trip after its request;
// bodies come at the link's rate, shared by the transfers that are not held
// (with no rate set, one piece, of 64 KiB unless scripted, per transfer and
// pump). It records
// every request.
class ScriptedOrigin : public Origin {
  public:
    struct Request {
        int64_t from;
        int64_t to;  // -1: to the end
        bool wholeContent;
        std::string ifRange;
        std::string ifNoneMatch;
    };

    struct Script {
        std::string bytes;
        int status = 206;            // a range request's answer; 200 sends the whole content
        bool statesTotal = true;
        bool unreachable = false;
        std::string etag = "\"v1\"";
        std::string lastModified = "Thu, 24 Dec 2026 10:00:00 GMT";
        std::string reason;           // the status line's text
        std::string contentEncoding;  // of every 200 and 206
        std::string redirectTo;       // an unfollowed redirect's target, with status 3xx
        bool ignoresConditions = false;  // answers If-None-Match as if it were not sent
        int64_t lieLast = -1;        // Content-Range's last byte, when set
        int64_t lieFirst = -1;       // Content-Range's first byte, when set
        int64_t lieTotal = -1;       // Content-Range's total, when set
        int64_t extraBytes = 0;      // body bytes past the range
        double roundTrip = 0;
        double bytesPerSecond = 0;
        int64_t piece = kPiece;      // what a transfer brings each pump with no rate set
        int breaks = 0;              // responses that break off after their first piece
        int64_t stallAfter = -1;     // a response stops sending after this many bytes
        int64_t cutAt = -1;          // every response breaks off when it reaches this byte
        int64_t maxRange = -1;       // a 206 covers at most this many bytes
        int stalls = 0;              // responses that stall so; -1: all
        std::vector<Request> requests;
        localcache_support::RangeSet delivered;
        int64_t askedAgain = 0;      // bytes asked for after they were delivered
        // What the kernel would tell of a transfer's socket: the bytes queued
        // there, and whether packets came out of order.
        int64_t queued = -1;
        bool lossSeen = false;
        // Connections kept between requests (a HEAD makes one ready), and the
        // requests, in the order they start, whose connect loses its SYN: they
        // leave when the kernel sends it again, a second later.
        bool keepsConnections = false;
        std::set<size_t> lostConnects;
        int heads = 0;  // HEADs asked for
        double clock = 1000;
    };

    explicit ScriptedOrigin(Script* script) : mScript(script) {}

    double now() const override { return mScript->clock; }
    OriginTimes getTimes() const override {
        OriginTimes times;
        times.roundTripSeconds = mScript->roundTrip;
        times.connectSeconds = mScript->roundTrip;
        return times;
    }

    bool keepsConnections() const override { return mScript->keepsConnections; }
    double getConnectionFreedAt() const override { return mFreedAt; }

    bool start(Transfer* t, std::string*) override {
        abandon(t);
        bool lost = mScript->lostConnects.count(mStarts++) > 0;
        State s;
        s.transfer = t;
        s.leftAt = now() + (lost ? kSynRetransmitSeconds : 0);
        s.headAt = s.leftAt + mScript->roundTrip;
        t->state = Transfer::State::kStarted;
        t->startedAt = t->lastByteAt = now();
        t->requestLeft = !lost;
        if (t->headOnly) {
            ++mScript->heads;
            mStates.push_back(s);
            return true;
        }
        int64_t size = static_cast<int64_t>(mScript->bytes.size());
        mScript->requests.push_back({t->from, t->to, t->wholeContent, t->ifRange, t->ifNoneMatch});
        if (!t->wholeContent) {
            int64_t end = t->to < 0 ? size : std::min(t->to, size);
            mScript->askedAgain += mScript->delivered.covered(t->from, end);
        }
        s.stalls = mScript->stalls != 0;
        if (mScript->stalls > 0) --mScript->stalls;
        mStates.push_back(s);
        return true;
    }

    void setParked(Transfer* t, bool held) override { t->parked = held; }

    localcache_engine::ReceiveWindow getReceiveWindow(const Transfer*) const override {
        localcache_engine::ReceiveWindow window;
        window.queued = mScript->queued;
        window.lossSeen = mScript->lossSeen;
        return window;
    }

    void abandon(Transfer* t) override {
        for (size_t i = 0; i < mStates.size(); ++i) {
            if (mStates[i].transfer != t) continue;
            mStates.erase(mStates.begin() + static_cast<long>(i));
            if (t->state == Transfer::State::kStarted) t->state = Transfer::State::kFailed;
            return;
        }
    }

    void pump(double wait) override {
        if (deliver(0)) return;
        if (wait <= 0) return;
        // Nothing is due yet: time moves on to the next event, or by wait.
        double step = wait;
        for (const State& s : mStates) {
            if (!s.headSent) step = std::min(step, std::max(0.0, s.headAt - now()));
        }
        mScript->clock += step;
        deliver(step);
    }

  private:
    static constexpr double kSynRetransmitSeconds = 1.0;

    struct State {
        Transfer* transfer;
        double leftAt;
        double headAt;
        bool headSent = false;
        int64_t at = 0;   // next body byte
        int64_t end = 0;  // body end
        double credit = 0;
        bool stalls = false;
        bool broke = false;
    };

    // Delivers what is due after step more seconds; whether anything happened.
    bool deliver(double step) {
        bool happened = false;
        int streaming = 0;
        for (const State& s : mStates) streaming += s.headSent && !s.transfer->parked;
        std::vector<Transfer*> order;
        for (const State& s : mStates) order.push_back(s.transfer);
        for (Transfer* t : order) {
            State* s = find(t);
            if (s == nullptr) continue;
            if (now() >= s->leftAt) t->requestLeft = true;
            if (!s->headSent) {
                if (now() < s->headAt) continue;
                happened = true;
                if (!sendHead(s)) continue;
            }
            if (t->parked || (s = find(t)) == nullptr) continue;
            int64_t budget = mScript->piece;
            if (mScript->bytesPerSecond > 0) {
                s->credit += step * mScript->bytesPerSecond / std::max(1, streaming);
                budget = static_cast<int64_t>(s->credit);
            }
            if (s->stalls && mScript->stallAfter >= 0) {
                budget = std::min(budget, s->transfer->bodyFrom + mScript->stallAfter - s->at);
            }
            bool cutHere = s->at == mScript->cutAt && s->at < s->end;
            if (mScript->cutAt > s->at) budget = std::min(budget, mScript->cutAt - s->at);
            if (budget <= 0 && s->at < s->end && !cutHere) continue;
            if (s->broke || cutHere) {
                fail(t, "the origin's response broke off: scripted");
                happened = true;
                continue;
            }
            int64_t n = std::min(budget, s->end - s->at);
            // Bytes past the range come with the range's last piece.
            if (s->end - s->at - n <= mScript->extraBytes) n = s->end - s->at;
            if (n > 0) {
                happened = true;
                s->credit -= static_cast<double>(n);
                int64_t from = s->at;
                s->at += n;
                int64_t size = static_cast<int64_t>(mScript->bytes.size());
                std::string piece = from < size ? mScript->bytes.substr(static_cast<size_t>(from),
                                                                        static_cast<size_t>(n))
                                                : std::string();
                piece.resize(static_cast<size_t>(n), 'x');  // extra bytes past the end
                mScript->delivered.add(from, std::min(from + n, size));
                t->lastByteAt = now();
                bool taken = mSink->onBytes(t, reinterpret_cast<const uint8_t*>(piece.data()),
                                            piece.size());
                if (!taken) {
                    fail(t, "");
                    continue;
                }
                if (mScript->breaks > 0 && (s = find(t)) != nullptr && s->at < s->end) {
                    --mScript->breaks;
                    s->broke = true;
                }
            }
            if ((s = find(t)) != nullptr && s->at >= s->end) {
                forget(t);
                t->state = Transfer::State::kDone;
                mFreedAt = now();
                happened = true;
            }
        }
        return happened;
    }

    bool sendHead(State* s) {
        Transfer* t = s->transfer;
        s->headSent = true;
        if (mScript->unreachable) {
            t->unreachable = true;
            fail(t, "the origin cannot be reached: scripted");
            return false;
        }
        if (t->headOnly) {
            t->head = localcache_engine::OriginResponse();
            t->head.status = 200;
            t->headKnown = true;
            mSink->onHead(t);
            forget(t);
            t->state = Transfer::State::kDone;
            mFreedAt = now();
            return false;
        }
        int64_t size = static_cast<int64_t>(mScript->bytes.size());
        bool ifRangeFails = !t->ifRange.empty() && t->ifRange != mScript->etag &&
                            t->ifRange != mScript->lastModified;
        int status = t->wholeContent || ifRangeFails ? 200 : mScript->status;
        if (status == 206 && t->from >= size) status = 416;
        if (!t->ifNoneMatch.empty() && t->ifNoneMatch == mScript->etag &&
            !mScript->ignoresConditions) {
            status = 304;
        }
        t->head = localcache_engine::OriginResponse();
        t->head.status = status;
        t->head.reason = mScript->reason;
        t->head.etag = mScript->etag;
        t->head.lastModified = mScript->lastModified;
        if (status == 200 || status == 206) t->head.contentEncoding = mScript->contentEncoding;
        if (status / 100 == 3) t->head.redirectTo = mScript->redirectTo;
        if (status == 206) {
            int64_t last = (t->to < 0 ? size : std::min(t->to, size)) - 1;
            if (mScript->maxRange > 0) last = std::min(last, t->from + mScript->maxRange - 1);
            t->head.first = mScript->lieFirst >= 0 ? mScript->lieFirst : t->from;
            t->head.last = mScript->lieLast >= 0 ? mScript->lieLast : last;
            t->head.total = !mScript->statesTotal ? -1
                            : mScript->lieTotal >= 0 ? mScript->lieTotal
                                                      : size;
            t->head.contentLength = last - t->from + 1 + mScript->extraBytes;
            s->at = t->from;
            s->end = last + 1 + mScript->extraBytes;
        } else if (status == 200) {
            t->head.contentLength = size;
            s->at = 0;
            s->end = size;
        } else {
            s->at = s->end = 0;
        }
        t->headKnown = true;
        if (!mSink->onHead(t)) {
            fail(t, "");
            return false;
        }
        if (status != 200 && status != 206) {
            forget(t);
            t->state = Transfer::State::kDone;
            return false;
        }
        return true;
    }

    void fail(Transfer* t, const std::string& error) {
        forget(t);
        if (t->error.empty()) t->error = error;
        t->state = Transfer::State::kFailed;
    }

    State* find(Transfer* t) {
        for (State& s : mStates) {
            if (s.transfer == t) return &s;
        }
        return nullptr;
    }

    void forget(Transfer* t) {
        mStates.erase(std::remove_if(mStates.begin(), mStates.end(),
                                     [&](const State& s) { return s.transfer == t; }),
                      mStates.end());
    }

    Script* mScript;
    std::vector<State> mStates;
    size_t mStarts = 0;
    double mFreedAt = 0;
};

class CachedSourceTest : public CacheDirTest {
  protected:
    void SetUp() override {
        CacheDirTest::SetUp();
        char dir[] = "/tmp/cached_source_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mDir = dir;
    }
    void TearDown() override {
        removeTree(mDir);
        CacheDirTest::TearDown();
    }

    // A file of size pseudo-random bytes; returns its path.
    std::string makeContent(int64_t size) {
        mBytes = contentBytes(7, 0, static_cast<size_t>(size));
        std::string path = mDir + "/content.bin";
        EXPECT_TRUE(writeFile(path, mBytes));
        return path;
    }

    std::unique_ptr<CachedSource> open(const std::string& path) {
        OpenResult result;
        std::string error;
        std::unique_ptr<FileOrigin> origin(new FileOrigin(path));
        bool notRegular = false;
        EXPECT_TRUE(origin->openFile(&error, &notRegular)) << error;
        std::unique_ptr<CachedSource> io = CachedSource::open(path, std::move(origin),
                                                              CachedSource::Options(), &result,
                                                              &error);
        EXPECT_EQ(result, OpenResult::kOk) << error;
        return io;
    }

    // Starts one row of a table: an empty cache and an origin scripted as by
    // default, which the row then changes.
    void startRow() {
        emptyCacheDir();
        mScript = ScriptedOrigin::Script();
    }

    // A source on a scripted origin serving size pseudo-random bytes (the
    // bytes of version seed), or the bytes the script holds already.
    std::unique_ptr<CachedSource> openScripted(int64_t size, OpenResult* result = nullptr,
                                             std::string* error = nullptr, int seed = 7) {
        if (size >= 0) {
            mScript.bytes = contentBytes(seed, 0, static_cast<size_t>(size));
        }
        mBytes = mScript.bytes;
        OpenResult ignored;
        std::string why;
        return CachedSource::open("http://origin.test/content.bin",
                                std::unique_ptr<Origin>(new ScriptedOrigin(&mScript)), mOptions,
                                result != nullptr ? result : &ignored,
                                error != nullptr ? error : &why);
    }

    // openScripted on a link of a round trip and a rate whose origin keeps
    // its connections between requests.
    std::unique_ptr<CachedSource> openOnKeptLink(int64_t size, double roundTrip,
                                               double bytesPerSecond) {
        mScript.roundTrip = roundTrip;
        mScript.bytesPerSecond = bytesPerSecond;
        mScript.keepsConnections = true;
        return openScripted(size);
    }

    // Reads [0, played) of a scripted content of size bytes, then ends the
    // source keeping the cache's files, as a killed process leaves them.
    void keepAPlay(int64_t size, int64_t played) {
        std::unique_ptr<CachedSource> first = openScripted(size);
        ASSERT_NE(first, nullptr);
        readThrough(newPlay(first.get()), 0, played);
        first->keepFiles();
    }

    // A new play of the source, from its start.
    static CachedSource* newPlay(CachedSource* source) {
        source->newPlay();
        return source;
    }

    // Reads size bytes from position on in pieces of 32 KiB, as a demuxer does.
    void readThrough(CachedSource* source, int64_t position, int64_t size) {
        for (int64_t at = position; at < position + size; at += 32 * kKiB) {
            expectBytes(source, at, static_cast<int>(std::min(32 * kKiB, position + size - at)));
            if (testing::Test::HasFatalFailure()) return;
        }
    }

    // Reads size bytes at position, a read at a time, and compares them.
    void expectBytes(CachedSource* source, int64_t position, int size) {
        std::vector<unsigned char> buffer(static_cast<size_t>(size));
        int64_t got = 0;
        while (got < size) {
            int64_t n = source->readAt(position + got, buffer.data() + got, size - got);
            ASSERT_GT(n, 0) << "at " << position + got << ": " << source->getError();
            got += n;
        }
        ASSERT_EQ(std::string(buffer.begin(), buffer.end()),
                  mBytes.substr(static_cast<size_t>(position), static_cast<size_t>(size)))
                << "at " << position;
    }

    // Reads from position on until a read brings nothing: 0 at the end, or
    // the read's error.
    int64_t readUntilFailure(CachedSource* source, int64_t position) {
        std::vector<unsigned char> buffer(32 * kKiB);
        int64_t got = 1;
        for (int i = 0; i < 100000 && got > 0; ++i) {
            got = source->readAt(position, buffer.data(), static_cast<int64_t>(buffer.size()));
            if (got > 0) position += got;
        }
        return got;
    }

    // The spans of the cache directory, as [position, end) by key.
    std::vector<std::pair<int64_t, int64_t>> spansOnDisk() const {
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (const std::string& name : listDir()) {
            uint64_t key;
            int64_t position, length, time;
            if (name.find(".span") == std::string::npos ||
                !android::CacheSpan::parseFileName(name.c_str(), &key, &position, &length, &time)) {
                continue;
            }
            spans.emplace_back(position, position + length);
        }
        return spans;
    }

    ScriptedOrigin::Script mScript;
    CachedSource::Options mOptions;
    std::string mDir;
    std::string mBytes;
};

TEST_F(CachedSourceTest, TheFirstRequestTellsTheLengthAndItsBytesStreamOn) {
    std::unique_ptr<CachedSource> io = openScripted(1000 * kKiB);
    ASSERT_NE(io, nullptr);
    // No request of its own for the length: the first one asks for all.
    EXPECT_EQ(io->getSize(), 1000 * kKiB);
    ASSERT_EQ(mScript.requests.size(), 1u);
    EXPECT_EQ(mScript.requests[0].from, 0);
    EXPECT_EQ(mScript.requests[0].to, -1);
    // The first read waits for one piece of the response, not for all of it.
    expectBytes(newPlay(io.get()), 0, 1000);
    EXPECT_LE(io->getStats().originBytes, 2 * kPiece);
    readThrough(newPlay(io.get()), 0, 1000 * kKiB);
    EXPECT_EQ(mScript.requests.size(), 1u);
    // Every count of a plain play from the start, exactly.
    const localcache_engine::SourceStats& stats = io->getStats();
    EXPECT_EQ(stats.originBytes, 1000 * kKiB);
    EXPECT_EQ(stats.originRequests, 1);
    EXPECT_EQ(stats.largestWindow, 1000 * kKiB);
    // A chunk at a time, and once more when the cache opened at the first
    // read past the bytes in memory (what came before it).
    EXPECT_EQ(stats.cacheWrites, (1000 * kKiB + CachedSource::kWriteChunk - 1) /
                                                 CachedSource::kWriteChunk +
                                         1);
    EXPECT_EQ(stats.fetchedServed + stats.cacheBytes, 1000 * kKiB + 1000);
    for (int64_t count : {stats.refetchedBytes, stats.cacheWriteFailures, stats.droppedResponses,
                          stats.finishedResponses, stats.aheadRequests, stats.hopRequests,
                          stats.parkedResponses, stats.retriedRequests, stats.movedRequests,
                          stats.stalledResponses, stats.cutResponses}) {
        EXPECT_EQ(count, 0);
    }
    io->resetStats();
    EXPECT_EQ(io->getStats().originBytes, 0);
    EXPECT_EQ(io->getStats().cacheWrites, 0);
}

TEST_F(CachedSourceTest, ARequestAsksUpToTheNextCachedByteAndNothingTwice) {
    const int64_t size = 3 * kMiB + 100;
    std::unique_ptr<CachedSource> io = openScripted(size);
    ASSERT_NE(io, nullptr);
    // Caches a little at 0 and, after a far seek, [1, 2) MiB.
    CachedSource* context = newPlay(io.get());
    readThrough(context, 1 * kMiB, 1 * kMiB);
    int64_t cached = mScript.delivered.total();
    ASSERT_GE(mScript.requests.size(), 2u);
    EXPECT_EQ(mScript.requests[1].from, 1 * kMiB);
    // A new pass from 0: no byte asked for twice, nothing past the end.
    io->resetStats();
    context = newPlay(io.get());
    readThrough(context, 0, size);
    for (const auto& request : mScript.requests) EXPECT_LE(request.to, size);
    EXPECT_EQ(mScript.askedAgain, 0);
    EXPECT_EQ(io->getStats().refetchedBytes, 0);
    // A range that reached the cached bytes ended there, and the read planned
    // anew: nothing was asked again as if it broke off.
    EXPECT_EQ(io->getStats().retriedRequests, 0);
    EXPECT_LE(io->getStats().originBytes, size - cached + kPiece);
}

// A demuxer that reads the first bytes, then an index at the end (an MP4's
// moov box, an MPEG-TS file's last timestamps), then goes on from where it
// was: the transfer it left waits on its connection and goes on.
TEST_F(CachedSourceTest, ALookAtTheEndParksTheTransferForTheReadersReturn) {
    struct {
        const char* what;
        int64_t readFirst;
        int64_t readAtEnd;
        double roundTrip;
        double bytesPerSecond;
    } cases[] = {
            {"a small index, fast link", 16 * kKiB, 12 * kKiB, 0.02, 12.5e6},
            {"the last timestamps, slow link", 80 * kKiB, 250 * kKiB, 0.15, 1e6},
            {"a film's index of 2 MiB", 32 * kKiB, 2 * kMiB, 0.06, 5e6},
    };
    const int64_t size = 8 * kMiB;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mScript.roundTrip = c.roundTrip;
        mScript.bytesPerSecond = c.bytesPerSecond;
        std::unique_ptr<CachedSource> io = openScripted(size);
        ASSERT_NE(io, nullptr);
        CachedSource* context = newPlay(io.get());
        readThrough(context, 0, c.readFirst);
        readThrough(context, size - c.readAtEnd, c.readAtEnd);
        ASSERT_EQ(mScript.requests.size(), 2u);
        EXPECT_EQ(mScript.requests[1].from, size - c.readAtEnd);
        EXPECT_EQ(io->getStats().parkedResponses, 1);
        readThrough(context, c.readFirst, size - c.readAtEnd - c.readFirst);
        // The parked transfer went on where it stopped, and ended where the
        // index's bytes begin.
        EXPECT_EQ(mScript.requests.size(), 2u);
        EXPECT_EQ(io->getStats().finishedResponses, 1);
        EXPECT_EQ(mScript.askedAgain, 0);
        EXPECT_LE(io->getStats().originBytes, size + kPiece);
    }
}

// The first request and the HEAD that makes a second connection ready leave
// together; when the first one's SYN is lost, it goes on the HEAD's connection
// once that is idle, not a second later when the kernel sends the SYN again.
TEST_F(CachedSourceTest, ARequestWhoseConnectIsLostTakesTheConnectionTheHeadLeftIdle) {
    struct {
        const char* what;
        std::set<size_t> lostConnects;  // 0: the first request, 1: the HEAD
        int64_t moved;
        double headAfter;  // the first response's head, seconds after the start
    } cases[] = {
            {"no SYN lost", {}, 0, 0.1},
            {"the first request's SYN lost", {0}, 1, 0.2},
            {"the HEAD's SYN lost", {1}, 0, 0.1},
            {"both lost", {0, 1}, 0, 1.1},
    };
    const int64_t size = 4 * kMiB;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mScript.roundTrip = 0.1;
        mScript.bytesPerSecond = 5e6;
        mScript.keepsConnections = true;
        mScript.lostConnects = c.lostConnects;
        double startedAt = mScript.clock;
        std::unique_ptr<CachedSource> io = openScripted(size);
        ASSERT_NE(io, nullptr);
        EXPECT_NEAR(mScript.clock - startedAt, c.headAfter, 0.01);
        EXPECT_EQ(mScript.heads, 1);
        EXPECT_EQ(io->getStats().movedRequests, c.moved);
        readThrough(newPlay(io.get()), 0, size);
        // The request the origin never saw was sent once.
        ASSERT_EQ(mScript.requests.size(), static_cast<size_t>(1 + c.moved));
        EXPECT_EQ(mScript.askedAgain, 0);
    }
}

// Parked past its sender's retransmission timeout on a path that loses
// packets, the transfer is taken back up to what its socket holds, and the
// rest is asked anew; without loss, or for a short look, it goes on.
TEST_F(CachedSourceTest, AResponseParkedLongOnALossyPathEndsAtWhatItsSocketHolds) {
    struct {
        const char* what;
        int64_t readAtEnd;
        bool lossSeen;
        size_t requests;
    } cases[] = {
            {"a film's index of 2 MiB, a lossy path", 2 * kMiB, true, 3},
            {"the same, no loss", 2 * kMiB, false, 2},
            {"a small index, a lossy path", 12 * kKiB, true, 2},
    };
    const int64_t size = 8 * kMiB;
    const int64_t readFirst = 32 * kKiB;
    const int64_t queued = 100 * kKiB;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mScript.roundTrip = 0.06;
        mScript.bytesPerSecond = 5e6;  // 2 MiB take 0.42 s, past 0.26 s
        mScript.queued = queued;
        mScript.lossSeen = c.lossSeen;
        std::unique_ptr<CachedSource> io = openScripted(size);
        ASSERT_NE(io, nullptr);
        CachedSource* context = newPlay(io.get());
        readThrough(context, 0, readFirst);
        readThrough(context, size - c.readAtEnd, c.readAtEnd);
        EXPECT_EQ(io->getStats().parkedResponses, 1);
        readThrough(context, readFirst, size - c.readAtEnd - readFirst);
        ASSERT_EQ(mScript.requests.size(), c.requests);
        if (c.requests == 3) {
            // Asked from where the socket's bytes end, before the reader got there.
            EXPECT_GT(mScript.requests[2].from, readFirst);
            EXPECT_LE(mScript.requests[2].from, readFirst + queued + kPiece);
            EXPECT_EQ(io->getStats().aheadRequests, 1);
        }
        // At most the piece in flight when the parked transfer ended comes twice.
        EXPECT_LE(mScript.askedAgain, kPiece);
    }
}

TEST_F(CachedSourceTest, AFarSeekAsksAnewAndANearOneWaits) {
    mScript.roundTrip = 0.06;
    mScript.bytesPerSecond = 5e6;  // a new request costs 0.12 s: 600 KB of waiting
    std::unique_ptr<CachedSource> io = openScripted(16 * kMiB);
    ASSERT_NE(io, nullptr);
    CachedSource* context = newPlay(io.get());
    // Reading flat out, the reader waits for the link, which measures it.
    readThrough(context, 0, 2 * kMiB);
    EXPECT_GT(io->getLinkEstimate().getBytesPerSecond(), 4e6);
    expectBytes(context, 2 * kMiB + 300 * 1000, 1000);
    EXPECT_EQ(mScript.requests.size(), 1u);
    expectBytes(context, 12 * kMiB, 1000);
    EXPECT_EQ(mScript.requests.size(), 2u);
    EXPECT_EQ(mScript.requests[1].from, 12 * kMiB);
}

// A fragmented MP4 without an index: the demuxer reads every fragment's moof
// box, hopping over its data, before its first packet, then plays from the
// start. Each hop asks for its box alone while the response in flight goes on
// bringing the fragments, so the scan takes a round trip a box, not the
// link's time for the file; the boxes' bytes stay out of the cache, which
// holds the content in the spans of the responses that streamed it.
TEST_F(CachedSourceTest, AScanOfBoxesAsksForEachBoxWhileTheResponseBringsTheFragments) {
    const int64_t fragment = 190 * kKiB;
    const int64_t size = 20 * fragment;
    // 80 ms, 5 Mbit/s: a fragment takes 3.8 round trips.
    std::unique_ptr<CachedSource> io = openOnKeptLink(size, 0.08, 625e3);
    ASSERT_NE(io, nullptr);
    CachedSource* context = newPlay(io.get());
    double start = mScript.clock;
    expectBytes(context, 0, 32 * kKiB);
    for (int64_t at = fragment; at < size; at += fragment) {
        expectBytes(context, at, 600);
        ASSERT_FALSE(HasFatalFailure());
    }
    double scan = mScript.clock - start;
    EXPECT_LT(scan, 0.5 * static_cast<double>(size) / mScript.bytesPerSecond);
    EXPECT_GE(io->getStats().hopRequests, 15);
    for (const ScriptedOrigin::Request& request : mScript.requests) {
        if (request.to < 0 || request.to - request.from > FetchPolicy::kHopRequestBytes) continue;
        EXPECT_EQ(request.from % fragment, 0) << request.from;
    }
    EXPECT_EQ(io->getStats().droppedResponses, 0);
    // A box's bytes are not cached: a read back to the last one finds them in
    // memory, while nothing else streams too.
    size_t asked = mScript.requests.size();
    expectBytes(context, size - fragment, 600);
    EXPECT_EQ(mScript.requests.size(), asked);

    readThrough(context, 0, size);
    // The responses that streamed went through the boxes' bytes: nothing but
    // the boxes came twice, and no span begins at a box.
    EXPECT_LE(mScript.askedAgain, io->getStats().hopRequests * FetchPolicy::kHopRequestBytes);
    std::vector<std::pair<int64_t, int64_t>> spans = spansOnDisk();
    std::sort(spans.begin(), spans.end());
    localcache_support::RangeSet cached;
    for (const auto& span : spans) cached.add(span.first, span.second);
    EXPECT_EQ(cached.covered(0, size), size);
    int64_t spansAtBoxes = 0;
    for (const auto& span : spans) spansAtBoxes += span.first % fragment == 0 && span.first > 0;
    EXPECT_LE(spansAtBoxes, 2);  // where the responses began: the first jump, and its hop
}

// A moof box longer than a box asked for alone gets one more; reading on
// past that, the demuxer reads the fragment's data, which 4 KiB a request
// would bring at a round trip each.
TEST_F(CachedSourceTest, AReadOnFromABoxsEndAsksOneBoxMoreThenAsAnyRead) {
    const int64_t fragment = 600 * kKiB;  // 2 s of the link each
    const int64_t size = 8 * fragment;
    std::unique_ptr<CachedSource> io = openOnKeptLink(size, 0.06, 300e3);
    ASSERT_NE(io, nullptr);
    CachedSource* context = newPlay(io.get());
    expectBytes(context, 0, 32 * kKiB);
    expectBytes(context, fragment, 600);
    expectBytes(context, 2 * fragment, 600);
    EXPECT_EQ(io->getStats().hopRequests, 1);
    size_t asked = mScript.requests.size();
    readThrough(context, 2 * fragment + 600, 256 * kKiB);
    // The box ended inside a larger box: one box more from its end, then a
    // request that runs on, as any read's.
    const int64_t hopRequestEnd = 2 * fragment + FetchPolicy::kHopRequestBytes;
    ASSERT_GE(mScript.requests.size(), asked + 2);
    EXPECT_EQ(mScript.requests[asked].from, hopRequestEnd);
    EXPECT_EQ(mScript.requests[asked].to, hopRequestEnd + FetchPolicy::kHopRequestBytes);
    EXPECT_EQ(mScript.requests[asked + 1].from, hopRequestEnd + FetchPolicy::kHopRequestBytes);
    EXPECT_TRUE(mScript.requests[asked + 1].to < 0 ||
                mScript.requests[asked + 1].to > hopRequestEnd + 2 * FetchPolicy::kHopRequestBytes);
    EXPECT_EQ(io->getStats().hopRequests, 2);
}

// A look at an index at the end and the return from it, both served from
// memory, and then a user's seek forward: the seek is no hop of the look's
// size, whose bytes would come a box at a time.
TEST_F(CachedSourceTest, ASeekAfterALookAtTheEndIsNoHop) {
    const int64_t size = 4 * kMiB;
    std::unique_ptr<CachedSource> io = openOnKeptLink(size, 0.06, 300e3);
    ASSERT_NE(io, nullptr);
    CachedSource* context = newPlay(io.get());
    readThrough(context, 0, 64 * kKiB);
    readThrough(context, size - 4 * kKiB, 4 * kKiB);
    readThrough(context, 32 * kKiB, 32 * kKiB);
    readThrough(context, 2 * kMiB, 256 * kKiB);
    EXPECT_EQ(io->getStats().hopRequests, 0);
}

TEST_F(CachedSourceTest, TheNextRequestLeavesBeforeTheReaderReachesACachedSpansEnd) {
    const int64_t size = 8 * kMiB;
    mScript.roundTrip = 0.06;
    mScript.bytesPerSecond = 5e6;
    // An earlier process cached the first bytes and [4, 5) MiB.
    std::unique_ptr<CachedSource> first = openScripted(size);
    ASSERT_NE(first, nullptr);
    CachedSource* context = newPlay(first.get());
    readThrough(context, 0, 64 * kKiB);
    readThrough(context, 4 * kMiB, 1 * kMiB);
    first->keepFiles();
    first.reset();

    mScript.requests.clear();
    std::unique_ptr<CachedSource> io = openScripted(-1);
    ASSERT_NE(io, nullptr);
    readThrough(newPlay(io.get()), 0, size);
    // The request for the bytes after the cached span left ahead of the
    // reader, while the one before it still had about a round trip to come.
    EXPECT_EQ(io->getStats().aheadRequests, 1);
    ASSERT_EQ(mScript.requests.size(), 2u);
    EXPECT_GE(mScript.requests[1].from, 5 * kMiB);
    EXPECT_EQ(mScript.askedAgain, 0);
    io.reset();
}

TEST_F(CachedSourceTest, AResponseThatBreaksOffIsResumedWhileRequestsBringBytes) {
    // Every response breaks off after its first piece: each new request
    // brings bytes, so the play goes on, byte-exact.
    mScript.breaks = 1000;
    std::unique_ptr<CachedSource> io = openScripted(1 * kMiB);
    ASSERT_NE(io, nullptr);
    readThrough(newPlay(io.get()), 0, 1 * kMiB);
    EXPECT_GE(mScript.requests.size(), 1 * kMiB / kPiece - 1);
    EXPECT_EQ(mScript.askedAgain, 0);
    EXPECT_TRUE(io->getError().empty()) << io->getError();
}

TEST_F(CachedSourceTest, RequestsThatBringNothingEndTheReadAfterTheBudget) {
    struct {
        const char* what;
        bool unreachable;
        int64_t stallAfter;
        const char* message;
    } cases[] = {
            {"the origin is gone", true, -1, "cannot be reached"},
            {"every response stalls", false, 0, "stalled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        std::unique_ptr<CachedSource> io = openScripted(4 * kMiB);
        ASSERT_NE(io, nullptr);
        CachedSource* context = newPlay(io.get());
        readThrough(context, 0, 64 * kKiB);
        mScript.unreachable = c.unreachable;
        mScript.stallAfter = c.stallAfter;
        mScript.stalls = -1;
        size_t before = mScript.requests.size();
        double started = mScript.clock;
        EXPECT_EQ(readUntilFailure(context, 3 * kMiB), localcache_engine::kReadFailed);
        EXPECT_NE(io->getError().find(c.message), std::string::npos) << io->getError();
        EXPECT_NE(io->getError().find("in a row brought no byte"), std::string::npos);
        EXPECT_EQ(mScript.requests.size() - before,
                  static_cast<size_t>(FetchPolicy::kMaxFruitlessAttempts));
        // Each stall costs its wait; nothing waits on forever.
        EXPECT_LE(mScript.clock - started, FetchPolicy::kMaxFruitlessAttempts * 2.5);
    }
}

// Bytes seen before are no progress: a response that brings them again and
// ends before the read's byte counts against the budget, however many it
// brought (each one did, so the budget never ran out and the read asked again
// without end).
TEST_F(CachedSourceTest, ResponsesThatEndBeforeTheReadsByteEndTheReadAfterTheBudget) {
    struct {
        const char* what;
        int status;     // a range request's answer: 200 sends the whole content
        int64_t cutAt;  // where every response breaks off
        const char* message;
    } cases[] = {
            {"a whole-content response ends short, every time", 200, 600 * kKiB,
             "the origin's whole-content response ended at byte 614400 of 1048576 (4 requests "
             "in a row did not bring byte 614400)"},
            {"every range response breaks off at one byte", 206, 600 * kKiB,
             "(4 requests in a row brought no byte)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mScript.status = c.status;
        mScript.cutAt = c.cutAt;
        OpenResult result;
        std::unique_ptr<CachedSource> io = openScripted(1 * kMiB, &result);
        ASSERT_NE(io, nullptr);
        double started = mScript.clock;
        EXPECT_EQ(readUntilFailure(newPlay(io.get()), 0), localcache_engine::kReadFailed);
        EXPECT_NE(io->getError().find(c.message), std::string::npos) << io->getError();
        // The first response ends there too, and counts among them.
        EXPECT_EQ(mScript.requests.size(),
                  static_cast<size_t>(FetchPolicy::kMaxFruitlessAttempts));
        EXPECT_LE(mScript.clock - started, 1.0);
        // A demuxer that reads on past there: whole-content responses, which
        // end there, are not asked again; a range from there is, and plays.
        bool whole = c.status == 200;
        EXPECT_EQ(readUntilFailure(newPlay(io.get()), 800 * kKiB),
                  whole ? localcache_engine::kReadFailed : int64_t{0});
        EXPECT_EQ(mScript.requests.size(), FetchPolicy::kMaxFruitlessAttempts + (whole ? 0u : 1u));
        if (whole) {
            EXPECT_NE(io->getError().find(c.message), std::string::npos) << io->getError();
        }
    }
}

// No read waits for ever: the transfers a read waits for must bring at least
// the floor's rate over each window of waiting. A link at a tenth of a
// content's bitrate brings more than that; one byte every 1.9 s, which
// outruns the stall rule, does not.
TEST_F(CachedSourceTest, AReadFailsWhenTheOriginBringsLessThanTheFloor) {
    struct {
        double bytesPerSecond;
        bool fails;
    } cases[] = {
            {1 / 1.9, true},
            {FetchPolicy::kFloorBytesPerSecond / 2, true},
            {FetchPolicy::kFloorBytesPerSecond * 1.5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytesPerSecond);
        startRow();
        mScript.bytesPerSecond = c.bytesPerSecond;
        std::unique_ptr<CachedSource> io = openScripted(64 * kKiB);
        ASSERT_NE(io, nullptr);
        CachedSource* context = newPlay(io.get());
        double started = mScript.clock;
        if (!c.fails) {
            // Two windows' worth of bytes play on.
            readThrough(context, 0, 8 * kKiB);
            EXPECT_TRUE(io->getError().empty()) << io->getError();
            continue;
        }
        EXPECT_EQ(readUntilFailure(context, 0), localcache_engine::kReadFailed);
        EXPECT_NE(io->getError().find("the origin's response is too slow: "), std::string::npos)
                << io->getError();
        EXPECT_NE(io->getError().find(" bytes a second a play needs"), std::string::npos);
        EXPECT_GE(mScript.clock - started, FetchPolicy::kFloorWindowSeconds);
        EXPECT_LE(mScript.clock - started, FetchPolicy::kFloorWindowSeconds + 2);
    }
}

// An origin that answers every range with a few bytes: answers shorter than
// a segment, in a row, end the play; longer ones (an origin that caps its
// ranges) play byte-exact, their bytes gathered into writes of a chunk, so
// that pass 1 and the replay rename as few span files as with whole ranges.
TEST_F(CachedSourceTest, ShortRangeResponsesAreRefusedOrGatheredIntoWholeWrites) {
    const int64_t size = 1 * kMiB;
    struct {
        int64_t maxRange;
        const char* message;  // null: plays
    } cases[] = {
            {1, "the origin's responses are too short: 4 in a row brought fewer than 1460 "
                "bytes of those asked (bytes 3-3 for bytes 3-1048575)"},
            {FetchPolicy::kSegmentBytes - 1, "the origin's responses are too short: "},
            {2000, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxRange);
        startRow();
        mScript.maxRange = c.maxRange;
        std::unique_ptr<CachedSource> io = openScripted(size);
        if (c.message != nullptr) {
            // The first response's head already counts.
            if (io == nullptr) continue;
            EXPECT_EQ(readUntilFailure(newPlay(io.get()), 0), localcache_engine::kReadFailed);
            EXPECT_NE(io->getError().find(c.message), std::string::npos) << io->getError();
            EXPECT_EQ(mScript.requests.size(),
                      static_cast<size_t>(FetchPolicy::kMaxFruitlessAttempts));
            continue;
        }
        ASSERT_NE(io, nullptr);
        readThrough(newPlay(io.get()), 0, size);
        EXPECT_TRUE(io->getError().empty()) << io->getError();
        EXPECT_LE(io->getStats().cacheWrites, size / CachedSource::kWriteChunk + 1);
        EXPECT_EQ(spansOnDisk(), (std::vector<std::pair<int64_t, int64_t>>{{0, size}}));
        io->resetStats();
        readThrough(newPlay(io.get()), 0, size);
        EXPECT_EQ(io->getStats().originBytes, 0);
        EXPECT_LE(io->getStats().cacheReads, 2 * size / kMiB);
    }
}

// A short response's last bytes join the bytes after them in one write:
// taken in front of a response in flight that goes on from them, or adopted
// by the next response that starts there; never by a response elsewhere,
// whose bytes they are not.
TEST_F(CachedSourceTest, ShortTailsJoinTheResponseThatGoesOnFromThemAndNoOther) {
    const int64_t size = 2 * kMiB;
    struct {
        const char* what;
        int64_t cap;  // the origin's largest range
        bool link;    // a link whose rate sends the request ahead while a response streams
    } cases[] = {
            {"a response in flight goes on from them", 300 * kKiB, true},
            // No request ahead: the next leaves once the reader reaches their end.
            {"the next response starts at them", 100 * 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mScript.maxRange = c.cap;
        if (c.link) {
            mScript.roundTrip = 0.05;
            mScript.bytesPerSecond = 2e6;
            mScript.keepsConnections = true;
        }
        std::unique_ptr<CachedSource> io = openScripted(size);
        ASSERT_NE(io, nullptr);
        readThrough(newPlay(io.get()), 0, size);
        // One span of every byte, written a chunk at a time.
        EXPECT_EQ(spansOnDisk(), (std::vector<std::pair<int64_t, int64_t>>{{0, size}}));
        EXPECT_LE(io->getStats().cacheWrites, size / CachedSource::kWriteChunk + 1);
    }
    // Gathered bytes, then a read elsewhere whose response's head comes while
    // they wait: its bytes are its own.
    startRow();
    mScript.maxRange = 2000;
    std::unique_ptr<CachedSource> io = openScripted(size);
    ASSERT_NE(io, nullptr);
    CachedSource* context = newPlay(io.get());
    readThrough(context, 0, 10 * 1000);
    expectBytes(context, 1 * kMiB, 1000);
    readThrough(context, 0, 12 * 1000);
    io->keepFiles();
    for (const auto& span : spansOnDisk()) {
        std::string name;
        for (const std::string& file : listSpanFiles()) {
            if (file.find("_" + std::to_string(span.first) + "_") != std::string::npos) name = file;
        }
        EXPECT_EQ(readFile(cacheDir() + name),
                  mBytes.substr(static_cast<size_t>(span.first),
                                static_cast<size_t>(span.second - span.first)))
                << span.first;
    }
}

TEST(PageBuffer, GrowsKeepingItsBytesAndDropsFromTheFront) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{4096}, size_t{4097}}) {
        SCOPED_TRACE(size);
        localcache_engine::PageBuffer buffer;
        ASSERT_TRUE(buffer.allocate(std::max<size_t>(size, 1)));
        std::string bytes = contentBytes(3, 0, size);
        ASSERT_TRUE(buffer.append(reinterpret_cast<const uint8_t*>(bytes.data()), size));
        EXPECT_FALSE(buffer.append(reinterpret_cast<const uint8_t*>("x"), 1 + buffer.capacity()));
        ASSERT_TRUE(buffer.allocate(2 * size + 8192));
        EXPECT_EQ(buffer.size(), size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), bytes);
        buffer.dropFront(size / 2);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()),
                  bytes.substr(size / 2));
        localcache_engine::PageBuffer moved = std::move(buffer);
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_EQ(moved.size(), size - size / 2);
        moved.dropFront(moved.size() + 1);
        EXPECT_EQ(moved.size(), 0u);
    }
}

// Gathered bytes are in memory only: a read comes back to them there, a read
// elsewhere writes them, and so does keepFiles(), as a kill would find them.
TEST_F(CachedSourceTest, GatheredBytesServeReadsAndReachTheCacheWhenTheReaderLeaves) {
    mScript.maxRange = 2000;
    const int64_t size = 1 * kMiB;
    std::unique_ptr<CachedSource> io = openScripted(size);
    ASSERT_NE(io, nullptr);
    CachedSource* context = newPlay(io.get());
    readThrough(context, 0, 100 * 1000);
    EXPECT_EQ(spansOnDisk(), (std::vector<std::pair<int64_t, int64_t>>{}));
    size_t asked = mScript.requests.size();
    expectBytes(context, 1000, 5000);  // a short seek back
    EXPECT_EQ(mScript.requests.size(), asked);
    expectBytes(context, 500 * 1000, 1000);  // a read elsewhere
    std::vector<std::pair<int64_t, int64_t>> spans = spansOnDisk();
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans[0].first, 0);
    EXPECT_GE(spans[0].second, 100 * 1000);
    readThrough(context, 500 * 1000, 10 * 1000);
    io->keepFiles();
    spans = spansOnDisk();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1].first, 500 * 1000);
    EXPECT_GE(spans[1].second, 510 * 1000);
}

TEST_F(CachedSourceTest, AStalledResponseIsAskedAgainFromItsNextByte) {
    mScript.stallAfter = 100 * 1000;
    mScript.stalls = 1;
    std::unique_ptr<CachedSource> io = openScripted(1 * kMiB);
    ASSERT_NE(io, nullptr);
    double started = mScript.clock;
    readThrough(newPlay(io.get()), 0, 1 * kMiB);
    ASSERT_EQ(mScript.requests.size(), 2u);
    EXPECT_GE(mScript.requests[1].from, 64 * kKiB);
    EXPECT_LE(mScript.requests[1].from, 100 * 1000);
    EXPECT_EQ(io->getStats().stalledResponses, 1);
    EXPECT_GE(mScript.clock - started, 2.0);
    EXPECT_LE(mScript.clock - started, 3.0);
}

// Every response is checked against its request before a byte of it is used.
TEST_F(CachedSourceTest, AResponseThatDoesNotFitItsRequestFailsTheReadAndCachesNothing) {
    const int64_t size = 2 * kMiB;
    struct {
        const char* lie;
        void (*script)(ScriptedOrigin::Script*);
        std::string message;
    } cases[] = {
            {"another first byte", [](ScriptedOrigin::Script* s) { s->lieFirst = 4096; },
             "another range than asked for"},
            {"a last byte past the total",
             [](ScriptedOrigin::Script* s) { s->lieTotal = 1 * kMiB + 10; },
             "past the content's end"},
            {"more bytes than its range", [](ScriptedOrigin::Script* s) { s->extraBytes = 10; },
             "more bytes than asked for"},
            {"a total that changed", [](ScriptedOrigin::Script* s) { s->lieTotal = 3 * kMiB; },
             "the content changed at the origin"},
            {"an error status", [](ScriptedOrigin::Script* s) { s->status = 503; }, "HTTP 503"},
            {"an error status with a reason to make safe",
             [](ScriptedOrigin::Script* s) {
                 s->status = 503;
                 s->reason = "Slow\x1b[2J Down" + std::string(100, '.');
             },
             "the origin answered HTTP 503 Slow?[2J Down" + std::string(51, '.') + "... for"},
            {"an encoded body", [](ScriptedOrigin::Script* s) { s->contentEncoding = "gzip"; },
             "the origin sent its bytes encoded (Content-Encoding: gzip)"},
            {"a redirect elsewhere",
             [](ScriptedOrigin::Script* s) {
                 s->status = 302;
                 s->redirectTo = "http://other.test/content.bin?***";
             },
             "the origin moved the content during the play (it redirects to "
             "http://other.test/content.bin?*** with HTTP 302)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lie);
        startRow();
        std::unique_ptr<CachedSource> io = openScripted(size);
        ASSERT_NE(io, nullptr);
        CachedSource* context = newPlay(io.get());
        readThrough(context, 0, 128 * kKiB);
        c.script(&mScript);
        EXPECT_EQ(readUntilFailure(context, 1 * kMiB), localcache_engine::kReadFailed);
        EXPECT_NE(io->getError().find(c.message), std::string::npos) << io->getError();
        // Nothing of the lie reached the cache, and nothing past the end.
        for (const auto& span : spansOnDisk()) {
            EXPECT_LE(span.second, size);
            EXPECT_TRUE(span.second <= 1 * kMiB || span.first >= 1 * kMiB + size)
                    << span.first << "-" << span.second;
        }
    }
}

TEST_F(CachedSourceTest, TheFirstResponseDecidesHowToPlay) {
    struct {
        const char* what;
        int status;
        bool statesTotal;
        bool unreachable;
        OpenResult expected;
    } cases[] = {
            {"a range with its length", 206, true, false, OpenResult::kOk},
            {"a range of unknown length", 206, false, false, OpenResult::kUnknownLength},
            {"the whole content", 200, true, false, OpenResult::kIgnoresRanges},
            {"not found", 404, true, false, OpenResult::kHttpError},
            {"unreachable, nothing cached", 206, true, true, OpenResult::kUnreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mScript.status = c.status;
        mScript.statesTotal = c.statesTotal;
        mScript.unreachable = c.unreachable;
        OpenResult result = OpenResult::kOk;
        std::unique_ptr<CachedSource> io = openScripted(512 * kKiB, &result);
        EXPECT_EQ(result, c.expected);
        bool plays = c.expected == OpenResult::kOk || c.expected == OpenResult::kIgnoresRanges;
        ASSERT_EQ(io != nullptr, plays);
        if (!plays) continue;
        // Either way the bytes play through the cache, backwards seeks included.
        CachedSource* context = newPlay(io.get());
        expectBytes(context, 300 * kKiB, 1000);
        expectBytes(context, 100 * kKiB, 1000);
        EXPECT_NE(io->getCache(), nullptr);
        io.reset();
    }
}

TEST_F(CachedSourceTest, OnlyBytesAsTheyAreAreTakenAndAnEncodingIsRefusedBeforeAByte) {
    const std::string refused = "the origin sent its bytes encoded (Content-Encoding: ";
    struct {
        const char* what;
        std::string encoding;
        std::string message;  // empty: it plays
    } cases[] = {
            {"none stated", "", ""},
            {"identity", "identity", ""},
            {"identity listed twice, in any case", "Identity , IDENTITY", ""},
            {"gzip", "gzip", refused + "gzip)"},
            {"identity, then another", "identity, br", refused + "identity, br)"},
            {"control characters", "gz\x01ip\x7f", refused + "gz?ip?)"},
            {"a NUL after identity", std::string("identity\0gzip", 13), refused + "identity?gzip)"},
            {"a long value", std::string(100, 'x'), refused + std::string(64, 'x') + "...)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mScript.contentEncoding = c.encoding;
        OpenResult result = OpenResult::kOk;
        std::string error;
        std::unique_ptr<CachedSource> io = openScripted(512 * kKiB, &result, &error);
        if (c.message.empty()) {
            ASSERT_NE(io, nullptr) << error;
            expectBytes(newPlay(io.get()), 0, 1000);
            continue;
        }
        EXPECT_EQ(io, nullptr);
        EXPECT_EQ(result, OpenResult::kHttpError);
        EXPECT_EQ(error, c.message);
        // Nothing of it is cached, nor its validator.
        EXPECT_TRUE(spansOnDisk().empty());
        EXPECT_NE(access(ValidatorFile::getPath().c_str(), F_OK), 0);
    }
}

// A later play vouches for cached bytes by the validator kept with them; an
// ETag that cannot be kept leaves the date, or no record at all: an empty one
// would take the origin for one that states no validator, and its cached
// bytes as the origin's whatever they are now.
TEST_F(CachedSourceTest, AnETagThatCannotBeKeptIsToldAndALaterPlayVouchesByWhatIsLeft) {
    const int64_t size = 1 * kMiB;
    const std::string lastModifiedAlone =
            "a later play vouches for the cached bytes by their Last-Modified date alone";
    struct {
        const char* what;
        std::string etag;
        std::string lastModified;
        std::string notice;
    } cases[] = {
            {"a short ETag", "\"v1\"", "Thu, 24 Dec 2026 10:00:00 GMT", ""},
            {"a long ETag and a date", "\"" + std::string(598, 'e') + "\"",
             "Thu, 24 Dec 2026 10:00:00 GMT",
             "the origin's ETag is too long to keep with the cache (600 characters): " +
                     lastModifiedAlone},
            {"a long ETag alone", "\"" + std::string(2000, 'e') + "\"", "",
             "the origin's ETag is too long to keep with the cache (2002 characters): a later "
             "play cannot vouch for the cached bytes and fetches them again"},
            {"a control character", "\"v\x01\"", "Thu, 24 Dec 2026 10:00:00 GMT",
             "the origin's ETag holds a control character and is not kept with the cache: " +
                     lastModifiedAlone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mScript.etag = c.etag;
        mScript.lastModified = c.lastModified;
        std::unique_ptr<CachedSource> first = openScripted(size);
        ASSERT_NE(first, nullptr);
        readThrough(newPlay(first.get()), 0, size / 2);
        EXPECT_EQ(first->getNotice(), c.notice);
        first->keepFiles();
        first.reset();
        ValidatorFile file;
        file.load();
        Validator kept;
        const uint64_t key = android::calculateKey("http://origin.test/content.bin");
        if (c.lastModified.empty()) {
            EXPECT_FALSE(file.get(key, &kept));
            // The origin unchanged: the cached bytes, vouched for by nothing, go.
            std::unique_ptr<CachedSource> later = openScripted(-1);
            ASSERT_NE(later, nullptr);
            readThrough(newPlay(later.get()), 0, size);
            EXPECT_EQ(later->getNotice().find("the content changed at the origin (no validator "
                                              "was kept for its cached bytes)"),
                      0u)
                    << later->getNotice();
            continue;
        }
        ASSERT_TRUE(file.get(key, &kept));
        EXPECT_EQ(kept.etag, c.notice.empty() ? c.etag : "");
        EXPECT_EQ(kept.lastModified, c.lastModified);
        // A new date at the origin, the same ETag: a kept ETag vouches for
        // the cached bytes; without it, the date says they changed.
        mScript.lastModified = "Fri, 25 Dec 2026 10:00:00 GMT";
        std::unique_ptr<CachedSource> later = openScripted(-1);
        ASSERT_NE(later, nullptr);
        later->awaitRevalidation();
        EXPECT_EQ(later->getNotice().find("the content changed at the origin") == 0,
                  !c.notice.empty())
                << later->getNotice();
        readThrough(newPlay(later.get()), 0, size);
        later.reset();
    }
}

TEST_F(CachedSourceTest, AContentSmallerThanAnyWindowIsAskedForOnceAndNoFurther) {
    std::unique_ptr<CachedSource> io = openScripted(1000);
    ASSERT_NE(io, nullptr);
    readThrough(newPlay(io.get()), 0, 1000);
    ASSERT_EQ(mScript.requests.size(), 1u);
    for (const auto& span : spansOnDisk()) EXPECT_LE(span.second, 1000);
}

// A later process asks with the validator it kept; what the origin's answer
// means for the cached bytes.
TEST_F(CachedSourceTest, AReplayServesTheCacheAndTheCheckDecidesAlongside) {
    const int64_t size = 1 * kMiB;
    struct {
        const char* what;
        bool fullyCached;
        void (*change)(ScriptedOrigin::Script*);
        bool changed;
        int64_t originBytes;  // when not changed
    } cases[] = {
            // Asked on the condition that it changed: a 304, with no body.
            {"all cached, the same bytes", true, nullptr, false, 0},
            {"a prefix cached, the same bytes", false, nullptr, false, size / 2},
            // Its whole-content answer is the stream from byte 0.
            {"a prefix cached, an origin that ignores ranges now",
             false, [](ScriptedOrigin::Script* s) { s->status = 200; }, false, size},
            {"all cached, another validator",
             true, [](ScriptedOrigin::Script* s) { s->etag = "\"v2\""; }, true, 0},
            {"a prefix cached, new bytes and validators",
             false,
             [](ScriptedOrigin::Script* s) {
                 s->bytes = contentBytes(9, 0, s->bytes.size());
                 s->etag = "\"v2\"";
                 s->lastModified = "Fri, 25 Dec 2026 10:00:00 GMT";
             },
             true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mScript.roundTrip = 0.15;
        ASSERT_NO_FATAL_FAILURE(keepAPlay(size, c.fullyCached ? size : size / 2));
        ASSERT_TRUE(fileExists(ValidatorFile::getPath()));

        if (c.change != nullptr) c.change(&mScript);
        mScript.requests.clear();
        double opened = mScript.clock;
        std::unique_ptr<CachedSource> io = openScripted(-1);
        ASSERT_NE(io, nullptr);
        // open() did not wait for the origin, nor does the first read.
        EXPECT_EQ(mScript.clock, opened);
        CachedSource* context = newPlay(io.get());
        // The cached bytes, whichever the origin holds now.
        std::vector<unsigned char> buffer(4096);
        ASSERT_EQ(context->readAt(0, buffer.data(), 4096), 4096);
        EXPECT_EQ(mScript.clock, opened);
        ASSERT_EQ(mScript.requests.size(), 1u);
        EXPECT_EQ(c.fullyCached ? mScript.requests[0].ifNoneMatch : mScript.requests[0].ifRange,
                  "\"v1\"");
        if (!c.fullyCached) {
            EXPECT_EQ(mScript.requests[0].from, size / 2);
        }
        // As a player does: it reads to the end, then waits for the answer.
        int64_t got = readUntilFailure(context, 4096);
        // The end did not wait for the answer either (a demuxer that probes
        // to the end would wait before its first packet).
        if (c.fullyCached) {
            EXPECT_EQ(mScript.clock, opened);
        }
        bool vouched = got == 0 && io->awaitRevalidation();
        if (!c.changed) {
            EXPECT_TRUE(vouched) << io->getError();
            EXPECT_FALSE(io->hasContentChanged());
            EXPECT_EQ(io->getStats().originBytes, c.originBytes);
        } else {
            EXPECT_FALSE(vouched);
            // A prefix: the read of the first missing byte learned it.
            EXPECT_EQ(got, c.fullyCached ? int64_t{0} : localcache_engine::kReadFailed);
            EXPECT_TRUE(io->hasContentChanged());
            EXPECT_NE(io->getError().find("the content changed at the origin"), std::string::npos)
                    << io->getError();
            // The play starts over on the new bytes, which the response that
            // told the change brings; no old byte is left in the cache.
            mBytes = mScript.bytes;
            readThrough(newPlay(io.get()), 0, size);
            EXPECT_FALSE(io->hasContentChanged());
            io->keepFiles();
            for (const auto& span : spansOnDisk()) {
                std::string name;
                for (const std::string& file : listSpanFiles()) {
                    if (file.find("_" + std::to_string(span.first) + "_") != std::string::npos) {
                        name = file;
                    }
                }
                EXPECT_EQ(readFile(cacheDir() + name),
                          mBytes.substr(static_cast<size_t>(span.first),
                                        static_cast<size_t>(span.second - span.first)));
            }
        }
        io.reset();
    }
}

// An origin that lies in its answer to a replay's revalidation cannot vouch
// for the cached bytes, nor bring others: a read past them fails with what it
// did, and so does every read after.
TEST_F(CachedSourceTest, ALieInTheRevalidationsAnswerFailsTheReadsPastTheCachedBytes) {
    const int64_t size = 1 * kMiB;
    ASSERT_NO_FATAL_FAILURE(keepAPlay(size, size / 2));
    mScript.lieFirst = size / 2 + 4096;  // another start than asked
    mScript.requests.clear();
    std::unique_ptr<CachedSource> io = openScripted(-1);
    ASSERT_NE(io, nullptr);
    CachedSource* context = newPlay(io.get());
    expectBytes(context, 0, 64 * kKiB);  // the cached bytes, at once
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        EXPECT_EQ(readUntilFailure(context, size / 2 + 64 * kKiB), localcache_engine::kReadFailed);
        EXPECT_NE(io->getError().find("the origin sent another range than asked for"),
                  std::string::npos)
                << io->getError();
    }
    EXPECT_FALSE(io->awaitRevalidation());
    EXPECT_EQ(mScript.requests.size(), 1u);
}

TEST_F(CachedSourceTest, ChangedBytesFoundBeforeAnyReadStartTheContentOver) {
    // A killed play cached a prefix and kept no validator (an older cache):
    // the origin's answer cannot vouch for those bytes, so they go before the
    // demuxer sees any.
    const int64_t size = 1 * kMiB;
    ASSERT_NO_FATAL_FAILURE(keepAPlay(size, size / 2));
    ValidatorFile::removeFile();
    mScript.bytes = contentBytes(9, 0, static_cast<size_t>(size));
    mScript.etag = "\"v2\"";
    // Its answer takes a round trip: open() waits for it, not only when it
    // comes at once.
    mScript.roundTrip = 0.1;
    double opened = mScript.clock;
    std::unique_ptr<CachedSource> io = openScripted(-1);
    ASSERT_NE(io, nullptr);
    EXPECT_GE(mScript.clock - opened, 0.1);
    EXPECT_NE(io->getNotice().find("the content changed at the origin"), std::string::npos);
    readThrough(newPlay(io.get()), 0, size);
    EXPECT_FALSE(io->hasContentChanged());
    io.reset();
}

// A 416 says the content now ends before the bytes asked for: it tells no new
// length, and asking for those bytes again brings the same answer.
TEST_F(CachedSourceTest, AContentThatNowEndsBeforeTheBytesAskedForStartsOverAndAsksNoMore) {
    const std::string notice =
            "the content changed at the origin (it now ends before byte 1572864); its cached "
            "bytes were removed";
    std::vector<unsigned char> buffer(4096);
    {
        SCOPED_TRACE("the first read, at a byte past the new end");
        startRow();
        mScript.roundTrip = 0.05;
        std::unique_ptr<CachedSource> io = openScripted(2 * kMiB);
        ASSERT_NE(io, nullptr);
        mScript.bytes.resize(1 * kMiB);
        mScript.requests.clear();
        double before = mScript.clock;
        EXPECT_EQ(io->readAt(1536 * kKiB, buffer.data(), 4096), localcache_engine::kReadFailed);
        EXPECT_EQ(io->getError(), notice);
        EXPECT_EQ(io->getNotice(), notice);
        EXPECT_FALSE(io->hasContentChanged());
        EXPECT_EQ(mScript.requests.size(), 1u);
        EXPECT_LT(mScript.clock - before, 1.0);
        // The bytes it still has play, and tell its length.
        mBytes = mScript.bytes;
        expectBytes(io.get(), 0, 4096);
        EXPECT_EQ(io->getSize(), 1 * kMiB);
    }
    {
        // Cached bytes the validators file has no record of, as an older
        // cache left them, past the content's new end.
        SCOPED_TRACE("the first request of open(), after the cached bytes");
        startRow();
        ASSERT_NO_FATAL_FAILURE(keepAPlay(2 * kMiB, 1536 * kKiB));
        ValidatorFile::removeFile();
        mScript.bytes.resize(1 * kMiB);
        OpenResult result = OpenResult::kOk;
        std::string error;
        EXPECT_EQ(openScripted(-1, &result, &error), nullptr);
        EXPECT_EQ(result, OpenResult::kHttpError);
        EXPECT_EQ(error, notice);
        // The old bytes went with it: the next open plays the new ones.
        std::unique_ptr<CachedSource> io = openScripted(-1, &result, &error);
        ASSERT_NE(io, nullptr) << error;
        EXPECT_EQ(io->getSize(), 1 * kMiB);
        readThrough(newPlay(io.get()), 0, 1 * kMiB);
    }
}

TEST_F(CachedSourceTest, EveryRequestOfAContentWithCachedBytesSendsIfRange) {
    mScript.lastModified.clear();
    std::unique_ptr<CachedSource> io = openScripted(4 * kMiB);
    ASSERT_NE(io, nullptr);
    CachedSource* context = newPlay(io.get());
    readThrough(context, 0, 64 * kKiB);
    readThrough(context, 3 * kMiB, 64 * kKiB);
    readThrough(context, 2 * kMiB, 64 * kKiB);
    ASSERT_GE(mScript.requests.size(), 3u);
    EXPECT_EQ(mScript.requests[0].ifRange, "");
    for (size_t i = 1; i < mScript.requests.size(); ++i) {
        EXPECT_EQ(mScript.requests[i].ifRange, "\"v1\"") << i;
    }
    // A weak ETag never matches If-Range: the date is sent instead.
    Validator weak;
    weak.etag = "W/\"v1\"";
    weak.lastModified = "Thu, 24 Dec 2026 10:00:00 GMT";
    EXPECT_EQ(weak.getIfRange(), weak.lastModified);
}

// A whole-content response brings cached bytes again: they are passed over,
// and every byte after them is written.
TEST_F(CachedSourceTest, AWholeContentResponseOverCachedBytesWritesTheRest) {
    const int64_t size = 1 * kMiB;
    // A prefix that ends inside a write chunk.
    ASSERT_NO_FATAL_FAILURE(keepAPlay(size, 300 * 1000));
    mScript.status = 200;  // the origin now ignores ranges
    std::unique_ptr<CachedSource> io = openScripted(-1);
    ASSERT_NE(io, nullptr);
    readThrough(newPlay(io.get()), 0, size);
    io->keepFiles();
    localcache_support::RangeSet cached;
    for (const auto& span : spansOnDisk()) cached.add(span.first, span.second);
    EXPECT_EQ(cached.covered(0, size), size);
}

// A local file that shrinks under the play: the read fails with the byte
// the file ended before.
TEST_F(CachedSourceTest, ALocalFileCutShortUnderThePlayFailsTheRead) {
    std::string path = makeContent(256 * kKiB);
    std::unique_ptr<CachedSource> io = open(path);
    ASSERT_NE(io, nullptr);
    ASSERT_EQ(truncate(path.c_str(), 100 * 1000), 0);
    EXPECT_EQ(readUntilFailure(newPlay(io.get()), 0), localcache_engine::kReadFailed);
    EXPECT_NE(io->getError().find(": ends before byte 100000"), std::string::npos)
            << io->getError();
}

TEST_F(CachedSourceTest, AWholeContentAnswerToACachedContentIsClosedAtOnce) {
    const int64_t size = 4 * kMiB;
    // Now the origin ignores ranges, with the same validator: it answers the
    // replay's condition with a 304, or ignores that too and sends a 200.
    for (bool ignoresConditions : {false, true}) {
        SCOPED_TRACE(ignoresConditions ? "a 200 to the condition" : "a 304 to the condition");
        startRow();
        ASSERT_NO_FATAL_FAILURE(keepAPlay(size, size));
        mScript.status = 200;
        mScript.ignoresConditions = ignoresConditions;
        std::unique_ptr<CachedSource> io = openScripted(-1);
        ASSERT_NE(io, nullptr);
        CachedSource* context = newPlay(io.get());
        EXPECT_EQ(readUntilFailure(context, 0), 0) << io->getError();
        // Closed at its head, before a byte of its body.
        EXPECT_EQ(io->getStats().originBytes, 0);
        EXPECT_FALSE(io->hasContentChanged());
        EXPECT_EQ(io->getNotice(), "");
        io.reset();
    }
}

// The index lists a content whose spans are gone (deleted by hand, or by
// another cache's evictor) and the validators file has no record of it: no
// cached byte needs vouching for, and the content plays as a new one.
TEST_F(CachedSourceTest, AContentListedWithNoBytesLeftIsNoChange) {
    const int64_t size = 1 * kMiB;
    ASSERT_NO_FATAL_FAILURE(keepAPlay(size, size / 2));
    ValidatorFile::removeFile();
    for (const std::string& name : listSpanFiles()) {
        ASSERT_EQ(unlink((cacheDir() + name).c_str()), 0) << name;
    }
    std::unique_ptr<CachedSource> io = openScripted(-1);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->getNotice(), "");
    readThrough(newPlay(io.get()), 0, size);
    EXPECT_FALSE(io->hasContentChanged());
}

TEST_F(CachedSourceTest, ValidatorsOnDiskAreOutsideInput) {
    struct {
        const char* what;
        std::string text;
        bool found;
    } cases[] = {
            {"a good record", "CachedAVIO validators 1\n42\t\"e\"\tdate\n", true},
            {"another header", "something else\n42\t\"e\"\tdate\n", false},
            {"a key that does not fit", "CachedAVIO validators 1\n184467440737095516160\t\"e\"\td\n",
             false},
            {"a record cut short", "CachedAVIO validators 1\n42\t\"e\"\tdate", false},
            {"a control character", std::string("CachedAVIO validators 1\n42\t\"e\x01\"\td\n"),
             false},
            {"a field too many", "CachedAVIO validators 1\n42\t\"e\"\td\tx\n", false},
            {"no tab at all", "CachedAVIO validators 1\n42\n", false},
            {"one tab", "CachedAVIO validators 1\n42\t\"e\"\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeFile(ValidatorFile::getPath(), c.text));
        ValidatorFile file;
        file.load();
        Validator validator;
        EXPECT_EQ(file.get(42, &validator), c.found);
    }
    // A link is not followed.
    std::string target = mDir + "/elsewhere";
    ASSERT_TRUE(writeFile(target, "CachedAVIO validators 1\n42\t\"e\"\td\n"));
    unlink(ValidatorFile::getPath().c_str());
    ASSERT_EQ(symlink(target.c_str(), ValidatorFile::getPath().c_str()), 0);
    ValidatorFile file;
    file.load();
    Validator validator;
    EXPECT_FALSE(file.get(42, &validator));
    std::string error;
    file.set(7, validator);
    EXPECT_TRUE(file.save(&error)) << error;
    EXPECT_EQ(readFile(target), "CachedAVIO validators 1\n42\t\"e\"\td\n");
}

TEST_F(CachedSourceTest, AnInterruptStopsAWaitingRead) {
    // The interrupt callback turns 1 after a few looks.
    static std::atomic<int> looks;
    looks = 0;
    mOptions.interrupt = [] { return ++looks > 5; };
    mScript.stallAfter = 64 * kKiB;
    mScript.stalls = -1;
    std::unique_ptr<CachedSource> io = openScripted(4 * kMiB);
    ASSERT_NE(io, nullptr);
    double started = mScript.clock;
    EXPECT_EQ(readUntilFailure(newPlay(io.get()), 0), localcache_engine::kReadStopped);
    EXPECT_EQ(io->getError(), "stopped");
    EXPECT_LT(mScript.clock - started, 1.0);
}

// A user's seek gives up the read that waits; the reads after it go on.
TEST_F(CachedSourceTest, AnInterruptEndsOneReadAndLaterReadsGoOn) {
    static const double* clock;
    static double seekDueAt;
    clock = &mScript.clock;
    seekDueAt = std::numeric_limits<double>::infinity();
    mOptions.interrupt = [] { return *clock >= seekDueAt; };
    mScript.stallAfter = 64 * kKiB;
    mScript.stalls = 1;
    std::unique_ptr<CachedSource> io = openScripted(4 * kMiB);
    ASSERT_NE(io, nullptr);
    CachedSource* context = newPlay(io.get());
    readThrough(context, 0, 64 * kKiB);
    // The first response stalls after 64 KiB: the next read waits, and a seek
    // that comes due before the stall is noticed ends it.
    seekDueAt = mScript.clock + 0.5;
    EXPECT_EQ(readUntilFailure(context, 64 * kKiB), localcache_engine::kReadStopped);
    EXPECT_LT(mScript.clock, seekDueAt + 0.1);
    seekDueAt = std::numeric_limits<double>::infinity();
    readThrough(context, 1 * kMiB, 256 * kKiB);
    readThrough(context, 0, 128 * kKiB);
}

TEST_F(CachedSourceTest, AReplayRenamesAtMostTwoSpanFilesPerMiB) {
    const int64_t size = 16 * kMiB;
    std::unique_ptr<CachedSource> io = openScripted(size);
    ASSERT_NE(io, nullptr);
    readThrough(newPlay(io.get()), 0, size);
    // Pass 1 writes the cache in chunks of 256 KiB.
    EXPECT_LE(io->getStats().cacheWrites, size / CachedSource::kWriteChunk + 8);
    io->resetStats();
    CachedSource* context = newPlay(io.get());
    std::vector<unsigned char> buffer(32 * kKiB);
    for (int64_t at = 0; at < size; at += 32 * kKiB) {
        ASSERT_EQ(context->readAt(at, buffer.data(), static_cast<int64_t>(buffer.size())),
                  32 * kKiB);
    }
    EXPECT_EQ(io->getStats().originBytes, 0);
    EXPECT_EQ(io->getStats().cacheBytes + io->getStats().fetchedServed, size);
    EXPECT_LE(io->getStats().cacheReads, 2 * size / kMiB);
}

// A span takes no appends once it holds 2 MiB, but a write that crosses that
// length makes it longer: with pieces that do not divide a write chunk, each
// span held 2 MiB and a few KiB, and a replay read those few KiB (renaming the
// span) on their own, three reads for every two MiB.
TEST_F(CachedSourceTest, SpansHoldExactlyTheLengthThatTakesNoMoreAppendsSoAReplayReadsEachMiBOnce) {
    const int64_t size = 7 * kMiB + 12345;
    struct {
        const char* what;
        int64_t piece;
    } cases[] = {
            {"pieces that divide a write chunk", kPiece},
            {"curl's pieces with a few header bytes before them", 16 * kKiB + 100},
            {"odd pieces", 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mScript.piece = c.piece;
        std::unique_ptr<CachedSource> first = openScripted(size);
        ASSERT_NE(first, nullptr);
        readThrough(newPlay(first.get()), 0, size);
        std::vector<std::pair<int64_t, int64_t>> spans = spansOnDisk();
        std::sort(spans.begin(), spans.end());
        ASSERT_FALSE(spans.empty());
        for (size_t i = 0; i + 1 < spans.size(); ++i) {
            EXPECT_EQ(spans[i].second - spans[i].first, android::kMaxSpanLength)
                    << "the span at " << spans[i].first;
        }
        EXPECT_EQ(spans.back().second, size);
        // A span's last write is cut at its end, and the bytes past it wait
        // for the next chunk: no write of their own.
        EXPECT_LE(first->getStats().cacheWrites,
                  size / CachedSource::kWriteChunk + static_cast<int64_t>(spans.size()));
        first->keepFiles();
        first.reset();

        std::unique_ptr<CachedSource> io = openScripted(-1);
        ASSERT_NE(io, nullptr);
        readThrough(newPlay(io.get()), 0, size);
        EXPECT_EQ(io->getStats().originBytes, 0);
        EXPECT_EQ(io->getStats().cacheReads,
                  (size + CachedSource::kCacheReadSize - 1) / CachedSource::kCacheReadSize);
    }
}

// A demuxer that looks at an index at the end comes back to where it was
// reading: the cache read it left still serves it, and a replay reads each
// span once per kCacheReadSize (each read renames the span) and the index once.
TEST_F(CachedSourceTest, AReplayThatLooksAtTheEndReadsItsIndexOnceAndItsSpansOnce) {
    const int64_t size = 4 * kMiB;
    const int64_t index = 16 * kKiB;
    struct {
        const char* what;
        int looks;  // how often the reader goes to the end and back before it reads on
    } cases[] = {
            {"no look", 0},
            {"one look (an MP4's moov box)", 1},
            {"the index read twice (AVI's idx1)", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        ASSERT_NO_FATAL_FAILURE(keepAPlay(size, size));
        int64_t reads = c.looks > 0 ? 1 : 0;
        for (const auto& span : spansOnDisk()) {
            int64_t length = span.second - span.first;
            reads += (length + CachedSource::kCacheReadSize - 1) / CachedSource::kCacheReadSize;
        }
        // A new process: nothing of the content in memory.
        std::unique_ptr<CachedSource> io = openScripted(-1);
        ASSERT_NE(io, nullptr);
        CachedSource* context = newPlay(io.get());
        readThrough(context, 0, 64 * kKiB);
        for (int look = 0; look < c.looks; ++look) {
            readThrough(context, size - index, index);
            readThrough(context, 32 * kKiB, 32 * kKiB);
        }
        readThrough(context, 64 * kKiB, size - 64 * kKiB);
        EXPECT_EQ(io->getStats().originBytes, 0);
        EXPECT_EQ(io->getStats().cacheReads, reads);
    }
}

// A sidx-less fragmented MP4's demuxer reads every moof box (hops of the same
// size), then comes back to the first fragment. The scan's cache reads take
// one another's place, and the one from before the scan still serves the
// return: a replay reads each MiB after it once.
TEST_F(CachedSourceTest, AReplaysScanOfBoxesLeavesTheCacheReadItCameBackTo) {
    const int64_t size = 4 * kMiB;
    const int64_t box = 4 * kKiB;
    const int64_t fragment = 300 * kKiB;
    ASSERT_NO_FATAL_FAILURE(keepAPlay(size, size));

    std::unique_ptr<CachedSource> io = openScripted(-1);
    ASSERT_NE(io, nullptr);
    CachedSource* context = newPlay(io.get());
    readThrough(context, 0, 64 * kKiB);
    for (int64_t at = 64 * kKiB; at + box <= size; at += fragment) {
        readThrough(context, at, box);
    }
    io->resetStats();
    readThrough(context, 64 * kKiB, size - 64 * kKiB);
    EXPECT_EQ(io->getStats().originBytes, 0);
    // The first MiB is still in memory.
    EXPECT_EQ(io->getStats().cacheReads,
              (size - CachedSource::kCacheReadSize) / CachedSource::kCacheReadSize);
}

TEST_F(CachedSourceTest, RandomReadsServeTheFileAndFetchEachByteOnce) {
    const int64_t size = 8192 * kKiB;
    std::unique_ptr<CachedSource> io = open(makeContent(size));
    ASSERT_NE(io, nullptr);
    std::mt19937_64 random(0x5eed2026);
    for (int pass = 0; pass < 3; ++pass) {
        CachedSource* context = newPlay(io.get());
        for (int i = 0; i < 200; ++i) {
            int length = static_cast<int>(random() % (96 * kKiB)) + 1;
            int64_t position =
                    static_cast<int64_t>(random() % static_cast<uint64_t>(size - length));
            expectBytes(context, position, length);
            if (HasFatalFailure()) return;
        }
    }
    // A transfer that runs into bytes cached meanwhile ends there: its last
    // piece (64 KiB from a file) may bring bytes past them for nothing.
    EXPECT_LE(io->getStats().originBytes, size + io->getStats().originRequests * kPiece);
    EXPECT_EQ(io->getStats().refetchedBytes, 0);
    EXPECT_EQ(io->getEvictions(), 0);
}

// The evictor drops one span per write that takes the cache over its budget:
// a write larger than the room that drop leaves would keep the cache above it.
// Here the cache is full with another content's spans, the oldest of them
// 100 bytes (the next a sparse file: it costs no disk).
TEST_F(CachedSourceTest, AFullCacheWithASmallOldestSpanStaysWithinItsBudget) {
    struct {
        const char* name;
        int64_t length;
    } others[] = {
            {"7_0_100_1000.span", 100},
            {"7_100_104857400_2000.span", android::kMaxCacheBytes - 100},
    };
    for (const auto& other : others) {
        int fd = ::open(cachePath(other.name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, other.length));
        close(fd);
    }
    ASSERT_TRUE(writeFile(indexPath(), "1\n7\n0\n"));
    std::unique_ptr<CachedSource> io = open(makeContent(1024 * kKiB));
    ASSERT_NE(io, nullptr);
    expectBytes(newPlay(io.get()), 0, 1024 * kKiB);
    EXPECT_LE(io->getPeakSpanBytes(), android::kMaxCacheBytes);
    // Both of the other content's spans went.
    EXPECT_EQ(io->getEvictions(), 2);
    expectBytes(newPlay(io.get()), 0, 1024 * kKiB);
    EXPECT_EQ(io->getStats().originBytes, 1024 * kKiB);
}

TEST_F(CachedSourceTest, TheNextProcessFindsTheCachedBytes) {
    std::string path = makeContent(1024 * kKiB);
    // The first "process" caches half and ends without closing its cache, as
    // a killed one would: the cache's files stay.
    std::unique_ptr<CachedSource> first = open(path);
    ASSERT_NE(first, nullptr);
    expectBytes(newPlay(first.get()), 0, 512 * kKiB);
    first->keepFiles();
    first.reset();

    std::unique_ptr<CachedSource> second = open(path);
    ASSERT_NE(second, nullptr);
    EXPECT_GE(second->getCachedAtOpen(), 512 * kKiB);
    expectBytes(newPlay(second.get()), 0, 1024 * kKiB);
    // The origin is asked for the missing bytes only.
    EXPECT_EQ(second->getStats().originBytes, 1024 * kKiB - second->getCachedAtOpen());
    EXPECT_GE(second->getStats().cacheBytes, 512 * kKiB);
    second.reset();
}

TEST(ParseContentRange, TakesItsOneFormAndLeavesTheRangesSenseToTheCaller) {
    const std::string max18 = "999999999999999999";
    struct {
        std::string text;
        bool parses;
        int64_t first, last, total;
    } cases[] = {
            {"bytes 0-99/100", true, 0, 99, 100},
            {"bytes 100-199/*", true, 100, 199, -1},
            {"BYTES 5-9/10", true, 5, 9, 10},
            {" \tbytes  \t5-9/10 \t\r\n", true, 5, 9, 10},
            {"bytes 007-009/010", true, 7, 9, 10},
            {"bytes 9-5/10", true, 9, 5, 10},  // the caller refuses it
            {"bytes 5-9/3", true, 5, 9, 3},    // so too
            {"bytes " + max18 + "-" + max18 + "/" + max18, true, 999999999999999999,
             999999999999999999, 999999999999999999},
            {"bytes 0-1/1000000000000000000", false, 0, 0, 0},  // 19 digits
            {"bytes 1000000000000000000-1/2", false, 0, 0, 0},
            {"bytes 0-99999999999999999999/1", false, 0, 0, 0},
            {"bytes 5 -9/10", false, 0, 0, 0},
            {"bytes 5-9 /10", false, 0, 0, 0},
            {"bytes 5-9/ 10", false, 0, 0, 0},
            {"bytes\t5-9/10", false, 0, 0, 0},
            {"bytes=5-9/10", false, 0, 0, 0},
            {"5-9/10", false, 0, 0, 0},
            {"bytes -9/10", false, 0, 0, 0},
            {"bytes 5-/10", false, 0, 0, 0},
            {"bytes 5-9/", false, 0, 0, 0},
            {"bytes 5-9", false, 0, 0, 0},
            {"bytes */10", false, 0, 0, 0},  // a 416's form: no range
            {"bytes 5/9-10", false, 0, 0, 0},
            {"bytes 5-9/10/11", false, 0, 0, 0},
            {"bytes 5-9/10 x", false, 0, 0, 0},
            {"bytes +5-9/10", false, 0, 0, 0},
            {"bytes 0x5-9/10", false, 0, 0, 0},
            {"bytes -5-9/10", false, 0, 0, 0},
            {std::string("bytes 5-9/1\0", 12) + "0", false, 0, 0, 0},
            {"", false, 0, 0, 0},
            {"bytes", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        localcache_engine::OriginResponse response;
        ASSERT_EQ(localcache_engine::parseContentRange(c.text, &response), c.parses);
        if (!c.parses) continue;
        EXPECT_EQ(response.first, c.first);
        EXPECT_EQ(response.last, c.last);
        EXPECT_EQ(response.total, c.total);
    }
}

TEST(MaskUrl, HidesUserInformationQueryAndFragment) {
    struct {
        const char* url;
        const char* masked;
    } cases[] = {
            {"http://host/p", "http://host/p"},
            {"http://user:pw@host:8080/p?token=x#t", "http://***@host:8080/p?***#***"},
            {"https://u@host/p#frag", "https://***@host/p#***"},
            {"http://host/p?a@b", "http://host/p?***"},
            {"/local/file.mp4", "/local/file.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(localcache_engine::maskUrl(c.url), c.masked) << c.url;
}

TEST(MaskUrl, ErrorTextsLoseTheURLsSecrets) {
    localcache_engine::UrlSecrets secrets("http://alice:hunter2@host/p.mp4?token=s3cr3t#t");
    // As a library might word it: the URL, a redirect's target, the parts alone.
    std::string text = secrets.mask(
            "Failed for http://alice:hunter2@host/p.mp4?token=s3cr3t, redirected to "
            "'https://bob:pw@cdn/x?sig=abc'; user alice password hunter2 token=s3cr3t");
    for (const char* secret : {"alice", "hunter2", "s3cr3t", "bob:pw", "sig=abc"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_NE(text.find("https://***@cdn/x?***"), std::string::npos) << text;
}

TEST(MaskUrl, AParametersValueAloneInATextIsMasked) {
    localcache_engine::UrlSecrets secrets("https://cdn.test/v.mp4?a=1&sig=abc123&t=xy");
    EXPECT_EQ(secrets.mask("signature abc123 refused, t xy, a 1"),
              "signature *** refused, t ***, a 1");
    // A parameter with no value: its name is no secret, the next one's value is.
    localcache_engine::UrlSecrets flags("https://cdn.test/v.mp4?download&sig=abc123");
    EXPECT_EQ(flags.mask("download failed: abc123"), "download failed: ***");
}

TEST(MaskUrl, TheTextsPunctuationAfterAURLStays) {
    localcache_engine::UrlSecrets secrets;
    struct {
        const char* text;
        const char* masked;
    } rows[] = {
            {"http://h/l.m3u8?k=v: is a playlist", "http://h/l.m3u8?***: is a playlist"},
            {"(it redirects to http://h/x?t=1)", "(it redirects to http://h/x?***)"},
            {"to http://h/x?t=1.", "to http://h/x?***."},
            {"http://h/a_(b)?t=1", "http://h/a_(b)?***"},
            {"http://h/x?", "http://h/x?"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(secrets.mask(r.text), r.masked);
    }
}

}  // namespace
