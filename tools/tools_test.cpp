// Tests of the demo and the inspector: the inspector's name parser agrees with
// the library's, its prediction of the start-up matches what a start-up then
// does, it changes no file, and the demo verifies what it plays and names the
// position of a wrong byte.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ChildProcess.h"
#include "FailingReaddir.h"
#include "LocalCache.h"
#include "LogCapture.h"
#include "ToolSupport.h"

namespace {

using namespace localcache_test;

// Runs a shell command; returns its exit status and its stdout and stderr.
int run(const std::string& command, std::string* output) {
    // The caller's string is emptied first, so one string can serve several runs without old
    // output passing a later search.
    output->clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output->append(buffer, n);
    // pclose waits for the child. The loop above has already read to end of file, so a child with
    // much output can neither block on a full pipe nor be cut off by an early close.
    int status = pclose(pipe);
    // A status that is not a normal exit becomes -1, which no exit code (0 to 255) can equal, so
    // comparisons with 0 or 1 fail on it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file names listed under "the next start-up would delete" in a report.
std::set<std::string> predictedDeletions(const std::string& report) {
    // Scans for the heading, then collects indented lines until the first one that is not an
    // entry. Without the heading the set stays empty.
    std::set<std::string> names;
    std::istringstream lines(report);
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("the next start-up would delete", 0) == 0) {
            inList = true;
        } else if (inList && line.rfind("  ", 0) == 0 && line.rfind("  note:", 0) != 0) {
            // The name lies between the two-space indent and the next double space: in "  a.span
            // key 1" that is found at 8, giving substr(2, 6), "a.span". If nothing follows the
            // name, the huge count is clamped and the rest of the line is taken.
            names.insert(line.substr(2, line.find("  ", 2) - 2));
        } else if (inList) {
            // An unindented line or a "  note:" line ends the list, so indented lines of later
            // sections are not mistaken for deletions.
            break;
        }
    }
    return names;
}

// Every name in dir with its size, modification time and bytes.
std::string snapshot(const std::string& dir) {
    std::vector<std::string> names;
    localcache_support::listDirectory(dir, &names);
    std::sort(names.begin(), names.end());
    std::string state;
    for (const std::string& name : names) {
        struct stat st;
        stat((dir + name).c_str(), &st);
        state += name + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                 "." + std::to_string(st.st_mtim.tv_nsec) + " " + readFile(dir + name) + "\n";
    }
    return state;
}

TEST(SpanNameParser, AgreesWithTheLibrary) {
    // No expected results are listed, because the library decides each case. The rows cover
    // leading zeros, missing or empty fields, blanks and signs before numbers, trailing text, and
    // values at and just past the 64-bit limits.
    const char* names[] = {
            "7_512_10_5.span",
            "007_0512_010_05.span",
            "7_512_10_5.tmp",
            "7_512_10_5",
            "7_512_10.span",
            "7_512_a_5.span",
            "7__512_10_5.span",
            "_7_512_10_5.span",
            " 7_ 512_+10_-5.span",
            "7_512_\t10_5x",
            "-7_0_0_0.span",
            "18446744073709551615_9223372036854775807_0_0.span",
            "18446744073709551616_0_0_0.span",
            "7_99999999999999999999_0_0.span",
            "7_0_0_18446744073709551615.span",
            "+_1_2_3.span",
            "7_1_2_- 3.span",
            "",
    };
    for (const char* name : names) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        // The library takes a full path where the inspector's parser takes the bare name. A null
        // result means the library rejects the name.
        std::unique_ptr<android::CacheSpan> library(
                android::CacheSpan::create(android::String8(cachePath(name).c_str())));
        localcache_tools::SpanName ours;
        bool parsed = localcache_tools::parseSpanName(name, &ours);
        // This has to be an ASSERT: once both sides agree, a parsed name implies a non-null
        // library span, which the comparisons below dereference.
        ASSERT_EQ(parsed, library != nullptr);
        if (!parsed) continue;
        EXPECT_EQ(ours.key, library->getKey());
        EXPECT_EQ(ours.position, library->getPosition());
        EXPECT_EQ(ours.length, library->getLength());
        EXPECT_EQ(ours.lastAccessTimeStamp, library->getLastAccessTimeStamp());
    }
}

