// Tests of LocalCache end to end on real files: reads and writes, the end of a
// content, restamping and renaming, eviction through a write and a read,
// destruction, reopening, and the cases where the cache mends what callers or
// the world do to it (overlapping writes, a content erased by eviction, bad
// arguments, damaged span files, a missing cache directory).
#include <map>
#include <memory>
#include <set>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ChildProcess.h"
#include "ContentBytes.h"
#include "LogCapture.h"

namespace localcache_test {
namespace {

using android::CacheSpan;
using android::LocalCache;
using android::String8;

// The content most tests open. Its key is the hash of this exact text, so keyOf(kUri) gives the
// key that its span files and its index entry carry.
constexpr char kUri[] = "http://media.example.com/films/clip.mp4";
constexpr int64_t kMiB = 1048576;

// Uses the library's own hash, so a test here shows that the cache applies the key consistently,
// not that the key's value is right.
uint64_t keyOf(const std::string& uri) {
    return android::calculateKey(uri);
}

// Builds the path with the library's own formatter, so an expected name follows the same pattern
// as a real one: key, position, length and stamp joined by underscores. The result includes the
// cache directory, while listSpanFiles() gives bare names.
std::string spanPath(uint64_t key, int64_t position, int64_t length, int64_t time) {
    char name[android::kFileNameBufferSize];
    CacheSpan::formatFileName(name, key, position, length, time);
    return name;
}

// The span files on disk are exactly the evictor's spans, each as long as its
// span and holding the true bytes; the contents hold the same spans.
void expectStoreMatchesDisk(const LocalCache& cache, uint64_t seed = kTrueSeed) {
    // Maps full path to length. The path carries the span's stamp, so a file left under its old
    // name after a restamp shows up as a mismatch even when its bytes are right.
    std::map<std::string, long long> onDisk;
    for (const std::string& name : listSpanFiles())
        onDisk[cachePath(name)] = fileSize(cachePath(name));
    std::map<std::string, long long> held;
    int64_t total = 0;
    for (const CacheSpan& span : cache.getEvictor()->getSpans()) {
        held[span.getFileName().c_str()] = span.getLength();
        total += span.getLength();
    }
    // Comparing whole maps works in both directions: it catches a file that no span knows, a span
    // without a file, and a file whose length differs from its span's.
    EXPECT_EQ(onDisk, held);
    // The evictor's byte count must agree with the sum over its spans, because it is what gets
    // weighed against the budget.
    EXPECT_EQ(total, cache.getEvictor()->getCurrentBytes());
    size_t inContents = 0;
    for (const auto& entry : cache.getContentIndex()->getContents()) {
        for (const CacheSpan& span : entry.second.getSpans()) {
            ++inContents;
            // The contents and the evictor are compared by file name, which includes the stamp. A
            // restamp that reached only one of the two therefore fails here.
            EXPECT_EQ(1u, held.count(span.getFileName().c_str())) << span.getFileName().c_str();
        }
    }
    // Each span of a content was looked up in held above, so equal counts also rule out a span
    // that the evictor holds but no content owns.
    EXPECT_EQ(held.size(), inContents);
    // Check the bytes of the open content's spans.
    if (cache.getContent() == nullptr) return;
    // Only the open content can be checked byte by byte, since the seed describes its bytes.
    // isTrue takes the span's position because the expected bytes depend on where they lie in the
    // content.
    for (const CacheSpan& span : cache.getContent()->getSpans()) {
        std::string bytes = readFile(span.getFileName().c_str());
        EXPECT_TRUE(isTrue(bytes.data(), span.getPosition(), bytes.size(), seed))
                << span.getFileName().c_str();
    }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class LocalCacheTest : public CacheDirTest {};

// ---------------------------------------------------------------------------
// Reads and writes

TEST_F(LocalCacheTest, WriteThenReadReturnsTheBytes) {
    LocalCache cache(String8(kUri), 1000);
    EXPECT_EQ(100, writeTrue(cache, 0, 100));
    // A read may ask for more than is cached and gets what the span holds from its position on:
    // 100 of 1000 bytes here, and below 100 - 99 = 1 of 10.
    EXPECT_EQ(100, readChecked(cache, 0, 1000));
    EXPECT_EQ(10, readChecked(cache, 50, 10));
    EXPECT_EQ(1, readChecked(cache, 99, 10));
    // A read of no bytes yields 0, which is distinct from the -1 of a miss.
    EXPECT_EQ(0, readChecked(cache, 10, 0));
    expectStoreMatchesDisk(cache);
}

TEST_F(LocalCacheTest, ReadEndsAtTheEndOfAContentOfKnownSize) {
    // Each row runs against a cache whose single byte lies at 999. The expected result is 1 when
    // the read hits that byte, 0 when it starts at or after a known size, and -1 for a miss.
    // INT64_MAX - 10 plus the 10 bytes asked for is exactly INT64_MAX, so that row tests the end
    // of the content and not the range check.
    struct Row {
        int64_t size;
        int64_t position;
        int64_t expected;
    } rows[] = {
            {1000, 1000, 0},
            {1000, 1001, 0},
            {1000, INT64_MAX - 10, 0},
            {1000, 999, 1},
            {1000, 998, -1},
            {1000, 0, -1},
            {1000, -1, -1},
            // Size 0 or less: the length is unknown and a read never ends.
            {0, 1000, -1},
            {0, 1 << 30, -1},
            {0, 999, 1},
            {-5, 1000, -1},
            {-5, 999, 1},
            {1, 0, -1},
            {1, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("size " + std::to_string(row.size) + ", read at " +
                     std::to_string(row.position));
        // A size found in an index wins over the constructor's, so an index left by one row would
        // decide the size in the next.
        emptyCacheDir();
        LocalCache cache(String8(kUri), row.size);
        // The byte is stored even in the rows of size 1, where it lies past the stated end: the
        // size limits reads, not writes.
        ASSERT_EQ(1, writeTrue(cache, 999, 1));
        EXPECT_EQ(row.expected, readChecked(cache, row.position, 10));
    }
}

TEST_F(LocalCacheTest, ReadMissesBeforeBetweenAndAtTheEndOfSpans) {
    // With size 0 the length is unknown, so a read past the last span counts as a miss (-1) and
    // not as the end (0).
    LocalCache cache(String8(kUri), 0);
    ASSERT_EQ(100, writeTrue(cache, 100, 100));
    ASSERT_EQ(100, writeTrue(cache, 300, 100));
    ASSERT_EQ(2u, cache.getContent()->getNumSpans());
    // The spans cover 100 to 199 and 300 to 399. The positions 99, 200, 299 and 400 are the direct
    // neighbours of their edges, where an off-by-one error would show.
    for (int64_t miss : {0, 99, 200, 250, 299, 400, 1000}) {
        EXPECT_EQ(-1, readChecked(cache, miss, 10)) << "read at " << miss;
    }
    // A read never goes on into the next span.
    EXPECT_EQ(100, readChecked(cache, 100, 1000));
    EXPECT_EQ(1, readChecked(cache, 199, 1000));
    EXPECT_EQ(10, readChecked(cache, 150, 10));
    EXPECT_EQ(1, readChecked(cache, 399, 10));
    expectStoreMatchesDisk(cache);
}

TEST_F(LocalCacheTest, WriteAndReadRestampAndRenameTheSpanFile) {
    LocalCache cache(String8(kUri), 0);
    const uint64_t key = keyOf(kUri);
    ASSERT_EQ(100, writeTrue(cache, 0, 100));
    // The pointer is used again after the read and after the append below, so the test also relies
    // on the content updating this span in place instead of replacing it.
    const CacheSpan* span = cache.getContent()->getSpan(0);
    ASSERT_NE(nullptr, span);
    const int64_t written = span->getLastAccessTimeStamp();
    EXPECT_EQ(spanPath(key, 0, 100, written), span->getFileName().c_str());
    // substr cuts off the directory to get the bare name. Comparing the whole list shows that
    // there is one file and no second one under another name.
    EXPECT_EQ(std::vector<std::string>{spanPath(key, 0, 100, written).substr(cacheDir().size())},
              listSpanFiles());

    // The pause lets the clock move on, so that the read's stamp is strictly greater than the
    // write's.
    usleep(2000);
    ASSERT_EQ(100, readChecked(cache, 0, 100));
    const int64_t read = span->getLastAccessTimeStamp();
    EXPECT_GT(read, written);
    EXPECT_EQ(spanPath(key, 0, 100, read), span->getFileName().c_str());
    // The evictor holds one copy, the one with the read's stamp.
    ASSERT_EQ(1u, cache.getEvictor()->getNumSpans());
    EXPECT_EQ(read, cache.getEvictor()->getSpans().begin()->getLastAccessTimeStamp());
    EXPECT_EQ(100, cache.getEvictor()->getCurrentBytes());

    usleep(2000);
    // Position 100 is exactly where the span ends, so the write extends it to 150 bytes instead of
    // starting another. The length and the stamp in the file name both change.
    ASSERT_EQ(50, writeTrue(cache, 100, 50));
    EXPECT_GT(span->getLastAccessTimeStamp(), read);
    EXPECT_EQ(spanPath(key, 0, 150, span->getLastAccessTimeStamp()), span->getFileName().c_str());
    EXPECT_EQ(150, readChecked(cache, 0, 1000));
    expectStoreMatchesDisk(cache);
}

TEST_F(LocalCacheTest, FullSpanTakesNoMoreBytes) {
    LocalCache cache(String8(kUri), 0);
    // One write is never split: the span ends up longer than 2 MiB.
    ASSERT_EQ(2 * kMiB - 1, writeTrue(cache, 0, 2 * kMiB - 1));
    // The span is still one byte short of 2 MiB, so it takes this whole write and grows to 2 MiB -
    // 1 + 1 MiB = 3 MiB - 1. Now it is full, and the next 100 bytes start a span of their own
    // although they follow it directly.
    ASSERT_EQ(kMiB, writeTrue(cache, 2 * kMiB - 1, kMiB));
    ASSERT_EQ(100, writeTrue(cache, 3 * kMiB - 1, 100));
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 3 * kMiB - 1}, {3 * kMiB - 1, 100}}),
              spansOf(cache));
    // The read stops at the first span's end even though the next span begins at the very next
    // byte.
    EXPECT_EQ(3 * kMiB - 1, readChecked(cache, 0, 4 * kMiB));
    EXPECT_EQ(1, readChecked(cache, 3 * kMiB - 2, 10));
    EXPECT_EQ(100, readChecked(cache, 3 * kMiB - 1, 1000));
    expectStoreMatchesDisk(cache);
}

