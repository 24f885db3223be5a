// Random reads and writes on a LocalCache with file-system faults injected
// between the operations, and a model check after every operation: every read
// serves -1, 0 or exactly the content's bytes, bytes the cache holds are
// served, the evictor's count is the sum of its spans, the span files are the
// spans held, and the index file is the exact text of the contents.
//
// Faults: span files deleted, truncated, extended with junk, replaced by a
// directory, by a symbolic link or by a hard link to a file outside the cache
// directory, refused by open or failing to read (root passes every permission
// test, so these two come from the open and pread below); between runs the
// index file deleted, truncated, filled with garbage or replaced by a link
// (the temporary index too), stray and duplicate span files; and a disk that
// fills (a file-size limit in a child process) in the middle of writes and of
// index saves. The files outside that the links point at must never change.
//
// LOCALCACHE_SEED and LOCALCACHE_FAULT_OPERATIONS override the seed and the
// number of operations of each run.

#include <dlfcn.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "CacheFiles.h"
#include "ChildProcess.h"
#include "ContentBytes.h"
#include "Counts.h"
#include "Interpose.h"
#include "Knobs.h"
#include "LogCapture.h"
#include "ReliabilityModel.h"

using namespace localcache_reliability;
using namespace localcache_test;

// ---------------------------------------------------------------------------
// Injected read failures. While armed, open() of the armed file fails with
// EACCES, or pread() from it fails with EIO, as a failing device or a file
// that lost its permissions would (root is not stopped by permissions). The
// file is matched by device and inode, which survive renames.

namespace {

enum class ReadFault { kNone, kOpen, kRead };

ReadFault gReadFault = ReadFault::kNone;
// Faults hit the library's calls only, not the harness's own checks.
bool gInLibrary = false;
dev_t gFaultDevice = 0;
ino_t gFaultInode = 0;
uint64_t gRefusedOpens = 0;
uint64_t gFailedReads = 0;

bool isFaultFile(const struct stat& st) {
    return st.st_dev == gFaultDevice && st.st_ino == gFaultInode;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    static auto realOpen = reinterpret_cast<int (*)(const char*, int, ...)>(
            dlsym(RTLD_NEXT, LOCALCACHE_LIBC_SYMBOL(open)));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (gInLibrary && gReadFault == ReadFault::kOpen) {
        struct stat st;
        if (stat(path, &st) == 0 && isFaultFile(st)) {
            ++gRefusedOpens;
            errno = EACCES;
            return -1;
        }
    }
    return realOpen(path, flags, mode);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static auto realPread = reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(
            dlsym(RTLD_NEXT, LOCALCACHE_LIBC_SYMBOL(pread)));
    if (gInLibrary && gReadFault == ReadFault::kRead) {
        struct stat st;
        if (fstat(fd, &st) == 0 && isFaultFile(st)) {
            ++gFailedReads;
            errno = EIO;
            return -1;
        }
    }
    return realPread(fd, buffer, size, offset);
}

namespace {

void armReadFault(ReadFault fault, const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    gFaultDevice = st.st_dev;
    gFaultInode = st.st_ino;
    gReadFault = fault;
}

void disarmReadFault() {
    gReadFault = ReadFault::kNone;
}

// Marks a call into the library while it lives.
struct LibraryCall {
    LibraryCall() { gInLibrary = true; }
    ~LibraryCall() { gInLibrary = false; }
};

uint64_t seedFromEnvironment(uint64_t fallback) {
    return knob("LOCALCACHE_SEED", fallback);
}

int operationsFromEnvironment(int fallback) {
#if defined(__SANITIZE_ADDRESS__)
    fallback /= 2;  // the same paths, at the sanitizers' pace
#endif
    return countKnob("LOCALCACHE_FAULT_OPERATIONS", fallback);
}

struct Options {
    bool spanFaults = false;   // damage span files between operations
    bool restarts = false;     // end the process's cache and start a new one
    bool indexFaults = false;  // damage the index file and add stray files between runs
    bool diskFull = false;     // fill the disk in writes and in index saves
    int operations = 0;
};

// One run of random operations with faults, checked after every operation.
// Collects the first error and the figures.
class FaultHarness {
  public:
    FaultHarness(uint64_t seed, const Options& options, LogCapture* log)
        : mSeed(seed), mOptions(options), mLog(log), mModel(standardContents()), mRandom(seed) {}

