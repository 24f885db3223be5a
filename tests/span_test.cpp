// Span records: the span file name in both directions, the null and probe
// spans, the orderings, and reading, writing and renaming real span files in
// the cache directory, including files changed from outside and a device that
// takes only part of a write.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <utils/Timers.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ChildProcess.h"
#include "ContentBytes.h"
#include "LocalCache.h"
#include "LogCapture.h"

// The library's clock, settable by a test that must know the time of the next
// rename: while gFixedClockNanos is not 0 it is the time. This definition takes
// the place of the platform layer's for the whole test binary.
static std::atomic<int64_t> gFixedClockNanos{0};

// While a fixed time is set, both clocks return it, so a monotonic reading stands still as well. A
// test that sets it must put 0 back before it ends, or later tests in the same process keep
// getting the frozen time.
nsecs_t systemTime(int clock) {
    // One load serves both the check and the return, so a change from another thread in between
    // cannot make this return 0.
    if (int64_t fixed = gFixedClockNanos.load()) return fixed;
    struct timespec now = {0, 0};
    clock_gettime(clock == SYSTEM_TIME_REALTIME ? CLOCK_REALTIME : CLOCK_MONOTONIC, &now);
    // The product is computed in 64 bits, so it does not overflow where time_t has only 32:
    // 1700000000 seconds become 1700000000000000000 nanoseconds, below the signed limit of about
    // 9.22e18.
    return static_cast<nsecs_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

namespace {

using android::CacheSpan;
using android::String8;
using namespace localcache_test;

// A signed argument is converted on the way in, so -1 comes out as 18446744073709551615, the form
// in which span names carry negative numbers.
std::string u64(uint64_t v) {
    return std::to_string(v);
}

// The span file name, built here independently of the library's formatter.
std::string spanName(uint64_t key, int64_t position, int64_t length, int64_t time) {
    // Nothing is put between the directory and the key because cacheDir() already ends in a slash.
    // The result is therefore a full path, which is also what CacheSpan holds as its file name.
    return cacheDir() + u64(key) + "_" + u64(static_cast<uint64_t>(position)) + "_" +
           u64(static_cast<uint64_t>(length)) + "_" + u64(static_cast<uint64_t>(time)) + ".span";
}

// Time stamps in span names are microseconds, cut down from the nanoseconds of systemTime().
// Reading the same clock as the library lets a test bracket a stamp between two calls of this
// function.
int64_t nowMicros() {
    return systemTime(SYSTEM_TIME_REALTIME) / 1000;
}

// ---------------------------------------------------------------------------
// Names

class SpanNameTest : public CacheDirTest {};

// Negative numbers are written by their 64-bit pattern: -1 as 2^64 - 1, -2 as 2^64 - 2 and
// INT64_MIN as 2^63. Parsing the name brings the same signed values back, so no number is lost on
// the way through the directory.
TEST_F(SpanNameTest, FormatWritesFourUnsignedDecimals) {
    struct Row {
        uint64_t key;
        int64_t position, length, time;
        const char* expected;  // the name after the cache directory
    } rows[] = {
            {7, 512, 0, 5, "7_512_0_5.span"},
            {0, 0, 0, 0, "0_0_0_0.span"},
            {UINT64_MAX, INT64_MAX, 2097152, 1700000000123456,
             "18446744073709551615_9223372036854775807_2097152_1700000000123456.span"},
            {1ULL << 63, -1, -2, INT64_MIN,
             "9223372036854775808_18446744073709551615_18446744073709551614_9223372036854775808."
             "span"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        char buffer[android::kFileNameBufferSize];
        size_t n = CacheSpan::formatFileName(buffer, row.key, row.position, row.length, row.time);
        EXPECT_EQ(std::string(buffer), cacheDir() + row.expected);
        // The returned count leaves out the terminating zero. Comparing it with the string's real
        // length also rules out a name cut short by the buffer, since a count of the characters
        // wanted would then be larger.
        EXPECT_EQ(n, strlen(buffer));

        // Every name the library makes parses back to the same numbers.
        std::unique_ptr<CacheSpan> parsed(CacheSpan::create(String8(buffer)));
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->getKey(), row.key);
        EXPECT_EQ(parsed->getPosition(), row.position);
        EXPECT_EQ(parsed->getLength(), row.length);
        EXPECT_EQ(parsed->getLastAccessTimeStamp(), row.time);
    }
}

// The parser needs four decimal numbers joined by underscores directly after the cache directory
// and ignores whatever follows the fourth, so the suffix plays no part. Leading zeros, a sign or a
// blank before a number are accepted. Values from 2^63 up to 2^64 - 1 turn negative in the signed
// fields, as 18446744073709551615 gives position -1; a number that needs more than 64 bits is
// refused, with or without a minus sign.
TEST_F(SpanNameTest, CreateParsesFourNumbersAndKeepsTheName) {
    struct Row {
        std::string path;
        bool parses;
        uint64_t key;
        int64_t position, length, time;
    };
    // The last row cuts the final slash off this path and adds "x/", which gives a neighbouring
    // directory whose path begins with the same characters. A prefix check that left out the slash
    // would accept it.
    const std::string d = cacheDir();
    const Row rows[] = {
            {d + "7_512_10_5.span", true, 7, 512, 10, 5},
            {d + "007_0512_00010_05.span", true, 7, 512, 10, 5},
            {d + "0000000000000000000000000000007_1_2_3.span", true, 7, 1, 2, 3},
            {d + "7_512_10_5.tmp", true, 7, 512, 10, 5},
            {d + "7_512_10_5", true, 7, 512, 10, 5},
            {d + "7_512_10_5_junk", true, 7, 512, 10, 5},
            {d + "18446744073709551615_18446744073709551615_9223372036854775808_1.span", true,
             UINT64_MAX, -1, INT64_MIN, 1},
            {d + "7_+512_10_5.span", true, 7, 512, 10, 5},
            {d + "7_-5_10_5.span", true, 7, -5, 10, 5},
            {d + "7_ 512_10_5.span", true, 7, 512, 10, 5},
            // Numbers that do not fit in 64 bits.
            {d + "18446744073709551616_512_10_5.span", false, 0, 0, 0, 0},
            {d + "7_99999999999999999999_10_5.span", false, 0, 0, 0, 0},
            {d + "7_512_184467440737095516150_5.span", false, 0, 0, 0, 0},
            {d + "7_512_10_18446744073709551616.span", false, 0, 0, 0, 0},
            {d + "7_-18446744073709551616_10_5.span", false, 0, 0, 0, 0},
            // Not four numbers after the directory.
            {d + "7_512_10.span", false, 0, 0, 0, 0},
            {d + "7_512_10_", false, 0, 0, 0, 0},
            {d + "7_abc_10_5.span", false, 0, 0, 0, 0},
            {d + "7__10_5.span", false, 0, 0, 0, 0},
            {d + "7-512-10-5.span", false, 0, 0, 0, 0},
            {d + "x7_512_10_5.span", false, 0, 0, 0, 0},
            {d + "CachedContents.index", false, 0, 0, 0, 0},
            {d, false, 0, 0, 0, 0},
            {"", false, 0, 0, 0, 0},
            {"/tmp/7_512_10_5.span", false, 0, 0, 0, 0},
            {d.substr(0, d.size() - 1) + "x/7_512_10_5.span", false, 0, 0, 0, 0},
    };
    LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::unique_ptr<CacheSpan> span(CacheSpan::create(String8(row.path.c_str())));
        if (!row.parses) {
            EXPECT_EQ(span, nullptr);
            continue;
        }
        ASSERT_NE(span, nullptr);
        EXPECT_EQ(span->getKey(), row.key);
        EXPECT_EQ(span->getPosition(), row.position);
        EXPECT_EQ(span->getLength(), row.length);
        EXPECT_EQ(span->getLastAccessTimeStamp(), row.time);
        // The name is kept as it was given and not rebuilt from the numbers.
        // "007_0512_00010_05.span" would otherwise become "7_512_10_5.span", a file that does not
        // exist, and later reads and renames would miss the real one.
        EXPECT_EQ(text(span->getFileName()), row.path);
    }
    // Refused names are as silent as accepted ones, so reporting them is up to the caller, as the
    // start-up scan does before it deletes such a file.
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(listDir().empty());  // parsing looks at no file and creates none
}

// ---------------------------------------------------------------------------
// Records

TEST(SpanRecordTest, NewSpanIsStampedNamedAndLogged) {
    LogCapture log;
    // The constructor reads the clock itself, so the exact stamp cannot be known beforehand. The
    // readings before and after give its bounds, and the expected name below is then built from
    // the stamp the span reports.
    int64_t before = nowMicros();
    CacheSpan span(7, 512);
    int64_t after = nowMicros();
    log.restore();

    EXPECT_EQ(span.getKey(), 7u);
    EXPECT_EQ(span.getPosition(), 512);
    EXPECT_EQ(span.getLength(), 0);
    int64_t time = span.getLastAccessTimeStamp();
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    std::string name = spanName(7, 512, 0, time);
    EXPECT_EQ(text(span.getFileName()), name);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{debugLine(
                      "CacheSpan(), creates a new span - key = 7, position = 512, length = 0, "
                      "lastAccessTimeStamp = " +
                      u64(time) + ", fileName = " + name)});
    // Constructing a span only reserves a name. The file comes into being with the first write,
    // even one of zero bytes.
    EXPECT_FALSE(fileExists(name));
}