TEST_F(LocalCacheTest, NegativeAndExtremePositionsWork) {
    LocalCache cache(String8(kUri), 0);
    EXPECT_EQ(50, writeTrue(cache, -100, 50));
    EXPECT_EQ(50, readChecked(cache, -100, 100));
    // The span covers -100 to -51, so -50 is the first position after it.
    EXPECT_EQ(-1, readChecked(cache, -50, 10));
    // Position plus size is exactly INT64_MAX here, the largest end that still passes the range
    // check. The last byte stored is the one at INT64_MAX - 1.
    EXPECT_EQ(5, writeTrue(cache, INT64_MAX - 5, 5));
    EXPECT_EQ(5, readChecked(cache, INT64_MAX - 5, 5));
    EXPECT_EQ(1, readChecked(cache, INT64_MAX - 1, 1));
    expectStoreMatchesDisk(cache);
}

// ---------------------------------------------------------------------------
// Eviction

TEST_F(LocalCacheTest, WriteOverTheBudgetEvictsTheOldestSpan) {
    LocalCache cache(String8(kUri), 0);
    // One write makes one span however large: two spans of exactly the budget.
    ASSERT_EQ(50 * kMiB, writeTrue(cache, 0, 50 * kMiB));
    // The first span is far beyond 2 MiB and thus full, so this write starts a second one although
    // it continues where the first ends.
    ASSERT_EQ(50 * kMiB, writeTrue(cache, 50 * kMiB, 50 * kMiB));
    // Reaching the budget exactly evicts nothing; going over it does.
    EXPECT_EQ(android::kMaxCacheBytes, cache.getEvictor()->getCurrentBytes());
    EXPECT_EQ(2u, listSpanFiles().size());

    // One byte more makes 100 MiB + 1. The span at 0 has the oldest stamp and goes, which leaves
    // 50 MiB + 1.
    EXPECT_EQ(1, writeTrue(cache, 100 * kMiB, 1));
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{50 * kMiB, 50 * kMiB}, {100 * kMiB, 1}}),
              spansOf(cache));
    EXPECT_EQ(50 * kMiB + 1, cache.getEvictor()->getCurrentBytes());
    EXPECT_EQ(-1, readChecked(cache, 0, 10));
    EXPECT_EQ(10, readChecked(cache, 50 * kMiB, 10));
    expectStoreMatchesDisk(cache);
}