// A listing cut short is a failure, not a shorter directory: the inspector
// would otherwise predict from part of it.
TEST(ListDirectory, FailsWhenTheDirectoryCannotBeReadToItsEnd) {
    emptyCacheDir();
    for (const char* name : {"7_0_1_1.span", "7_1_1_2.span", "CachedContents.index"}) {
        ASSERT_TRUE(writeFile(cachePath(name), "x"));
    }
    for (int entries : {0, 2, 4}) {
        SCOPED_TRACE("readdir fails after " + std::to_string(entries) + " entries");
        std::vector<std::string> names;
        gReaddirEntriesLeft = entries;
        gReaddirArmed = true;
        bool listed = localcache_support::listDirectory(cacheDir(), &names);
        int error = errno;
        gReaddirArmed = false;
        EXPECT_FALSE(listed);
        EXPECT_EQ(EOVERFLOW, error);
    }
    std::vector<std::string> names;
    EXPECT_TRUE(localcache_support::listDirectory(cacheDir(), &names));
    EXPECT_EQ(3u, names.size());
    emptyCacheDir();
}

TEST(RangeSet, MergesTakesAndCounts) {
    localcache_support::RangeSet set;
    set.add(10, 20);
    set.add(30, 40);
    set.add(20, 25);  // touches the first range
    EXPECT_EQ(set.total(), 25);
    EXPECT_EQ(set.covered(0, 100), 25);
    EXPECT_EQ(set.covered(22, 35), 8);
    EXPECT_EQ(set.take(15, 35), 15);  // 15..25 and 30..35
    EXPECT_EQ(set.total(), 10);
    EXPECT_EQ(set.covered(10, 15), 5);
    EXPECT_EQ(set.covered(35, 40), 5);
    set.add(0, 100);
    EXPECT_EQ(set.ranges().size(), 1u);
    EXPECT_EQ(set.end(), 100);
}

TEST(DrawBar, MarksCachedPartlyCachedAndMissingColumns) {
    localcache_support::RangeSet set;
    set.add(0, 64);
    set.add(96, 100);
    // 128 bytes, two per column: columns 0-31 cached, 48 partly, 49 cached.
    std::string bar = localcache_tools::drawBar(128, set);
    EXPECT_EQ(bar, std::string(32, '#') + std::string(16, '.') + "##" + std::string(14, '.'));
    set.add(101, 102);
    EXPECT_EQ(localcache_tools::drawBar(128, set)[50], '+');
    EXPECT_EQ(localcache_tools::drawBar(3, set), "###");  // a column per byte
}

// The cache directory a tool makes is its owner's only, whatever the umask;
// its parents are made as before, and a directory that was there is left as
// it was.
TEST(MakeDirectories, MakesTheCacheDirectoryItsOwnersOnly) {
    char pattern[] = "/tmp/localcache-dirs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    // The first makes the parents too; a umask that takes the owner's bits
    // would leave parents that only root could go on in.
    for (mode_t mask : {0000, 0022, 0277}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        removeTree(base + "/a/b/cache");
        ChildResult child = runInChild([&base, mask] {
            umask(mask);
            return makeDirectories(base + "/a/b/cache/") ? 0 : 1;
        });
        ASSERT_EQ(child.status, 0);
        struct stat parent, cache;
        ASSERT_EQ(stat((base + "/a/b").c_str(), &parent), 0);
        ASSERT_EQ(stat((base + "/a/b/cache").c_str(), &cache), 0);
        EXPECT_EQ(parent.st_mode & 07777, 0755u);
        EXPECT_EQ(cache.st_mode & 07777, 0700u);
    }
    ASSERT_EQ(chmod((base + "/a/b/cache").c_str(), 0750), 0);
    EXPECT_TRUE(makeDirectories(base + "/a/b/cache/"));
    struct stat cache;
    ASSERT_EQ(stat((base + "/a/b/cache").c_str(), &cache), 0);
    EXPECT_EQ(cache.st_mode & 07777, 0750u);
    removeTree(base);
}

