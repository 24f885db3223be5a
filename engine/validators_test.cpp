// The files of a cache directory that processes share: every file the cache
// and the engine's validators create is its owner's only, whatever
// the umask; and the validators file, saved by several processes, keeps each
// one's records. Processes are real children where the kernel's part shows
// (the umask, the lock, a kill); ValidatorFile objects stand for processes
// where only the merge is looked at. fsync below stands in for the C
// library's in this binary: it notes the mode of every file synced, and kills
// the process at the first sync of a file when asked.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ChildProcess.h"
#include "LocalCache.h"
#include "LogCapture.h"
#include "Validators.h"

namespace {

// The modes of the files synced so far, "<name> <mode in octal>" each.
std::vector<std::string> gSyncedModes;
bool gKillAtFileSync = false;

}  // namespace

extern "C" int fsync(int fd) {
    static auto realFsync = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (gKillAtFileSync) raise(SIGKILL);
        char link[64], name[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, name, sizeof(name) - 1);
        std::string path = n > 0 ? std::string(name, static_cast<size_t>(n)) : "?";
        char mode[16];
        snprintf(mode, sizeof(mode), " %04o", static_cast<unsigned>(st.st_mode & 07777));
        gSyncedModes.push_back(path.substr(path.rfind('/') + 1) + mode);
    }
    return realFsync(fd);
}