TEST_F(LocalCacheTest, ReadOverTheBudgetEvictsTheOldestSpan) {
    LocalCache cache(String8(kUri), 0);
    ASSERT_EQ(kMiB, writeTrue(cache, 0, kMiB));
    // 1 MiB and 99 MiB fill the budget exactly, so nothing has been evicted yet.
    ASSERT_EQ(99 * kMiB, writeTrue(cache, 2 * kMiB, 99 * kMiB));
    // 102 MiB: this write evicts the 1 MiB span only and stays above the budget.
    ASSERT_EQ(2 * kMiB, writeTrue(cache, 200 * kMiB, 2 * kMiB));
    // 100 + 2 - 1 = 101 MiB. Dropping the oldest span was not enough, and the write did not go on
    // to a second one.
    EXPECT_EQ(101 * kMiB, cache.getEvictor()->getCurrentBytes());
    // A miss must not evict. If it did, the 99 MiB span, now the oldest, would go and the next
    // read would find nothing.
    EXPECT_EQ(-1, readChecked(cache, 0, 10));

    // The read makes its span the newest; the oldest is now the last written.
    EXPECT_EQ(10, readChecked(cache, 2 * kMiB, 10));
    // The restamp has to come before the eviction. In the other order the read would throw out the
    // very span it is serving, since that was the oldest until now.
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{2 * kMiB, 99 * kMiB}}), spansOf(cache));
    EXPECT_EQ(99 * kMiB, cache.getEvictor()->getCurrentBytes());
    EXPECT_EQ(-1, readChecked(cache, 200 * kMiB, 10));
    expectStoreMatchesDisk(cache);
}

