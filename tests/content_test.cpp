// Cached contents: which span covers a position, which span takes a write,
// the 2 MiB append limit, addresses that stay put, and adding and removing
// spans by position.
#include <gtest/gtest.h>
#include <stdint.h>
#include <utils/Timers.h>

#include <string>
#include <vector>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ContentBytes.h"
#include "LocalCache.h"
#include "LogCapture.h"

namespace {

using android::CachedContent;
using android::CacheSpan;
using android::String8;
using namespace localcache_test;

constexpr uint64_t kKey = 42;
// This is 2 * 1024 * 1024 bytes. A span of this length takes no further append, while one of kFull
// - 1 still does, so the rows below sit on both sides of it.
constexpr int64_t kFull = 2097152;

// The result, such as "span@0+100", differs from what CacheSpan::formatFileName() makes, so a test
// can tell a span it added itself from one that getOrAddSpan() created.
std::string nameOf(int64_t position, int64_t length) {
    return "span@" + std::to_string(position) + "+" + std::to_string(length);
}

// Covers the bytes from position up to, but not including, position + length. A length of 0 is
// allowed and covers no byte.
struct Extent {
    int64_t position;
    int64_t length;
};

// Adds spans with these extents to content, each with a file name saying so.
void addSpans(const CachedContent& content, const std::vector<Extent>& extents) {
    for (const Extent& e : extents) {
        CacheSpan span(kKey, e.position, e.length, 1,
                       String8(nameOf(e.position, e.length).c_str()));
        // addSpan() returns false when a span already starts at the position, so the extents of
        // one content need distinct positions. The address of a local is enough because the set
        // stores a copy. A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(content.addSpan(&span));
    }
}

// Lists the starts in the set's own order, which is ascending. Comparing a list taken before a
// call with one taken after shows whether the call added or removed a span.
std::vector<int64_t> positionsOf(const CachedContent& content) {
    std::vector<int64_t> positions;
    for (const CacheSpan& span : content.getSpans()) positions.push_back(span.getPosition());
    return positions;
}

const char kNewSpanLine[] = "D/LocalCache: CacheSpan(), creates a new span - key = ";

// The time stamp and the file name are read back from the span, since a test can't predict them.
// The length is fixed at 0, so the line matches a span just after its creation, whatever is
// written to it later.
std::string newSpanLine(const CacheSpan& span) {
    return std::string(kNewSpanLine) + std::to_string(span.getKey()) +
           ", position = " + std::to_string(span.getPosition()) +
           ", length = 0, lastAccessTimeStamp = " + std::to_string(span.getLastAccessTimeStamp()) +
           ", fileName = " + text(span.getFileName());
}

// The size goes through an unsigned 64-bit format in the log: -1 appears as 2^64 - 1, although
// getSize() still returns -1.
TEST(CachedContentTest, ConstructorLogsKeyAndSizeUnsigned) {
    LogCapture log;
    CachedContent big(UINT64_MAX, 100);
    CachedContent unknown(7, -1);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                      "D/LocalCache: CachedContent(), key = 18446744073709551615, size = 100",
                      "D/LocalCache: CachedContent(), key = 7, size = 18446744073709551615"}));
    EXPECT_EQ(big.getKey(), UINT64_MAX);
    EXPECT_EQ(big.getSize(), 100);
    EXPECT_EQ(unknown.getSize(), -1);
    EXPECT_EQ(big.getNumSpans(), 0u);
}

