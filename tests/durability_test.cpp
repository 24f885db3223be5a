// What a cache keeps across the end of its process: a span whose file a kill
// left longer than its name, a content added while the index file could not
// be saved, and an index file made durable by syncing it and, after the
// rename, the cache directory; and the descriptors that failed saves must not
// leave open. Faults come the way the world makes them: a
// file-size limit in a child, a directory in the way, and syncs that fail
// (fsync below stands in for the C library's in this test binary, as a
// failing device would make it fail).
#include <dlfcn.h>
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ChildProcess.h"
#include "ContentBytes.h"
#include "LocalCache.h"
#include "LogCapture.h"

namespace {

enum class SyncFault { kNone, kFiles, kDirectories };

SyncFault gSyncFault = SyncFault::kNone;

// One sync the library asked for: of a directory or a file, and the index file
// as it was at that moment.
struct Sync {
    bool directory;
    std::string index;
};
std::vector<Sync> gSyncs;

}  // namespace

extern "C" int fsync(int fd) {
    static auto realFsync = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    gSyncs.push_back(Sync{directory, localcache_test::readFile(localcache_test::indexPath())});
    if ((gSyncFault == SyncFault::kFiles && !directory) ||
        (gSyncFault == SyncFault::kDirectories && directory)) {
        errno = EIO;
        return -1;
    }
    return realFsync(fd);
}

namespace localcache_test {
namespace {

using android::CachedContentIndex;
using android::LocalCache;
using android::String8;

const char kUri[] = "https://media.example.com/durable.mp4";
const char kOtherUri[] = "https://media.example.com/other.mp4";

// Runs work in a child process, which ends without any destructor; returns
// what work found wrong (empty when nothing).
std::string inChild(const std::function<std::string()>& work) {
    ChildResult child = runInChild([&work](int out) { return writeAll(out, work()) ? 0 : 2; });
    std::string error = child.output;
    if (child.status != 0) error += "the child ended with status " + std::to_string(child.status);
    return error;
}

class DurabilityTest : public CacheDirTest {
  protected:
    void TearDown() override {
        gSyncFault = SyncFault::kNone;
        CacheDirTest::TearDown();
    }
};

// A kill between an append and its rename leaves the file longer than the
// length its name carries. The next process keeps the span: an append cuts the
// file back to that length and goes on, and no byte is fetched again.
TEST_F(DurabilityTest, AnAppendAfterAKillBeforeTheRenameKeepsTheSpan) {
    struct Row {
        const char* what;
        std::string tail;  // what the cut-short append left past the name's length
    } rows[] = {{"the appended bytes", contentBytes(kTrueSeed, 100, 60)},
                {"part of them", contentBytes(kTrueSeed, 100, 7)},
                {"bytes the device garbled", std::string(60, '\xee')}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        emptyCacheDir();
        std::string name;
        {
            auto* cache = new LocalCache(String8(kUri), 1000);
            ASSERT_EQ(100, writeTrue(*cache, 0, 100));
            name = cache->getContent()->getSpan(0)->getFileName().c_str();
            LocalCache::abandon(cache);
        }
        ASSERT_TRUE(writeFile(name, readFile(name) + row.tail));

        auto* cache = new LocalCache(String8(kUri), 1000);
        EXPECT_EQ(100, readChecked(*cache, 0, 1000));
        LogCapture log;
        EXPECT_EQ(50, writeTrue(*cache, 100, 50));
        log.restore();
        EXPECT_EQ((std::vector<std::string>{errorLine(
                          "CacheSpan.write(), The writing file is longer than the span and thus is "
                          "cut back.")}),
                  log.lines());
        EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 150}}), spansOf(*cache));
        EXPECT_EQ(150, cache->getEvictor()->getCurrentBytes());
        std::string now = cache->getContent()->getSpan(0)->getFileName().c_str();
        EXPECT_EQ(contentBytes(kTrueSeed, 0, 150), readFile(now));
        EXPECT_EQ(1u, listSpanFiles().size());
        LocalCache::abandon(cache);

        // The next process finds the whole span under its new name.
        cache = new LocalCache(String8(kUri), 1000);
        EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 150}}), spansOf(*cache));
        EXPECT_EQ(150, readChecked(*cache, 0, 1000));
        delete cache;
    }
}

