// A cache directory that another process has planted links in: every entry
// is input, and no link leads the cache to read, cut back, overwrite or
// create a file outside the directory, nor to serve a byte that is not the
// content's. The other process may also be quick: unlink below stands in for
// the C library's in this test binary, so that a file can appear at the
// temporary index's name right after the save has unlinked it.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ContentBytes.h"
#include "Interpose.h"
#include "LocalCache.h"
#include "LogCapture.h"

namespace {

// Run once, right after the next unlink of the temporary index's name.
std::function<void()> gAfterTempUnlink;

}  // namespace

extern "C" int unlink(const char* path) {
    static auto realUnlink = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "unlink"));
    int result = realUnlink(path);
    if (gAfterTempUnlink && strcmp(path, android::kIndexTempFileName) == 0) {
        int saved = errno;
        std::function<void()> plant = std::move(gAfterTempUnlink);
        gAfterTempUnlink = nullptr;
        plant();
        errno = saved;
    }
    return result;
}

using android::CacheSpan;
using android::LocalCache;
using android::String8;
using namespace localcache_test;

namespace {

const char kUri[] = "http://media.example.com/hostile.mp4";
constexpr int64_t kContentSize = 10000;
constexpr int64_t kPlantedLength = 1000;  // the length a planted span's name claims
constexpr size_t kWritten = 3000;         // the bytes written from position 0
constexpr uint64_t kSeed = 17;

uint64_t contentKey() {
    return android::calculateKey(std::string(kUri));
}

// The index file text that lists the content.
std::string indexText() {
    return "1\n" + std::to_string(contentKey()) + "\n" + std::to_string(kContentSize) + "\n";
}

std::string spanPath(int64_t length) {
    char name[android::kFileNameBufferSize];
    CacheSpan::formatFileName(name, contentKey(), 0, length, 1000000);
    return name;
}

// Owns an empty cache directory and, beside it, a directory standing for the
// rest of the device: a file of 5,000 bytes the cache must never change or
// serve, and room for a file the cache must never create.
class HostileDirectoryTest : public CacheDirTest {
  protected:
    void SetUp() override {
        CacheDirTest::SetUp();
        std::string dir = cacheDir();
        mOutside = dir.substr(0, dir.size() - 1) + "-outside/";
        removeTree(mOutside);
        ASSERT_EQ(0, mkdir(mOutside.c_str(), 0755));
        mForeignBytes = contentBytes(99, 0, 5000);
        ASSERT_TRUE(writeFile(foreignPath(), mForeignBytes));
    }
    void TearDown() override {
        removeTree(mOutside);
        CacheDirTest::TearDown();
    }

    std::string foreignPath() const { return mOutside + "foreign.bin"; }
    std::string missingPath() const { return mOutside + "created-through-a-link.bin"; }

    std::string mOutside;
    std::string mForeignBytes;
};

// A row: what it plants; plant() returns the planted name.
struct Plant {
    const char* name;
    std::function<std::string()> plant;
};

// Reads from position 0 into a buffer marked with a pattern no test file holds.
int64_t readFromStart(LocalCache& cache, std::string* bytes) {
    bytes->assign(kWritten, '\x5a');
    return cache.read(0, &(*bytes)[0], bytes->size());
}

TEST_F(HostileDirectoryTest, PlantedLinksReachNothingOutsideTheDirectory) {
    const std::string inside = cachePath("inside.bin");
    const std::string insideBytes = contentBytes(98, 0, 4000);
    auto symlinkAt = [](const std::string& target, const std::string& at) {
        EXPECT_EQ(0, symlink(target.c_str(), at.c_str())) << at;
        return at;
    };
    auto hardLinkAt = [](const std::string& target, const std::string& at) {
        EXPECT_EQ(0, link(target.c_str(), at.c_str())) << at;
        return at;
    };
    auto indexed = [](const std::string& at) {
        EXPECT_TRUE(writeFile(indexPath(), indexText()));
        return at;
    };
    // The foreign file holds an index that lists the content: a load through
    // the link would keep the planted span file. Returns the index file's name.
    auto indexThroughLink = [&] {
        EXPECT_TRUE(writeFile(foreignPath(), indexText()));
        EXPECT_TRUE(writeFile(spanPath(kPlantedLength), contentBytes(97, 0, kPlantedLength)));
        return indexPath();
    };
    const std::vector<Plant> rows = {
            {"span: symbolic link to a file outside",
             [&] { return symlinkAt(foreignPath(), indexed(spanPath(kPlantedLength))); }},
            {"span: symbolic link to a file inside the directory",
             [&] {
                 EXPECT_TRUE(writeFile(inside, insideBytes));
                 return symlinkAt(inside, indexed(spanPath(kPlantedLength)));
             }},
            {"span: symbolic link to /dev/zero",
             [&] { return symlinkAt("/dev/zero", indexed(spanPath(kPlantedLength))); }},
            {"span: symbolic link to a directory",
             [&] { return symlinkAt(mOutside, indexed(spanPath(kPlantedLength))); }},
            // Named as an empty span, the first write would create its file.
            {"span: dangling symbolic link",
             [&] { return symlinkAt(missingPath(), indexed(spanPath(0))); }},
            {"span: hard link to a file outside",
             [&] { return hardLinkAt(foreignPath(), indexed(spanPath(kPlantedLength))); }},
            {"index file: symbolic link",
             [&] { return symlinkAt(foreignPath(), indexThroughLink()); }},
            {"index file: hard link",
             [&] { return hardLinkAt(foreignPath(), indexThroughLink()); }},
            {"temporary index: symbolic link",
             [&] { return symlinkAt(foreignPath(), android::kIndexTempFileName); }},
            {"temporary index: hard link",
             [&] { return hardLinkAt(foreignPath(), android::kIndexTempFileName); }},
    };
    const std::string content = contentBytes(kSeed, 0, kWritten);
    for (const Plant& row : rows) {
        // Reads and appends open a span file in different ways: each goes first once.
        for (bool readFirst : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (readFirst ? ", read first" : ", write first"));
            emptyCacheDir();
            ASSERT_TRUE(writeFile(foreignPath(), mForeignBytes));
            const std::string planted = row.plant();
            const std::string foreignBefore = readFile(foreignPath());
            const std::vector<std::string> outsideBefore = listDir(mOutside);

            LogCapture log;
            {
                LocalCache cache(String8(kUri), kContentSize);
                std::string bytes;
                if (readFirst) {
                    EXPECT_EQ(-1, readFromStart(cache, &bytes));
                    EXPECT_EQ(std::string(kWritten, '\x5a'), bytes) << "bytes were served";
                }
                std::string data = content;
                EXPECT_EQ(static_cast<int64_t>(kWritten), cache.write(0, &data[0], kWritten));
                int64_t read = readFromStart(cache, &bytes);
                ASSERT_GT(read, 0);
                EXPECT_EQ(content.substr(0, static_cast<size_t>(read)),
                          bytes.substr(0, static_cast<size_t>(read)));

                // The planted name is gone, or is now a file of the cache's own.
                struct stat st;
                if (lstat(planted.c_str(), &st) == 0) {
                    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << planted;
                }
            }
            log.restore();
            if (planted.find(".span", cacheDir().size()) != std::string::npos) {
                EXPECT_NE(std::string::npos,
                          log.text().find(planted + " is damaged and thus is removed."));
            } else if (planted == indexPath()) {
                EXPECT_TRUE(log.contains(
                        "E/LocalCache: CacheContentIndex.load(). The index file could not be "
                        "opened."));
            }

            EXPECT_EQ(foreignBefore, readFile(foreignPath()));
            EXPECT_EQ(outsideBefore, listDir(mOutside));
            EXPECT_EQ(insideBytes, fileExists(inside) ? readFile(inside) : insideBytes);
        }
    }
}

