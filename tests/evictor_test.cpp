// The LRU evictor: the budget edge, one eviction per call, deleting files in
// least-recently-used order, spans that share a time stamp, the count of
// evictions, and taking out a damaged span.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "LocalCache.h"

namespace {

using android::CacheEvictor;
using android::CacheSpan;
using android::String8;
using namespace localcache_test;

constexpr int64_t kBudget = 104857600;
constexpr int64_t kMiB = 1048576;

class EvictorTest : public CacheDirTest {
  protected:
    // A span with a file of its own in the cache directory. The evictor only
    // counts lengths, so the file holds a few bytes whatever the length says.
    CacheSpan span(uint64_t key, int64_t position, int64_t length, int64_t time) {
        char name[android::kFileNameBufferSize];
        CacheSpan::formatFileName(name, key, position, length, time);
        EXPECT_TRUE(writeFile(name, "bytes"));
        return CacheSpan(key, position, length, time, String8(name));
    }

    static bool isNull(const CacheSpan& s) {
        return s.getKey() == 0 && s.getPosition() == 0 && s.getLength() == 0 &&
               s.getLastAccessTimeStamp() == 0 && s.getFileName().isEmpty();
    }

    static void expectSame(const CacheSpan& actual, const CacheSpan& expected) {
        EXPECT_EQ(actual.getKey(), expected.getKey());
        EXPECT_EQ(actual.getPosition(), expected.getPosition());
        EXPECT_EQ(actual.getLength(), expected.getLength());
        EXPECT_EQ(actual.getLastAccessTimeStamp(), expected.getLastAccessTimeStamp());
        EXPECT_EQ(text(actual.getFileName()), text(expected.getFileName()));
    }

    // The held spans as (time, key, position), oldest first.
    static std::vector<std::vector<int64_t>> held(const CacheEvictor& evictor) {
        std::vector<std::vector<int64_t>> result;
        for (const CacheSpan& s : evictor.getSpans()) {
            result.push_back({s.getLastAccessTimeStamp(), static_cast<int64_t>(s.getKey()),
                              s.getPosition()});
        }
        return result;
    }