    ~FaultHarness() { LocalCache::abandon(mCache); }

    void run() {
        emptyCacheDir();
        openCache(mRandom.below(mModel.size()));
        for (mOperation = 1; mOperation <= mOptions.operations && mError.empty(); ++mOperation) {
            step();
        }
        if (mError.empty()) {
            delete mCache;
            mCache = nullptr;
            // The destructor leaves no span file and no index file behind.
            for (const std::string& name : listDir()) {
                if (name.find(".span") != std::string::npos || name == "CachedContents.index") {
                    fail("the destructor left " + name);
                    break;
                }
            }
        }
        disarmReadFault();
        emptyCacheDir();
        mCounts.add("outside_files_changed", mOutside.changes());
    }

    const std::string& error() const { return mError; }
    const Counts& counts() const { return mCounts; }

  private:
    void step() {
        const CachedContentIndex* index = mCache->getContentIndex();
        bool behind = index->isFileBehind();
        mUnlimitedCall = false;
        uint64_t dice = mRandom.below(1000);
        if (mOptions.restarts && dice < 25) {
            restart();
        } else if (mOptions.restarts && dice < 30) {
            destroyAndOpen();
        } else if (mOptions.spanFaults && dice < 110) {
            damageSpan();
        } else if (dice < 600) {
            writeBytes();
        } else {
            readBytes();
        }
        if (behind && mCache->getContentIndex() == index && !index->isFileBehind()) {
            mCounts.add("index_saves_done_again");
        }
        if (mReadFaultOperations > 0 && --mReadFaultOperations == 0) disarmReadFault();
        if (mError.empty()) checkState();
        // A save the full disk refused is done again at the next read or write;
        // once one ran with room on the disk, the index file names every content.
        if (mIndex.saveRefused()) {
            mSaveOutstanding = true;
        } else if (mUnlimitedCall) {
            mSaveOutstanding = false;
        }
        mCounts.add("operations");
    }

    // --- runs

    void openCache(size_t content) {
        mOpen = content;
        const Content& c = mModel.content(content);
        bool limitIndex = mOptions.diskFull && mRandom.chance(40);
        int64_t limit = 0;
        if (limitIndex) {
            // Too small for the index with one more content: its save fails.
            std::string text;
            readFile(android::kIndexFileName, &text);
            limit = mRandom.between(0, static_cast<int64_t>(text.size()) + 8);
        }
        mIndex.beforeOpen();
        if (limitIndex) limitFileSize(static_cast<rlim_t>(limit));
        mCache = new LocalCache(String8(c.uri.c_str()), c.size);
        if (limitIndex) limitFileSize(RLIM_INFINITY);
        mLastLog = mLog->take();
        mCounts.add("runs");
        mChecker.forgetCompared();
        expect(mIndex.afterOpen(*mCache, c, mOptions.diskFull, &mCacheSize));
        if (limitIndex && mIndex.saveRefused()) mCounts.add("fault.disk_full_in_index_save");
        mSaveOutstanding = mIndex.saveRefused();
        expect(checkNonSpanStraysSurvived());
    }

    // The process ends without its destructor; a new one starts, possibly
    // after the index file and the directory were damaged.
    void restart() {
        LocalCache::abandon(mCache);
        mCache = nullptr;
        disarmReadFault();
        mReadFaultOperations = 0;
        if (mOptions.indexFaults) {
            if (mRandom.chance(40)) damageIndex();
            if (mRandom.chance(30)) addStrayFiles();
            if (mRandom.chance(30)) addDuplicateSpanFile();
        }
        // The start-up scan deletes the spans of a content the index file does
        // not name. That is a loss unless the disk refused the last save too.
        std::string text;
        IndexContents named;
        if (readFile(android::kIndexFileName, &text)) named = loadedContents(text);
        for (size_t i = 0; i < mModel.size(); ++i) {
            if (named.count(mModel.content(i).key) > 0 || mModel.known(i).empty()) continue;
            if (mSaveOutstanding) {
                mCounts.add("contents_lost_while_the_disk_stayed_full");
                mModel.known(i).clear();
            } else {
                // The check after the start fails on the bytes it kept.
                mCounts.add("contents_lost_after_a_failed_save");
            }
        }
        openCache(mRandom.below(mModel.size()));
    }