TEST(SpanRecordTest, NullProbeAndExplicitSpansHoldExactlyTheirValues) {
    LogCapture log;
    CacheSpan null;
    CacheSpan probe(-42);
    // This constructor neither checks nor derives anything: the name does not match the numbers,
    // and negative values pass through. Callers that need the two to agree must build the name
    // themselves, as makeSpanWithFile() does.
    CacheSpan exact(UINT64_MAX, -1, 3, -7, String8("any name"));
    log.restore();

    EXPECT_EQ(null.getKey(), 0u);
    EXPECT_EQ(null.getPosition(), 0);
    EXPECT_EQ(null.getLength(), 0);
    EXPECT_EQ(null.getLastAccessTimeStamp(), 0);
    EXPECT_STREQ(null.getFileName().c_str(), "");

    EXPECT_EQ(probe.getKey(), 0u);
    EXPECT_EQ(probe.getPosition(), -42);
    EXPECT_EQ(probe.getLength(), 0);
    EXPECT_EQ(probe.getLastAccessTimeStamp(), 0);
    EXPECT_STREQ(probe.getFileName().c_str(), "");

    EXPECT_EQ(exact.getKey(), UINT64_MAX);
    EXPECT_EQ(exact.getPosition(), -1);
    EXPECT_EQ(exact.getLength(), 3);
    EXPECT_EQ(exact.getLastAccessTimeStamp(), -7);
    EXPECT_STREQ(exact.getFileName().c_str(), "any name");

    EXPECT_EQ(log.text(), "");  // neither the clock nor the log is used
}