class InspectorTest : public CacheDirTest {};

// Builds a directory that exercises every reason, runs the inspector on it,
// then lets a real start-up scan the same directory: the files it deletes are
// exactly the predicted ones, and the inspector itself changed nothing.
TEST_F(InspectorTest, PredictsWhatTheStartUpDeletes) {
    // The index holds a record count, then a key and a content size per record: here key 7 with
    // 1000 bytes and key 8 with size 0. Key 99 is left out on purpose for the span file below.
    ASSERT_TRUE(writeFile(indexPath(), "2\n7\n1000\n8\n0\n"));
    // Span names read key_position_length_timestamp. This file and the next claim the same bytes
    // of key 7 and differ only in timestamp, 5 against 9, so just one of them can stay.
    ASSERT_TRUE(writeFile(cachePath("7_0_100_5.span"), std::string(100, 'a')));
    ASSERT_TRUE(writeFile(cachePath("7_0_100_9.span"), std::string(100, 'b')));
    ASSERT_TRUE(writeFile(cachePath("7_100_50_6.span"), std::string(50, 'c')));
    // Names that claim more than the budget together: the scan evicts.
    ASSERT_TRUE(writeFile(cachePath("8_0_60000000_3.span"), ""));
    // Both files of key 8 are empty; the 120000000 bytes they claim come from their names alone.
    ASSERT_TRUE(writeFile(cachePath("8_60000000_60000000_4.span"), ""));
    ASSERT_TRUE(writeFile(cachePath("a.span"), "x"));
    ASSERT_TRUE(writeFile(cachePath("7_0_-10_1.span"), "x"));  // a negative length
    ASSERT_TRUE(writeFile(cachePath("99_0_10_5.span"), std::string(10, 'd')));
    ASSERT_TRUE(writeFile(cachePath("notes.txt"), "left alone"));

    // The inspector has to run before any LocalCache is constructed here, since the constructor's
    // scan deletes files and would leave nothing to predict.
    std::string before = snapshot(cacheDir());
    std::string report;
    ASSERT_EQ(run(LOCALCACHE_INSPECT_PATH, &report), 0) << report;
    EXPECT_EQ(snapshot(cacheDir()), before);

    std::set<std::string> predicted = predictedDeletions(report);
    EXPECT_TRUE(predicted.count("a.span")) << report;
    EXPECT_TRUE(predicted.count("7_0_-10_1.span")) << report;
    EXPECT_TRUE(predicted.count("99_0_10_5.span")) << report;
    // Exactly one of the two duplicates must be listed; which one is settled by the comparison
    // with the real start-up.
    EXPECT_EQ(predicted.count("7_0_100_5.span") + predicted.count("7_0_100_9.span"), 1u) << report;
    EXPECT_TRUE(predicted.count("8_0_60000000_3.span")) << report;
    EXPECT_NE(report.find("key 99 is not in the index"), std::string::npos) << report;
    EXPECT_NE(report.find("evicted"), std::string::npos) << report;

    // The survivors are worked out before the cache exists: the span files present now, less the
    // predicted ones. Comparing whole sets catches a missed deletion as well as a wrongly
    // predicted one.
    std::set<std::string> expected;
    for (const std::string& name : listSpanFiles()) {
        if (predicted.count(name) == 0) expected.insert(name);
    }
    {
        LogCapture log;
        android::LocalCache cache(android::String8("demo://inspector"), 10);
        // Listed while the cache is still open, so the result shows the start-up alone and not
        // anything done at closing.
        std::vector<std::string> left = listSpanFiles();
        EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected) << report;
    }
}

