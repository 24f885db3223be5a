// CachedAVIO with a local file or a scripted origin: what a demuxer's reads
// and seeks get, what the origin is asked for, and what the fetch policy does.
// The real-server test (play_test.py) covers HTTP, a modelled link, kills and
// a stopped origin.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "CachedAVIO.h"
#include "TestSupport.h"

namespace {

using localcache_play::CachedAVIO;
using localcache_play::OpenResult;
using localcache_play::Origin;
using localcache_play::OriginResponse;
using namespace localcache_test;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// An origin that serves bytes from memory in pieces of 64 KiB, answers with
// the status and head the test sets, records every range asked for, and
// claims the link costs the test sets.
class ScriptedOrigin : public Origin {
  public:
    struct Shared {
        std::string bytes;
        int status = 206;
        bool statesTotal = true;
        bool unreachable = false;
        double bytesPerSecond = 0;
        double connectSeconds = 0;
        std::vector<std::pair<int64_t, int64_t>> requests;  // [from, to)
        localcache_tools::RangeSet delivered;
        int64_t askedAgain = 0;  // bytes asked for after they were delivered
        bool secondConnection = false;  // clone() gives one
        int breaks = 0;  // transfers that break off after their first piece
    };

    explicit ScriptedOrigin(Shared* shared) : mShared(shared) {}

    bool start(int64_t from, int64_t to, std::string*) override {
        int64_t size = static_cast<int64_t>(mShared->bytes.size());
        if (from < 0 || mShared->status == 200) from = 0, to = size;
        mShared->requests.emplace_back(from, to);
        mShared->askedAgain += mShared->delivered.covered(from, std::min(to, size));
        mNext = from;
        mEnd = std::min(to, size);
        mResponse = OriginResponse();
        mResponse.status = mShared->status;
        mResponse.first = from;
        mResponse.last = mEnd - 1;
        mResponse.total = mShared->statesTotal ? size : -1;
        mResponse.contentLength = mEnd - from;
        mInFlight = true;
        return true;
    }

    Pump pump(std::string* error) override {
        if (!mInFlight) return Pump::kDone;
        if (mShared->unreachable) {
            mInFlight = false;
            *error = "the origin cannot be reached: scripted";
            return Pump::kFailed;
        }
        if (mHeld || (mResponse.status != 200 && mResponse.status != 206)) return Pump::kMore;
        if (mShared->breaks > 0 && mNext > mResponse.first) {
            --mShared->breaks;
            mInFlight = false;
            *error = "the origin's response broke off: scripted";
            return Pump::kFailed;
        }
        int64_t n = std::min<int64_t>(64 * kKiB, mEnd - mNext);
        mShared->delivered.add(mNext, mNext + n);
        bool accepted = mSink->onBytes(
                reinterpret_cast<const uint8_t*>(mShared->bytes.data()) + mNext,
                static_cast<size_t>(n));
        mNext += n;
        if (!accepted) {
            mInFlight = false;
            *error = "stopped";
            return Pump::kFailed;
        }
        if (mNext >= mEnd) mInFlight = false;
        return mInFlight ? Pump::kMore : Pump::kDone;
    }

    void abandon() override {
        mInFlight = false;
        mHeld = false;
    }
    std::unique_ptr<Origin> clone() const override {
        if (!mShared->secondConnection) return nullptr;
        return std::unique_ptr<Origin>(new ScriptedOrigin(mShared));
    }
    void setHeld(bool held) override { mHeld = held; }
    const OriginResponse* getResponse() const override {
        return mShared->unreachable ? nullptr : &mResponse;
    }
    bool isUnreachable() const override { return mShared->unreachable; }
    double getConnectSeconds() const override { return mShared->connectSeconds; }
    double getRoundTripSeconds() const override { return mShared->connectSeconds; }
    double getBytesPerSecond() const override { return mShared->bytesPerSecond; }