    void destroyAndOpen() {
        disarmReadFault();
        mReadFaultOperations = 0;
        delete mCache;
        mCache = nullptr;
        mModel.forgetAll();
        mCounts.add("destroys");
        openCache(mRandom.below(mModel.size()));
    }

    // --- operations

    int64_t pickSize() {
        uint64_t kind = mRandom.below(100);
        if (kind < 20) return mRandom.between(1, 16);
        if (kind < 60) return mRandom.between(17, 4096);
        if (kind < 95) return mRandom.between(4097, 65536);
        return mRandom.between(65537, 300000);
    }

    void writeBytes() {
        const Content& c = mModel.content(mOpen);
        int64_t position = mRandom.chance(35) && mLastWriteEnd < c.limit
                                   ? mLastWriteEnd
                                   : mRandom.between(0, c.limit - 1);
        int64_t size = std::min<int64_t>(pickSize(), c.limit - position);
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        fillContentBytes(c.seed, position, bytes.data(), bytes.size());

        bool full = mOptions.diskFull && mRandom.chance(20);
        if (full) limitFileSize(static_cast<rlim_t>(fullDiskLimit(position, size)));
        int64_t result;
        {
            LibraryCall call;
            result = mCache->write(position, bytes.data(), static_cast<uint64_t>(size));
        }
        if (full) limitFileSize(RLIM_INFINITY);
        mUnlimitedCall = !full;
        noteLog();

        trace("write " + std::to_string(position) + " " + std::to_string(size) + " -> " +
              std::to_string(result) + "\n" + mLastLog);
        mCounts.add("writes");
        if (result == size) {
            mModel.known(mOpen).add(position, position + size);
            // A write passes over bytes that its spans claim to hold; those of a
            // damaged span are not held although nothing has noticed yet.
            for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
                if (mDamaged.count(SpanId(span.key, span.position)) > 0) {
                    mModel.forget(span.key, span.position, span.length);
                }
            }
            mCounts.add("bytes_written", static_cast<uint64_t>(size));
        } else if (result == -1) {
            mCounts.add(full ? "writes_refused_by_full_disk" : "writes_failed");
        } else {
            fail("write(" + std::to_string(position) + ", " + std::to_string(size) + ") returned " +
                 std::to_string(result));
        }
        if (full) mCounts.add("fault.disk_full_in_write");
        mLastWriteEnd = position + size;
    }

    // A limit that falls inside the write: where its first uncached byte
    // lands in the file of the span that takes it, plus part of the write.
    int64_t fullDiskLimit(int64_t position, int64_t size) {
        int64_t base = 0;
        if (const CachedContent* content = mCache->getContent()) {
            const auto& spans = content->getSpans();
            auto it = spans.upper_bound(CacheSpan(position));
            if (it != spans.begin()) {
                --it;
                if (it->position + it->length >= position) base = it->length;
            }
        }
        return base + mRandom.between(0, size - 1);
    }