TEST_F(LocalCacheTest, ContentErasedByEvictionIsAddedAgainByTheNextWrite) {
    // Another content's span, stamped in the future so that it is the newest,
    // leaves room for 10 bytes of the open content.
    const std::string other = cachePath("7_0_104857590_9000000000000000.span");
    {
        int fd = open(other.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // 104857600 - 10 = 104857590, the length given in the file's name.
        ASSERT_EQ(0, ftruncate(fd, android::kMaxCacheBytes - 10));  // sparse: costs no disk
        close(fd);
    }
    const uint64_t key = keyOf(kUri);
    // The index holds the number of contents, then a key and a size for each. Key 7 has to be
    // listed, because a span file whose key is not in the index is deleted on loading.
    ASSERT_TRUE(writeFile(indexPath(), "2\n7\n0\n" + std::to_string(key) + "\n1000\n"));
    // The size 5 is ignored in favour of the 1000 in the index, as the check two lines down shows.
    LocalCache cache(String8(kUri), 5);
    ASSERT_EQ(android::kMaxCacheBytes - 10, cache.getEvictor()->getCurrentBytes());
    ASSERT_EQ(1000, cache.getContent()->getSize());

    // 104857590 + 10 is exactly the budget, so this write still fits.
    ASSERT_EQ(10, writeTrue(cache, 0, 10));
    // One byte more takes the cache over the budget; the open content's only
    // span is the oldest and goes, and with it the content.
    EXPECT_EQ(1, writeTrue(cache, 10, 1));
    // The write reported success although the byte it stored was evicted along with its span. Code
    // that uses getContent() after a write must therefore be ready for null.
    EXPECT_EQ(nullptr, cache.getContent());
    EXPECT_EQ(0u, cache.getContentIndex()->getContents().count(key));
    // Erasing the content also rewrites the index: the count drops to 1 and the open content's key
    // is gone from the file.
    EXPECT_EQ("1\n7\n0\n", readFile(indexPath()));
    EXPECT_EQ(std::vector<std::string>{"7_0_104857590_9000000000000000.span"}, listSpanFiles());

    // The cache still knows the content's size.
    EXPECT_EQ(-1, readChecked(cache, 0, 10));
    // 1000 is the end of the content and gives 0, while position 0 is a plain miss, although there
    // is no content object left to ask for the size.
    EXPECT_EQ(0, readChecked(cache, 1000, 10));
    EXPECT_EQ(0, readChecked(cache, 5000, 10));

    // The next write adds the content again, saves the index and stores.
    EXPECT_EQ(5, writeTrue(cache, 0, 5));
    ASSERT_NE(nullptr, cache.getContent());
    EXPECT_EQ(1000, cache.getContent()->getSize());
    // The size written back is the 1000 first read from the index, not the 5 given to the
    // constructor.
    EXPECT_EQ("2\n7\n0\n" + std::to_string(key) + "\n1000\n", readFile(indexPath()));
    EXPECT_EQ(5, readChecked(cache, 0, 10));
    // 104857590 + 5 = 104857595, which is 5 below the budget, so nothing is evicted this time.
    EXPECT_EQ(android::kMaxCacheBytes - 5, cache.getEvictor()->getCurrentBytes());
    expectStoreMatchesDisk(cache);
}

// ---------------------------------------------------------------------------
// Destruction and reopening

TEST_F(LocalCacheTest, DestructorDeletesEverySpanFileAndTheIndex) {
    // A foreign file in the directory shows that the destructor removes its own files and does not
    // sweep the directory.
    ASSERT_TRUE(writeFile(cachePath("notes.txt"), "not the cache's"));
    {
        LocalCache cache(String8(kUri), 0);
        ASSERT_EQ(100, writeTrue(cache, 0, 100));
        ASSERT_EQ(100, writeTrue(cache, 1000, 100));
        ASSERT_EQ(3 * kMiB, writeTrue(cache, 5000, 3 * kMiB));
        // The 3 MiB span is full, so these 10 bytes become a fourth span, and with it a fourth
        // file to delete.
        ASSERT_EQ(10, writeTrue(cache, 5000 + 3 * kMiB, 10));
        ASSERT_EQ(10, readChecked(cache, 1000, 10));
        EXPECT_EQ(4u, listSpanFiles().size());
        EXPECT_TRUE(fileExists(indexPath()));
    }
    EXPECT_EQ(std::vector<std::string>{"notes.txt"}, listDir());
}

TEST_F(LocalCacheTest, SecondCacheAfterTheFirstWasDestroyedStartsEmpty) {
    const uint64_t key = keyOf(kUri);
    {
        LocalCache first(String8(kUri), 1000);
        ASSERT_EQ(100, writeTrue(first, 0, 100));
    }
    // A span file the first one did not know of, such as one a crash left.
    const std::string leftover = spanPath(key, 0, 10, 5);
    // The name, the length and the bytes all fit together, so the missing index entry is the one
    // reason left for removing this file.
    ASSERT_TRUE(writeFile(leftover, contentBytes(kTrueSeed, 0, 10)));

    LogCapture log;
    LocalCache second(String8(kUri), 2000);
    log.restore();
    // The spans are loaded before the opened content is added to the index. With no index file no
    // key is known at that point, so the leftover goes even though its key is that of the content
    // being opened.
    EXPECT_EQ((std::vector<std::string>{
                      "E/LocalCache: CacheContentIndex.load(). The index file could not be opened.",
                      "E/LocalCache: LocalCache.loadSpans(), " + leftover +
                              " does not belong to the index and thus is removed."}),
              errorLines(log));
    EXPECT_TRUE(log.contains(
            "D/LocalCache: CachedContentIndex.getOrAddContent(), could not find the content (" +
            std::to_string(key) + ") and thus adds it in the cache."));
    // The first cache's destructor deleted the index, so its size of 1000 is gone and the
    // constructor's 2000 counts.
    EXPECT_EQ(2000, second.getContent()->getSize());
    EXPECT_EQ("1\n" + std::to_string(key) + "\n2000\n", readFile(indexPath()));
    EXPECT_EQ(-1, readChecked(second, 0, 10));
    EXPECT_EQ(std::vector<std::string>{"CachedContents.index"}, listDir());
}

TEST_F(LocalCacheTest, SpansSurviveAProcessThatEndsWithoutDestroyingTheCache) {
    ChildResult child = runInChild([] {
        // Never deleted, so the destructor, which would remove the files, does not run before the
        // child ends.
        LocalCache* cache = new LocalCache(String8(kUri), 1000);
        std::string bytes = contentBytes(kTrueSeed, 0, 300);
        // Each write takes the buffer at the offset equal to its position, so the bytes on disk
        // are the ones readChecked expects there.
        bool ok = cache->write(0, &bytes[0], 100) == 100 &&
                  cache->write(200, &bytes[200], 100) == 100;
        return ok ? 0 : 1;
    });
    ASSERT_EQ(0, child.status) << child.log;

    LogCapture log;
    LocalCache cache(String8(kUri), 5);
    log.restore();
    EXPECT_TRUE(log.contains("D/LocalCache: LocalCache.loadSpans(), 2 spans are loaded."));
    EXPECT_EQ(1000, cache.getContent()->getSize());
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 100}, {200, 100}}), spansOf(cache));
    EXPECT_EQ(100, readChecked(cache, 0, 1000));
    EXPECT_EQ(100, readChecked(cache, 200, 1000));
    // Filling the gap extends the first span to 200 bytes but does not join it to its neighbour,
    // so the read from 0 returns 200 and not 300.
    EXPECT_EQ(100, writeTrue(cache, 100, 100));
    EXPECT_EQ(200, readChecked(cache, 0, 1000));
    expectStoreMatchesDisk(cache);
}

