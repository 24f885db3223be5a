// Tests of the start-up scan: which entries of the cache directory become
// spans of their contents and of the evictor, which are deleted, which are
// left alone, and what is logged about each. They run twice: in the build's
// cache directory, and (as "cache.span:...") in one whose path holds ".span",
// which must not make the index file or any other entry a span file.
#include <dlfcn.h>

#include <map>
#include <memory>
#include <set>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "FailingReaddir.h"
#include "LogCapture.h"

namespace localcache_test {
namespace {

using android::CachedContentIndex;
using android::CacheSpan;
using android::LocalCache;
using android::String8;

constexpr char kUri[] = "abc";
constexpr uint64_t kUriKey = 4220206313085259313ULL;

enum Fate {
    kLoaded,   // a span of its content and of the evictor; the file stays
    kDeleted,  // the file is gone and no store holds it
    kLeft,     // passed over: the file stays, no store holds it, nothing logged
    kStuck,    // its deletion fails: the file stays and a second line says so
};

struct Entry {
    std::string name;
    int64_t size;  // bytes in the file (sparse), or files in a directory
    Fate fate;
    const char* why;  // the text of the error line after the path, if any
    bool isDirectory;
};

Entry loaded(const std::string& name, int64_t size) {
    return {name, size, kLoaded, nullptr, false};
}
Entry evicted(const std::string& name, int64_t size) {
    return {name, size, kDeleted, nullptr, false};
}
Entry left(const std::string& name) {
    return {name, 3, kLeft, nullptr, false};
}
Entry foreign(const std::string& name) {
    return {name, 10, kDeleted, "does not belong to the index and thus is removed.", false};
}
Entry unparsable(const std::string& name) {
    return {name, 10, kDeleted, "could not be interpreted and thus is removed.", false};
}
Entry stuck(const std::string& name, const char* why) {
    return {name, 1, kStuck, why, true};
}

const char* const kForeign = "does not belong to the index and thus is removed.";
const char* const kUnparsable = "could not be interpreted and thus is removed.";

// Creates a file of size bytes without writing them, or a directory holding
// one file so that it cannot be removed.
void createEntry(const Entry& entry) {
    std::string path = cachePath(entry.name);
    if (entry.isDirectory) {
        ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
        ASSERT_TRUE(writeFile(path + "/inside", "x"));
        return;
    }
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(0, ftruncate(fd, entry.size));
    close(fd);
}

std::vector<std::string> scanLines(const LogCapture& log) {
    std::vector<std::string> result;
    for (const std::string& line : log.lines()) {
        if (line.find("LocalCache.loadSpans()") != std::string::npos) result.push_back(line);
    }
    return result;
}

std::string errorLine(const std::string& path, const char* why) {
    return "E/LocalCache: LocalCache.loadSpans(), " + path + " " + why;
}

std::string countLine(uint64_t count) {
    return "D/LocalCache: LocalCache.loadSpans(), " + std::to_string(count) + " spans are loaded.";
}

std::set<uint64_t> keysOf(const CachedContentIndex& index) {
    std::set<uint64_t> keys;
    for (const auto& entry : index.getContents()) keys.insert(entry.first);
    return keys;
}

struct ScanCase {
    const char* what;
    const char* index;  // the index file, or null for none
    std::vector<Entry> entries;
    uint64_t counted;            // the number in the final line
    std::set<uint64_t> indexed;  // the contents afterwards, besides the open URI's
};

class ScanTest : public CacheDirTest {};

TEST_F(ScanTest, ScanSortsEveryKindOfEntry) {
    const char* index78 = "2\n7\n100\n8\n100\n";
    const std::vector<ScanCase> cases = {
            {"only the index file", index78, {}, 0, {7, 8}},
            {"a span of an indexed content", index78, {loaded("7_0_100_5.span", 100)}, 1, {7, 8}},
            {"spans of the open URI's content",
             "2\n7\n100\n4220206313085259313\n1000\n",
             {loaded("4220206313085259313_0_100_5.span", 100),
              loaded("4220206313085259313_100_50_6.span", 50)},
             2,
             {7}},
            {"a span of a content not in the index",
             index78,
             {foreign("9_0_100_5.span")},
             0,
             {7, 8}},
            {"no index file", nullptr, {foreign("7_0_100_5.span"), foreign("8_0_1_1.span")}, 0, {}},
            {"an empty index file", "", {foreign("7_0_100_5.span")}, 0, {}},
            {"names that do not parse",
             index78,
             {unparsable("a.span"), unparsable("x.spanner"), unparsable(".span"),
              unparsable("7_0_100.span"), unparsable("7_x_100_5.span"),
              unparsable("7 0 100 5.span"), unparsable("notes.span.txt"),
              unparsable("18446744073709551616_0_1_1.span"),
              unparsable("7_0_18446744073709551615_5.span"),
              unparsable("7_9223372036854775807_10_5.span")},
             0,
             {7, 8}},
            {"\".span\" anywhere in the name lets it in",
             index78,
             {loaded("7_0_100_5.span.old", 100), loaded("7_500_10_5x.span", 10), left("8_0_7_9"),
              left("7_200_100_5.tmp"), left("CachedContents.index.old"), left("README")},
             2,
             {7, 8}},
            {"numbers as sscanf reads them",
             index78,
             {loaded("0007_0300_100_5.span", 100), loaded("+8_1_2_3.span", 2),
              loaded("7_18446744073709551615_1_5.span", 1)},
             3,
             {7, 8}},
            {"spans of one time stamp are all held",
             index78,
             {loaded("7_0_100_5.span", 100), loaded("7_100_100_5.span", 100),
              loaded("8_0_100_5.span", 100)},
             3,
             {7, 8}},
            {"a span without bytes", index78, {loaded("7_0_0_5.span", 0)}, 1, {7, 8}},
            {"over the budget the oldest goes",
             index78,
             {evicted("7_0_60000000_1.span", 60000000),
              loaded("7_60000000_60000000_2.span", 60000000)},
             1,
             {7, 8}},
            {"a content that loses its last span leaves the index",
             index78,
             {evicted("8_0_60000000_1.span", 60000000), loaded("7_0_60000000_2.span", 60000000),
              loaded("7_60000000_44857600_3.span", 44857600)},
             2,
             {7}},
            {"deletions that fail",
             index78,
             {stuck("9_0_1_1.span", kForeign), stuck("junk.span", kUnparsable),
              loaded("7_0_5_5.span", 5)},
             1,
             {7, 8}},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.what);
        emptyCacheDir();
        if (c.index != nullptr) {
            ASSERT_TRUE(writeFile(indexPath(), c.index));
        }
        for (const Entry& entry : c.entries) createEntry(entry);

        LogCapture log;
        std::unique_ptr<LocalCache> cache(new LocalCache(String8(kUri), 1000));
        log.restore();

        // The log: one line per deleted entry, a second one per failed
        // deletion, in the order of the listing; then the count.
        std::vector<std::string> expectedLines;
        std::map<std::string, int64_t> expectedHeld;
        int64_t expectedBytes = 0;
        for (const Entry& entry : c.entries) {
            std::string path = cachePath(entry.name);
            if (entry.why != nullptr) expectedLines.push_back(errorLine(path, entry.why));
            if (entry.fate == kStuck) {
                expectedLines.push_back(
                        "E/LocalCache: LocalCache.loadSpans(), Error deleting the file : " + path);
            }
            if (entry.fate == kLoaded) {
                expectedHeld[path] = entry.size;
                expectedBytes += entry.size;
            }
            EXPECT_EQ(entry.fate != kDeleted, fileExists(path)) << entry.name;
        }
        std::vector<std::string> lines = scanLines(log);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(countLine(c.counted), lines.back());
        lines.pop_back();
        std::sort(lines.begin(), lines.end());
        std::sort(expectedLines.begin(), expectedLines.end());
        EXPECT_EQ(expectedLines, lines);

        // The evictor and the contents hold exactly the loaded spans.
        std::map<std::string, int64_t> held;
        for (const CacheSpan& span : cache->getEvictor()->getSpans()) {
            held[span.getFileName().c_str()] = span.getLength();
        }
        EXPECT_EQ(expectedHeld, held);
        EXPECT_EQ(expectedBytes, cache->getEvictor()->getCurrentBytes());
        std::map<std::string, int64_t> inContents;
        for (const auto& content : cache->getContentIndex()->getContents()) {
            for (const CacheSpan& span : content.second.getSpans()) {
                EXPECT_EQ(content.first, span.getKey());
                std::unique_ptr<CacheSpan> parsed(CacheSpan::create(span.getFileName()));
                ASSERT_NE(nullptr, parsed);
                EXPECT_EQ(parsed->getPosition(), span.getPosition());
                inContents[span.getFileName().c_str()] = span.getLength();
            }
        }
        EXPECT_EQ(expectedHeld, inContents);

        // The index in memory and in its file.
        std::set<uint64_t> indexed = c.indexed;
        indexed.insert(kUriKey);
        EXPECT_EQ(indexed, keysOf(*cache->getContentIndex()));
        CachedContentIndex saved;
        saved.load();
        EXPECT_EQ(indexed, keysOf(saved));

        // Destruction deletes what was loaded and nothing that was not.
        cache.reset();
        std::vector<std::string> remaining;
        for (const Entry& entry : c.entries) {
            if (entry.fate == kLeft || entry.fate == kStuck) remaining.push_back(entry.name);
        }
        std::sort(remaining.begin(), remaining.end());
        EXPECT_EQ(remaining, listDir());
    }
}

TEST_F(ScanTest, SecondFileForALoadedPositionIsDeleted) {
    ASSERT_TRUE(writeFile(indexPath(), "1\n7\n100\n"));
    const std::vector<std::string> names = {"7_0_100_5.span", "7_0_100_6.span", "007_0_100_7.span",
                                            "7_0_50_8.span"};
    for (const std::string& name : names) createEntry({name, 100, kLoaded, nullptr, false});

    LogCapture log;
    LocalCache cache(String8(kUri), 1000);
    log.restore();

    // Which one stays depends on the order of the listing; exactly one does.
    const auto& contents = cache.getContentIndex()->getContents();
    ASSERT_EQ(1u, contents.count(7));
    const android::CachedContent* content = &contents.at(7);
    ASSERT_EQ(1u, content->getNumSpans());
    const std::string kept = content->getSpans().begin()->getFileName().c_str();
    ASSERT_EQ(1u, cache.getEvictor()->getNumSpans());
    EXPECT_EQ(kept, cache.getEvictor()->getSpans().begin()->getFileName().c_str());
    EXPECT_EQ(content->getSpans().begin()->getLength(), cache.getEvictor()->getCurrentBytes());

    std::vector<std::string> expectedLines;
    for (const std::string& name : names) {
        std::string path = cachePath(name);
        if (path == kept) continue;
        EXPECT_FALSE(fileExists(path)) << name;
        expectedLines.push_back("E/LocalCache: LocalCache.loadSpans(), " + path +
                                " duplicates a loaded span and thus is removed.");
    }
    EXPECT_TRUE(fileExists(kept));
    std::vector<std::string> lines = scanLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(countLine(1), lines.back());
    lines.pop_back();
    std::sort(lines.begin(), lines.end());
    std::sort(expectedLines.begin(), expectedLines.end());
    EXPECT_EQ(expectedLines, lines);
}

TEST_F(ScanTest, ScanOfAnOpenCacheKeepsItsSpans) {
    LocalCache cache(String8(kUri), 1000);
    std::string bytes = contentBytes(1, 0, 300);
    ASSERT_EQ(100, cache.write(0, &bytes[0], 100));
    ASSERT_EQ(100, cache.write(200, &bytes[200], 100));
    const std::vector<std::string> files = listSpanFiles();
    ASSERT_EQ(2u, files.size());

    // Loading the index and the spans again finds only what the cache holds.
    cache.loadIndex();
    cache.loadSpans();
    EXPECT_EQ(files, listSpanFiles());
    EXPECT_EQ(2u, cache.getContent()->getNumSpans());
    EXPECT_EQ(2u, cache.getEvictor()->getNumSpans());
    EXPECT_EQ(200, cache.getEvictor()->getCurrentBytes());
    EXPECT_EQ(1000, cache.getContent()->getSize());
    std::string buffer(100, '\0');
    EXPECT_EQ(100, cache.read(200, &buffer[0], 100));
    EXPECT_EQ(bytes.substr(200), buffer);
}

// A listing that fails part way is logged as an error; the spans listed
// before the failure are loaded, and no file the scan did not see is deleted:
// the next start-up that can read the directory loads them all.
TEST_F(ScanTest, UnreadableDirectoryIsAnErrorAndKeepsTheFilesNotListed) {
    const std::vector<std::string> spans = {"7_0_100_5.span", "7_100_100_6.span",
                                            "7_200_100_7.span", "8_0_50_8.span", "8_50_50_9.span"};
    const std::string index = "2\n7\n1000\n8\n1000\n";
    // Entries handed out before the failure, "." and ".." and the index among them.
    for (int entries : {0, 1, 3, 5, 7}) {
        SCOPED_TRACE("readdir fails after " + std::to_string(entries) + " entries");
        emptyCacheDir();
        ASSERT_TRUE(writeFile(indexPath(), index));
        for (const std::string& name : spans) createEntry(loaded(name, name[0] == '7' ? 100 : 50));

        gReaddirListed.clear();
        gReaddirEntriesLeft = entries;
        gReaddirArmed = true;
        LogCapture log;
        std::unique_ptr<LocalCache> cache(new LocalCache(String8(kUri), 1000));
        log.restore();
        gReaddirArmed = false;

        std::set<std::string> expected;
        for (const std::string& name : gReaddirListed) {
            if (name.find(".span") != std::string::npos) expected.insert(cachePath(name));
        }
        EXPECT_EQ((std::vector<std::string>{"E/LocalCache: LocalCache.loadSpans(), The cache "
                                            "directory could not be read.",
                                            countLine(expected.size())}),
                  scanLines(log));
        std::set<std::string> held;
        for (const CacheSpan& span : cache->getEvictor()->getSpans()) {
            held.insert(span.getFileName().c_str());
        }
        EXPECT_EQ(expected, held);
        std::vector<std::string> all = spans;
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, listSpanFiles());

        // Without the fault, a second start-up finds every span. (Both caches
        // delete their spans' files when they go.)
        LogCapture again;
        LocalCache next(String8(kUri), 1000);
        again.restore();
        EXPECT_EQ(std::vector<std::string>{countLine(spans.size())}, scanLines(again));
        EXPECT_EQ(spans.size(), next.getEvictor()->getNumSpans());
        EXPECT_EQ(all, listSpanFiles());
    }
}

TEST_F(ScanTest, MissingCacheDirectoryListsNothing) {
    removeTree(cacheDir());
    LogCapture log;
    LocalCache cache(String8(kUri), 1000);
    log.restore();
    EXPECT_EQ((std::vector<std::string>{"E/LocalCache: LocalCache.loadSpans(), The cache directory "
                                        "could not be opened.",
                                        countLine(0)}),
              scanLines(log));
    EXPECT_EQ(0u, cache.getEvictor()->getNumSpans());
    ASSERT_NE(nullptr, cache.getContent());
}

}  // namespace
}  // namespace localcache_test