// Every member that a write or a rename changes is altered in the copy, the name included. The
// original must keep its own values, or a span held in one container would change under another
// that holds a copy of it.
TEST(SpanRecordTest, CopiesChangeIndependently) {
    const CacheSpan original(7, 0, 10, 5, String8("a"));
    CacheSpan copy = original;
    copy.setLength(20);
    copy.fileName.setTo("b");
    copy.lastAccessTimeStamp = 6;
    EXPECT_EQ(original.getLength(), 10);
    EXPECT_EQ(original.getLastAccessTimeStamp(), 5);
    EXPECT_STREQ(original.getFileName().c_str(), "a");
}

// A span built from key and position alone has no file yet. The spans made here start with a file
// whose size equals their length, and the tests then change the file or its directory to break
// that agreement.
class SpanFileTest : public CacheDirTest {
  protected:
    // A span at position whose file holds the content bytes of seed from
    // position on, named as the library would name it.
    CacheSpan makeSpanWithFile(uint64_t key, int64_t position, size_t length, int64_t time = 1) {
        // The key doubles as the seed of the content bytes, so a test can compute what the file
        // must hold from the span's key and position alone. The default time of 1 lies far in the
        // past, so any rename on the real clock gives a different name.
        std::string name = spanName(key, position, static_cast<int64_t>(length), time);
        EXPECT_TRUE(writeFile(name, contentBytes(key, position, length)));
        return CacheSpan(key, position, static_cast<int64_t>(length), time, String8(name.c_str()));
    }
};

// Afterwards the record says 123 while the name and the file still say 10. Setting the length does
// not restamp or rename, so a caller that wants the name to follow must call renameFile() as well.
TEST_F(SpanFileTest, SetLengthStoresOnlyTheLength) {
    CacheSpan span = makeSpanWithFile(7, 0, 10, 5);
    std::string name = text(span.getFileName());
    EXPECT_EQ(span.setLength(123), 123);
    EXPECT_EQ(span.getLength(), 123);
    EXPECT_EQ(span.getLastAccessTimeStamp(), 5);
    EXPECT_EQ(text(span.getFileName()), name);
    EXPECT_EQ(fileSize(name), 10);
    EXPECT_EQ(listSpanFiles().size(), 1u);
}