// Links planted in the cache directory: the inspector follows none of them and
// lists each as an entry the cache drops; a real start-up then agrees.
TEST_F(InspectorTest, ListsLinksAsEntriesTheCacheDrops) {
    // cacheDir() ends in a slash, which is cut before the suffix is added: "/x/cache/" gives
    // "/x/cache-outside/". A sibling directory is not touched when the cache directory is emptied.
    const std::string outside = cacheDir().substr(0, cacheDir().size() - 1) + "-outside/";
    // A run that stopped at a failed ASSERT never reaches the removal at the end, and its leftover
    // directory would make mkdir fail.
    removeTree(outside);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    const std::string foreign = outside + "foreign";
    // The first lines form a valid index for key 7, so following a link to this file in place of
    // the index would load content and change the outcome.
    const std::string foreignBytes = "1\n7\n1000\n" + std::string(5000, 'f');
    ASSERT_TRUE(writeFile(foreign, foreignBytes));

    ASSERT_TRUE(writeFile(indexPath(), "1\n7\n1000\n"));
    ASSERT_EQ(symlink(foreign.c_str(), cachePath("7_0_100_5.span").c_str()), 0);
    // A hard link adds a second name to the foreign file, which is the "2 names" in the report.
    // Symbolic links do not raise that count.
    ASSERT_EQ(link(foreign.c_str(), cachePath("7_100_100_6.span").c_str()), 0);
    ASSERT_EQ(symlink(foreign.c_str(), android::kIndexTempFileName), 0);
    std::string before = snapshot(cacheDir());
    std::string report;
    ASSERT_EQ(run(LOCALCACHE_INSPECT_PATH, &report), 0) << report;
    EXPECT_EQ(snapshot(cacheDir()), before);
    const std::string expected[] = {
            "7_0_100_5.span  (damaged: a symbolic link, which the cache does not follow; removed "
            "at its first access, what it points at is left alone)",
            "7_100_100_6.span  (damaged: a hard link (2 names), whose bytes the cache does not "
            "use; removed at its first access",
            "CachedContents.index.tmp  a symbolic link, which the cache does not follow; the next "
            "save removes it first",
    };
    for (const std::string& wanted : expected) {
        EXPECT_NE(report.find(wanted), std::string::npos) << "missing \"" << wanted << "\" in\n"
                                                          << report;
    }

    // An index file that is a link loads nothing: every span file goes.
    const struct {
        const char* what;
        // symlink and link have the same signature, so one pointer type lets both kinds go through
        // the same steps.
        int (*plant)(const char*, const char*);
    } rows[] = {{"a symbolic link, which the cache does not follow", symlink},
                {"a hard link (2 names), whose bytes the cache does not use", link}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Also drops the link from the previous round, so the foreign file is back to one name
        // before the hard link row makes it two.
        emptyCacheDir();
        ASSERT_EQ(row.plant(foreign.c_str(), indexPath().c_str()), 0);
        // The file holds the 100 bytes its name claims, so only the index that was not loaded can
        // be the reason for deleting it.
        ASSERT_TRUE(writeFile(cachePath("7_0_100_5.span"), std::string(100, 'a')));
        ASSERT_EQ(run(LOCALCACHE_INSPECT_PATH, &report), 0) << report;
        EXPECT_NE(report.find("index file CachedContents.index: " + std::string(row.what) +
                              ": the next start-up loads no content"),
                  std::string::npos)
                << report;
        EXPECT_EQ(predictedDeletions(report), std::set<std::string>{"7_0_100_5.span"}) << report;
        {
            LogCapture log;
            android::LocalCache cache(android::String8("demo://inspector"), 10);
            EXPECT_TRUE(listSpanFiles().empty());
        }
        // The start-up may remove the link but must not write through it or truncate its target.
        EXPECT_EQ(readFile(foreign), foreignBytes);
    }
    removeTree(outside);
}