// The floor span is the one with the greatest start at or before the position. With spans
// 0+2097152 and 1000+0, the floor of 2000 is the empty span at 1000, so the result is null
// although the first span contains byte 2000. The last row ends exactly at INT64_MAX, the largest
// end that position + length can reach without overflow.
TEST(CachedContentTest, GetSpanFindsTheCoveringFloorSpan) {
    struct Row {
        const char* situation;
        std::vector<Extent> spans;
        int64_t position;
        int64_t expected;  // position of the span found, or -999 for none
    } rows[] = {
            {"empty content", {}, 0, -999},
            {"a span of length 0 covers nothing", {{0, 0}}, 0, -999},
            {"first byte", {{0, 100}}, 0, 0},
            {"last byte", {{0, 100}}, 99, 0},
            {"just past the end", {{0, 100}}, 100, -999},
            {"before the first span", {{0, 100}}, -1, -999},
            {"in a gap", {{0, 10}, {20, 10}}, 15, -999},
            {"second span", {{0, 10}, {20, 10}}, 25, 20},
            {"only the floor span is examined", {{0, kFull}, {1000, 0}}, 2000, -999},
            {"the floor span covers although a later one overlaps", {{0, 100}, {50, 10}}, 49, 0},
            {"the later overlapping span is the floor", {{0, 100}, {50, 100}}, 120, 50},
            {"negative positions order first", {{-5, 10}, {0, 0}}, -1, -5},
            {"a negative span reaching zero", {{-5, 10}, {0, 0}}, 4, -999},
            {"the greatest position", {{INT64_MAX - 10, 10}}, INT64_MAX - 1, INT64_MAX - 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        // The capture starts before the content is made, so the constructor's line is counted
        // below, and any line from addSpan() or getSpan() would raise the count above 1.
        LogCapture log;
        CachedContent content(kKey, 1000);
        addSpans(content, row.spans);
        CacheSpan* span = content.getSpan(row.position);
        if (row.expected == -999) {
            EXPECT_EQ(span, nullptr);
        } else {
            ASSERT_NE(span, nullptr);
            EXPECT_EQ(span->getPosition(), row.expected);
            // Comparing addresses shows that getSpan() returns the element held in the set and not
            // a copy. A CacheSpan made from a position alone works as a search key because the set
            // compares positions.
            EXPECT_EQ(span, &*content.getSpans().find(CacheSpan(row.expected)));
        }
        EXPECT_EQ(content.getNumSpans(), row.spans.size());
        EXPECT_EQ(log.lines().size(), 1u);  // the constructor's line only
    }
}

// The floor span takes the write when the position is at most its end and its length is below
// kFull; otherwise a new span is made. The end itself counts: with 0+100, position 100 goes to the
// held span and 101 starts a new one. This differs from getSpan(), which excludes the end.
TEST(CachedContentTest, GetOrAddSpanPicksTheSpanThatTakesTheWrite) {
    // kLoggedButKept arises when a full span starts exactly at the position: its length rules it
    // out for the write, yet the set can't hold a second span with the same start, so the full one
    // is returned.
    enum Outcome { kExisting, kNew, kLoggedButKept };
    struct Row {
        const char* situation;
        std::vector<Extent> spans;
        int64_t position;
        Outcome outcome;
        int64_t spanPosition;  // where the returned span starts
    } rows[] = {
            {"no span at all", {}, 0, kNew, 0},
            {"no span starts at or before p", {{1000, 10}}, 10, kNew, 10},
            {"a gap after the floor span", {{0, 100}}, 101, kNew, 101},
            {"at the end of a span", {{0, 100}}, 100, kExisting, 0},
            {"inside a span", {{0, 100}}, 50, kExisting, 0},
            {"at the start of a span", {{0, 100}}, 0, kExisting, 0},
            {"a span of length 0", {{0, 0}}, 0, kExisting, 0},
            {"one byte short of the limit", {{0, kFull - 1}}, kFull - 1, kExisting, 0},
            {"a full span, at its end", {{0, kFull}}, kFull, kNew, kFull},
            {"a full span, inside it", {{0, kFull}}, 1000, kNew, 1000},
            {"a full span, at its start", {{0, kFull}}, 0, kLoggedButKept, 0},
            {"beyond the limit, inside", {{0, kFull + 5}}, 50, kNew, 50},
            {"just before the next span", {{0, 100}, {200, 10}}, 150, kNew, 150},
            {"the next span is not looked at", {{0, 100}, {101, 10}}, 100, kExisting, 0},
            {"negative positions", {{-5, 5}}, 0, kExisting, -5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        CachedContent content(kKey, 1000);
        addSpans(content, row.spans);
        std::vector<int64_t> before = positionsOf(content);

        // Starting the capture after the content is filled keeps the constructor's line out, so an
        // empty list means that getOrAddSpan() logged nothing.
        LogCapture log;
        // systemTime() counts nanoseconds, so the division gives microseconds, the unit of the
        // span's time stamp. Taken before the call, it is a lower bound for that stamp.
        int64_t earliest = systemTime(SYSTEM_TIME_REALTIME) / 1000;
        CacheSpan* span = content.getOrAddSpan(row.position);
        log.restore();
        ASSERT_NE(span, nullptr);
        EXPECT_EQ(span->getPosition(), row.spanPosition);
        EXPECT_EQ(span->getKey(), kKey);
        EXPECT_EQ(span, &*content.getSpans().find(CacheSpan(row.spanPosition)));

        std::vector<std::string> lines = log.lines();
        switch (row.outcome) {
            case kExisting:
                EXPECT_TRUE(lines.empty());
                EXPECT_EQ(positionsOf(content), before);
                // The name in the nameOf() form identifies the span as one that addSpans() put
                // there.
                EXPECT_EQ(text(span->getFileName()),
                          nameOf(span->getPosition(), span->getLength()));
                break;
            case kNew: {
                EXPECT_EQ(span->getLength(), 0);
                EXPECT_GE(span->getLastAccessTimeStamp(), earliest);
                char name[android::kFileNameBufferSize];
                // Rebuilds the name from the position asked for, length 0 and the span's own
                // stamp, so the name has to agree with the fields.
                CacheSpan::formatFileName(name, kKey, row.position, 0,
                                          span->getLastAccessTimeStamp());
                EXPECT_EQ(text(span->getFileName()), name);
                EXPECT_EQ(lines, std::vector<std::string>{newSpanLine(*span)});
                EXPECT_EQ(content.getNumSpans(), before.size() + 1);
                // Making a span creates no file.
                EXPECT_FALSE(fileExists(name));
                break;
            }
            case kLoggedButKept:
                // The new span is made and logged, then dropped for the held one.
                ASSERT_EQ(lines.size(), 1u);
                // rfind() with start 0 can match only at the beginning, so this is a prefix test.
                // The rest of the line holds the time stamp of the dropped span, which can't be
                // read any more.
                EXPECT_EQ(lines[0].rfind(std::string(kNewSpanLine) + std::to_string(kKey) +
                                                 ", position = " + std::to_string(row.position) +
                                                 ", length = 0, lastAccessTimeStamp = ",
                                         0),
                          0u)
                        << lines[0];
                EXPECT_EQ(span->getLength(), kFull);
                EXPECT_EQ(text(span->getFileName()), nameOf(0, kFull));
                EXPECT_EQ(positionsOf(content), before);
                break;
        }
    }
}

// The empty span at 0 also ends at 0, so the second call finds the position at its end and reuses
// it.
TEST(CachedContentTest, RepeatedGetOrAddSpanOnANewContentMakesOneSpan) {
    CachedContent content(kKey, 1000);
    LogCapture log;
    CacheSpan* first = content.getOrAddSpan(0);
    EXPECT_EQ(content.getSpan(0), nullptr);  // length 0 covers nothing
    CacheSpan* second = content.getOrAddSpan(0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(content.getNumSpans(), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
}

// The test below writes real span files and so needs the cache directory's fixture; the others
// work on spans in memory.
class CachedContentFileTest : public CacheDirTest {};

TEST_F(CachedContentFileTest, WriteThatCrossesTheLimitEndsTheSpan) {
    // A write is never split: the span one byte short of 2 MiB takes the whole
    // write and grows past the limit; the next write starts a new span.
    CachedContent content(kKey, 3 * kFull);
    // The two writes use kFull - 1 and then 10 bytes, kFull + 9 in total.
    const std::string bytes = contentBytes(kKey, 0, kFull + 9);
    CacheSpan* span = content.getOrAddSpan(0);
    ASSERT_EQ(span->write(bytes.data(), kFull - 1), kFull - 1);
    ASSERT_EQ(content.getOrAddSpan(kFull - 1), span);
    ASSERT_EQ(span->write(bytes.data() + kFull - 1, 10), 10);
    EXPECT_EQ(span->getLength(), kFull + 9);
    // The file name is asked for after the writes because it carries the length and changes as the
    // span grows.
    EXPECT_EQ(fileSize(text(span->getFileName())), kFull + 9);
    EXPECT_EQ(content.getSpan(kFull + 8), span);

    // This position is exactly the span's end, which would normally extend it; the length beyond
    // kFull is what forces a new span.
    CacheSpan* next = content.getOrAddSpan(kFull + 9);
    EXPECT_NE(next, span);
    EXPECT_EQ(next->getPosition(), kFull + 9);
    EXPECT_EQ(content.getNumSpans(), 2u);
}

TEST(CachedContentTest, SpanAddressesStayValidWhileOthersComeAndGo) {
    CachedContent content(kKey, 1000000);
    LogCapture log;  // a thousand new-span lines
    CacheSpan* held = content.getOrAddSpan(500000);
    // A length of 10 lets getSpan(500005) find the span; with length 0 it would cover nothing.
    held->setLength(10);
    for (int64_t p = 0; p < 1000000; p += 1000) {
        if (p != 500000) content.getOrAddSpan(p);
    }
    for (int64_t p = 0; p < 1000000; p += 2000) {
        if (p != 500000) content.removeSpan(CacheSpan(p));
    }
    // The first loop brings the content to 1000 spans. The second visits 500 positions but skips
    // 500000, so it removes 499 and leaves 501.
    EXPECT_EQ(content.getNumSpans(), 501u);
    EXPECT_EQ(content.getSpan(500005), held);
    EXPECT_EQ(held->getPosition(), 500000);
    EXPECT_EQ(held->getLength(), 10);
    // Changes through the address are changes of the span in the set.
    held->setLength(20);
    // Byte 500015 lies outside 500000+10 but inside 500000+20. Changing the length in place keeps
    // the set in order because the order depends on the position alone.
    EXPECT_EQ(content.getSpan(500015), held);
    EXPECT_EQ(content.getSpans().find(CacheSpan(500000))->getLength(), 20);
}

TEST(CachedContentTest, RemoveSpanMatchesThePositionAlone) {
    CachedContent content(kKey, 1000);
    addSpans(content, {{0, 10}, {100, 10}});
    LogCapture log;

    // Another length, time and name, same position: that span goes.
    content.removeSpan(CacheSpan(99, 100, 77, 123, String8("another name")));
    EXPECT_EQ(positionsOf(content), std::vector<int64_t>{0});
    EXPECT_TRUE(log.lines().empty());

    // No span at the position: an error line with the value's name, nothing removed.
    content.removeSpan(CacheSpan(kKey, 50, 10, 1, String8("/no/such.span")));
    // Position 7 lies inside the held span 0+10, but removal needs an equal start, so nothing
    // goes. The empty name leaves two spaces in a row in the message.
    content.removeSpan(CacheSpan(kKey, 7, 0, 0, String8()));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                      "E/LocalCache: CachedContent.removeSpan(), /no/such.span is not existed",
                      "E/LocalCache: CachedContent.removeSpan(),  is not existed"}));
    EXPECT_EQ(positionsOf(content), std::vector<int64_t>{0});
}

TEST(CachedContentTest, AddSpanKeepsTheFirstSpanAtAPosition) {
    CachedContent content(kKey, 1000);
    LogCapture log;
    CacheSpan first(kKey, 10, 5, 1, String8("first"));
    CacheSpan second(kKey, 10, 50, 2, String8("second"));
    EXPECT_TRUE(content.addSpan(&first));
    // A duplicate is reported by the return value alone, without a log line, and the held span
    // keeps its length, stamp and name.
    EXPECT_FALSE(content.addSpan(&second));
    EXPECT_TRUE(log.lines().empty());
    ASSERT_EQ(content.getNumSpans(), 1u);
    const CacheSpan& held = *content.getSpans().begin();
    EXPECT_EQ(held.getLength(), 5);
    EXPECT_EQ(held.getLastAccessTimeStamp(), 1);
    EXPECT_STREQ(held.getFileName().c_str(), "first");
    // The set holds a copy: the caller's span is its own.
    EXPECT_NE(&held, &first);
    first.setLength(6);
    EXPECT_EQ(held.getLength(), 5);
}

// The start must be strictly greater than the position: 0 gives 100, not 0, and 200 gives null.
// The span at 100 is found despite its length of 0, since coverage plays no part here.
TEST(CachedContentTest, GetSpanAfterFindsTheNextStart) {
    CachedContent content(kKey, 1000);
    addSpans(content, {{0, 10}, {100, 0}, {200, 10}});
    struct Row {
        int64_t position;
        int64_t expected;  // -999 for none
    } rows[] = {{-1, 0}, {0, 100}, {99, 100}, {100, 200}, {150, 200}, {200, -999}, {500, -999}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.position);
        CacheSpan* span = content.getSpanAfter(row.position);
        if (row.expected == -999) {
            EXPECT_EQ(span, nullptr);
        } else {
            ASSERT_NE(span, nullptr);
            EXPECT_EQ(span->getPosition(), row.expected);
        }
    }
}

}  // namespace