// Position order and time order each look at one field, while eviction order compares time, then
// key, then position. Spans sharing a time stamp thus stay distinct, which an ordered set needs to
// hold them all. Positions and times compare signed, keys unsigned. For key 9, position 1, time 9
// against key 1, position 2, time 1, position order says less, but time and eviction order do not.
TEST(SpanComparatorTest, EachOrderComparesItsFieldsAsSigned) {
    // Length and name are the same in every span made here, so no expected result can come from
    // them.
    auto span = [](uint64_t key, int64_t position, int64_t time) {
        return CacheSpan(key, position, 1, time, String8());
    };
    struct Row {
        const char* name;
        CacheSpan a, b;
        bool byPosition, byTime, forEviction;
    } rows[] = {
            {"negative position first", span(1, -5, 0), span(1, 0, 0), true, false, true},
            {"position alone", span(9, 1, 9), span(1, 2, 1), true, false, false},
            {"equal positions", span(1, 3, 1), span(2, 3, 2), false, true, true},
            {"negative time first", span(2, 0, -1), span(1, 0, 0), false, true, true},
            {"time before key", span(2, 0, 1), span(1, 0, 2), false, true, true},
            {"equal times, key decides", span(1, 9, 4), span(2, 0, 4), false, false, true},
            {"keys compare unsigned", span(UINT64_MAX, 0, 4), span(1, 0, 4), false, false, false},
            {"equal times and keys, position decides", span(1, -1, 4), span(1, 0, 4), true, false,
             true},
            {"the very same span", span(1, 0, 4), span(1, 0, 4), false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each comparator must be strict: the row with two equal spans expects false from all
        // three. A comparator that returned true there would break the ordered containers of the
        // standard library.
        EXPECT_EQ(android::CacheSpanPositionComparator()(row.a, row.b), row.byPosition);
        EXPECT_EQ(android::CacheSpanTimeStampComparator()(row.a, row.b), row.byTime);
        EXPECT_EQ(android::CacheSpanEvictionComparator()(row.a, row.b), row.forEviction);
    }
}

// ---------------------------------------------------------------------------
// File I/O

TEST_F(SpanFileTest, FirstWriteCreatesTheFileAndSecondWriteAppends) {
    CacheSpan span(7, 1000);
    std::string firstName = text(span.getFileName());
    int64_t created = span.getLastAccessTimeStamp();
    std::string bytes = contentBytes(7, 1000, 150);

    LogCapture log;
    ASSERT_EQ(span.write(bytes.data(), 100), 100);
    EXPECT_EQ(span.getLength(), 100);
    // Not strictly greater, because two operations can fall within the same microsecond and then
    // carry the same stamp.
    EXPECT_GE(span.getLastAccessTimeStamp(), created);
    std::string secondName = spanName(7, 1000, 100, span.getLastAccessTimeStamp());
    EXPECT_EQ(text(span.getFileName()), secondName);
    EXPECT_EQ(readFile(secondName), bytes.substr(0, 100));
    // The old name can be required to be gone whatever the clock says, since the length in the
    // name went from 0 to 100 and the two names differ even with equal stamps.
    EXPECT_FALSE(fileExists(firstName));

    int64_t written = span.getLastAccessTimeStamp();
    ASSERT_EQ(span.write(bytes.data() + 100, 50), 50);
    EXPECT_EQ(span.getLength(), 150);
    EXPECT_GE(span.getLastAccessTimeStamp(), written);
    std::string thirdName = spanName(7, 1000, 150, span.getLastAccessTimeStamp());
    EXPECT_EQ(text(span.getFileName()), thirdName);
    EXPECT_EQ(readFile(thirdName), bytes);
    EXPECT_EQ(listSpanFiles().size(), 1u);
    EXPECT_EQ(span.getKey(), 7u);
    EXPECT_EQ(span.getPosition(), 1000);
    EXPECT_EQ(log.text(), "");  // success writes no line
}

// A read delivers the smaller of the size asked for and what is left up to the span's end: at 1040
// that is 1000 + 150 - 1040 = 110 of 500 bytes. The limit must be applied while the size is still
// unsigned, because UINT64_MAX turned into a signed number is -1.
TEST_F(SpanFileTest, ReadStopsAtSpanEnd) {
    CacheSpan span = makeSpanWithFile(7, 1000, 150);
    const std::string bytes = contentBytes(7, 1000, 150);
    struct Row {
        int64_t position;
        uint64_t size;
        int64_t expected;
    } rows[] = {
            {1040, 500, 110},       // to the span's end from the middle
            {1040, 20, 20},         // as asked
            {1000, 150, 150},       // the whole span
            {1149, 1, 1},           // the last byte
            {1149, UINT64_MAX, 1},  // a size that does not fit a signed number
            {1000, 0, 0},           // nothing asked, nothing read
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "read at " << row.position << ", size " << row.size);
        // The buffer is longer than the whole span and filled with a marker, so bytes written past
        // the reported count show up in the check of the remainder.
        std::string buffer(200, '\x55');
        int64_t before = span.getLastAccessTimeStamp();
        std::string oldName = text(span.getFileName());
        ASSERT_EQ(span.read(row.position, &buffer[0], row.size), row.expected);
        size_t n = static_cast<size_t>(row.expected);
        EXPECT_EQ(buffer.substr(0, n), bytes.substr(static_cast<size_t>(row.position - 1000), n));
        EXPECT_EQ(buffer.substr(n), std::string(200 - n, '\x55'));  // nothing beyond
        // Every read restamps and renames, length unchanged.
        EXPECT_EQ(span.getLength(), 150);
        EXPECT_GE(span.getLastAccessTimeStamp(), before);
        std::string name = spanName(7, 1000, 150, span.getLastAccessTimeStamp());
        EXPECT_EQ(text(span.getFileName()), name);
        EXPECT_EQ(readFile(name), bytes);
        // A read leaves the length alone, so a read in the same microsecond as the previous stamp
        // yields the same name again. That file must then exist, and only a changed name can be
        // checked for absence.
        if (name != oldName) {
            EXPECT_FALSE(fileExists(oldName));
        }
    }
    EXPECT_EQ(listSpanFiles().size(), 1u);
}

