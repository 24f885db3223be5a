// CachedAVIO with a local file as the origin: what a demuxer's reads and
// seeks get, and what the origin is asked for. The real-server test
// (play_test.py) covers HTTP, kills and a stopped origin.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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
using namespace localcache_test;

constexpr int64_t kKiB = 1024;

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

TEST_F(CachedAVIOTest, AMissFetchesTheFetchSizeAndStopsAtTheNextCachedSpan) {
    std::unique_ptr<CachedAVIO> io = open(makeContent(4096 * kKiB), 1024 * kKiB);
    ASSERT_NE(io, nullptr);
    AVIOContext* context = io->newContext();
    // A 32 KiB read at 1 MiB brings in 1 MiB: one request.
    expectBytes(context, 1024 * kKiB, 32 * kKiB);
    EXPECT_EQ(io->getStats().originRequests, 1);
    EXPECT_EQ(io->getStats().originBytes, 1024 * kKiB);

    // A new context (a new pass) reads from 0: the fetch stops where the
    // cached span starts, the span is read from the cache up to its end, and
    // the fetch after it starts there.
    io->resetStats();
    context = io->newContext();
    expectBytes(context, 0, 3072 * kKiB);
    EXPECT_EQ(io->getStats().originRequests, 2);
    EXPECT_EQ(io->getStats().originBytes, 2048 * kKiB);
    EXPECT_EQ(io->getStats().cacheBytes, 1024 * kKiB);
    EXPECT_EQ(io->getStats().refetchedBytes, 0);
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
    EXPECT_EQ(second->getStats().originBytes, 512 * kKiB);
    EXPECT_EQ(second->getStats().cacheBytes, 512 * kKiB);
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

}  // namespace