TEST_F(LocalCacheTest, AbandonLeavesEveryFileAsAKilledProcessWould) {
    auto* cache = new LocalCache(String8(kUri), 1000);
    ASSERT_EQ(100, writeTrue(*cache, 0, 100));
    ASSERT_EQ(100, writeTrue(*cache, 200, 100));
    ASSERT_EQ(100, readChecked(*cache, 0, 100));
    std::map<std::string, std::string> before;
    // Taken after the read above, which renames a span file. Keying the bytes by name makes a
    // later rename count as a change too.
    for (const std::string& name : listDir()) before[name] = readFile(cachePath(name));
    // The index and the two span files.
    ASSERT_EQ(3u, before.size());

    LocalCache::abandon(cache);
    LocalCache::abandon(nullptr);
    std::map<std::string, std::string> after;
    for (const std::string& name : listDir()) after[name] = readFile(cachePath(name));
    EXPECT_TRUE(before == after) << "the files changed";

    LocalCache next(String8(kUri), 5);
    EXPECT_EQ(1000, next.getContent()->getSize());
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 100}, {200, 100}}), spansOf(next));
    EXPECT_EQ(100, readChecked(next, 200, 1000));
}

// A content whose bytes changed at their origin starts over: its span files
// go, other contents' stay, and the index keeps it with its new length.
TEST_F(LocalCacheTest, ResetContentDeletesItsSpansAndKeepsTheNewLength) {
    const char kOther[] = "http://media.example.com/films/other.mp4";
    // Another seed gives other bytes at the same positions, so old bytes that outlived the reset
    // would fail the checked reads.
    const uint64_t kNewSeed = kTrueSeed + 1;  // the origin's new bytes
    struct Row {
        const char* what;
        // The row with the same length shows that the reset does not depend on the length having
        // changed.
        int64_t length;
    } rows[] = {{"the same length", 1000}, {"another length", 4000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        emptyCacheDir();
        auto* other = new LocalCache(String8(kOther), 500);
        ASSERT_EQ(100, writeTrue(*other, 0, 100));
        // Abandoned and not destroyed, because the destructor would delete the span file that the
        // next cache has to find and leave alone.
        LocalCache::abandon(other);

        LocalCache cache(String8(kUri), 1000);
        ASSERT_EQ(100, writeTrue(cache, 0, 100));
        ASSERT_EQ(100, writeTrue(cache, 500, 100));
        LogCapture log;
        EXPECT_TRUE(cache.resetContent(row.length));
        log.restore();
        EXPECT_TRUE(log.contains(debugLine("LocalCache.resetContent(), key = " +
                                           std::to_string(keyOf(kUri)) + ", size = " +
                                           std::to_string(row.length) + ", 2 spans removed.")));
        EXPECT_TRUE(errorLines(log).empty());
        EXPECT_EQ(row.length, cache.getContent()->getSize());
        EXPECT_TRUE(spansOf(cache).empty());
        // A miss and not the end of the content: the content still exists with a length above 0,
        // only its spans are gone.
        EXPECT_EQ(-1, readChecked(cache, 0, 100));
        EXPECT_EQ(1u, listSpanFiles().size());  // the other content's
        EXPECT_EQ(100, writeTrue(cache, 0, 100, kNewSeed));
        EXPECT_EQ(100, readChecked(cache, 0, 100, kNewSeed));

        // The next process finds the new length and only the new bytes.
        LocalCache::abandon(new LocalCache(String8(kOther), 500));
        // Opened while the first cache is still alive, so it sees the files as they stand. The 7
        // is ignored because the index holds the new length.
        LocalCache next(String8(kUri), 7);
        EXPECT_EQ(row.length, next.getContent()->getSize());
        EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 100}}), spansOf(next));
        EXPECT_EQ(100, readChecked(next, 0, 100, kNewSeed));
    }
}

// ---------------------------------------------------------------------------
// Writes over cached bytes