    // The sum of the lengths of the held spans, which the count must equal.
    static int64_t heldBytes(const CacheEvictor& evictor) {
        int64_t sum = 0;
        for (const CacheSpan& s : evictor.getSpans()) sum += s.getLength();
        return sum;
    }
};

TEST_F(EvictorTest, EmptyEvictorEvictsNothing) {
    CacheEvictor evictor;
    EXPECT_TRUE(isNull(evictor.removeSpan()));
    EXPECT_TRUE(isNull(evictor.nullSpan()));
    EXPECT_EQ(evictor.getCurrentBytes(), 0);
    EXPECT_EQ(evictor.getNumSpans(), 0u);
}

TEST_F(EvictorTest, ExactlyTheBudgetHoldsAndOneByteMoreEvictsTheOldest) {
    // Three spans fill the budget exactly; then one more byte comes in one of
    // these ways, and the span that is then oldest goes.
    enum Way { kAddNewSpan, kGrowOldest, kGrowNewest };
    struct Row {
        const char* way;
        Way how;
        int evicted;  // index of the span evicted
    } rows[] = {
            {"a new span of one byte", kAddNewSpan, 0},
            {"the oldest span grows by one byte", kGrowOldest, 1},  // touched, it is the newest
            {"the newest span grows by one byte", kGrowNewest, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.way);
        emptyCacheDir();
        CacheEvictor evictor;
        CacheSpan spans[] = {span(1, 0, 40 * kMiB, 100), span(2, 0, 40 * kMiB, 200),
                             span(3, 0, kBudget - 80 * kMiB, 300)};
        for (const CacheSpan& s : spans) EXPECT_TRUE(isNull(evictor.addSpan(s)));
        ASSERT_EQ(evictor.getCurrentBytes(), kBudget);
        ASSERT_EQ(listSpanFiles().size(), 3u);

        CacheSpan result;
        switch (row.how) {
            case kAddNewSpan:
                result = evictor.addSpan(span(4, 0, 1, 400));
                break;
            case kGrowOldest:
            case kGrowNewest: {
                const CacheSpan& old = spans[row.how == kGrowOldest ? 0 : 2];
                CacheSpan grown = span(old.getKey(), 0, old.getLength() + 1, 400);
                ASSERT_EQ(unlink(text(old.getFileName()).c_str()), 0);
                result = evictor.touchSpan(old, grown);
                break;
            }
        }
        const CacheSpan& victim = spans[row.evicted];
        expectSame(result, victim);
        EXPECT_FALSE(fileExists(text(victim.getFileName())));
        EXPECT_EQ(evictor.getCurrentBytes(), kBudget + 1 - victim.getLength());
        EXPECT_EQ(evictor.getCurrentBytes(), heldBytes(evictor));
        EXPECT_EQ(evictor.getNumSpans(), 2u + (row.how == kAddNewSpan ? 1u : 0u));
        EXPECT_EQ(listSpanFiles().size(), evictor.getNumSpans());
    }
}

TEST_F(EvictorTest, SingleSpanOverTheBudgetIsEvictedAtOnce) {
    CacheEvictor evictor;
    CacheSpan big = span(1, 0, kBudget + 1, 100);
    expectSame(evictor.addSpan(big), big);
    EXPECT_FALSE(fileExists(text(big.getFileName())));
    EXPECT_EQ(evictor.getNumSpans(), 0u);
    EXPECT_EQ(evictor.getCurrentBytes(), 0);
}

TEST_F(EvictorTest, EvictsOneSpanPerCallWhenFarOverTheBudget) {
    CacheEvictor evictor;
    CacheSpan a = span(1, 0, 10 * kMiB, 100), b = span(2, 0, 10 * kMiB, 200),
              c = span(3, 0, 10 * kMiB, 300);
    for (const CacheSpan& s : {a, b, c}) EXPECT_TRUE(isNull(evictor.addSpan(s)));

    // 130 MiB held: each further call takes out one span, oldest first.
    expectSame(evictor.addSpan(span(4, 0, 100 * kMiB, 400)), a);
    EXPECT_EQ(evictor.getCurrentBytes(), 120 * kMiB);
    expectSame(evictor.addSpan(span(5, 0, 0, 500)), b);
    EXPECT_EQ(evictor.getCurrentBytes(), 110 * kMiB);
    // An access that changed nothing still runs the budget test.
    expectSame(evictor.touchSpan(c, c), c);
    EXPECT_EQ(evictor.getCurrentBytes(), 100 * kMiB);
    // Within the budget now: nothing more goes.
    EXPECT_TRUE(isNull(evictor.addSpan(span(6, 0, 0, 600))));
    EXPECT_EQ(evictor.getNumSpans(), 3u);
    EXPECT_FALSE(fileExists(text(a.getFileName())));
    EXPECT_FALSE(fileExists(text(b.getFileName())));
    EXPECT_FALSE(fileExists(text(c.getFileName())));
    EXPECT_EQ(listSpanFiles().size(), 3u);
}

TEST_F(EvictorTest, EvictedSpanIsReturnedEvenWhenItsFileIsGoneOrEmpty) {
    CacheEvictor evictor;
    CacheSpan gone = span(1, 0, 10, 100);
    CacheSpan empty = span(2, 0, 0, 200);
    ASSERT_EQ(unlink(text(gone.getFileName()).c_str()), 0);
    evictor.addSpan(gone);
    evictor.addSpan(empty);
    expectSame(evictor.removeSpan(), gone);
    // A span of length 0 is evicted like any other; its file is deleted too.
    expectSame(evictor.removeSpan(), empty);
    EXPECT_TRUE(listDir().empty());
    EXPECT_EQ(evictor.getCurrentBytes(), 0);
}

// The names deleted from the cache directory while a function runs, in order.
template <typename F>
std::vector<std::string> deletionsDuring(F run) {
    int fd = inotify_init1(IN_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, cacheDir().c_str(), IN_DELETE), 0);
    run();
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        for (char* p = buffer; p < buffer + n;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len > 0) names.push_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(fd);
    return names;
}

std::string baseName(const CacheSpan& s) {
    return text(s.getFileName()).substr(cacheDir().size());
}

