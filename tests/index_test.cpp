// Tests of the content index and the index file: the exact bytes that save
// writes, what load makes of every kind of file, the log lines, and that a
// save which fails part way leaves the previous index file as it was.
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <map>
#include <utility>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ChildProcess.h"
#include "LogCapture.h"

namespace localcache_test {
namespace {

using android::CachedContent;
using android::CachedContentIndex;
using android::CacheSpan;
using android::String8;

// This key lies below 2^63 and the next two above it, so code that parsed, sorted or printed keys
// as signed numbers would go wrong on the latter two.
constexpr uint64_t kAbcKey = 4220206313085259313ULL;        // "abc"
constexpr uint64_t kMp4Key = 11619623959597418146ULL;       // "file:///sdcard/a.mp4"
constexpr uint64_t kEmptyUriKey = 11160318154034397263ULL;  // ""

// The count comes first, then a key and a size for each record, a number to a line. The lines take
// 2 + 20 + 8 + 21 + 8 = 59 bytes with their line feeds.
const std::string kTwoContents = "2\n4220206313085259313\n1048576\n11619623959597418146\n5000000\n";

// Returned as a std::string so that a test can append to it, as tempPath() + "/keep" does.
std::string tempPath() {
    return android::kIndexTempFileName;
}

// Copies the index into a plain map of key to size, which can be compared whole, and checks on the
// way that each record is filed under its own key.
std::map<uint64_t, int64_t> contentsOf(const CachedContentIndex& index) {
    std::map<uint64_t, int64_t> result;
    for (const auto& entry : index.getContents()) {
        EXPECT_EQ(entry.first, entry.second.getKey());
        result[entry.first] = entry.second.getSize();
    }
    return result;
}

// Gives both sides of a comparison as text, so that a failed test shows the numbers. {{7, 100},
// {8, -5}} becomes "{ 7:100 8:-5 }" and an empty map "{ }".
std::string describe(const std::map<uint64_t, int64_t>& contents) {
    std::string text = "{";
    for (const auto& entry : contents) {
        text += " " + std::to_string(entry.first) + ":" + std::to_string(entry.second);
    }
    return text + " }";
}

// The log lines that start with the given text.
std::vector<std::string> linesStartingWith(const LogCapture& log, const std::string& start) {
    std::vector<std::string> result;
    for (const std::string& line : log.lines()) {
        // compare() cuts the range at the end of the line, so a line shorter than the start text
        // is simply unequal.
        if (line.compare(0, start.size(), start) == 0) result.push_back(line);
    }
    return result;
}

// A span of key at position whose file name follows the span file format.
CacheSpan makeSpan(uint64_t key, int64_t position, int64_t length) {
    // The name is built from the same key, position, length and last number as the span below, so
    // the two agree. No span file is created: these tests need spans in memory alone.
    char name[android::kFileNameBufferSize];
    CacheSpan::formatFileName(name, key, position, length, 5);
    return CacheSpan(key, position, length, 5, String8(name));
}

class IndexTest : public CacheDirTest {};

// ---------------------------------------------------------------------------
// The bytes of saved files

TEST_F(IndexTest, SavesTwoContentsAsExactBytesInKeyOrder) {
    CachedContentIndex index;
    // Added in the opposite order of their keys: the file still lists the
    // smaller key first.
    index.getOrAddContent(String8("file:///sdcard/a.mp4"), 5000000);
    // Capture starts after the first add, so the line checked below comes from the save that the
    // second add makes.
    LogCapture log;
    // The test has no call to save(): getOrAddContent writes the index itself when it adds a
    // content.
    index.getOrAddContent(String8("abc"), 1048576);
    log.restore();

    EXPECT_EQ(kTwoContents, readFile(indexPath()));
    EXPECT_EQ(59u, kTwoContents.size());
    // The save writes under the temporary name and renames that file over the index file, so after
    // a success the temporary name is gone.
    EXPECT_FALSE(fileExists(tempPath()));
    EXPECT_TRUE(log.contains(
            "D/LocalCache: CachedContentIndex.save(), The local cache stores 2 contents."));
}

TEST_F(IndexTest, SavesEmptyIndexAsTwoBytes) {
    CachedContentIndex index;
    LogCapture log;
    // An index without contents is still a valid file: the count line stands alone, and load reads
    // it back as 0 contents without an error.
    EXPECT_TRUE(index.save());
    log.restore();

    EXPECT_EQ("0\n", readFile(indexPath()));
    EXPECT_FALSE(fileExists(tempPath()));
    EXPECT_EQ(
            std::vector<std::string>{
                    "D/LocalCache: CachedContentIndex.save(), The local cache stores 0 contents."},
            log.lines());
}

TEST_F(IndexTest, SavesHighKeysUnsignedAndNegativeSizesSigned) {
    CachedContentIndex index;
    // addContent changes memory alone, unlike getOrAddContent, so one explicit save writes all
    // five records. They are added out of order to show that the file's order comes from the keys.
    index.addContent(UINT64_MAX, INT64_MIN);
    index.addContent(kEmptyUriKey, -1);
    index.addContent(0, INT64_MAX);
    // This key and the next stand on either side of 2^63. In signed order the next one would be
    // the smallest of all; the file must list it after this one.
    index.addContent(9223372036854775807ULL, 0);
    index.addContent(9223372036854775808ULL, -9223372036854775807LL);
    ASSERT_TRUE(index.save());

    EXPECT_EQ(
            "5\n"
            "0\n9223372036854775807\n"
            "9223372036854775807\n0\n"
            "9223372036854775808\n-9223372036854775807\n"
            "11160318154034397263\n-1\n"
            "18446744073709551615\n-9223372036854775808\n",
            readFile(indexPath()));
}

TEST_F(IndexTest, SaveReplacesAnOlderLongerFile) {
    // The old file has 14 + 1000 bytes and the new one 8. Writing in place without cutting the
    // file back would leave the old tail behind the new record.
    ASSERT_TRUE(writeFile(indexPath(), "3\n1\n1\n2\n2\n3\n3\n" + std::string(1000, '\n')));
    CachedContentIndex index;
    index.addContent(7, 100);
    ASSERT_TRUE(index.save());
    EXPECT_EQ("1\n7\n100\n", readFile(indexPath()));
}

TEST_F(IndexTest, SaveThenLoadGivesTheSameContentsWithoutSpans) {
    CachedContentIndex saved;
    // The sizes include 0, -1 and both ends of int64_t, and the keys both ends of uint64_t: the
    // round trip must keep each value as it is, without a check that a size makes sense.
    const std::map<uint64_t, int64_t> expected = {{0, 0},
                                                  {1, -1},
                                                  {kAbcKey, 1048576},
                                                  {kMp4Key, 5000000},
                                                  {kEmptyUriKey, INT64_MIN},
                                                  {UINT64_MAX, INT64_MAX},
                                                  {1ULL << 63, 12345}};
    for (const auto& entry : expected) saved.addContent(entry.first, entry.second);
    // Spans are not saved: the scan brings them back from their file names.
    saved.getContent(kAbcKey)->getOrAddSpan(0);
    ASSERT_TRUE(saved.save());
    // Kept to compare with the file after the load, since the load must leave it byte for byte the
    // same.
    const std::string bytes = readFile(indexPath());

    CachedContentIndex loaded;
    loaded.load();
    EXPECT_EQ(describe(expected), describe(contentsOf(loaded)));
    // The content of "abc" had a span when it was saved, yet comes back with none, because a
    // record holds just a key and a size.
    for (const auto& entry : loaded.getContents()) EXPECT_EQ(0u, entry.second.getNumSpans());
    // load never writes the file.
    EXPECT_EQ(bytes, readFile(indexPath()));
    EXPECT_FALSE(fileExists(tempPath()));
}

// ---------------------------------------------------------------------------
// Loading

struct LoadCase {
    const char* what;
    std::string text;
    // The records read before the load stopped, which may be fewer than the count announces.
    std::map<uint64_t, int64_t> contents;
    // Kept as text because it is the number the file states, not the number of records found: up
    // to 18446744073709551615, or "3" for a file that holds a single record. A count that cannot
    // be read is logged as "0".
    std::string countLogged;  // the count in the "has %zu contents" line
    // Records are numbered from 1, after the count. If "8" in the second record has no size behind
    // it, this is 2.
    int failedRecord;         // the record named by the error line, 0 for none
};

// The rules behind the rows: white space of any kind and amount separates numbers, and a plus sign
// or leading zeros are accepted. The count limits how many records are read. The first record that
// is incomplete, malformed or out of range ends the load, and the records before it stay. An
// unreadable count acts as 0 and logs no error.
TEST_F(IndexTest, LoadReadsEveryVariantOfTheFile) {
    const std::map<uint64_t, int64_t> two = {{kAbcKey, 1048576}, {kMp4Key, 5000000}};
    // In the row "100x" the size 100 still counts for record 1, and the x then fails as the key of
    // record 2. The zero byte row passes its length, 16, since a plain literal would end at that
    // byte. In the first row that straddles two reads, 1 + 4092 + 1 = 4094 bytes precede the key,
    // so "12" ends the first 4096 bytes and "3456" starts the next. In the last row 4087 bytes
    // precede the key, so 9 of its 20 digits fall into the first read.
    const std::vector<LoadCase> cases = {
            {"as saved", kTwoContents, two, "2", 0},
            {"single spaces", "2 4220206313085259313 1048576 11619623959597418146 5000000", two,
             "2", 0},
            {"tabs", "2\t4220206313085259313\t1048576\t11619623959597418146\t5000000\t", two, "2",
             0},
            {"CR LF", "2\r\n4220206313085259313\r\n1048576\r\n11619623959597418146\r\n5000000\r\n",
             two, "2", 0},
            {"no final line feed", "2\n4220206313085259313\n1048576\n11619623959597418146\n5000000",
             two, "2", 0},
            {"blank lines and leading white space",
             "\n\n  2\n\n\v4220206313085259313\f\n 1048576\n\n11619623959597418146\n\t5000000\n\n",
             two, "2", 0},
            {"leading zeros and plus signs",
             "+002\n04220206313085259313\n+1048576\n+11619623959597418146\n0005000000\n", two, "2",
             0},
            {"records in descending key order",
             "2\n11619623959597418146\n5000000\n4220206313085259313\n1048576\n", two, "2", 0},
            {"a key twice keeps the first size",
             "3\n7\n100\n7\n200\n8\n-5\n",
             {{7, 100}, {8, -5}},
             "3",
             0},
            {"extremes",
             "3\n0\n-9223372036854775808\n18446744073709551615\n9223372036854775807\n"
             "9223372036854775808\n-0\n",
             {{0, INT64_MIN}, {UINT64_MAX, INT64_MAX}, {1ULL << 63, 0}},
             "3",
             0},
            {"count below the records", "1\n7\n100\n8\n200\n", {{7, 100}}, "1", 0},
            {"count 0 with records", "0\n7\n100\n", {}, "0", 0},
            {"ends before a key", "3\n7\n100\n", {{7, 100}}, "3", 2},
            {"ends after a key", "2\n7\n100\n8\n", {{7, 100}}, "2", 2},
            {"ends after the count", "1\n", {}, "1", 1},
            {"key is not a number", "2\n7\n100\nkey\n200\n", {{7, 100}}, "2", 2},
            {"size is not a number", "2\n7\n100\n8\nsize\n", {{7, 100}}, "2", 2},
            {"a sign alone", "1\n+\n100\n", {}, "1", 1},
            {"text right after a size", "2\n7\n100x\n8\n200\n", {{7, 100}}, "2", 2},
            {"key above 64 bits", "2\n7\n100\n18446744073709551616\n200\n", {{7, 100}}, "2", 2},
            // 21 digits are more than 64 bits hold, even where the first 20 fit.
            {"a 21-digit key", "2\n7\n100\n100000000000000000000\n5\n", {{7, 100}}, "2", 2},
            {"negative key", "1\n-1\n100\n", {}, "1", 1},
            {"size above INT64_MAX", "1\n7\n9223372036854775808\n", {}, "1", 1},
            {"size below INT64_MIN", "1\n7\n-9223372036854775809\n", {}, "1", 1},
            {"many-digit key",
             "1\n000000000000000000000000000000000000000000007\n1\n",
             {{7, 1}},
             "1",
             0},
            {"huge count ends at once",
             "18446744073709551615\n7\n100\n",
             {{7, 100}},
             "18446744073709551615",
             2},
            {"count above 64 bits", "18446744073709551616\n7\n100\n", {}, "0", 0},
            {"a 21-digit count", "100000000000000000000\n7\n100\n", {}, "0", 0},
            {"negative count", "-1\n7\n100\n", {}, "0", 0},
            {"count is not a number", "two\n7\n100\n", {}, "0", 0},
            {"empty file", "", {}, "0", 0},
            {"only white space", " \r\n\t\n", {}, "0", 0},
            {"a zero byte", std::string("2\n7\n100\n\0\n8\n200\n", 16), {{7, 100}}, "2", 2},
            // The file is read 4 KiB at a time; a number may straddle two reads.
            {"a key across two reads of the file",
             "1" + std::string(4092, ' ') + "\n123456\n-5\n",
             {{123456, -5}},
             "1",
             0},
            {"leading zeros longer than one read",
             "1\n" + std::string(5000, '0') + "18446744073709551615\n1\n",
             {{UINT64_MAX, 1}},
             "1",
             0},
            {"a key above 64 bits across two reads",
             "1" + std::string(4085, ' ') + "\n18446744073709551616\n1\n",
             {},
             "1",
             1},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a directory without leftovers, because the listing below must show the
        // index file and nothing else.
        emptyCacheDir();
        ASSERT_TRUE(writeFile(indexPath(), c.text));
        CachedContentIndex index;
        LogCapture log;
        index.load();
        log.restore();

        EXPECT_EQ(describe(c.contents), describe(contentsOf(index)));
        // Exactly one count line is expected for each row, also where the count is unreadable or a
        // record fails later.
        EXPECT_EQ(
                std::vector<std::string>{
                        "D/LocalCache: CachedContentIndex.load(), The local cache has " +
                        c.countLogged + " contents."},
                linesStartingWith(log, "D/LocalCache: CachedContentIndex.load()"));
        // Stays empty for a row without a failed record, so an unexpected error line fails the row
        // too.
        std::vector<std::string> errors;
        if (c.failedRecord != 0) {
            errors.push_back("E/LocalCache: CachedContentIndex.load(), Record " +
                             std::to_string(c.failedRecord) +
                             " of the index file could not be read.");
        }
        EXPECT_EQ(errors, linesStartingWith(log, "E/"));
        // A damaged file is left as found: the load neither repairs nor removes it.
        EXPECT_EQ(c.text, readFile(indexPath()));
        EXPECT_EQ(std::vector<std::string>{"CachedContents.index"}, listDir());

        // The library's record reader over the text in memory, as a tool
        // reads a pulled index, finds the same count and records and stops
        // alike.
        android::IndexRecordReader records(c.text.data(), c.text.size());
        // The reader hands out a repeated key each time it occurs, and emplace keeps the first
        // size, which is how the index treats it: 7 with 100 and then 200 stays 100.
        std::map<uint64_t, int64_t> read;
        uint64_t key;
        int64_t size;
        while (records.readRecord(&key, &size)) read.emplace(key, size);
        // A count that cannot be read also gives 0 here, so getCount() alone does not tell "two"
        // from "0"; hasCount() does.
        EXPECT_EQ(c.countLogged, std::to_string(records.getCount()));
        // Of the texts whose count is 0, only those that say so have one.
        EXPECT_EQ(c.countLogged != "0" || c.text.compare(0, 1, "0") == 0, records.hasCount());
        EXPECT_EQ(describe(c.contents), describe(read));
        // Uses the numbering of the error line, with 0 when all the records the count asks for
        // were read.
        EXPECT_EQ(static_cast<uint64_t>(c.failedRecord), records.getUnreadRecord());
        // Once stopped, the reader must stay stopped, even where more text follows, as with a
        // count of 1 before two records.
        EXPECT_FALSE(records.readRecord(&key, &size)) << "a record after the last one";
    }
}

TEST_F(IndexTest, LoadOfAHugeCountEndsAtOnce) {
    // The count is the largest 64-bit number but two records follow. A load that looped to the
    // count after the text ran out, or reserved room for it, would not get through.
    ASSERT_TRUE(writeFile(indexPath(), "18446744073709551615\n7\n100\n8\n200\n"));
    // In a child with an alarm, so that a load that runs on fails the test
    // instead of hanging it.
    ChildResult child = runInChild([] {
        // SIGALRM ends a process that does not handle it, so a child still loading after 10
        // seconds dies and its status is not 0.
        alarm(10);
        CachedContentIndex index;
        index.load();
        // The child reports through its exit status: 0 means that both records before the end of
        // the text were kept.
        return index.getNumContents() == 2 ? 0 : 1;
    });
    EXPECT_EQ(0, child.status) << child.log;
    EXPECT_EQ(
            std::vector<std::string>{
                    "E/LocalCache: CachedContentIndex.load(), Record 3 of the index "
                    "file could not be read."},
            errorLines(child.log));
}

TEST_F(IndexTest, LoadLogsTheCountBeforeEachContent) {
    ASSERT_TRUE(writeFile(indexPath(), kTwoContents));
    CachedContentIndex index;
    LogCapture log;
    index.load();
    log.restore();
    // The whole log is compared, so the order counts: the count is logged before the first record
    // is read, and then each content logs itself as it is created, in file order.
    EXPECT_EQ((std::vector<std::string>{
                      "D/LocalCache: CachedContentIndex.load(), The local cache has 2 contents.",
                      "D/LocalCache: CachedContent(), key = 4220206313085259313, size = 1048576",
                      "D/LocalCache: CachedContent(), key = 11619623959597418146, size = 5000000"}),
              log.lines());
}

TEST_F(IndexTest, LoadOfAMissingFileAddsNothingAndCreatesNothing) {
    CachedContentIndex index;
    LogCapture log;
    index.load();
    log.restore();
    EXPECT_EQ(0u, index.getNumContents());
    // A missing file differs from an empty one: it gives this error and no count line, while an
    // empty file gives a count of 0 and no error.
    EXPECT_EQ(
            std::vector<std::string>{
                    "E/LocalCache: CacheContentIndex.load(). The index file could not be opened."},
            log.lines());
    EXPECT_TRUE(listDir().empty());
}

TEST_F(IndexTest, LoadKeepsContentsAlreadyInTheIndex) {
    CachedContentIndex index;
    // Key 7 is in memory with size 1 and a span before a file that gives it size 999 is loaded.
    index.addContent(7, 1);
    CachedContent* seven = index.getContent(7);
    CacheSpan span = makeSpan(7, 0, 10);
    seven->addSpan(&span);
    ASSERT_TRUE(writeFile(indexPath(), "2\n7\n999\n8\n2\n"));
    index.load();
    // The same address as before: load leaves an existing record in place instead of replacing it,
    // so pointers from getContent stay good, and the size and the span survive. Only key 8 is new.
    EXPECT_EQ(seven, index.getContent(7));
    EXPECT_EQ(1, seven->getSize());
    EXPECT_EQ(1u, seven->getNumSpans());
    ASSERT_NE(nullptr, index.getContent(8));
    EXPECT_EQ(2, index.getContent(8)->getSize());
}

// ---------------------------------------------------------------------------
// Finding and adding contents

TEST_F(IndexTest, GetOrAddContentAddsOnceAndKeepsTheFirstSize) {
    CachedContentIndex index;
    LogCapture log;
    CachedContent* added = index.getOrAddContent(String8("abc"), 1048576);
    log.restore();
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(kAbcKey, added->getKey());
    EXPECT_EQ(1048576, added->getSize());
    // The order shows the steps: the lookup fails, the content is created, and the index is saved
    // before the call returns.
    EXPECT_EQ(
            (std::vector<std::string>{
                    "D/LocalCache: CachedContentIndex.getOrAddContent(), could not find the "
                    "content "
                    "(4220206313085259313) and thus adds it in the cache.",
                    "D/LocalCache: CachedContent(), key = 4220206313085259313, size = 1048576",
                    "D/LocalCache: CachedContentIndex.save(), The local cache stores 1 contents."}),
            log.lines());
    EXPECT_EQ("1\n4220206313085259313\n1048576\n", readFile(indexPath()));

    // Found: same record, first size, and the file is not written again.
    ASSERT_TRUE(writeFile(indexPath(), "not rewritten"));
    LogCapture again;
    // The size 77 is ignored because the content is already there with 1048576. A caller that
    // needs the size must ask the returned content.
    CachedContent* found = index.getOrAddContent(String8("abc"), 77);
    again.restore();
    EXPECT_EQ(added, found);
    EXPECT_EQ(1048576, found->getSize());
    // No save line follows, since nothing changed that the file records.
    EXPECT_EQ(
            std::vector<std::string>{
                    "D/LocalCache: CachedContentIndex.getOrAddContent(), finds the "
                    "content (4220206313085259313) in the cache."},
            again.lines());
    EXPECT_EQ("not rewritten", readFile(indexPath()));
    EXPECT_EQ(1u, index.getNumContents());
}

TEST_F(IndexTest, GetOrAddContentFindsALoadedContentWithItsStoredSize) {
    ASSERT_TRUE(writeFile(indexPath(), kTwoContents));
    CachedContentIndex index;
    index.load();
    // The file knows the content by its key alone. The URI is hashed to that key again, finds the
    // loaded record, and the size passed here, 1, gives way to the stored 5000000.
    CachedContent* content = index.getOrAddContent(String8("file:///sdcard/a.mp4"), 1);
    EXPECT_EQ(kMp4Key, content->getKey());
    EXPECT_EQ(5000000, content->getSize());
    EXPECT_EQ(kTwoContents, readFile(indexPath()));
}

TEST_F(IndexTest, GetOrAddContentKeysAUriByItsBytesBeforeTheFirstZero) {
    CachedContentIndex index;
    CachedContent* plain = index.getOrAddContent(String8("abc"), 10);
    // The explicit length puts the zero byte and "def" into the string, yet the key comes from
    // "abc". So this finds the first content, and its size stays 10, not 20.
    CachedContent* withZero = index.getOrAddContent(String8("abc\0def", 7), 20);
    EXPECT_EQ(plain, withZero);
    EXPECT_EQ(kAbcKey, withZero->getKey());
    CachedContent* empty = index.getOrAddContent(String8(), 30);
    EXPECT_EQ(kEmptyUriKey, empty->getKey());
    // Nothing stands before the zero byte here, so the key is that of the empty URI and no third
    // content is added.
    EXPECT_EQ(empty, index.getOrAddContent(String8("\0abc", 4), 40));
    EXPECT_EQ(2u, index.getNumContents());
    // The content of the empty URI, with a key above 2^63, is written last.
    EXPECT_EQ("2\n4220206313085259313\n10\n11160318154034397263\n30\n", readFile(indexPath()));
}

// ---------------------------------------------------------------------------
// Removing spans

TEST_F(IndexTest, RemovingTheLastSpanErasesTheContentAndSaves) {
    CachedContentIndex index;
    index.addContent(7, 100);
    index.addContent(8, 200);
    CacheSpan span = makeSpan(7, 0, 10);
    // Key 8 gets no span on purpose: removing a span of key 7 must not sweep out other contents
    // that have none.
    index.getContent(7)->addSpan(&span);
    ASSERT_TRUE(writeFile(indexPath(), "stale"));

    LogCapture log;
    // removeSpan takes the span from its content and, when that leaves the content without spans,
    // erases the content and saves, as the file must no longer list it.
    index.removeSpan(span);
    log.restore();
    EXPECT_EQ(nullptr, index.getContent(7));
    EXPECT_NE(nullptr, index.getContent(8));
    EXPECT_EQ("1\n8\n200\n", readFile(indexPath()));
    EXPECT_EQ(
            std::vector<std::string>{
                    "D/LocalCache: CachedContentIndex.save(), The local cache stores 1 contents."},
            log.lines());
}

TEST_F(IndexTest, RemovingOneOfTwoSpansDoesNotSave) {
    CachedContentIndex index;
    index.addContent(7, 100);
    // Two spans side by side, bytes 0 to 9 and 10 to 19, so that one is left after the removal.
    CacheSpan first = makeSpan(7, 0, 10);
    CacheSpan second = makeSpan(7, 10, 10);
    index.getContent(7)->addSpan(&first);
    index.getContent(7)->addSpan(&second);
    ASSERT_TRUE(writeFile(indexPath(), "stale"));

    // Spans are matched by position only.
    index.removeSpan(CacheSpan(7, 10, 99, 12345, String8("another name")));
    ASSERT_NE(nullptr, index.getContent(7));
    EXPECT_EQ(1u, index.getContent(7)->getNumSpans());
    EXPECT_EQ(nullptr, index.getContent(7)->getSpan(10));
    EXPECT_NE(nullptr, index.getContent(7)->getSpan(0));
    // The content is still there and spans are not part of the file, so there is nothing to save.
    EXPECT_EQ("stale", readFile(indexPath()));
}

TEST_F(IndexTest, RemovingASpanOfAContentWithoutSpansErasesItAndSaves) {
    CachedContentIndex index;
    index.addContent(7, 100);
    CacheSpan span = makeSpan(7, 0, 10);
    LogCapture log;
    // The content has no span at position 0, which is logged as an error. The check for an empty
    // content still follows, so the content is erased and the index saved as in the ordinary case.
    index.removeSpan(span);
    log.restore();
    EXPECT_EQ(nullptr, index.getContent(7));
    EXPECT_EQ("0\n", readFile(indexPath()));
    EXPECT_TRUE(log.contains("E/LocalCache: CachedContent.removeSpan(), " +
                             std::string(span.getFileName().c_str()) + " is not existed"));
}

TEST_F(IndexTest, RemovingASpanOfAnUnknownKeyChangesNothing) {
    CachedContentIndex index;
    index.addContent(7, 100);
    CacheSpan span = makeSpan(7, 0, 10);
    index.getContent(7)->addSpan(&span);
    ASSERT_TRUE(writeFile(indexPath(), "untouched"));

    LogCapture log;
    // The removal ends at the failed lookup of key 999: one error line, no save, and the span of
    // key 7 at the same position stays.
    index.removeSpan(makeSpan(999, 0, 10));
    log.restore();
    EXPECT_EQ(std::vector<std::string>{"E/LocalCache: CachedContentIndex.removeSpan(), The content "
                                       "(999) is not in the cache."},
              log.lines());
    EXPECT_EQ(1u, index.getNumContents());
    EXPECT_EQ(1u, index.getContent(7)->getNumSpans());
    EXPECT_EQ("untouched", readFile(indexPath()));
    EXPECT_EQ(std::vector<std::string>{"CachedContents.index"}, listDir());
}

// ---------------------------------------------------------------------------
// Saves that fail

// An index of 40 contents, about 1.1 KB saved.
void addManyContents(CachedContentIndex& index) {
    // Each key has 20 digits, and the sizes run from 0 down to -38103, so the file takes 1107
    // bytes. Keys are added from the largest down and saved from the smallest up, so the first
    // record written is the one of i = 39.
    for (uint64_t i = 0; i < 40; ++i)
        index.addContent(UINT64_MAX - i * 1000003, -static_cast<int64_t>(i) * 977);
}

// Saves the index of addManyContents under a file-size limit, with SIGXFSZ
// ignored so that a write past the limit fails instead of killing the process.
bool saveUnderLimit(rlim_t limit) {
    // The ignored signal and the limit last for the whole process, so this must run in a child and
    // not in the test process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    // A status of its own, neither the 0 nor the 1 of the callers, so that a limit that could not
    // be set does not pass for a result of the save.
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(3);
    CachedContentIndex index;
    addManyContents(index);
    return index.save();
}

TEST_F(IndexTest, SaveThatHitsTheFileSizeLimitKeepsTheOldIndex) {
    const std::string old = kTwoContents;
    // Saved once without a limit, to learn the full text and its size, from which the limits are
    // taken.
    CachedContentIndex probe;
    addManyContents(probe);
    ASSERT_TRUE(probe.save());
    const std::string full = readFile(indexPath());
    ASSERT_GT(full.size(), 1000u);

    // Each limit stops the save at another point: before line 1, inside it,
    // inside a key, inside a size, one byte short of the end.
    const std::vector<rlim_t> limits = {0, 1, 3, 20, 21, 500, full.size() - 1};
    for (rlim_t limit : limits) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        emptyCacheDir();
        ASSERT_TRUE(writeFile(indexPath(), old));
        // Here a failed save is the wanted result, so it maps to status 0; the run with enough
        // room below maps the other way round.
        ChildResult child = runInChild([limit] { return saveUnderLimit(limit) ? 1 : 0; });
        EXPECT_EQ(0, child.status) << "1: the save reported success\n" << child.log;
        // The short write hit the temporary file, which is then removed without a rename, so the
        // old index is whole and alone in the directory.
        EXPECT_EQ(old, readFile(indexPath()));
        EXPECT_EQ(std::vector<std::string>{"CachedContents.index"}, listDir());
        EXPECT_EQ(std::vector<std::string>{"E/LocalCache: CacheContentIndex.save(). The index file "
                                           "could not be written."},
                  errorLines(child.log));
    }