TEST_F(LocalCacheTest, OverlappingWritesStoreEachByteAtItsOwnPosition) {
    // Traced for the row with the gap: the write covers 50 to 349. Bytes 50 to 99 are cached and
    // skipped, 100 to 199 extend the first span to 200 bytes, 200 to 299 are skipped, and 300 to
    // 349 extend the second span to 150. Spans that come to touch stay separate, and a full span
    // passes the rest on to a new one.
    struct Row {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> writes;  // position, size
        std::vector<std::pair<int64_t, int64_t>> spans;   // position, length at the end
    } rows[] = {
            {"start inside a span", {{0, 100}, {50, 100}}, {{0, 150}}},
            {"same range again", {{0, 100}, {0, 100}}, {{0, 100}}},
            {"inside a span", {{0, 100}, {10, 20}}, {{0, 100}}},
            {"over a gap and the next span",
             {{0, 100}, {200, 100}, {50, 300}},
             {{0, 200}, {200, 150}}},
            {"before a span up to inside it", {{100, 100}, {0, 150}}, {{0, 100}, {100, 100}}},
            {"across three spans",
             {{100, 10}, {200, 10}, {300, 10}, {0, 400}},
             {{0, 100}, {100, 100}, {200, 100}, {300, 100}}},
            {"inside a full span", {{0, 3 * kMiB}, {1000, 10}}, {{0, 3 * kMiB}}},
            {"past the end of a full span",
             {{0, 2 * kMiB}, {2 * kMiB - 10, 20}},
             {{0, 2 * kMiB}, {2 * kMiB, 10}}},
            {"one byte over a gap of one", {{0, 10}, {11, 10}, {5, 10}}, {{0, 11}, {11, 10}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        emptyCacheDir();
        LocalCache cache(String8(kUri), 0);
        for (const auto& w : row.writes) {
            // A write returns its whole size even when part or all of it was already cached and
            // skipped.
            EXPECT_EQ(w.second, writeTrue(cache, w.first, static_cast<size_t>(w.second)))
                    << "write at " << w.first;
        }
        EXPECT_EQ(row.spans, spansOf(cache));
        // 4 MiB is more than the longest span here, so each read returns exactly its span's
        // length.
        for (const auto& s : row.spans) EXPECT_EQ(s.second, readChecked(cache, s.first, 4 * kMiB));
        expectStoreMatchesDisk(cache);
    }
}

TEST_F(LocalCacheTest, WriteKeepsCachedBytesAndTouchesNoFileForThem) {
    LocalCache cache(String8(kUri), 0);
    ASSERT_EQ(100, writeTrue(cache, 0, 100));
    const std::vector<std::string> before = listSpanFiles();
    const int64_t stamp = cache.getContent()->getSpan(0)->getLastAccessTimeStamp();

    // Cached bytes are skipped, whatever the buffer holds for them.
    std::string other(60, '\x01');
    // Without the pause a restamp could yield the same time and go unnoticed.
    usleep(2000);
    EXPECT_EQ(60, cache.write(20, &other[0], 60));
    // File names contain the stamp, so an unchanged list also means that no file was renamed.
    EXPECT_EQ(before, listSpanFiles());
    EXPECT_EQ(stamp, cache.getContent()->getSpan(0)->getLastAccessTimeStamp());
    EXPECT_EQ(100, readChecked(cache, 0, 100));

    std::string tail = contentBytes(kTrueSeed, 50, 100);
    // Bytes 50 to 99 are cached, so only the second half of the buffer may be stored, at position
    // 100. The spoiled half would fail the read below if it reached the file.
    memset(&tail[0], 0x02, 50);  // these 50 are cached already
    EXPECT_EQ(100, cache.write(50, &tail[0], 100));
    EXPECT_EQ(150, readChecked(cache, 0, 1000));
    expectStoreMatchesDisk(cache);
}

// ---------------------------------------------------------------------------
// The log and bad input

TEST_F(LocalCacheTest, UriIsLoggedWithCredentialsAndQueriesMasked) {
    // Expected results by row: user information is masked up to the last @ before the path, an @
    // inside the path is left alone, and a ? after the # belongs to the fragment and gets no mask
    // of its own.
    const std::vector<std::pair<std::string, std::string>> rows = {
            {"https://user:pw@host/p?token=1#t", "https://***@host/p?***#***"},
            {"https://host/p?token=1", "https://host/p?***"},
            {"https://host/p#t", "https://host/p#***"},
            {"https://host/p#t?x", "https://host/p#***"},
            {"http://user@host:8080/a.mp4", "http://***@host:8080/a.mp4"},
            {"http://host/a@b.mp4", "http://host/a@b.mp4"},
            {"https://a@b:c@host/p", "https://***@host/p"},
            {"file:///sdcard/a.mp4", "file:///sdcard/a.mp4"},
            {"/sdcard/a.mp4", "/sdcard/a.mp4"},
            {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        emptyCacheDir();
        // Capturing starts before the constructor and ends after the destructor, so the search
        // below covers what the cache logs over its whole life.
        LogCapture log;
        {
            LocalCache cache(String8(row.first.c_str()), 0);
            // The key comes from the full URI; masking affects the log alone. Two URIs that differ
            // only in their query remain different contents.
            EXPECT_EQ(keyOf(row.first), cache.getContent()->getKey());
        }
        log.restore();
        std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("D/LocalCache: LocalCache(), uri = " + row.second, lines[0]);
        for (const char* secret : {"pw", "token", "#t"}) {
            if (row.second.find(secret) != std::string::npos) continue;
            EXPECT_EQ(std::string::npos, log.text().find(secret)) << secret;
        }
    }
}

TEST_F(LocalCacheTest, BadArgumentsGetMinusOneAndChangeNothing) {
    LocalCache cache(String8(kUri), 0);
    ASSERT_EQ(100, writeTrue(cache, 0, 100));
    const std::vector<std::string> files = listSpanFiles();
    const std::string index = readFile(indexPath());
    char buffer[16] = {};

    // The rows with UINT64_MAX cover sizes that become -1 when converted to a signed type: a sum
    // taken with that value would seem to be in range.
    struct Row {
        const char* what;
        bool isRead;
        int64_t position;
        bool nullBuffer;
        uint64_t size;
        const char* line;
    } rows[] = {
            {"read into null", true, 0, true, 10, "LocalCache.read(), buffer is null"},
            {"write from null", false, 100, true, 10, "LocalCache.write(), buffer is null"},
            {"read past INT64_MAX", true, INT64_MAX - 5, false, 10,
             "LocalCache.read(), position + size is out of range"},
            {"write past INT64_MAX", false, INT64_MAX - 5, false, 10,
             "LocalCache.write(), position + size is out of range"},
            {"read of 2^64 - 1 bytes", true, 0, false, UINT64_MAX,
             "LocalCache.read(), position + size is out of range"},
            {"write of 2^64 - 1 bytes", false, 100, false, UINT64_MAX,
             "LocalCache.write(), position + size is out of range"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        void* target = row.nullBuffer ? nullptr : buffer;
        int64_t result = row.isRead ? cache.read(row.position, target, row.size)
                                    : cache.write(row.position, target, row.size);
        log.restore();
        EXPECT_EQ(-1, result);
        // The whole log is compared, so a rejected call has to log this one error and nothing
        // else.
        EXPECT_EQ(std::vector<std::string>{std::string("E/LocalCache: ") + row.line}, log.lines());
        EXPECT_EQ(files, listSpanFiles());
        EXPECT_EQ(index, readFile(indexPath()));
        EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 100}}), spansOf(cache));
        EXPECT_EQ(100, cache.getEvictor()->getCurrentBytes());
    }
    // The limits themselves are fine.
    EXPECT_EQ(-1, cache.read(INT64_MAX - 5, buffer, 5));
    // With a size of 0 there is nothing to copy, so a null buffer is accepted and the result is 0.
    EXPECT_EQ(0, cache.write(50, nullptr, 0));
    EXPECT_EQ(0, cache.read(50, nullptr, 0));
    expectStoreMatchesDisk(cache);
}