// Offsets into a span file are 64-bit on every ABI: a span of more than 4 GiB
// (a sparse file) at a position beyond 2^32 reads past its 4 GiB mark and
// takes an append there.
TEST_F(SpanFileTest, ReadsAndAppendsPastFourGiBIntoTheFile) {
    const int64_t position = int64_t{1} << 40;
    const int64_t tailOffset = (int64_t{1} << 32) + 1000;
    const int64_t length = tailOffset + 100;
    const std::string tail = contentBytes(7, position + tailOffset, 100);
    std::string name = spanName(7, position, length, 5);
    int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Writing only at the tail leaves a hole before it, so the file takes little space and still
    // has exactly length bytes, 4294968396. A size that differed from the length would make the
    // later write refuse the file or cut it.
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), tailOffset), 100);
    close(fd);
    CacheSpan span(7, position, length, 5, String8(name.c_str()));

    std::string buffer(200, '\x55');
    // Only 60 bytes remain past the first 40 of the tail. An offset cut to 32 bits would turn
    // 4294968336 into 1040, which lies in the hole and would deliver zeros.
    ASSERT_EQ(span.read(position + tailOffset + 40, &buffer[0], buffer.size()), 60);
    EXPECT_EQ(buffer.substr(0, 60), tail.substr(40));
    EXPECT_EQ(span.getLength(), length);

    const std::string more = contentBytes(7, position + length, 10);
    ASSERT_EQ(span.write(more.data(), more.size()), 10);
    EXPECT_EQ(span.getLength(), length + 10);
    name = text(span.getFileName());
    EXPECT_EQ(name, spanName(7, position, length + 10, span.getLastAccessTimeStamp()));
    EXPECT_EQ(fileSize(name), length + 10);
    // This read crosses the seam between old and new bytes: 5 from the end of the tail and the 10
    // just appended, 15 in all.
    ASSERT_EQ(span.read(position + length - 5, &buffer[0], buffer.size()), 15);
    EXPECT_EQ(buffer.substr(0, 15), tail.substr(95) + more);
    EXPECT_EQ(listSpanFiles().size(), 1u);
}

TEST_F(SpanFileTest, ZeroByteWriteCreatesTheFileAndRenamesIt) {
    CacheSpan span(7, 0);
    int64_t created = span.getLastAccessTimeStamp();
    char unused = 0;
    // Writing nothing counts as success and returns 0, whereas a failure returns -1. The file is
    // created and the span restamped all the same.
    EXPECT_EQ(span.write(&unused, 0), 0);
    EXPECT_EQ(span.getLength(), 0);
    EXPECT_GE(span.getLastAccessTimeStamp(), created);
    std::string name = spanName(7, 0, 0, span.getLastAccessTimeStamp());
    EXPECT_EQ(text(span.getFileName()), name);
    EXPECT_EQ(fileSize(name), 0);
    EXPECT_EQ(listSpanFiles().size(), 1u);
}

TEST_F(SpanFileTest, ReadOfDeletedFileFailsAndChangesNothing) {
    CacheSpan span = makeSpanWithFile(7, 0, 100, 5);
    std::string name = text(span.getFileName());
    ASSERT_EQ(unlink(name.c_str()), 0);

    LogCapture log;
    char buffer[10];
    EXPECT_EQ(span.read(0, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   errorLine("CacheSpan.read(), The reading file is not opened.")});
    EXPECT_EQ(span.getLength(), 100);
    // renameFile() sets a new stamp even when the rename itself fails, so the unchanged 5 shows
    // that a failed open ends the read before that step.
    EXPECT_EQ(span.getLastAccessTimeStamp(), 5);
    EXPECT_EQ(text(span.getFileName()), name);
    EXPECT_TRUE(listDir().empty());
}