TEST_F(EvictorTest, RemoveAllFilesDeletesOldestFirstThenTheIndex) {
    CacheEvictor evictor;
    // Added out of order; two share a time stamp and are told apart by key.
    CacheSpan newest = span(1, 0, 30, 300), oldest = span(9, 5, 10, 100),
              tiedHighKey = span(8, 0, 20, 200), tiedLowKey = span(2, 7, 20, 200);
    for (const CacheSpan& s : {newest, oldest, tiedHighKey, tiedLowKey}) evictor.addSpan(s);
    ASSERT_TRUE(writeFile(indexPath(), "0\n"));
    ASSERT_TRUE(writeFile(cachePath("unrelated.span"), "x"));  // not held, stays

    std::vector<std::string> deleted = deletionsDuring([&] { evictor.removeAllFiles(); });
    EXPECT_EQ(deleted, (std::vector<std::string>{baseName(oldest), baseName(tiedLowKey),
                                                 baseName(tiedHighKey), baseName(newest),
                                                 "CachedContents.index"}));
    EXPECT_EQ(listDir(), std::vector<std::string>{"unrelated.span"});
    EXPECT_EQ(evictor.getNumSpans(), 0u);
    EXPECT_EQ(evictor.getCurrentBytes(), 0);
}

TEST_F(EvictorTest, EqualTimeStampsNeverLoseOrDoubleCountASpan) {
    CacheEvictor evictor;
    CacheSpan a = span(1, 0, 10, 500), b = span(2, 0, 20, 500), c = span(1, 100, 40, 500);
    for (const CacheSpan& s : {a, b, c}) EXPECT_TRUE(isNull(evictor.addSpan(s)));
    EXPECT_EQ(held(evictor),
              (std::vector<std::vector<int64_t>>{{500, 1, 0}, {500, 1, 100}, {500, 2, 0}}));
    EXPECT_EQ(evictor.getCurrentBytes(), 70);

    // The very same span offered again is held once and counted once.
    EXPECT_TRUE(isNull(evictor.addSpan(a)));
    EXPECT_TRUE(isNull(evictor.addSpan(CacheSpan(1, 0, 10, 500, String8("other name")))));
    EXPECT_EQ(evictor.getNumSpans(), 3u);
    EXPECT_EQ(evictor.getCurrentBytes(), 70);

    // Each one is evicted in its turn, and its file with it.
    expectSame(evictor.removeSpan(), a);
    expectSame(evictor.removeSpan(), c);
    expectSame(evictor.removeSpan(), b);
    EXPECT_TRUE(isNull(evictor.removeSpan()));
    EXPECT_EQ(evictor.getCurrentBytes(), 0);
    EXPECT_TRUE(listDir().empty());
}

TEST_F(EvictorTest, TouchSpanReplacesOnlyThatVerySpan) {
    struct Row {
        const char* situation;
        CacheSpan oldSpan;  // the state the access started from
        std::vector<std::vector<int64_t>> expectedHeld;
        int64_t expectedBytes;
    };
    // Held: (key 1, position 0), (key 2, position 0), (key 1, position 100), all
    // stamped 500, lengths 10, 20, 40. The new state is key 1, position 0,
    // length 15, stamped 600.
    const std::vector<int64_t> grown = {600, 1, 0};
    Row rows[] = {
            {"the held span",
             CacheSpan(1, 0, 10, 500, String8()),
             {{500, 1, 100}, {500, 2, 0}, grown},
             75},
            {"its old length is taken from the held copy",
             CacheSpan(1, 0, 999, 500, String8()),
             {{500, 1, 100}, {500, 2, 0}, grown},
             75},
            {"a span never seen, with a held time stamp",
             CacheSpan(3, 0, 10, 500, String8()),
             {{500, 1, 0}, {500, 1, 100}, {500, 2, 0}, grown},
             85},
            {"a span never seen",
             CacheSpan(1, 0, 10, 499, String8()),
             {{500, 1, 0}, {500, 1, 100}, {500, 2, 0}, grown},
             85},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        emptyCacheDir();
        CacheEvictor evictor;
        CacheSpan a = span(1, 0, 10, 500), b = span(2, 0, 20, 500), c = span(1, 100, 40, 500);
        for (const CacheSpan& s : {a, b, c}) evictor.addSpan(s);
        CacheSpan newSpan = span(1, 0, 15, 600);

        EXPECT_TRUE(isNull(evictor.touchSpan(row.oldSpan, newSpan)));
        EXPECT_EQ(held(evictor), row.expectedHeld);
        EXPECT_EQ(evictor.getCurrentBytes(), row.expectedBytes);
        EXPECT_EQ(evictor.getCurrentBytes(), heldBytes(evictor));
        EXPECT_EQ(listSpanFiles().size(), 4u);  // touching deletes no file
    }
}

