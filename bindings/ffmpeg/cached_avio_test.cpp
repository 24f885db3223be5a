// CachedAVIO: FFmpeg's callbacks on a source, as avio calls them: seeks,
// reads to the content's end, and the source's results as FFmpeg's codes.

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "CachedAVIO.h"
#include "ContentBytes.h"

namespace {

using localcache_engine::CachedSource;
using localcache_engine::FileOrigin;
using localcache_engine::OpenResult;
using localcache_ffmpeg::CachedAVIO;
using namespace localcache_test;

constexpr int64_t kKiB = 1024;

// Gives each test a temporary directory and a source over a file in it. The fixture owns the
// source, while the binding a test holds only points to it.
class CachedAVIOTest : public CacheDirTest {
  protected:
    void SetUp() override {
        CacheDirTest::SetUp();
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/cached_avio_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mDir = dir;
    }
    void TearDown() override {
        removeTree(mDir);
        CacheDirTest::TearDown();
    }

    // The binding on a source that reads a file of size pseudo-random bytes.
    std::unique_ptr<CachedAVIO> openFile(int64_t size) {
        // The previous source is destroyed before its file is rewritten, which also leaves any
        // binding made on it with a dangling pointer.
        mSource.reset();
        mBytes = contentBytes(7, 0, static_cast<size_t>(size));
        std::string path = mDir + "/content.bin";
        EXPECT_TRUE(writeFile(path, mBytes));
        std::unique_ptr<FileOrigin> origin(new FileOrigin(path));
        std::string error;
        bool notRegular = false;
        EXPECT_TRUE(origin->openFile(&error, &notRegular)) << error;
        OpenResult result;
        mSource = CachedSource::open(path, std::move(origin), CachedSource::Options(), &result,
                                     &error);
        EXPECT_EQ(result, OpenResult::kOk) << error;
        // The EXPECT checks above record a failure without stopping, so a failed open gets here;
        // the null lets the caller's ASSERT_NE end the test.
        if (mSource == nullptr) return nullptr;
        return std::unique_ptr<CachedAVIO>(new CachedAVIO(mSource.get()));
    }

    std::unique_ptr<CachedSource> mSource;
    std::string mDir;
    std::string mBytes;
};

// Calls the context's callbacks directly, so avio's own buffering and position keeping cannot hide
// what the binding returns.
TEST_F(CachedAVIOTest, SeeksMoveThePositionAndReportTheSize) {
    std::unique_ptr<CachedAVIO> io = openFile(1000);
    ASSERT_NE(io, nullptr);
    AVIOContext* context = io->newContext();
    ASSERT_NE(context, nullptr);
    // The rows run in order on one context, and each SEEK_CUR row builds on the rows before it:
    // -10 from the end of 1000 bytes gives 990, then 5 more gives 995. After the refused step past
    // INT64_MAX, a SEEK_CUR of 0 still reports INT64_MAX, which shows that a refused seek moves
    // nothing.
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
            {INT64_MAX, SEEK_SET, INT64_MAX},
            {1, SEEK_CUR, AVERROR(EINVAL)},
            {0, SEEK_CUR, INT64_MAX},
            {2000, SEEK_SET, 2000},  // beyond the end: reads give EOF
            {-1, SEEK_SET, AVERROR(EINVAL)},
            {-2000, SEEK_END, AVERROR(EINVAL)},
            {INT64_MAX, SEEK_CUR, AVERROR(EINVAL)},
            {0, 42, AVERROR(EINVAL)},
    };
    int64_t position = 0;
    for (const auto& c : cases) {
        // The callback itself, as avio calls it.
        int64_t got = context->seek(context->opaque, c.offset, c.whence);
        EXPECT_EQ(got, c.expected) << "offset " << c.offset << " whence " << c.whence;
        // Follows the last accepted seek: errors are negative, and a size query returns a length,
        // not a position.
        if (got >= 0 && (c.whence & AVSEEK_SIZE) == 0) position = got;
    }
    EXPECT_EQ(position, 2000);
    uint8_t byte;
    // Position 2000 lies past the 1000 bytes, and the two refused relative seeks and the unknown
    // whence after it did not change that.
    EXPECT_EQ(context->read_packet(context->opaque, &byte, 1), AVERROR_EOF);
    EXPECT_EQ(avio_size(context), 1000);
    // A read follows the position the seeks left.
    ASSERT_EQ(context->seek(context->opaque, 990, SEEK_SET), 990);
    std::vector<uint8_t> tail(100);
    // Of the 100 bytes asked for, only 1000 - 990 = 10 remain, so the read comes back short with a
    // count and not as an end or an error.
    ASSERT_EQ(context->read_packet(context->opaque, tail.data(), 100), 10);
    EXPECT_EQ(std::string(tail.begin(), tail.begin() + 10), mBytes.substr(990));
}