// A directory other than the compiled-in one, as pulled from a device.
TEST(Inspector, ReportsAnotherDirectoryWithoutChangingIt) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/localcache-inspect-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = std::string(pattern) + "/";
    // The count promises three records but only two follow, so the third cannot be read while keys
    // 7 and 9 still count. The blank before 500 must not stop that number from being read.
    ASSERT_TRUE(writeFile(dir + "CachedContents.index", "3\n7\n1000\n9\n 500\n"));
    ASSERT_TRUE(writeFile(dir + "7_300_100_5.span", std::string(100, 'a')));
    // The name claims 200 bytes and the file holds 150, which makes it damaged. It is written
    // after the span at position 300 so that creation order differs from position order.
    ASSERT_TRUE(writeFile(dir + "7_0_200_6.span", std::string(150, 'b')));
    ASSERT_TRUE(writeFile(dir + "9_0_10_5.span.old", std::string(10, 'c')));
    ASSERT_TRUE(writeFile(dir + "1_0_10_5.span", std::string(10, 'd')));
    ASSERT_TRUE(writeFile(dir + "CachedContents.index.tmp", "1\n"));

    std::string before = snapshot(dir);
    std::string report;
    ASSERT_EQ(run(std::string(LOCALCACHE_INSPECT_PATH) + " --dir " + pattern, &report), 0);
    EXPECT_EQ(snapshot(dir), before);

    // The 300 B for content 7 is the sum of the lengths in the names, 100 + 200, so the damaged
    // file counts with its claimed length. The ".old" file counts as the one span file of content
    // 9.
    const std::string expected[] = {
            "cache directory " + dir,
            "record 3 cannot be read",
            "content 7: size 1000 B, 2 span files, 300 B cached",
            "7_0_200_6.span  (damaged: the file holds 150 bytes",
            "content 9: size 500 B, 1 span file",
            "9_0_10_5.span.old",
            "1_0_10_5.span  key 1 is not in the index",
            "CachedContents.index.tmp  left by an interrupted index save",
    };
    for (const std::string& wanted : expected) {
        EXPECT_NE(report.find(wanted), std::string::npos) << "missing \"" << wanted << "\" in\n"
                                                          << report;
    }
    // Ordered by position, not by name or listing order.
    EXPECT_LT(report.find("7_0_200_6.span"), report.find("7_300_100_5.span")) << report;
    removeTree(pattern);
}

// Entries that others than the cache's owner may write are noted, each in
// its place in the report; a directory as the cache makes it gets no note.
TEST(Inspector, NotesEntriesOthersMayWrite) {
    char pattern[] = "/tmp/localcache-inspect-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = std::string(pattern) + "/";
    ASSERT_TRUE(writeFile(dir + "CachedContents.index", "1\n7\n1000\n"));
    ASSERT_TRUE(writeFile(dir + "7_0_100_5.span", std::string(100, 'a')));
    ASSERT_TRUE(writeFile(dir + "7_100_100_6.span", std::string(100, 'b')));
    ASSERT_TRUE(writeFile(dir + "CachedAVIO.validators", "CachedAVIO validators 1\n"));
    for (const std::string& name : localcache_support::listDir(dir)) {
        ASSERT_EQ(chmod((dir + name).c_str(), 0600), 0);
    }
    std::string report;
    ASSERT_EQ(run(std::string(LOCALCACHE_INSPECT_PATH) + " --dir " + pattern, &report), 0);
    EXPECT_EQ(report.find("others may write"), std::string::npos) << report;

    ASSERT_EQ(chmod(pattern, 0777), 0);
    ASSERT_EQ(chmod((dir + "7_0_100_5.span").c_str(), 0666), 0);
    ASSERT_EQ(chmod((dir + "CachedContents.index").c_str(), 0620), 0);
    ASSERT_EQ(chmod((dir + "CachedAVIO.validators").c_str(), 0602), 0);
    std::vector<std::string> expected = {
            "cache directory " + dir + " (read only; no file is changed)\n"
            "note: others may write the cache directory: mode 0777, group- and world-writable\n",
            "  note: others may write it: mode 0620, group-writable\n",
            "7_0_100_5.span  (others may write it: mode 0666, group- and world-writable)\n",
            "CachedAVIO.validators  the engine's validators; others may write it: mode "
            "0602, world-writable\n",
    };
    // Another user's file, where this test may give one away.
    if (chown((dir + "7_100_100_6.span").c_str(), getuid() + 1, static_cast<gid_t>(-1)) == 0) {
        expected.push_back("7_100_100_6.span  (others may write it: owned by uid " +
                           std::to_string(getuid() + 1) + ", not by the directory's owner (uid " +
                           std::to_string(getuid()) + "))\n");
    }
    ASSERT_EQ(run(std::string(LOCALCACHE_INSPECT_PATH) + " --dir " + pattern, &report), 0);
    for (const std::string& wanted : expected) {
        EXPECT_NE(report.find(wanted), std::string::npos) << "missing \"" << wanted << "\" in\n"
                                                          << report;
    }
    removeTree(pattern);
}