// A content added while its index save fails keeps its spans across a restart
// once a later read or write saves the index again, one attempt per call.
TEST_F(DurabilityTest, AContentAddedWhileSavesFailKeepsItsSpansOnceASaveSucceeds) {
    const std::string saveOpenError =
            errorLine("CacheContentIndex.save(). The index file could not be opened.");
    struct Row {
        const char* what;
        std::function<std::string()> work;
    } rows[] = {
            {"a directory at the temporary path until after a write",
             [&]() -> std::string {
                 if (mkdir(android::kIndexTempFileName, 0755) != 0) return "no mkdir";
                 LogCapture log;
                 auto* cache = new LocalCache(String8(kUri), 1000);
                 CachedContentIndex* index =
                         const_cast<CachedContentIndex*>(cache->getContentIndex());
                 if (!index->isFileBehind()) return "the failed save was not noticed";
                 if (writeTrue(*cache, 0, 100) != 100) return "the write failed";
                 if (writeTrue(*cache, 100, 20) != 20) return "the second write failed";
                 std::vector<std::string> lines = log.lines();
                 if (std::count(lines.begin(), lines.end(), saveOpenError) != 3) {
                     return "not one save per call:\n" + log.text();
                 }
                 if (readFile(indexPath()).find(std::to_string(cache->getContent()->getKey())) !=
                     std::string::npos) {
                     return "the index file names the content although no save worked";
                 }
                 rmdir(android::kIndexTempFileName);
                 char byte;
                 if (cache->read(0, &byte, 1) != 1) return "the read failed";
                 if (index->isFileBehind()) return "the save after the read failed";
                 lines = log.lines();
                 if (std::count(lines.begin(), lines.end(), saveOpenError) != 3) {
                     return "the save failed again:\n" + log.text();
                 }
                 return "";
             }},
            {"a full disk in the constructor",
             [&]() -> std::string {
                 // The limit holds the old index but not the new one; the log
                 // goes to stderr, outside the limit's reach in this test.
                 const std::string before = readFile(indexPath());
                 limitFileSize(static_cast<rlim_t>(before.size()));
                 auto* cache = new LocalCache(String8(kUri), 1000);
                 limitFileSize(RLIM_INFINITY);
                 if (!cache->getContentIndex()->isFileBehind()) return "the save did not fail";
                 if (readFile(indexPath()) != before) return "the failed save changed the index";
                 if (writeTrue(*cache, 0, 120) != 120) return "the write failed";
                 if (cache->getContentIndex()->isFileBehind()) return "the save was not done again";
                 return "";
             }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        emptyCacheDir();
        // An index file with another content.
        LocalCache::abandon(new LocalCache(String8(kOtherUri), 500));
        ASSERT_TRUE(fileExists(indexPath()));

        EXPECT_EQ("", inChild(row.work));

        LogCapture log;
        auto* cache = new LocalCache(String8(kUri), 1000);
        log.restore();
        EXPECT_FALSE(log.text().find("does not belong to the index") != std::string::npos)
                << log.text();
        EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 120}}), spansOf(*cache));
        EXPECT_EQ(120, readChecked(*cache, 0, 1000));
        EXPECT_EQ(2u, cache->getContentIndex()->getNumContents());
        delete cache;
    }
}

// The temporary index is on the device before it is renamed over the index,
// and the directory, which holds the rename, after. Span accesses never sync.
TEST_F(DurabilityTest, SaveSyncsTheIndexThenRenamesItThenSyncsTheDirectory) {
    CachedContentIndex index;
    index.addContent(7, 100);
    ASSERT_TRUE(index.save());
    const std::string before = readFile(indexPath());
    index.addContent(8, 200);
    gSyncs.clear();
    ASSERT_TRUE(index.save());
    const std::string after = readFile(indexPath());
    ASSERT_NE(before, after);
    ASSERT_EQ(2u, gSyncs.size());
    EXPECT_FALSE(gSyncs[0].directory);
    EXPECT_EQ(before, gSyncs[0].index) << "the file was synced after the rename";
    EXPECT_TRUE(gSyncs[1].directory);
    EXPECT_EQ(after, gSyncs[1].index) << "the directory was synced before the rename";

    emptyCacheDir();
    LocalCache cache(String8(kUri), 1000);
    gSyncs.clear();
    EXPECT_EQ(100, writeTrue(cache, 0, 100));
    EXPECT_EQ(50, writeTrue(cache, 100, 50));
    EXPECT_EQ(150, readChecked(cache, 0, 1000));
    EXPECT_EQ(0u, gSyncs.size());
}