// Reads through avio_read(), so FFmpeg's buffering is exercised together with the callbacks. The
// odd 7 bytes keep the length from being a multiple of the context's buffer size.
TEST_F(CachedAVIOTest, ReadsEndAtTheContentsEndAndANewContextStartsOver) {
    std::unique_ptr<CachedAVIO> io = openFile(100 * kKiB + 7);
    ASSERT_NE(io, nullptr);
    for (int play = 0; play < 2; ++play) {
        SCOPED_TRACE(play);
        // The second pass frees the first context and starts again at byte 0; without the position
        // reset it would begin at the end and read nothing.
        AVIOContext* context = io->newContext();
        ASSERT_NE(context, nullptr);
        // Larger than the content, so avio_read() has to meet the end and return a short count,
        // which is what sets the end flag checked below.
        std::vector<unsigned char> buffer(300 * kKiB);
        int got = avio_read(context, buffer.data(), static_cast<int>(buffer.size()));
        EXPECT_EQ(got, 100 * kKiB + 7);
        EXPECT_TRUE(avio_feof(context));
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got), mBytes);
    }
    // The second play came from the cache.
    EXPECT_EQ(mSource->getStats().originBytes, 100 * kKiB + 7);
}

// Checks the mapping without a source, so failures that are hard to provoke from a local file are
// covered too.
TEST(CachedAVIO, TheSourcesResultsAreFFmpegsCodes) {
    struct {
        int64_t result;
        int expected;
    } rows[] = {
            {1, 1},
            {32 * kKiB, 32 * kKiB},
            {0, AVERROR_EOF},
            {localcache_engine::kReadFailed, AVERROR(EIO)},
            {localcache_engine::kReadStopped, AVERROR_EXIT},
            {localcache_engine::kReadNoMemory, AVERROR(ENOMEM)},
            {-99, AVERROR(EIO)},  // one the binding does not know: a failure
    };
    for (const auto& r : rows) {
        EXPECT_EQ(CachedAVIO::toAvioResult(r.result), r.expected) << r.result;
    }
}

// An interrupt callback that returns 0 for its first two calls and nonzero from the third on,
// counting through its opaque pointer.
int stopAfter(void* opaque) {
    int* calls = static_cast<int*>(opaque);
    return ++*calls > 2;
}

TEST(CachedAVIO, FFmpegsInterruptIsTheSources) {
    // With no callback the result is an empty function, not one that returns false, so whoever
    // receives it can test for it before calling.
    EXPECT_FALSE(static_cast<bool>(CachedAVIO::interruptOf({nullptr, nullptr})));
    int calls = 0;
    std::function<bool()> interrupt = CachedAVIO::interruptOf({&stopAfter, &calls});
    ASSERT_TRUE(static_cast<bool>(interrupt));
    EXPECT_FALSE(interrupt());
    EXPECT_FALSE(interrupt());
    EXPECT_TRUE(interrupt());
    // The count equals the calls made here: interruptOf() itself does not invoke the callback, and
    // the opaque pointer reaches it unchanged.
    EXPECT_EQ(calls, 3);
}

}  // namespace