    void readBytes() {
        const Content& c = mModel.content(mOpen);
        int64_t position;
        const RangeSet& known = mModel.known(mOpen);
        if (!known.empty() && mRandom.chance(50)) {
            // Somewhere in the bytes the cache holds.
            auto it = known.ranges().begin();
            std::advance(it, static_cast<long>(mRandom.below(known.ranges().size())));
            position = mRandom.between(it->first, it->second - 1);
        } else {
            position = mRandom.between(0, c.limit + 1000);
        }
        int reads = mRandom.chance(30) ? 8 : 1;  // a player streams on from where a read ends
        for (int i = 0; i < reads && mError.empty(); ++i) {
            uint64_t size = static_cast<uint64_t>(pickSize());
            std::vector<unsigned char> buffer(size);
            int64_t result;
            {
                LibraryCall call;
                result = mCache->read(position, buffer.data(), size);
            }
            mUnlimitedCall = true;
            noteLog();
            mCounts.add("reads");
            trace("read " + std::to_string(position) + " " + std::to_string(size) + " -> " +
                  std::to_string(result) + "\n" + mLastLog);
            bool transient = inArmedSpan(position);
            expect(checkRead(c, transient ? nullptr : &known, mCacheSize, position, size, result,
                             buffer.data(), &mWrongBytes));
            if (result > 0) {
                mCounts.add("bytes_served", static_cast<uint64_t>(result));
                position += result;
            } else {
                break;
            }
        }
    }

    // --- faults

    // A held span of the open content with bytes, or null.
    const CacheSpan* pickSpan() {
        std::vector<const CacheSpan*> spans;
        for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
            if (span.length > 0 && fileExists(span.fileName.c_str())) spans.push_back(&span);
        }
        if (spans.empty()) return nullptr;
        return spans[mRandom.below(spans.size())];
    }