// A failing sync of the temporary index fails the save, which leaves the old
// index file byte for byte; a failing sync of the directory is logged. Either
// way the file is behind, and the next read saves it again.
TEST_F(DurabilityTest, AFailingSyncIsLoggedAndTheSaveIsDoneAgain) {
    struct Row {
        const char* what;
        SyncFault fault;
        const char* error;
        bool renamed;  // whether the new index is in place in spite of the failure
    } rows[] = {
            {"the temporary index", SyncFault::kFiles,
             "CacheContentIndex.save(). The index file could not be written.", false},
            {"the directory", SyncFault::kDirectories,
             "CacheContentIndex.save(). The cache directory could not be synced.", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        emptyCacheDir();
        LocalCache::abandon(new LocalCache(String8(kOtherUri), 500));
        const std::string before = readFile(indexPath());

        gSyncFault = row.fault;
        LogCapture log;
        auto* cache = new LocalCache(String8(kUri), 1000);
        gSyncFault = SyncFault::kNone;
        EXPECT_TRUE(log.contains(errorLine(row.error))) << log.text();
        EXPECT_TRUE(cache->getContentIndex()->isFileBehind());
        EXPECT_FALSE(fileExists(android::kIndexTempFileName));
        const std::string key = std::to_string(cache->getContent()->getKey());
        if (row.renamed) {
            EXPECT_NE(std::string::npos, readFile(indexPath()).find(key));
        } else {
            EXPECT_EQ(before, readFile(indexPath()));
        }

        gSyncs.clear();
        EXPECT_EQ(-1, readChecked(*cache, 0, 10));
        EXPECT_FALSE(cache->getContentIndex()->isFileBehind());
        EXPECT_EQ(2u, gSyncs.size());
        EXPECT_NE(std::string::npos, readFile(indexPath()).find(key));
        log.restore();
        delete cache;
    }
}

// The descriptors this process has open.
size_t openDescriptors() {
    return listDir("/proc/self/fd").size();
}

// A save that fails at the write or at the sync of the temporary index still
// closes it. On a full disk every read and write saves again: one descriptor
// lost per save would leave the process none.
TEST_F(DurabilityTest, FailedSavesCloseTheTemporaryIndex) {
    const std::string writeError =
            errorLine("CacheContentIndex.save(). The index file could not be written.");
    struct Row {
        const char* what;
        std::function<void()> fail;
    } rows[] = {
            {"the write fails on a full disk", [] { limitFileSize(0); }},
            {"the sync fails", [] { gSyncFault = SyncFault::kFiles; }},
    };
    constexpr int kReads = 200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        emptyCacheDir();
        std::string error = inChild([&]() -> std::string {
            LogCapture log(LogCapture::kPipe);
            row.fail();
            // The content is new, so the constructor saves, and fails.
            auto* cache = new LocalCache(String8(kUri), 1000);
            const size_t before = openDescriptors();
            char byte;
            for (int i = 0; i < kReads; ++i) cache->read(0, &byte, 1);
            const size_t after = openDescriptors();
            std::vector<std::string> lines = log.lines();
            long saves = std::count(lines.begin(), lines.end(), writeError);
            if (saves != kReads + 1) {
                return std::to_string(saves) + " saves failed at the write or the sync:\n" +
                       log.text();
            }
            if (after != before) {
                return std::to_string(kReads) + " failed saves left " +
                       std::to_string(static_cast<long long>(after) -
                                      static_cast<long long>(before)) +
                       " more descriptors open";
            }
            LocalCache::abandon(cache);
            return "";
        });
        EXPECT_EQ("", error);
    }
}

}  // namespace
}  // namespace localcache_test