namespace localcache_test {
namespace {

using localcache_engine::Validator;
using localcache_engine::ValidatorFile;
using localcache_engine::ValidatorRecords;

const char kHeader[] = "CachedAVIO validators 1\n";

Validator makeValidator(const std::string& etag, const std::string& lastModified) {
    Validator validator;
    validator.etag = etag;
    validator.lastModified = lastModified;
    return validator;
}

const Validator kA = makeValidator("\"a1\"", "Thu, 24 Dec 2026 10:00:00 GMT");
const Validator kB = makeValidator("\"b1\"", "");
const Validator kC = makeValidator("", "Fri, 25 Dec 2026 10:00:00 GMT");

std::string line(uint64_t key, const Validator& v) {
    return std::to_string(key) + "\t" + v.etag + "\t" + v.lastModified + "\n";
}

std::string validatorsText() {
    return readFile(ValidatorFile::getPath());
}

// What a later process loads.
ValidatorRecords loaded() {
    ValidatorFile file;
    file.load();
    ValidatorRecords records;
    for (uint64_t key = 0; key < 10; ++key) {
        Validator v;
        if (file.get(key, &v)) records[key] = v;
    }
    return records;
}

std::string modeOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    char mode[16];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return mode;
}

// Holds the lock a save takes, as another process's save does while it lives.
class HeldLock {
  public:
    HeldLock() : mFd(open(android::kCacheDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        mHeld = mFd >= 0 && flock(mFd, LOCK_EX) == 0;
    }
    ~HeldLock() {
        release();
        if (mFd >= 0) close(mFd);
    }
    bool isHeld() const { return mHeld; }
    // Unlocks the lock itself: a child forked meanwhile shares the descriptor,
    // so closing ours alone would not.
    void release() {
        if (mHeld) flock(mFd, LOCK_UN);
        mHeld = false;
    }

  private:
    int mFd;
    bool mHeld = false;
};

class ValidatorsTest : public CacheDirTest {
  protected:
    void TearDown() override {
        gKillAtFileSync = false;
        CacheDirTest::TearDown();
    }
};

// Under any umask the cache's files come out 0600: the span files, the index
// and its temporary file, the validators file and its temporary file.
TEST_F(ValidatorsTest, EveryFileIsItsOwnersWhateverTheUmask) {
    for (mode_t mask : {0000, 0022, 0277}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        emptyCacheDir();
        ChildResult child = runInChild([mask](int out) {
            umask(mask);
            gSyncedModes.clear();
            auto* cache = new android::LocalCache(android::String8("https://a.example/x.mp4"),
                                                  1000);
            // Two span files: one made, then appended to, and one made.
            if (writeTrue(*cache, 0, 10) < 0 || writeTrue(*cache, 10, 10) < 0 ||
                writeTrue(*cache, 500, 10) < 0) {
                return 1;
            }
            ValidatorFile validators;
            validators.set(1, kA);
            std::string error;
            if (!validators.save(&error)) return 2;
            android::LocalCache::abandon(cache);
            std::string synced;
            for (const std::string& s : gSyncedModes) synced += s + "\n";
            return writeAll(out, synced) ? 0 : 3;
        });
        ASSERT_EQ(child.status, 0) << child.log;
        std::vector<std::string> files = listDir();
        ASSERT_EQ(files.size(), 4u);
        for (const std::string& name : files) {
            EXPECT_EQ(modeOf(cachePath(name)), "0600") << name;
        }
        // The temporary files, as they were synced before their rename.
        std::string pid = "?";
        for (const std::string& s : splitLines(child.output)) {
            if (s.rfind("CachedAVIO.validators.", 0) == 0) pid = s.substr(22, s.find(".tmp") - 22);
        }
        EXPECT_EQ(child.output, "CachedContents.index.tmp 0600\nCachedAVIO.validators." + pid +
                                        ".tmp 0600\n");
    }
}

// Two processes that loaded the file before either saved: each one's save
// keeps the other's record, and each removal takes only its own.
TEST_F(ValidatorsTest, TwoProcessesKeepEachOthersRecords) {
    ASSERT_TRUE(writeFile(ValidatorFile::getPath(), kHeader + line(3, kC)));
    ValidatorFile first, second;
    first.load();
    second.load();
    std::string error;
    first.set(1, kA);
    ASSERT_TRUE(first.save(&error)) << error;
    second.set(2, kB);
    ASSERT_TRUE(second.save(&error)) << error;
    EXPECT_EQ(validatorsText(), kHeader + line(1, kA) + line(2, kB) + line(3, kC));
    EXPECT_EQ(loaded(), (ValidatorRecords{{1, kA}, {2, kB}, {3, kC}}));

    // The first closes its cache; the second's record and the third stay.
    first.remove(1);
    ASSERT_TRUE(first.save(&error)) << error;
    EXPECT_EQ(validatorsText(), kHeader + line(2, kB) + line(3, kC));
    // A record set again replaces the one on disk, and a save with no change
    // of its own keeps what others saved since.
    second.set(2, kC);
    ASSERT_TRUE(second.save(&error)) << error;
    ASSERT_TRUE(first.save(&error)) << error;
    EXPECT_EQ(validatorsText(), kHeader + line(2, kC) + line(3, kC));
    EXPECT_EQ(listDir(), std::vector<std::string>{"CachedAVIO.validators"});
}

// keepOnly drops, at open, the records of contents the index does not list;
// the next save takes such a record off the disk only while nobody could have
// saved it since: unchanged on disk, and its content still not indexed.
TEST_F(ValidatorsTest, KeepOnlyLeavesARecordSavedSinceOnTheDisk) {
    const struct {
        const char* what;
        std::string indexAfter;       // the index file when the save runs
        std::string validatorsAfter;  // written by another process after the load
        std::string expected;
    } rows[] = {
            {"a stale record", "1\n1\n100\n", kHeader + line(1, kA) + line(2, kB),
             kHeader + line(1, kA) + line(5, kC)},
            {"its content indexed since, the record saved again", "2\n1\n100\n2\n100\n",
             kHeader + line(1, kA) + line(2, kB), kHeader + line(1, kA) + line(2, kB) + line(5, kC)},
            {"another value saved since", "1\n1\n100\n", kHeader + line(1, kA) + line(2, kC),
             kHeader + line(1, kA) + line(2, kC) + line(5, kC)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        emptyCacheDir();
        ASSERT_TRUE(writeFile(ValidatorFile::getPath(), kHeader + line(1, kA) + line(2, kB)));
        ValidatorFile file;
        file.load();
        file.keepOnly({1});
        Validator v;
        EXPECT_FALSE(file.get(2, &v));
        ASSERT_TRUE(writeFile(ValidatorFile::getPath(), row.validatorsAfter));
        ASSERT_TRUE(writeFile(indexPath(), row.indexAfter));
        file.set(5, kC);
        std::string error;
        ASSERT_TRUE(file.save(&error)) << error;
        EXPECT_EQ(validatorsText(), row.expected);
    }
}

// A file on disk that load() refuses counts as empty: the save replaces its
// name and leaves what a link points at as it was.
TEST_F(ValidatorsTest, ASaveReplacesAFileThatLoadRefuses) {
    const std::string outside = cacheDir().substr(0, cacheDir().size() - 1) + "-outside/";
    removeTree(outside);
    ASSERT_TRUE(makeDirectories(outside));
    const std::string target = outside + "elsewhere";
    const std::string targetText = kHeader + line(4, kB);
    // This process's record, as long as one may be, and records up to the
    // limit that it would pass.
    const Validator longest = makeValidator(std::string(512, 'a'), std::string(512, 'b'));
    std::string nearlyFull = kHeader;
    const Validator other = makeValidator(std::string(500, 'e'), std::string(500, 'd'));
    for (uint64_t key = 100;
         nearlyFull.size() + line(key, other).size() <= ValidatorFile::kMaxFileBytes; ++key) {
        nearlyFull += line(key, other);
    }
    ASSERT_GT(nearlyFull.size() + line(1, longest).size(), ValidatorFile::kMaxFileBytes);
    const struct {
        const char* what;
        std::function<bool()> plant;
    } rows[] = {
            {"a symbolic link",
             [&] { return symlink(target.c_str(), ValidatorFile::getPath().c_str()) == 0; }},
            {"a hard link", [&] { return link(target.c_str(), ValidatorFile::getPath().c_str()) == 0; }},
            {"a file over 1 MiB",
             [&] {
                 return writeFile(ValidatorFile::getPath(),
                                  targetText + std::string(ValidatorFile::kMaxFileBytes, '\n'));
             }},
            {"records that this one takes past 1 MiB",
             [&] { return writeFile(ValidatorFile::getPath(), nearlyFull); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        emptyCacheDir();
        ASSERT_TRUE(writeFile(target, targetText));
        ASSERT_TRUE(row.plant());
        ValidatorFile file;
        file.set(1, longest);
        std::string error;
        ASSERT_TRUE(file.save(&error)) << error;
        EXPECT_EQ(validatorsText(), kHeader + line(1, longest));
        EXPECT_EQ(readFile(target), targetText);
    }
    removeTree(outside);
}

// While another process's save holds the lock, a save waits: it writes
// nothing, not even its temporary file, until the lock is released.
TEST_F(ValidatorsTest, ASaveWaitsForTheLockOfAnotherSave) {
    ValidatorFile first;
    first.set(1, kA);
    std::string error;
    ASSERT_TRUE(first.save(&error)) << error;

    HeldLock held;
    ASSERT_TRUE(held.isHeld());
    ChildResult child;
    std::thread other([&child] {
        child = runInChild([](int out) {
            ValidatorFile second;
            second.load();
            second.set(2, kB);
            std::string error;
            bool saved = second.save(&error);
            writeAll(out, error);
            return saved ? 0 : 1;
        });
    });
    // Long enough for an unlocked save of a few bytes to be done many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(validatorsText(), kHeader + line(1, kA));
    EXPECT_EQ(listDir(), std::vector<std::string>{"CachedAVIO.validators"});
    held.release();
    other.join();
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(validatorsText(), kHeader + line(1, kA) + line(2, kB));
}

// A lock held past the wait's bound (a holder stuck, or a process that only
// locks the directory) ends the save with a message and changes no file; the
// change is saved by the next save that gets the lock.
TEST_F(ValidatorsTest, ASaveGivesUpOnALockHeldTooLong) {
    HeldLock held;
    ASSERT_TRUE(held.isHeld());
    ValidatorFile file;
    file.set(1, kA);
    std::string error;
    EXPECT_FALSE(file.save(&error));
    EXPECT_EQ(error, cacheDir() +
                             ": another process held the lock of the cache directory for 5 s; "
                             "the validators were not saved");
    EXPECT_TRUE(listDir().empty());
    held.release();
    ASSERT_TRUE(file.save(&error)) << error;
    EXPECT_EQ(validatorsText(), kHeader + line(1, kA));
}

// A process killed in the middle of its save leaves its temporary file and
// the file as it was; the next save, by any process, removes the temporary
// file, and the one name that every process shared before too.
TEST_F(ValidatorsTest, TheNextSaveRemovesWhatAKilledSaveLeft) {
    ValidatorFile first;
    first.set(1, kA);
    std::string error;
    ASSERT_TRUE(first.save(&error)) << error;
    ASSERT_TRUE(writeFile(ValidatorFile::getPath() + ".tmp", "left by an older save"));
    ASSERT_TRUE(writeFile(ValidatorFile::getPath() + ".notes.tmp", "not a save's"));
    ASSERT_TRUE(writeFile(cacheDir() + "other.4242.tmp", "another program's"));

    ChildResult killed = runInChild([](int out) {
        std::string pid = std::to_string(getpid());
        writeAll(out, pid);
        ValidatorFile second;
        second.load();
        second.set(2, kB);
        gKillAtFileSync = true;
        std::string error;
        second.save(&error);
        return 0;
    });
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    const std::string left = "CachedAVIO.validators." + killed.output + ".tmp";
    EXPECT_EQ(listDir(), (std::vector<std::string>{"CachedAVIO.validators", left,
                                                   "CachedAVIO.validators.notes.tmp",
                                                   "other.4242.tmp"}));
    EXPECT_EQ(validatorsText(), kHeader + line(1, kA));

    first.set(3, kC);
    ASSERT_TRUE(first.save(&error)) << error;
    EXPECT_EQ(listDir(), (std::vector<std::string>{"CachedAVIO.validators",
                                                   "CachedAVIO.validators.notes.tmp",
                                                   "other.4242.tmp"}));
    EXPECT_EQ(validatorsText(), kHeader + line(1, kA) + line(3, kC));
}

// The parse reads what format writes, and passes over every line that is not
// a record.
TEST(ValidatorsParse, ReadsRecordsAndPassesOverTheRest) {
    const struct {
        const char* what;
        std::string text;
        ValidatorRecords expected;
    } rows[] = {
            {"records", kHeader + line(7, kA) + line(8, kC), {{7, kA}, {8, kC}}},
            {"both values empty", kHeader + std::string("9\t\t\n"), {{9, Validator()}}},
            {"a key again: the later line", kHeader + line(7, kA) + line(7, kB), {{7, kB}}},
            {"no header", line(7, kA), {}},
            {"a header with a carriage return", "CachedAVIO validators 1\r\n" + line(7, kA), {}},
            {"a record cut short", kHeader + line(7, kA) + "8\t\"e\"\td", {{7, kA}}},
            {"a key with a sign", kHeader + std::string("+7\t\"e\"\t\n"), {}},
            {"a key past 64 bits", kHeader + std::string("18446744073709551616\t\"e\"\t\n"), {}},
            {"no key", kHeader + std::string("\t\"e\"\t\n"), {}},
            {"a carriage return", kHeader + std::string("7\t\"e\"\td\r\n"), {}},
            {"a value over 512 bytes",
             kHeader + line(7, makeValidator(std::string(513, 'e'), "")), {}},
            {"one tab", kHeader + std::string("7\t\"e\"\n") + line(8, kB), {{8, kB}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ValidatorFile::parse(row.text), row.expected);
        EXPECT_EQ(ValidatorFile::parse(ValidatorFile::format(row.expected)), row.expected);
    }
    // A value that could not be read back is not written.
    EXPECT_EQ(ValidatorFile::format({{7, makeValidator("\"a\tb\"", "")}, {8, kB}}),
              kHeader + line(8, kB));
}

}  // namespace
}  // namespace localcache_test