    // With room for every byte the same save goes through.
    emptyCacheDir();
    ASSERT_TRUE(writeFile(indexPath(), old));
    // The limit is the largest size a file may reach, so exactly the full size is still enough.
    rlim_t limit = full.size();
    ChildResult child = runInChild([limit] { return saveUnderLimit(limit) ? 0 : 1; });
    EXPECT_EQ(0, child.status) << child.log;
    EXPECT_EQ(full, readFile(indexPath()));
    EXPECT_EQ(std::vector<std::string>{"CachedContents.index"}, listDir());
}

TEST_F(IndexTest, SaveThatCannotCreateTheTempFileKeepsTheOldIndex) {
    ASSERT_TRUE(writeFile(indexPath(), kTwoContents));
    // A directory in the way of the temporary file, with a file in it so
    // that it cannot be removed either.
    ASSERT_EQ(0, mkdir(tempPath().c_str(), 0755));
    // unlink does not remove a directory and rmdir refuses one that is not empty, so the save
    // cannot clear the name and its open fails.
    ASSERT_TRUE(writeFile(tempPath() + "/keep", "x"));
    CachedContentIndex index;
    index.addContent(7, 100);
    LogCapture log;
    EXPECT_FALSE(index.save());
    log.restore();
    EXPECT_EQ(
            std::vector<std::string>{
                    "E/LocalCache: CacheContentIndex.save(). The index file could not be opened."},
            linesStartingWith(log, "E/"));
    // The index file is not touched until the temporary file is complete, so a failure at the open
    // costs nothing already saved.
    EXPECT_EQ(kTwoContents, readFile(indexPath()));
    EXPECT_EQ("x", readFile(tempPath() + "/keep"));
}

TEST_F(IndexTest, SaveThatCannotReplaceTheIndexRemovesTheTempFile) {
    // A non-empty directory where the index file belongs: the rename fails.
    ASSERT_EQ(0, mkdir(indexPath().c_str(), 0755));
    // The temporary file can be written in full here, and the failure comes at the last step,
    // since a file cannot be renamed over a directory. The error line therefore says "replaced",
    // not "opened" or "written".
    ASSERT_TRUE(writeFile(indexPath() + "/keep", "x"));
    CachedContentIndex index;
    index.addContent(7, 100);
    LogCapture log;
    EXPECT_FALSE(index.save());
    log.restore();
    EXPECT_EQ(std::vector<std::string>{"E/LocalCache: CacheContentIndex.save(). The index file "
                                       "could not be replaced."},
              linesStartingWith(log, "E/"));
    // The finished temporary file must go as well, or each failed rename would leave one behind.
    EXPECT_FALSE(fileExists(tempPath()));
    EXPECT_EQ("x", readFile(indexPath() + "/keep"));
    // Behind, so that the next read or write saves again.
    EXPECT_TRUE(index.isFileBehind());
}

TEST_F(IndexTest, SaveWithoutTheCacheDirectoryCreatesNothing) {
    removeTree(cacheDir());
    CachedContentIndex index;
    index.addContent(7, 100);
    LogCapture log;
    EXPECT_FALSE(index.save());
    log.restore();
    // The whole log is this one line: the line that tells how many contents are stored belongs to
    // a save that succeeded.
    EXPECT_EQ(
            std::vector<std::string>{
                    "E/LocalCache: CacheContentIndex.save(). The index file could not be opened."},
            log.lines());
    // The save does not make the directory itself; it fails and leaves the path absent.
    EXPECT_FALSE(fileExists(cacheDir()));
    // The content stays in memory all the same.
    EXPECT_NE(nullptr, index.getContent(7));
}

TEST_F(IndexTest, StaleTempFileIsReplacedBySave) {
    // A temporary file left by a process that died during a save.
    ASSERT_TRUE(writeFile(tempPath(), "1\n9\n"));
    ASSERT_TRUE(writeFile(indexPath(), kTwoContents));
    CachedContentIndex index;
    index.addContent(7, 100);
    ASSERT_TRUE(index.save());
    // The stale record 9 appears nowhere: the save starts the temporary file afresh and neither
    // appends to the old one nor reads it.
    EXPECT_EQ("1\n7\n100\n", readFile(indexPath()));
    EXPECT_EQ(std::vector<std::string>{"CachedContents.index"}, listDir());
}

}  // namespace
}  // namespace localcache_test