// The save renames a new file over the index file: a link there loses its
// name, and the file it pointed at keeps its bytes.
TEST_F(HostileDirectoryTest, SaveReplacesALinkAtTheIndexFileNotItsTarget) {
    ASSERT_EQ(0, symlink(foreignPath().c_str(), indexPath().c_str()));
    {
        LocalCache cache(String8(kUri), kContentSize);
        struct stat st;
        ASSERT_EQ(0, lstat(indexPath().c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(indexText(), readFile(indexPath()));
    }
    EXPECT_EQ(mForeignBytes, readFile(foreignPath()));
}

// A file that appears at the temporary index's name between the save's unlink
// and its open is refused, not written: it keeps its bytes, and so does the
// file outside that a hard link there names; the index file stays as it was
// until a later save, which takes the name away first.
TEST_F(HostileDirectoryTest, SaveRefusesAFileThatAppearsAtTheTemporaryName) {
    const std::string tempPath = android::kIndexTempFileName;
    const std::string movedBytes = contentBytes(96, 0, 3000);
    struct Row {
        const char* what;
        std::function<void()> plant;
        std::string path;  // the file whose bytes must stay
        std::string bytes;
    } rows[] = {
            {"a hard link to a file outside",
             [&] { EXPECT_EQ(0, link(foreignPath().c_str(), tempPath.c_str())); }, foreignPath(),
             mForeignBytes},
            {"a file moved in from outside",
             [&] {
                 const std::string moved = mOutside + "moved.bin";
                 EXPECT_TRUE(writeFile(moved, movedBytes));
                 EXPECT_EQ(0, rename(moved.c_str(), tempPath.c_str()));
             },
             tempPath, movedBytes},
    };
    const std::string saveError =
            errorLine("CacheContentIndex.save(). The index file could not be opened.");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        emptyCacheDir();
        ASSERT_TRUE(writeFile(foreignPath(), mForeignBytes));
        ASSERT_TRUE(writeFile(indexPath(), indexText()));

        // Another content: the constructor adds it and saves.
        gAfterTempUnlink = row.plant;
        LogCapture log;
        auto* cache = new LocalCache(String8("http://media.example.com/other.mp4"), 500);
        log.restore();
        EXPECT_FALSE(gAfterTempUnlink) << "the save did not unlink the temporary name";
        gAfterTempUnlink = nullptr;
        EXPECT_EQ(std::vector<std::string>{saveError}, errorLines(log));
        EXPECT_TRUE(cache->getContentIndex()->isFileBehind());
        EXPECT_TRUE(indexText() == readFile(indexPath())) << "the index file changed";
        EXPECT_TRUE(row.bytes == readFile(row.path)) << row.path << " changed";

        char byte;
        EXPECT_EQ(-1, cache->read(0, &byte, 1));
        EXPECT_FALSE(cache->getContentIndex()->isFileBehind());
        EXPECT_EQ(2u, cache->getContentIndex()->getNumContents());
        EXPECT_TRUE(mForeignBytes == readFile(foreignPath())) << foreignPath() << " changed";
        LocalCache::abandon(cache);
    }
}

}  // namespace