TEST_F(SpanFileTest, ReadOfShortenedFileDeliversOnlyWhatTheFileHolds) {
    CacheSpan span = makeSpanWithFile(7, 1000, 100, 5);
    const std::string bytes = contentBytes(7, 1000, 100);
    std::string name = text(span.getFileName());
    ASSERT_EQ(truncate(name.c_str(), 60), 0);

    // Past the bytes the file still holds: nothing delivered, span unchanged.
    LogCapture log;
    std::string buffer(100, '\0');
    // Offset 70 lies within the 100 bytes the record claims, so the span's own limit lets the
    // request through. It is the file, now 60 bytes long, that has nothing to give there.
    EXPECT_EQ(span.read(1070, &buffer[0], 10), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{errorLine(
                                   "CacheSpan.read(), The reading file could not be read.")});
    EXPECT_EQ(span.getLastAccessTimeStamp(), 5);
    EXPECT_EQ(text(span.getFileName()), name);
    EXPECT_TRUE(fileExists(name));

    // Across the new end: the bytes that are there, never a count of missing ones.
    EXPECT_EQ(span.read(1040, &buffer[0], 100), 20);
    // From offset 40 the record promises 60 bytes and the file holds 20, so the count must come
    // from what was actually read.
    EXPECT_EQ(buffer.substr(0, 20), bytes.substr(40, 20));
    EXPECT_EQ(fileSize(text(span.getFileName())), 60);
}

TEST_F(SpanFileTest, WriteNeverRecreatesTheMissingFileOfASpanWithBytes) {
    CacheSpan span = makeSpanWithFile(7, 0, 100, 5);
    std::string name = text(span.getFileName());
    ASSERT_EQ(unlink(name.c_str()), 0);

    LogCapture log;
    std::string bytes = contentBytes(7, 100, 10);
    // For a span of length 0 a write creates a missing file; for one that already has bytes, the
    // missing file is an error.
    EXPECT_EQ(span.write(bytes.data(), bytes.size()), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{errorLine(
                                   "CacheSpan.write(), The writing file is not opened.")});
    // A fresh file would put these bytes at offset 0, where position 0's belong.
    EXPECT_TRUE(listDir().empty());
    EXPECT_EQ(span.getLength(), 100);
    EXPECT_EQ(span.getLastAccessTimeStamp(), 5);
    EXPECT_EQ(text(span.getFileName()), name);
}

// An append to a file that is too short would put the byte for position 100 at offset 60, or at 0
// in the emptied one, and later reads would return wrong data for the positions in between. The
// write therefore fails before it touches the file or the record.
TEST_F(SpanFileTest, WriteRefusesAFileWhoseSizeIsNotTheLength) {
    struct Row {
        const char* name;
        off_t fileSize;
    } rows[] = {{"shortened", 60}, {"emptied", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        emptyCacheDir();
        CacheSpan span = makeSpanWithFile(7, 0, 100, 5);
        std::string name = text(span.getFileName());
        ASSERT_EQ(truncate(name.c_str(), row.fileSize), 0);

        LogCapture log;
        EXPECT_EQ(span.write("0123456789", 10), -1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{errorLine(
                                       "CacheSpan.write(), The writing file is not opened.")});
        EXPECT_EQ(fileSize(name), row.fileSize);
        EXPECT_EQ(span.getLength(), 100);
        EXPECT_EQ(span.getLastAccessTimeStamp(), 5);
        EXPECT_EQ(text(span.getFileName()), name);
    }
}

// A process that ends between an append and its rename leaves the file longer
// than the length in its name; the bytes up to that length are still the
// span's, so the next append cuts the rest off and goes on.
TEST_F(SpanFileTest, WriteCutsBackAFileLongerThanTheSpanAndAppends) {
    struct Row {
        const char* name;
        size_t length;  // the span's, as its name says
        size_t tail;    // bytes the file holds past it
    } rows[] = {{"a tail of true bytes", 100, 30},
                {"one byte more", 100, 1},
                {"an empty span with bytes", 0, 40}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        emptyCacheDir();
        CacheSpan span = makeSpanWithFile(7, 0, row.length, 5);
        std::string name = text(span.getFileName());
        // With the first row the name says 100 bytes and the file holds 130, the last 30 of them
        // 'x'. After the write it must hold 110: the cut takes away the whole tail before the 10
        // new bytes go in at offset 100.
        ASSERT_TRUE(writeFile(name, contentBytes(7, 0, row.length) + std::string(row.tail, 'x')));

        LogCapture log;
        std::string bytes = contentBytes(7, static_cast<int64_t>(row.length), 10);
        EXPECT_EQ(span.write(bytes.data(), bytes.size()), 10);
        // The line is logged at error level although the write succeeds, so an error line from
        // write() does not by itself mean that bytes were refused.
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                       errorLine("CacheSpan.write(), The writing file is "
                                                 "longer than the span and thus is cut back.")});
        EXPECT_EQ(span.getLength(), static_cast<int64_t>(row.length) + 10);
        EXPECT_EQ(readFile(text(span.getFileName())), contentBytes(7, 0, row.length + 10));
        EXPECT_EQ(listSpanFiles().size(), 1u);
    }
}