TEST_F(EvictorTest, TouchWithoutChangeKeepsTheCount) {
    CacheEvictor evictor;
    CacheSpan a = span(1, 0, 10, 100), b = span(2, 0, 20, 200);
    evictor.addSpan(a);
    evictor.addSpan(b);
    EXPECT_TRUE(isNull(evictor.touchSpan(a, a)));
    EXPECT_EQ(held(evictor), (std::vector<std::vector<int64_t>>{{100, 1, 0}, {200, 2, 0}}));
    EXPECT_EQ(evictor.getCurrentBytes(), 30);
}

TEST_F(EvictorTest, CountsEvictionsButNotDamagedSpans) {
    CacheEvictor evictor;
    CacheSpan a = span(1, 0, 60 * kMiB, 100), b = span(2, 0, 30 * kMiB, 200),
              c = span(3, 0, 20 * kMiB, 300), d = span(4, 0, 5, 400);
    evictor.addSpan(a);
    evictor.addSpan(b);
    EXPECT_EQ(evictor.getNumEvictions(), 0u);
    EXPECT_EQ(evictor.getEvictedBytes(), 0);

    // Over the budget.
    expectSame(evictor.addSpan(c), a);
    EXPECT_EQ(evictor.getNumEvictions(), 1u);
    EXPECT_EQ(evictor.getEvictedBytes(), 60 * kMiB);
    // A damaged span taken out is no eviction.
    EXPECT_TRUE(evictor.removeSpan(b));
    EXPECT_EQ(evictor.getNumEvictions(), 1u);
    EXPECT_EQ(evictor.getEvictedBytes(), 60 * kMiB);
    // Evicted on its own, and at the end.
    evictor.addSpan(d);
    expectSame(evictor.removeSpan(), c);
    EXPECT_EQ(evictor.getNumEvictions(), 2u);
    EXPECT_EQ(evictor.getEvictedBytes(), 80 * kMiB);
    evictor.removeAllFiles();
    EXPECT_EQ(evictor.getNumEvictions(), 3u);
    EXPECT_EQ(evictor.getEvictedBytes(), 80 * kMiB + 5);
    // Nothing held, nothing counted.
    EXPECT_TRUE(isNull(evictor.removeSpan()));
    EXPECT_EQ(evictor.getNumEvictions(), 3u);
}

TEST_F(EvictorTest, RemovingADamagedSpanTakesOutOnlyThatSpan) {
    CacheEvictor evictor;
    CacheSpan a = span(1, 0, 10, 500), b = span(2, 0, 20, 500), c = span(1, 100, 40, 600);
    for (const CacheSpan& s : {a, b, c}) evictor.addSpan(s);

    // Found by time, key and position; the held length is what is subtracted.
    CacheSpan damaged = b;
    damaged.setLength(5);
    EXPECT_TRUE(evictor.removeSpan(damaged));
    EXPECT_EQ(held(evictor), (std::vector<std::vector<int64_t>>{{500, 1, 0}, {600, 1, 100}}));
    EXPECT_EQ(evictor.getCurrentBytes(), 50);
    EXPECT_FALSE(fileExists(text(b.getFileName())));
    EXPECT_TRUE(fileExists(text(a.getFileName())));

    // A span not held changes nothing and deletes no file.
    EXPECT_FALSE(evictor.removeSpan(b));
    CacheSpan notHeld = span(1, 0, 10, 501);
    EXPECT_FALSE(evictor.removeSpan(notHeld));
    EXPECT_TRUE(fileExists(text(notHeld.getFileName())));
    EXPECT_EQ(evictor.getNumSpans(), 2u);
    EXPECT_EQ(evictor.getCurrentBytes(), 50);
}

}  // namespace