  private:
    Shared* mShared;
    OriginResponse mResponse;
    int64_t mNext = 0;
    int64_t mEnd = 0;
    bool mInFlight = false;
    bool mHeld = false;
};

class CachedAVIOTest : public CacheDirTest {
  protected:
    void SetUp() override {
        CacheDirTest::SetUp();
        char dir[] = "/tmp/cached_avio_test.XXXXXX";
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

    std::unique_ptr<CachedAVIO> open(const std::string& path, int64_t fetchSize) {
        CachedAVIO::Options options;
        options.fetchSize = fetchSize;
        OpenResult result;
        std::string error;
        std::unique_ptr<CachedAVIO> io = CachedAVIO::open(path, options, &result, &error);
        EXPECT_EQ(result, OpenResult::kOk) << error;
        return io;
    }

    // Starts one row of a table: an empty cache and an origin scripted as by
    // default, which the row then changes.
    void startRow() {
        emptyCacheDir();
        mShared = ScriptedOrigin::Shared();
    }

    // An adapter on a scripted origin serving size pseudo-random bytes.
    std::unique_ptr<CachedAVIO> openScripted(int64_t size, OpenResult* result = nullptr) {
        mBytes = contentBytes(7, 0, static_cast<size_t>(size));
        mShared.bytes = mBytes;
        OpenResult ignored;
        std::string error;
        return CachedAVIO::open("http://origin.test/content.bin",
                                std::unique_ptr<Origin>(new ScriptedOrigin(&mShared)),
                                CachedAVIO::Options(), result != nullptr ? result : &ignored,
                                &error);
    }

    // The sizes of the requests from the index'th on.
    std::vector<int64_t> requestSizes(size_t from = 0) const {
        std::vector<int64_t> sizes;
        for (size_t i = from; i < mShared.requests.size(); ++i) {
            sizes.push_back(mShared.requests[i].second - mShared.requests[i].first);
        }
        return sizes;
    }

    ScriptedOrigin::Shared mShared;

    // Reads size bytes from position on in pieces of 32 KiB, as a demuxer does.
    void readThrough(AVIOContext* context, int64_t position, int64_t size) {
        for (int64_t at = position; at < position + size; at += 32 * kKiB) {
            expectBytes(context, at, static_cast<int>(std::min(32 * kKiB, position + size - at)));
            if (testing::Test::HasFatalFailure()) return;
        }
    }

    // Reads size bytes at position through the context and compares them.
    void expectBytes(AVIOContext* context, int64_t position, int size) {
        ASSERT_EQ(avio_seek(context, position, SEEK_SET), position);
        std::vector<unsigned char> buffer(static_cast<size_t>(size));
        ASSERT_EQ(avio_read(context, buffer.data(), size), size) << "at " << position;
        ASSERT_EQ(std::string(buffer.begin(), buffer.end()),
                  mBytes.substr(static_cast<size_t>(position), static_cast<size_t>(size)))
                << "at " << position;
    }

    std::string mDir;
    std::string mBytes;
};

TEST_F(CachedAVIOTest, SeeksMoveThePositionAndReportTheSize) {
    std::unique_ptr<CachedAVIO> io = open(makeContent(1000), 256 * kKiB);
    ASSERT_NE(io, nullptr);
    AVIOContext* context = io->newContext();
    ASSERT_NE(context, nullptr);
    struct {
        int64_t offset;
        int whence;
        int64_t expected;
    } cases[] = {
            {0, AVSEEK_SIZE, 1000},
            {0, AVSEEK_SIZE | AVSEEK_FORCE, 1000},
            {10, SEEK_SET, 10},
            {-10, SEEK_END, 990},
            {5, SEEK_CUR, 995},
            {2000, SEEK_SET, 2000},  // beyond the end: reads give EOF
            {-1, SEEK_SET, AVERROR(EINVAL)},
            {-2000, SEEK_END, AVERROR(EINVAL)},
            {0, 42, AVERROR(EINVAL)},
    };
    int64_t position = 0;
    for (const auto& c : cases) {
        // The callback itself, as avio calls it.
        int64_t got = context->seek(context->opaque, c.offset, c.whence);
        EXPECT_EQ(got, c.expected) << "offset " << c.offset << " whence " << c.whence;
        if (got >= 0 && (c.whence & AVSEEK_SIZE) == 0) position = got;
    }
    EXPECT_EQ(position, 2000);
    uint8_t byte;
    EXPECT_EQ(context->read_packet(context->opaque, &byte, 1), AVERROR_EOF);
    EXPECT_EQ(avio_size(context), 1000);
}

TEST_F(CachedAVIOTest, ReadsEndAtTheContentsEnd) {
    std::unique_ptr<CachedAVIO> io = open(makeContent(100 * kKiB + 7), 64 * kKiB);
    ASSERT_NE(io, nullptr);
    AVIOContext* context = io->newContext();
    std::vector<unsigned char> buffer(300 * kKiB);
    int got = avio_read(context, buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_EQ(got, 100 * kKiB + 7);
    EXPECT_TRUE(avio_feof(context));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got), mBytes);
    EXPECT_EQ(io->getStats().originBytes, 100 * kKiB + 7);
}

TEST_F(CachedAVIOTest, TheFirstRequestTellsTheLengthAndItsBytesStreamOn) {
    std::unique_ptr<CachedAVIO> io = openScripted(1000 * kKiB);
    ASSERT_NE(io, nullptr);
    // No request of its own for the length: one range of the fetch size.
    EXPECT_EQ(io->getLength(), 1000 * kKiB);
    ASSERT_EQ(mShared.requests.size(), 1u);
    EXPECT_EQ(mShared.requests[0].first, 0);
    EXPECT_EQ(mShared.requests[0].second, 256 * kKiB);
    // The first read waits for one piece of the response, not for all of it.
    expectBytes(io->newContext(), 0, 1000);
    EXPECT_EQ(io->getStats().originBytes, 64 * kKiB);
    EXPECT_EQ(mShared.requests.size(), 1u);
}

TEST_F(CachedAVIOTest, SequentialMissesDoubleTheWindowAndASeekStartsSmall) {
    std::unique_ptr<CachedAVIO> io = openScripted(24 * kMiB);
    ASSERT_NE(io, nullptr);
    AVIOContext* context = io->newContext();
    readThrough(context, 0, 12 * kMiB);
    // 0.25 + 0.5 + 1 + 2 + 4 + 4 = 11.75 MiB, then the cap again.
    std::vector<int64_t> expected = {256 * kKiB, 512 * kKiB, 1 * kMiB, 2 * kMiB,
                                     4 * kMiB,   4 * kMiB,   4 * kMiB};
    EXPECT_EQ(requestSizes(), expected);
    EXPECT_EQ(io->getStats().largestWindow, 4 * kMiB);

    // A seek away starts small again; the transfer in flight, far from done
    // on an unmeasured link, is dropped.
    size_t before = mShared.requests.size();
    expectBytes(context, 20 * kMiB, 1000);
    EXPECT_EQ(requestSizes(before), std::vector<int64_t>({256 * kKiB}));
    EXPECT_EQ(io->getStats().droppedResponses, 1);
    EXPECT_EQ(io->getStats().finishedResponses, 0);
}

TEST_F(CachedAVIOTest, ARequestStopsAtTheNextCachedSpanAndAtTheEnd) {
    std::unique_ptr<CachedAVIO> io = openScripted(3 * kMiB + 100);
    ASSERT_NE(io, nullptr);
    AVIOContext* context = io->newContext();
    readThrough(context, 1 * kMiB, 1 * kMiB);  // caches [1, 2) MiB and a little at 0
    int64_t cached = mShared.delivered.total();
    // A new pass from 0: no byte asked for twice, nothing past the end.
    io->resetStats();
    context = io->newContext();
    readThrough(context, 0, 3 * kMiB + 100);
    for (const auto& request : mShared.requests) EXPECT_LE(request.second, 3 * kMiB + 100);
    EXPECT_EQ(mShared.askedAgain, 0);
    EXPECT_EQ(io->getStats().refetchedBytes, 0);
    EXPECT_EQ(io->getStats().originBytes, 3 * kMiB + 100 - cached);
}

TEST_F(CachedAVIOTest, ASeekAwayDropsOrFinishesWhicheverCostsTheLinkLess) {
    // The demuxer reads 1000 bytes at 0 (64 KiB of the first 256 KiB have
    // arrived), then jumps to 2 MiB: 192 KiB are left in flight.
    struct {
        const char* link;
        double bytesPerSecond;
        double connectSeconds;
        int64_t dropped;
        int64_t finished;
    } cases[] = {
            {"fast link, slow handshake: finish", 100e6, 0.1, 0, 1},
            {"slow link, fast handshake: drop", 1e6, 0.05, 1, 0},
            {"multiplexed connection: drop", 100e6, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        startRow();
        mShared.bytesPerSecond = c.bytesPerSecond;
        mShared.connectSeconds = c.connectSeconds;
        std::unique_ptr<CachedAVIO> io = openScripted(4 * kMiB);
        ASSERT_NE(io, nullptr);
        AVIOContext* context = io->newContext();
        expectBytes(context, 0, 1000);
        expectBytes(context, 2 * kMiB, 1000);
        EXPECT_EQ(io->getStats().droppedResponses, c.dropped);
        EXPECT_EQ(io->getStats().finishedResponses, c.finished);
        // A finished response's bytes are in the cache.
        EXPECT_EQ(io->getStats().originBytes, (c.finished ? 256 : 64) * kKiB + 64 * kKiB);
        io.reset();
    }
}

TEST_F(CachedAVIOTest, ASecondConnectionAsksAheadAndKeepsATransferForTheDemuxersReturn) {
    mShared.secondConnection = true;
    mShared.bytesPerSecond = 1e6;  // dropping would be cheaper than finishing
    mShared.connectSeconds = 0.05;
    const int64_t size = 4 * kMiB;
    std::unique_ptr<CachedAVIO> io = openScripted(size);
    ASSERT_NE(io, nullptr);
    // A new content: the second window leaves with the first.
    ASSERT_EQ(mShared.requests.size(), 2u);
    EXPECT_EQ(mShared.requests[1].first, 256 * kKiB);
    EXPECT_EQ(mShared.requests[1].second, 768 * kKiB);

    // A demuxer reading a large index at the end, then coming back.
    AVIOContext* context = io->newContext();
    expectBytes(context, 0, 16 * kKiB);
    expectBytes(context, size - 200 * kKiB, 200 * kKiB);
    ASSERT_EQ(mShared.requests.size(), 3u);
    EXPECT_EQ(io->getStats().parkedResponses, 1);
    EXPECT_EQ(io->getStats().droppedResponses, 1);  // the window ahead
    readThrough(context, 16 * kKiB, size - 216 * kKiB);
    // The parked transfer went on where it stopped: no request for its bytes.
    EXPECT_EQ(mShared.requests[3].first, 256 * kKiB);
    EXPECT_EQ(io->getStats().finishedResponses, 1);
    EXPECT_EQ(mShared.askedAgain, 0);
    // Every later window was asked for before the one before it ended.
    EXPECT_GE(io->getStats().aheadRequests, 2);
}

// A demuxer that reads a few bytes, then the end (an MP4's moov box, an
// MPEG-TS file's last timestamps), then goes on from where it was.
TEST_F(CachedAVIOTest, ALookAtTheEndKeepsOrAsksAgainTheWindowAhead) {
    struct {
        const char* what;
        int64_t readFirst;    // bytes read from the start before the jump
        int64_t readAtEnd;    // the content's last bytes the demuxer reads
        double connectSeconds;
        int64_t dropped;      // the window ahead dropped at the jump
        int64_t requestsAtEnd;
    } cases[] = {
            // Few bytes at the end: the first window is finished and the
            // window ahead held for the demuxer's return.
            {"a small index", 16 * kKiB, 10 * kKiB, 0.05, 0, 3},
            // More: the window ahead gives way to the end's bytes and is asked
            // for again before they end.
            {"the last timestamps", 80 * kKiB, 250 * kKiB, 0.2, 1, 4},
    };
    const int64_t size = 4 * kMiB;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mShared.secondConnection = true;
        mShared.bytesPerSecond = 1e6;
        mShared.connectSeconds = c.connectSeconds;
        std::unique_ptr<CachedAVIO> io = openScripted(size);
        ASSERT_NE(io, nullptr);
        AVIOContext* context = io->newContext();
        readThrough(context, 0, c.readFirst);
        expectBytes(context, size - c.readAtEnd, static_cast<int>(c.readAtEnd));
        ASSERT_EQ(static_cast<int64_t>(mShared.requests.size()), c.requestsAtEnd);
        // The window ahead is there (again) when the demuxer comes back.
        EXPECT_EQ(std::count(mShared.requests.begin(), mShared.requests.end(),
                             std::make_pair(256 * kKiB, 768 * kKiB)),
                  1 + c.dropped);
        EXPECT_EQ(io->getStats().droppedResponses, c.dropped);
        EXPECT_EQ(io->getStats().parkedResponses, 0);
        EXPECT_EQ(io->getStats().finishedResponses, 1);  // the first window

        readThrough(context, c.readFirst, size - c.readAtEnd - c.readFirst);
        ASSERT_GT(static_cast<int64_t>(mShared.requests.size()), c.requestsAtEnd);
        EXPECT_EQ(mShared.requests[c.requestsAtEnd].first, 768 * kKiB);
        EXPECT_EQ(mShared.askedAgain, 0);
    }
}

TEST_F(CachedAVIOTest, ABrokenTransferCostsANewRequestOnceThenTheRead) {
    std::unique_ptr<CachedAVIO> io = openScripted(1 * kMiB);
    ASSERT_NE(io, nullptr);
    AVIOContext* context = io->newContext();
    mShared.breaks = 1;
    readThrough(context, 0, 200 * kKiB);
    EXPECT_EQ(mShared.requests.size(), 2u);
    EXPECT_EQ(mShared.requests[1].first, 64 * kKiB);
    EXPECT_TRUE(io->getError().empty());

    // Each read may retry once, not more: an origin gone for good fails it.
    mShared.unreachable = true;
    std::vector<unsigned char> buffer(32 * kKiB);
    int got = 0;
    while (got >= 0) {
        got = context->read_packet(context->opaque, buffer.data(), static_cast<int>(buffer.size()));
    }
    EXPECT_EQ(got, AVERROR(EIO));
    EXPECT_NE(io->getError().find("cannot be reached"), std::string::npos) << io->getError();
}

TEST_F(CachedAVIOTest, AReplayRenamesAtMostTwoSpanFilesPerMiB) {
    const int64_t size = 16 * kMiB;
    std::unique_ptr<CachedAVIO> io = openScripted(size);
    ASSERT_NE(io, nullptr);
    readThrough(io->newContext(), 0, size);
    // Pass 1 writes the cache in chunks of 256 KiB.
    EXPECT_LE(io->getStats().cacheWrites, size / CachedAVIO::kWriteChunk + 8);
    io->resetStats();
    AVIOContext* context = io->newContext();
    std::vector<unsigned char> buffer(32 * kKiB);
    for (int64_t at = 0; at < size; at += 32 * kKiB) {
        ASSERT_EQ(avio_read(context, buffer.data(), static_cast<int>(buffer.size())),
                  32 * kKiB);
    }
    EXPECT_EQ(io->getStats().originBytes, 0);
    EXPECT_EQ(io->getStats().cacheBytes + io->getStats().fetchedServed, size);
    EXPECT_LE(io->getStats().cacheReads, 2 * size / kMiB);
}

TEST_F(CachedAVIOTest, TheFirstResponseDecidesHowToPlay) {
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
            {"no bytes", 416, true, false, OpenResult::kUnknownLength},
            {"unreachable, nothing cached", 206, true, true, OpenResult::kUnreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startRow();
        mShared.status = c.status;
        mShared.statesTotal = c.statesTotal;
        mShared.unreachable = c.unreachable;
        OpenResult result = OpenResult::kOk;
        std::unique_ptr<CachedAVIO> io = openScripted(512 * kKiB, &result);
        EXPECT_EQ(result, c.expected);
        bool plays = c.expected == OpenResult::kOk || c.expected == OpenResult::kIgnoresRanges;
        ASSERT_EQ(io != nullptr, plays);
        if (!plays) continue;
        EXPECT_EQ(io->getCache() != nullptr, c.expected == OpenResult::kOk);
        // Either way the bytes play, backwards seeks included.
        AVIOContext* context = io->newContext();
        expectBytes(context, 300 * kKiB, 1000);
        expectBytes(context, 100 * kKiB, 1000);
        io.reset();
    }
}

TEST_F(CachedAVIOTest, RandomReadsServeTheFileAndFetchEachByteOnce) {
    const int64_t size = 8192 * kKiB;
    std::unique_ptr<CachedAVIO> io = open(makeContent(size), 256 * kKiB);
    ASSERT_NE(io, nullptr);
    std::mt19937_64 random(0x5eed2026);
    for (int pass = 0; pass < 3; ++pass) {
        AVIOContext* context = io->newContext();
        for (int i = 0; i < 200; ++i) {
            int length = static_cast<int>(random() % (96 * kKiB)) + 1;
            int64_t position =
                    static_cast<int64_t>(random() % static_cast<uint64_t>(size - length));
            expectBytes(context, position, length);
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_LE(io->getStats().originBytes, size);
    EXPECT_EQ(io->getStats().refetchedBytes, 0);
    EXPECT_EQ(io->getEvictions(), 0);
}

TEST_F(CachedAVIOTest, TheNextProcessFindsTheCachedBytes) {
    std::string path = makeContent(1024 * kKiB);
    // The first "process" caches half and ends without closing its cache, as
    // a killed one would: the cache's files stay.
    std::unique_ptr<CachedAVIO> first = open(path, 256 * kKiB);
    ASSERT_NE(first, nullptr);
    expectBytes(first->newContext(), 0, 512 * kKiB);
    android::LocalCache* left = first->releaseCache();
    first.reset();

    std::unique_ptr<CachedAVIO> second = open(path, 256 * kKiB);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getCachedAtOpen(), 512 * kKiB);
    expectBytes(second->newContext(), 0, 1024 * kKiB);
    // The origin is asked for the missing half only, its first byte at open.
    EXPECT_EQ(second->getStats().originBytes, 512 * kKiB);
    EXPECT_GE(second->getStats().cacheBytes, 512 * kKiB);
    second.reset();
    // The second cache has deleted the files; the first one's end finds none.
    delete left;
}

TEST_F(CachedAVIOTest, OnlyHttpUrlsAndFilesAreTaken) {
    struct {
        const char* url;
        OpenResult expected;
    } cases[] = {
            {"rtmp://example.com/a.mp4", OpenResult::kBadUrl},
            {"https://:443/a.mp4", OpenResult::kBadUrl},
            {"ftp://example.com/a.mp4", OpenResult::kBadUrl},
            {"http:///a.mp4", OpenResult::kBadUrl},
            {"/nonexistent/file.mp4", OpenResult::kBadUrl},
    };
    for (const auto& c : cases) {
        OpenResult result = OpenResult::kOk;
        std::string error;
        EXPECT_EQ(CachedAVIO::open(c.url, CachedAVIO::Options(), &result, &error), nullptr)
                << c.url;
        EXPECT_EQ(result, c.expected) << c.url;
        EXPECT_FALSE(error.empty()) << c.url;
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
    for (const auto& c : cases) EXPECT_EQ(localcache_play::maskUrl(c.url), c.masked) << c.url;
}

TEST(MaskUrl, ErrorTextsLoseTheURLsSecrets) {
    localcache_play::UrlSecrets secrets("http://alice:hunter2@host/p.mp4?token=s3cr3t#t");
    // As a library might word it: the URL, a redirect's target, the parts alone.
    std::string text = secrets.mask(
            "Failed for http://alice:hunter2@host/p.mp4?token=s3cr3t, redirected to "
            "'https://bob:pw@cdn/x?sig=abc'; user alice password hunter2 token=s3cr3t");
    for (const char* secret : {"alice", "hunter2", "s3cr3t", "bob:pw", "sig=abc"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_NE(text.find("https://***@cdn/x?***"), std::string::npos) << text;
}

}  // namespace