    void damageSpan() {
        const CacheSpan* span = pickSpan();
        if (span == nullptr) return;
        std::string path = span->fileName.c_str();
        SpanId id(span->key, span->position);
        uint64_t kind = mRandom.below(8);
        if ((kind == 4 || kind == 5) && gReadFault != ReadFault::kNone) kind = mRandom.below(4);
        switch (kind) {
            case 0:
                unlink(path.c_str());
                mCounts.add("fault.span_deleted");
                break;
            case 1: {
                // Only ever shorter: a truncate past the end would fill in zeros.
                // Never through a link planted earlier (lstat, one name).
                struct stat st;
                if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                    st.st_size == 0) {
                    return;
                }
                int64_t size = std::min<int64_t>(st.st_size, span->length);
                if (truncate(path.c_str(), mRandom.between(0, size - 1)) != 0) return;
                mCounts.add("fault.span_truncated");
                break;
            }
            case 2: {
                // Junk only past the span's bytes: junk within them (after a
                // truncation) would be a change of the bytes no cache can see.
                // The span keeps its bytes: the next append cuts the junk off.
                struct stat st;
                if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                    st.st_size < span->length) {
                    return;
                }
                std::string junk(static_cast<size_t>(mRandom.between(1, 300)), '\0');
                for (char& ch : junk) ch = static_cast<char>(mRandom.next());
                int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (fd < 0) return;
                bool ok = write(fd, junk.data(), junk.size()) == static_cast<ssize_t>(junk.size());
                close(fd);
                if (!ok) return;
                mCounts.add("fault.span_extended_with_junk");
                trace("extend " + path);
                mLonger.insert(id);
                return;
            }
            case 3:
                // An empty directory: open() succeeds for reading, so the
                // failure shows only when the bytes are read.
                unlink(path.c_str());
                if (mkdir(path.c_str(), 0755) != 0) return;
                mCounts.add("fault.span_replaced_by_directory");
                break;
            case 4:
            case 5:
                // The file stays intact; only reads fail for a while.
                armReadFault(kind == 4 ? ReadFault::kOpen : ReadFault::kRead, path);
                mReadFaultOperations = static_cast<int>(mRandom.between(1, 6));
                trace("arm " + std::to_string(kind) + " " + path);
                mCounts.add(kind == 4 ? "fault.span_open_refused" : "fault.span_read_error");
                return;
            case 6: {
                // To a file, a directory, a device or nothing outside: the
                // cache must neither serve nor change it, nor create it.
                const std::string targets[] = {mOutside.file(mRandom.below(mOutside.size())),
                                               mOutside.directory(), "/dev/zero",
                                               mOutside.missing()};
                unlink(path.c_str());
                if (symlink(targets[mRandom.below(4)].c_str(), path.c_str()) != 0) return;
                mCounts.add("fault.span_replaced_by_symbolic_link");
                break;
            }
            case 7: {
                std::string target = mOutside.file(mRandom.below(mOutside.size()));
                unlink(path.c_str());
                if (link(target.c_str(), path.c_str()) != 0) return;
                mCounts.add("fault.span_replaced_by_hard_link");
                break;
            }
        }
        trace("damage " + std::to_string(kind) + " " + path);
        struct stat st;
        mDamaged[id] = lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
        mModel.forget(span->key, span->position, span->length);
    }

    // Whether the read at position meets the file whose reads are failing for a
    // while (the interposed calls match it by inode, as here).
    bool inArmedSpan(int64_t position) {
        if (gReadFault == ReadFault::kNone) return false;
        const CachedContent* content = mCache->getContent();
        const CacheSpan* span = content != nullptr ? content->getSpan(position) : nullptr;
        struct stat st;
        return span != nullptr && stat(span->fileName.c_str(), &st) == 0 && isFaultFile(st);
    }

    void damageIndex() {
        std::string path = android::kIndexFileName;
        std::string text;
        if (!readFile(path, &text)) return;
        uint64_t kind = mRandom.below(4);
        if (kind == 0) {
            unlink(path.c_str());
            mCounts.add("fault.index_deleted");
        } else if (kind == 3) {
            // The start-up loads nothing through it, and its first save
            // replaces the name; the temporary index may be a link as well.
            std::string target = mOutside.file(mRandom.below(mOutside.size()));
            unlink(path.c_str());
            bool planted = mRandom.chance(50) ? symlink(target.c_str(), path.c_str()) == 0
                                              : link(target.c_str(), path.c_str()) == 0;
            if (planted) mCounts.add("fault.index_replaced_by_link");
            if (mRandom.chance(50) && symlink(target.c_str(), android::kIndexTempFileName) == 0) {
                mCounts.add("fault.temporary_index_planted_as_link");
            }
        } else if (kind == 1) {
            text.resize(mRandom.below(text.size() + 1));
            writeFile(path, text);
            mCounts.add("fault.index_truncated");
        } else {
            static const char kAlphabet[] = "0123456789 \n\t\r+-x\xff";
            if (mRandom.chance(50) && !text.empty()) {
                // A few bytes changed in place.
                for (int i = 0, n = static_cast<int>(mRandom.between(1, 4)); i < n; ++i) {
                    text[mRandom.below(text.size())] =
                            kAlphabet[mRandom.below(sizeof(kAlphabet) - 1)];
                }
            } else {
                text.resize(mRandom.below(80));
                for (char& ch : text) ch = kAlphabet[mRandom.below(sizeof(kAlphabet) - 1)];
            }
            writeFile(path, text);
            mCounts.add("fault.index_garbage");
        }
        // What the next start finds of each content is no longer known.
        mModel.forgetAll();
    }

    void addStrayFiles() {
        std::string dir = cacheDir();
        // Names that do not parse, and names of contents no index names; each
        // file is as long as its name says, in case garbage names its key.
        struct Stray {
            const char* name;
            const char* bytes;
        } strays[] = {{"junk.span", "0123456789"},
                      {"12_34.span", "0123"},
                      {"1_2_3_x4.span", "01"},
                      {"x.spanner", "0"},
                      {"99999_0_10_5.span", "0123456789"},
                      {"7_-0_1_2.span.old", "0"}};
        const Stray& stray = strays[mRandom.below(sizeof(strays) / sizeof(strays[0]))];
        writeFile(dir + stray.name, stray.bytes);
        mStray = "notes.txt";
        writeFile(dir + mStray, "not a span");
        mCounts.add("fault.stray_files");
    }

    // A second file for the position of a held span, with its true bytes.
    void addDuplicateSpanFile() {
        std::vector<std::string> names = listSpanFiles();
        if (names.empty()) return;
        std::string path = cacheDir() + names[mRandom.below(names.size())];
        std::unique_ptr<CacheSpan> span(CacheSpan::create(String8(path.c_str())));
        const Content* content = span ? mModel.findByKey(span->key) : nullptr;
        if (content == nullptr || span->length <= 0 || span->length > (1 << 22)) return;
        int64_t length = mRandom.between(1, span->length);
        std::vector<unsigned char> bytes(static_cast<size_t>(length));
        fillContentBytes(content->seed, span->position, bytes.data(), bytes.size());
        char name[android::kFileNameBufferSize];
        int64_t time = span->lastAccessTimeStamp +
                       mRandom.between(1, 1000) * (mRandom.chance(50) ? 1 : -1);
        CacheSpan::formatFileName(name, span->key, span->position, length, time);
        if (fileExists(name)) return;
        writeFile(name, std::string(bytes.begin(), bytes.end()));
        // Either file may be kept; the bytes past the shorter one may be lost.
        mModel.forget(span->key, span->position, span->length);
        mCounts.add("fault.duplicate_span_files");
    }

    std::string checkNonSpanStraysSurvived() {
        if (mStray.empty()) return std::string();
        std::string path = cacheDir() + mStray;
        mStray.clear();
        if (!fileExists(path)) return "the start-up scan removed " + path;
        unlink(path.c_str());
        return std::string();
    }

    // --- checks

    void trace(const std::string& text) {
        if (getenv("LOCALCACHE_FAULT_TRACE") != nullptr) {
            printf("%d %s\n", mOperation, text.c_str());
            fflush(stdout);
        }
    }

    void noteLog() {
        std::string log = mLog->take();
        mLastLog = log;
        mCounts.add("damaged_spans_removed",
                    countOccurrences(log, "is damaged and thus is removed."));
        mCounts.add("longer_span_files_cut_back",
                    countOccurrences(log, "is longer than the span and thus is cut back."));
    }

    void checkState() {
        mCheck.damaged.clear();
        for (const auto& damaged : mDamaged) mCheck.damaged.insert(damaged.first);
        // A file with junk past its span's bytes stays longer until an append
        // cuts it back, or the span goes.
        for (auto it = mLonger.begin(); it != mLonger.end();) {
            bool longer = false;
            for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
                struct stat st;
                if (span.key == it->first && span.position == it->second &&
                    stat(span.fileName.c_str(), &st) == 0 && st.st_size > span.length) {
                    longer = true;
                }
            }
            it = longer ? std::next(it) : mLonger.erase(it);
        }
        mCheck.longer = mLonger;
        if (uint64_t changed = mOutside.changes()) {
            fail(std::to_string(changed) + " files outside the cache directory changed");
        }
        expect(mChecker.check(*mCache, mModel, mCheck));
        expect(mIndex.afterOperation(*mCache, mOptions.diskFull));
        expect(checkKnownBytesHeld());
        // A damaged span is forgotten once neither the stores nor the disk hold
        // its file: the span is gone, or a new file took its place.
        for (auto it = mDamaged.begin(); it != mDamaged.end();) {
            it = isDamageLeft(*it) ? std::next(it) : mDamaged.erase(it);
        }
    }

    // Every byte the model knows to be cached lies in a span of its content.
    std::string checkKnownBytesHeld() {
        for (size_t i = 0; i < mModel.size(); ++i) {
            const Content& c = mModel.content(i);
            const RangeSet& known = mModel.known(i);
            if (known.empty()) continue;
            RangeSet held = heldRanges(*mCache, c.key);
            for (const auto& range : known.ranges()) {
                if (!held.containsAll(range.first, range.second)) {
                    return "the cached bytes [" + std::to_string(range.first) + ", " +
                           std::to_string(range.second) + ") of " + c.uri + " are no longer held";
                }
            }
        }
        return std::string();
    }

    bool isDamageLeft(const std::pair<const SpanId, ino_t>& damaged) {
        const SpanId& id = damaged.first;
        for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
            if (span.key != id.first || span.position != id.second) continue;
            struct stat st;
            return lstat(span.fileName.c_str(), &st) != 0 || st.st_ino == damaged.second;
        }
        for (const std::string& name : listDir()) {
            std::unique_ptr<CacheSpan> span(
                    CacheSpan::create(String8((cacheDir() + name).c_str())));
            if (span && span->key == id.first && span->position == id.second) return true;
        }
        return false;
    }

    void expect(const std::string& error) {
        if (!error.empty()) fail(error);
    }

    void fail(const std::string& error) {
        if (!mError.empty()) return;
        mError = "seed " + std::to_string(mSeed) + ", operation " + std::to_string(mOperation) +
                 ": " + error;
        if (getenv("LOCALCACHE_FAULT_VERBOSE") == nullptr) return;
        mError += "\nthe operation logged:\n" + mLastLog + "spans held:\n";
        if (mCache != nullptr) {
            for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
                mError += "  " + describe(span) + "\n";
            }
        }
    }

  public:
    uint64_t wrongBytes() const { return mWrongBytes; }
    uint64_t refusedOpens() const { return gRefusedOpens; }

  private:
    uint64_t mSeed;
    Options mOptions;
    LogCapture* mLog;
    Model mModel;
    Random mRandom;
    OutsideFiles mOutside;
    StateChecker mChecker;
    IndexWatch mIndex;
    CheckOptions mCheck;
    std::map<SpanId, ino_t> mDamaged;  // spans whose files the harness damaged, and the inode
    std::set<SpanId> mLonger;          // spans whose files the harness extended with junk
    LocalCache* mCache = nullptr;
    size_t mOpen = 0;
    int64_t mCacheSize = 0;
    int64_t mLastWriteEnd = 0;
    int mOperation = 0;
    int mReadFaultOperations = 0;
    bool mUnlimitedCall =
            false;  // the operation just run was a read or write with room on the disk
    bool mSaveOutstanding = false;  // a refused save has had no such call since
    std::string mStray;
    std::string mLastLog;
    std::string mError;
    Counts mCounts;
    uint64_t mWrongBytes = 0;
};