// ---------------------------------------------------------------------------
// Damaged span files and a missing cache directory

TEST_F(LocalCacheTest, ReadOfADeletedSpanFileRemovesTheSpan) {
    LocalCache cache(String8(kUri), 0);
    ASSERT_EQ(100, writeTrue(cache, 0, 100));
    ASSERT_EQ(100, writeTrue(cache, 1000, 100));
    // Copied into a string because the read below removes the span that owns the name.
    const std::string name = cache.getContent()->getSpan(0)->getFileName().c_str();
    ASSERT_EQ(0, unlink(name.c_str()));

    LogCapture log;
    // A file that cannot be opened is treated as a miss, and the span is dropped so that the same
    // position can be stored afresh.
    EXPECT_EQ(-1, readChecked(cache, 0, 10));
    log.restore();
    EXPECT_TRUE(log.contains("E/LocalCache: LocalCache.read(), " + name +
                             " is damaged and thus is removed."));
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{1000, 100}}), spansOf(cache));
    expectStoreMatchesDisk(cache);

    // The bytes can be cached again.
    EXPECT_EQ(100, writeTrue(cache, 0, 100));
    EXPECT_EQ(100, readChecked(cache, 0, 100));
    expectStoreMatchesDisk(cache);
}

TEST_F(LocalCacheTest, ReadOfATruncatedSpanFileDeliversWhatItHolds) {
    LocalCache cache(String8(kUri), 0);
    ASSERT_EQ(100, writeTrue(cache, 0, 100));
    const std::string name = cache.getContent()->getSpan(0)->getFileName().c_str();
    // The span still claims 100 bytes while its file now holds 40.
    ASSERT_EQ(0, truncate(name.c_str(), 40));

    EXPECT_EQ(40, readChecked(cache, 0, 100));
    // Fetched again because the successful read restamped the span and renamed its file.
    const std::string renamed = cache.getContent()->getSpan(0)->getFileName().c_str();
    LogCapture log;
    // Position 50 lies inside the span but past the file's 40 bytes. Nothing at all can be read
    // there, and that is what gets the span removed; the short read before it did not.
    EXPECT_EQ(-1, readChecked(cache, 50, 10));
    log.restore();
    EXPECT_EQ((std::vector<std::string>{
                      "E/LocalCache: CacheSpan.read(), The reading file could not be read.",
                      "E/LocalCache: LocalCache.read(), " + renamed +
                              " is damaged and thus is removed."}),
              errorLines(log));
    EXPECT_TRUE(spansOf(cache).empty());
    EXPECT_TRUE(listSpanFiles().empty());
    // The span's full 100 bytes are taken off the count, not the 40 that were left on disk, so it
    // returns to 0.
    EXPECT_EQ(0, cache.getEvictor()->getCurrentBytes());
}