class DemoTest : public CacheDirTest {};

TEST_F(DemoTest, VerifiesAFileSourceWithOddSizes) {
    // 20000 is not a multiple of 7000 (two requests leave 6000), so the boundaries of requests and
    // fetches do not line up.
    std::string output;
    // The demo's own binary serves as a file source of odd length.
    ASSERT_EQ(run(std::string(LOCALCACHE_DEMO_PATH) + " --source " + LOCALCACHE_DEMO_PATH +
                          " --request 7000 --fetch 20000",
                  &output),
              0)
            << output;
    EXPECT_NE(output.find("every byte verified"), std::string::npos) << output;
    EXPECT_NE(output.find("closed the cache: 0 span files left"), std::string::npos) << output;
    // Checks on disk what the demo printed: without --keep no span file remains.
    EXPECT_TRUE(listSpanFiles().empty());
}

TEST_F(DemoTest, NamesThePositionOfAWrongByte) {
    std::string output;
    // Both runs share size and seed, so the second expects the same content and can use the files
    // kept by the first.
    std::string demo = std::string(LOCALCACHE_DEMO_PATH) + " --size 3M --seed 7";
    ASSERT_EQ(run(demo + " --keep", &output), 0) << output;
    std::vector<std::string> spans = listSpanFiles();
    ASSERT_FALSE(spans.empty()) << output;
    // Without the index the next start-up would know no key and delete the kept spans, and the
    // changed byte would never be played.
    ASSERT_TRUE(fileExists(indexPath()));

    // Change one byte of a kept span file, keeping its size.
    localcache_tools::SpanName span;
    ASSERT_TRUE(localcache_tools::parseSpanName(spans.back().c_str(), &span));
    // Guarantees that the byte at offset 1234 lies inside the span before it is changed.
    ASSERT_GT(span.length, 1234);
    std::string bytes = readFile(cachePath(spans.back()));
    // Flipping one bit always gives a different byte, whatever the value was. The size stays the
    // same, so the file still matches the length in its name and is not dropped as damaged.
    bytes[1234] = static_cast<char>(bytes[1234] ^ 0x40);
    ASSERT_TRUE(writeFile(cachePath(spans.back()), bytes));

    // Status 1 is the demo's own failure exit; a demo that could not be run or was killed gives
    // another value.
    EXPECT_EQ(run(demo, &output), 1) << output;
    // The reported position is within the content, not the file: a span starting at 1000000 must
    // give 1001234.
    EXPECT_NE(output.find("FAILED at position " + std::to_string(span.position + 1234) +
                          ": mismatch"),
              std::string::npos)
            << output;
}

}  // namespace