std::string testName() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the harness here, or in a forked child when the disk fills (the size
// limit and the ignored SIGXFSZ must not reach the test runner), and leaves
// its figures for the CI report.
void runHarness(uint64_t seed, const Options& options) {
    std::string name = testName();
    if (!options.diskFull) {
        Counts counts;
        std::string error;
        {
            LogCapture log;
            FaultHarness harness(seed, options, &log);
            harness.run();
            error = harness.error();
            counts = harness.counts();
            counts.add("wrong_bytes", harness.wrongBytes());
        }
        counts.add("contents_lost_after_a_failed_save", 0);
        counts.save(name);
        EXPECT_EQ(error, "");
        EXPECT_EQ(counts.get("wrong_bytes"), 0u);
        EXPECT_EQ(counts.get("contents_lost_after_a_failed_save"), 0u);
        return;
    }

    ChildResult child = runInChild([&](int out) {
        std::string report;
        {
            // The full disk stops writes to files, not to a pipe.
            LogCapture log(LogCapture::kPipe);
            FaultHarness harness(seed, options, &log);
            harness.run();
            Counts counts = harness.counts();
            counts.add("wrong_bytes", harness.wrongBytes());
            report = counts.text() + "\n" + harness.error();
        }
        writeAll(out, report);
        return 0;
    });
    ASSERT_EQ(child.status, 0) << "the child process ended with status " << child.status
                               << "; see " << name << ".log";
    const std::string& report = child.output;
    size_t split = report.find("\n\n");
    ASSERT_NE(split, std::string::npos) << report;
    Counts counts;
    counts.parse(report.substr(0, split + 1));
    counts.add("contents_lost_after_a_failed_save", 0);
    counts.save(name);
    EXPECT_EQ(report.substr(split + 2), "");
    EXPECT_EQ(counts.get("wrong_bytes"), 0u);
    EXPECT_EQ(counts.get("contents_lost_after_a_failed_save"), 0u);
}

// A write that starts inside a cached span passes over the bytes the span
// holds; when the span's file then turns out damaged and the span is removed,
// those bytes are gone too and must be stored again.
TEST(FaultInjection, WriteStoresAgainTheBytesOfADamagedSpanItPassedOver) {
    struct Row {
        const char* damage;
        void (*apply)(const std::string& path);
    } rows[] = {
            {"extended",
             [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 130), 0); }},
            {"truncated",
             [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 60), 0); }},
            {"deleted", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }},
    };
    const Content c = makeContent("https://media.example.com/a.mp4", 1000, 21, 1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.damage);
        emptyCacheDir();
        LogCapture log;
        LocalCache cache(String8(c.uri.c_str()), c.size);
        std::vector<unsigned char> bytes(200);
        fillContentBytes(c.seed, 0, bytes.data(), bytes.size());
        ASSERT_EQ(cache.write(0, bytes.data(), 100), 100);
        ASSERT_EQ(cache.getEvictor()->getNumSpans(), 1u);
        row.apply(cache.getEvictor()->getSpans().begin()->fileName.c_str());

        EXPECT_EQ(cache.write(50, bytes.data() + 50, 100), 100);
        for (int64_t position = 50; position < 150;) {
            std::vector<unsigned char> buffer(150);
            int64_t result = cache.read(position, buffer.data(), buffer.size());
            uint64_t wrong = 0;
            EXPECT_EQ(checkRead(c, nullptr, c.size, position, buffer.size(), result, buffer.data(),
                                &wrong),
                      "");
            ASSERT_GT(result, 0) << "the byte at " << position << " is not served";
            position += result;
        }
    }
    emptyCacheDir();
}