TEST_F(SpanFileTest, WriteFailsWhenTheCacheDirectoryIsMissing) {
    CacheSpan span(7, 0);
    std::string name = text(span.getFileName());
    int64_t time = span.getLastAccessTimeStamp();
    std::string dir = cacheDir();
    // The final slash is taken off before the path is handed to removeTree().
    removeTree(dir.substr(0, dir.size() - 1));

    LogCapture log;
    EXPECT_EQ(span.write("abc", 3), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{errorLine(
                                   "CacheSpan.write(), The writing file is not opened.")});
    EXPECT_EQ(span.getLength(), 0);
    EXPECT_EQ(span.getLastAccessTimeStamp(), time);
    EXPECT_EQ(text(span.getFileName()), name);
    EXPECT_FALSE(fileExists(dir));  // the library never makes the directory
}

// What a child process found out about a span after a write.
struct WriteOutcome {
    // The record travels from the child to the parent as raw bytes, so it may hold only plain
    // values. A std::string member would carry a pointer that means nothing in the other process,
    // hence the fixed array for the name.
    int64_t result;
    int64_t length;
    int64_t time;
    char fileName[android::kFileNameBufferSize];
};

// Runs writes of span in a child whose files may grow to at most limit bytes,
// with SIGXFSZ ignored so that the device's refusal shows as a short write.
// Sets *log to the lines the child logged.
std::vector<WriteOutcome> writeUnderFileSizeLimit(const CacheSpan& span, rlim_t limit,
                                                  const std::vector<std::string>& writes,
                                                  std::vector<std::string>* log = nullptr) {
    // The writes change the span only in the child's memory, so the parent's object keeps its old
    // length, time and name. What happened has to come back through the output, one WriteOutcome
    // per write, in order.
    ChildResult child = runInChild([&](int out) {
        // The limit applies to the whole process and to the size a file may reach, not to the
        // bytes of one write. Lowering the hard limit too generally cannot be undone, which would
        // spoil later tests if it were done in the parent.
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
        for (const std::string& bytes : writes) {
            WriteOutcome outcome = {};
            outcome.result = span.write(bytes.data(), bytes.size());
            outcome.length = span.getLength();
            outcome.time = span.getLastAccessTimeStamp();
            snprintf(outcome.fileName, sizeof(outcome.fileName), "%s", span.getFileName().c_str());
            if (!writeAll(out, reinterpret_cast<const char*>(&outcome), sizeof(outcome))) return 3;
        }
        return 0;
    });
    EXPECT_EQ(child.status, 0) << "child status " << child.status;
    std::vector<WriteOutcome> outcomes;
    // Only complete records are taken; a cut-off last one is dropped, and callers notice it by
    // checking the number of outcomes before they index into them.
    for (size_t at = 0; at + sizeof(WriteOutcome) <= child.output.size(); at += sizeof(WriteOutcome)) {
        WriteOutcome outcome;
        // The output is a plain run of bytes with no promise of alignment, so each record is
        // copied out instead of being read in place through a cast pointer.
        memcpy(&outcome, child.output.data() + at, sizeof(outcome));
        outcomes.push_back(outcome);
    }
    if (log != nullptr) *log = child.logLines();
    return outcomes;
}

TEST_F(SpanFileTest, ShortWriteStoresWhatTheDeviceTookAndSaysSo) {
    CacheSpan span = makeSpanWithFile(7, 0, 3000, 5);
    const std::string bytes = contentBytes(7, 0, 5100);
    const std::string firstName = text(span.getFileName());

    LogCapture log;  // what the platform's log prints in the child lands here
    std::vector<std::string> lines;
    // The file starts with 3000 bytes and may grow to 4096, so the first write has room for 4096 -
    // 3000 = 1096 of its 2000 bytes. The second finds the file full.
    std::vector<WriteOutcome> outcomes = writeUnderFileSizeLimit(
            span, 4096, {bytes.substr(3000, 2000), bytes.substr(5000, 100)}, &lines);
    log.restore();
    ASSERT_EQ(outcomes.size(), 2u);

    // The device took 1096 of 2000 bytes: they are counted and the file renamed.
    const WriteOutcome& partial = outcomes[0];
    EXPECT_EQ(partial.result, 1096);
    EXPECT_EQ(partial.length, 4096);
    EXPECT_GE(partial.time, 5);
    std::string secondName = spanName(7, 0, 4096, partial.time);
    EXPECT_EQ(std::string(partial.fileName), secondName);
    EXPECT_EQ(readFile(secondName), bytes.substr(0, 4096));
    EXPECT_FALSE(fileExists(firstName));
    // The line is searched for among all of the child's lines, because the refused second write
    // may log something of its own.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        errorLine("CacheSpan.write(), The writing file took 1096 of 2000 bytes.")),
              lines.end());

    // At the limit the device takes nothing: -1, the span and its file as they were.
    const WriteOutcome& refused = outcomes[1];
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.length, 4096);
    EXPECT_EQ(refused.time, partial.time);
    EXPECT_EQ(std::string(refused.fileName), secondName);
    EXPECT_EQ(fileSize(secondName), 4096);
    EXPECT_EQ(listSpanFiles().size(), 1u);
}