TEST_F(LocalCacheTest, WriteToADamagedSpanFileStoresTheBytesInANewSpan) {
    struct Row {
        const char* what;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*damage)(const std::string& name);
    } rows[] = {
            {"deleted", [](const std::string& name) { unlink(name.c_str()); }},
            {"truncated",
             [](const std::string& name) {
                 if (truncate(name.c_str(), 10) != 0) ADD_FAILURE() << "truncate";
             }},
            // The smallest damage: every later append would fail on it.
            {"one byte short",
             [](const std::string& name) {
                 if (truncate(name.c_str(), 99) != 0) ADD_FAILURE() << "truncate";
             }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        emptyCacheDir();
        LocalCache cache(String8(kUri), 0);
        ASSERT_EQ(100, writeTrue(cache, 0, 100));
        const std::string name = cache.getContent()->getSpan(0)->getFileName().c_str();
        row.damage(name);

        LogCapture log;
        // Position 100 would normally extend the span. On a file cut to 10 or 99 bytes an append
        // would put byte 100 at the wrong offset, so the span is dropped and the bytes get a file
        // of their own.
        EXPECT_EQ(50, writeTrue(cache, 100, 50));
        log.restore();
        EXPECT_TRUE(log.contains("E/LocalCache: LocalCache.write(), " + name +
                                 " is damaged and thus is removed."))
                << log.text();
        EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{100, 50}}), spansOf(cache));
        // The price of the removal: bytes that were still intact in the damaged file are given up
        // as well.
        EXPECT_EQ(-1, readChecked(cache, 0, 10));
        EXPECT_EQ(50, readChecked(cache, 100, 100));
        expectStoreMatchesDisk(cache);
    }
}

// A FIFO planted where a span file or the index should be must not block the
// caller: each open would wait for a peer that never comes. The work runs in a
// child with an alarm, so a regression fails instead of hanging.
TEST_F(LocalCacheTest, PlantedFifosDoNotBlock) {
    ChildResult child = runInChild([] {
        // The alarm's default action ends the process, so a blocked open shows up in the child's
        // status as a death by signal.
        alarm(10);
        int failures = 0;
        {
            // The inner block makes the destructor run under the alarm too, while a FIFO still
            // stands in the index's place.
            LocalCache cache(String8(kUri), 0);
            if (writeTrue(cache, 0, 100) != 100) ++failures;
            std::string name = cache.getContent()->getSpan(0)->getFileName().c_str();
            unlink(name.c_str());
            // The FIFO takes the exact name the span expects, so the read below opens it instead
            // of finding the file missing.
            if (mkfifo(name.c_str(), 0600) != 0) ++failures;
            char buffer[100];
            if (cache.read(0, buffer, sizeof(buffer)) != -1) ++failures;
            // The failed read removed the span, so these bytes are no longer cached and are stored
            // again.
            if (writeTrue(cache, 0, 100) != 100) ++failures;
            if (cache.read(0, buffer, sizeof(buffer)) != 100) ++failures;
            unlink(indexPath().c_str());
            if (mkfifo(indexPath().c_str(), 0600) != 0) ++failures;
            // What counts is that the call returns; its outcome is not checked.
            cache.loadIndex();
        }
        return failures;
    });
    // A status from 0 to 127 is an ordinary exit that carries the number of failed steps. Anything
    // else means that the child did not finish by itself.
    ASSERT_TRUE(child.status >= 0 && child.status < 128)
            << "the child hung or crashed: status " << child.status;
    EXPECT_EQ(0, child.status) << child.log;
}

TEST_F(LocalCacheTest, MissingCacheDirectoryFailsWritesWithoutCrashing) {
    removeTree(cacheDir());
    LogCapture log;
    // Held by pointer so that the test can choose when the destructor runs, at the end with the
    // directory missing again.
    std::unique_ptr<LocalCache> cache(new LocalCache(String8(kUri), 1000));
    EXPECT_EQ(-1, writeTrue(*cache, 0, 100));
    EXPECT_EQ(-1, readChecked(*cache, 0, 100));
    log.restore();
    // The order follows the calls: the constructor loads the index, loads the spans and saves the
    // index; the write retries the save and then fails to open its span file; the read retries the
    // save and then misses.
    EXPECT_EQ(
            (std::vector<std::string>{
                    "E/LocalCache: CacheContentIndex.load(). The index file could not be opened.",
                    "E/LocalCache: LocalCache.loadSpans(), The cache directory could not be "
                    "opened.",
                    "E/LocalCache: CacheContentIndex.save(). The index file could not be opened.",
                    // The write and the read each try the save once more.
                    "E/LocalCache: CacheContentIndex.save(). The index file could not be opened.",
                    "E/LocalCache: CacheSpan.write(), The writing file is not opened.",
                    "E/LocalCache: CacheContentIndex.save(). The index file could not be opened."}),
            errorLines(log));
    EXPECT_TRUE(log.contains("D/LocalCache: LocalCache.loadSpans(), 0 spans are loaded."));
    // None of the failed calls created the directory; the cache expects to be given one.
    EXPECT_FALSE(fileExists(cacheDir()));
    EXPECT_EQ(0, cache->getEvictor()->getCurrentBytes());

    // Once the directory is back, writes work again, and the index is saved.
    makeCacheDir();
    EXPECT_EQ(100, writeTrue(*cache, 0, 100));
    // The save that failed before was made up for by this write, so the index on disk matches the
    // one in memory again.
    EXPECT_FALSE(cache->getContentIndex()->isFileBehind());
    EXPECT_TRUE(fileExists(indexPath()));
    EXPECT_EQ(100, readChecked(*cache, 0, 100));
    expectStoreMatchesDisk(*cache);

    // Removed a second time so that the destructor has to cope with files that are already gone,
    // without bringing the directory back.
    removeTree(cacheDir());
    cache.reset();
    EXPECT_FALSE(fileExists(cacheDir()));
}

}  // namespace
}  // namespace localcache_test