// Span lengths come from file names an earlier process left. Two absurd
// lengths held at once would add up past the 64-bit range; the scan must not
// let the evictor's count lose track (it counted the sum as saturated).
TEST(FaultInjection, StartUpKeepsTheEvictorCountWithAbsurdSpanLengths) {
    const Content c = makeContent("https://media.example.com/a.mp4", 1000, 22, 1000);
    const std::string key = std::to_string(c.key);
    Model model({c});
    // Rounds of other time stamps, so that the listing meets the files in other orders.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        emptyCacheDir();
        ASSERT_TRUE(writeFile(android::kIndexFileName, "1\n" + key + "\n1000\n"));
        std::vector<unsigned char> bytes(100);
        for (int i = 0; i < 6; ++i) {
            fillContentBytes(c.seed, i * 100, bytes.data(), bytes.size());
            std::string name = key + "_" + std::to_string(i * 100) + "_100_" +
                               std::to_string(round * 100 + i + 1) + ".span";
            ASSERT_TRUE(writeFile(cacheDir() + name,
                                       std::string(bytes.begin(), bytes.end())));
        }
        std::string time = std::to_string(round * 100 + 50);
        ASSERT_TRUE(writeFile(
                cacheDir() + key + "_1000_4611686018427387904_" + time + "1.span", ""));
        ASSERT_TRUE(writeFile(
                cacheDir() + key + "_2000_6917529027641081856_" + time + "2.span", ""));
        LogCapture log;
        auto* cache = new LocalCache(String8(c.uri.c_str()), c.size);
        StateChecker checker;
        CheckOptions options;
        options.damaged = {SpanId(c.key, 1000), SpanId(c.key, 2000)};
        EXPECT_EQ(checker.check(*cache, model, options), "");
        delete cache;
    }
    emptyCacheDir();
}

TEST(FaultInjection, ReadsStayTrueWhileSpanFilesAreDamaged) {
    Options options;
    options.spanFaults = true;
    options.operations = operationsFromEnvironment(4000);
    runHarness(seedFromEnvironment(0x5eed0001), options);
}

TEST(FaultInjection, RestartsStayTrueWhenTheIndexFileAndTheDirectoryAreDamaged) {
    Options options;
    options.spanFaults = true;
    options.restarts = true;
    options.indexFaults = true;
    options.operations = operationsFromEnvironment(4000);
    runHarness(seedFromEnvironment(0x5eed0002), options);
}

TEST(FaultInjection, AFillingDiskNeverCostsTrueBytesOrTheIndex) {
    Options options;
    options.restarts = true;
    options.diskFull = true;
    options.operations = operationsFromEnvironment(3000);
    runHarness(seedFromEnvironment(0x5eed0003), options);
}

}  // namespace