TEST_F(SpanFileTest, FirstWriteRefusedByTheDeviceCountsNothing) {
    CacheSpan span(7, 0);
    const std::string firstName = text(span.getFileName());
    LogCapture log;
    std::vector<WriteOutcome> outcomes = writeUnderFileSizeLimit(span, 0, {"abc"});
    log.restore();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, -1);
    EXPECT_EQ(outcomes[0].length, 0);
    // The parent's span never saw the child's write, so its stamp serves as the value from before,
    // and an equal stamp means the refused write did not restamp.
    EXPECT_EQ(outcomes[0].time, span.getLastAccessTimeStamp());
    EXPECT_EQ(std::string(outcomes[0].fileName), firstName);
    // Whatever file the append left behind holds nothing.
    for (const std::string& name : listSpanFiles()) EXPECT_EQ(fileSize(cachePath(name)), 0);
}

TEST_F(SpanFileTest, RenameOfAVanishedFileLogsTheOldName) {
    CacheSpan span = makeSpanWithFile(7, 0, 10, 5);
    std::string name = text(span.getFileName());
    ASSERT_EQ(unlink(name.c_str()), 0);

    LogCapture log;
    int64_t before = nowMicros();
    // The stamp is taken before the rename is tried. After a failure the record therefore holds
    // the new time while its name still carries 5, and code that needs the file must go by the
    // name and not rebuild it from the fields.
    span.renameFile();
    EXPECT_EQ(log.lines(), std::vector<std::string>{errorLine(
                                   " CacheSpan.renameFile(), Error renaming the file : " + name)});
    EXPECT_GE(span.getLastAccessTimeStamp(), before);
    EXPECT_EQ(text(span.getFileName()), name);
    EXPECT_TRUE(listDir().empty());
}

TEST_F(SpanFileTest, FailedRenameKeepsTheNameOfTheFileThatHoldsTheBytes) {
    CacheSpan span = makeSpanWithFile(7, 0, 100, 5);
    const std::string bytes = contentBytes(7, 0, 110);
    const std::string name = text(span.getFileName());

    // The clock is fixed, so the name the rename takes is known; a directory
    // holds that name, as when something else has taken it.
    const int64_t time = 1700000000123456;
    // The rename builds its target from key, position, length and the new time, so this is exactly
    // the name it will try. A regular file cannot be renamed onto a directory, and the call fails.
    const std::string taken = spanName(7, 0, 100, time);
    ASSERT_EQ(0, mkdir(taken.c_str(), 0755));
    // The clock counts nanoseconds and the stamp microseconds, so the factor of 1000 makes the
    // library's division give back exactly the chosen time.
    gFixedClockNanos = time * 1000;
    LogCapture log;
    span.renameFile();
    log.restore();
    // The clock must run again before the write below, which would otherwise take the same fixed
    // stamp.
    gFixedClockNanos = 0;
    ASSERT_EQ(0, rmdir(taken.c_str()));
    std::vector<std::string> lines = log.lines();

    EXPECT_EQ(time, span.getLastAccessTimeStamp());
    EXPECT_EQ(lines, std::vector<std::string>{errorLine(
                             " CacheSpan.renameFile(), Error renaming the file : " + name)});
    EXPECT_EQ(text(span.getFileName()), name);
    EXPECT_EQ(readFile(name), bytes.substr(0, 100));

    // The bytes are still found: a write appends to that file, a read reads it.
    ASSERT_EQ(span.write(bytes.data() + 100, 10), 10);
    std::string buffer(110, '\0');
    ASSERT_EQ(span.read(0, &buffer[0], buffer.size()), 110);
    EXPECT_EQ(buffer, bytes);
    EXPECT_EQ(text(span.getFileName()), spanName(7, 0, 110, span.getLastAccessTimeStamp()));
    // listDir() gives bare names, so the directory is cut off the span's path before comparing. A
    // single entry shows that the second rename moved the old file and that nothing remains under
    // the name that was taken.
    EXPECT_EQ(listDir(),
              std::vector<std::string>{text(span.getFileName()).substr(cacheDir().size())});
}

}  // namespace
