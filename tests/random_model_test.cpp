// A randomized differential test of LocalCache against a model of each
// content's true bytes. Thousands of random writes and reads (streaming runs,
// overlapping writes, re-writes of cached ranges, reads inside and around
// spans) go to several contents, opened one after another, with enough volume
// to evict. Every read must return -1, 0 or exactly the true bytes, and the
// span files on disk must always be exactly what the evictor counts. Most
// phases run in a child process that ends without destroying its cache, so
// that the next phase starts from the files it left, as after a crash.
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ChildProcess.h"
#include "ContentBytes.h"
#include "Knobs.h"
#include "LogCapture.h"

namespace localcache_test {
namespace {

using android::CachedContent;
using android::CacheSpan;
using android::LocalCache;
using android::String8;

constexpr uint64_t kSeed = 0x5eed2026;
constexpr int64_t kMiB = 1048576;
constexpr int64_t kMaxIo = kMiB;  // the largest read or write
constexpr int kOpsPerPhase = 500;

struct Content {
    std::string uri;
    int64_t size;   // as given to LocalCache; 0 stands for an unknown length
    int64_t range;  // writes stay within [0, range)
    uint64_t key;
    std::string truth;  // the content's true bytes, [0, range)
};

// Together larger than the 100 MiB budget, so that phases evict.
std::vector<Content>& contents() {
    static std::vector<Content>* all = [] {
        auto* list = new std::vector<Content>{
                {"http://cdn.example.com/movies/a.mp4", 48 * kMiB, 48 * kMiB, 0, {}},
                {"http://cdn.example.com/live/b.ts", 0, 64 * kMiB, 0, {}},
                {"https://user:secret@cdn.example.com/c.mp4?token=42",
                 40 * kMiB + 123,
                 40 * kMiB + 123,
                 0,
                 {}},
        };
        for (size_t i = 0; i < list->size(); ++i) {
            Content& c = (*list)[i];
            c.key = android::calculateKey(c.uri);
            c.truth = contentBytes(i + 1, 0, static_cast<size_t>(c.range));
        }
        return list;
    }();
    return *all;
}

const Content* contentOfKey(uint64_t key) {
    for (const Content& c : contents()) {
        if (c.key == key) return &c;
    }
    return nullptr;
}

// One phase: a LocalCache for one content and a run of random operations on
// it. Failures are collected as text, so that a child process can report them.
class Phase {
  public:
    Phase(std::mt19937_64* rng, const Content& content, std::string* failure)
        : mRng(*rng), mContent(content), mFailure(*failure) {}

    void open() { mCache.reset(new LocalCache(String8(mContent.uri.c_str()), mContent.size)); }
    void close() { mCache.reset(); }
    // Leaves the cache without its destructor, as a process that dies does.
    void abandon() { LocalCache::abandon(mCache.release()); }
    LocalCache& cache() { return *mCache; }

    // The spans a previous phase left must have come back, except those the
    // scan evicted (it evicts only when the files are over the budget).
    void checkRestart(const std::map<std::string, long long>& left, int64_t leftBytes) {
        std::map<std::string, long long> now = spanFilesOnDisk();
        for (const auto& entry : now) {
            if (left.count(entry.first) == 0) fail("restart: a span file appeared: " + entry.first);
        }
        if (leftBytes <= android::kMaxCacheBytes && now != left) {
            fail("restart: span files within the budget were lost (" + std::to_string(now.size()) +
                 " of " + std::to_string(left.size()) + ")");
        }
        checkStore("after the restart");
        checkFileBytes(false);
    }

    void run(int count) {
        for (int i = 0; i < count && mFailure.empty(); ++i) {
            ++mOps;
            std::uniform_int_distribution<int> kind(0, 99);
            int k = kind(mRng);
            if (k < 50) {
                randomWrite();
            } else if (k < 92) {
                randomRead();
            } else if (k < 96) {
                readAtTheEnd();
            } else {
                emptyTransfers();
            }
            checkStore("after operation " + std::to_string(mOps));
        }
    }

    // Compares span files with the true bytes: in full, or the first, the last
    // and one random stretch of each.
    void checkFileBytes(bool full) {
        for (const auto& entry : spanFilesOnDisk()) {
            std::unique_ptr<CacheSpan> span(CacheSpan::create(String8(entry.first.c_str())));
            if (span == nullptr) return fail("a span file that does not parse: " + entry.first);
            const Content* content = contentOfKey(span->getKey());
            if (content == nullptr) return fail("a span file of no content: " + entry.first);
            int64_t position = span->getPosition();
            int64_t length = span->getLength();
            if (position < 0 || length < 0 || position + length > content->range) {
                return fail("a span outside its content: " + entry.first);
            }
            std::string bytes = readFile(entry.first);
            if (static_cast<int64_t>(bytes.size()) != length) {
                return fail("a span file of the wrong size: " + entry.first);
            }
            std::vector<std::pair<int64_t, int64_t>> windows;
            const int64_t w = 4096;
            if (full || length <= 3 * w) {
                windows.emplace_back(0, length);
            } else {
                windows.emplace_back(0, w);
                windows.emplace_back(length - w, w);
                windows.emplace_back(std::uniform_int_distribution<int64_t>(0, length - w)(mRng),
                                     w);
            }
            for (const auto& window : windows) {
                if (memcmp(bytes.data() + window.first,
                           content->truth.data() + position + window.first,
                           static_cast<size_t>(window.second)) != 0) {
                    return fail("wrong bytes in " + entry.first + " near offset " +
                                std::to_string(window.first));
                }
            }
        }
    }

    // The span files on disk are exactly the evictor's spans, each file as
    // long as its span, and the contents hold the very same spans.
    void checkStore(const std::string& when) {
        if (!mFailure.empty()) return;
        std::map<std::string, long long> disk = spanFilesOnDisk();
        std::map<std::string, std::pair<int64_t, int64_t>> held;  // length, time stamp
        int64_t total = 0;
        for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
            if (!held.emplace(span.getFileName().c_str(),
                              std::make_pair(span.getLength(), span.getLastAccessTimeStamp()))
                         .second) {
                return fail(when + ": the evictor holds two copies of " +
                            span.getFileName().c_str());
            }
            total += span.getLength();
        }
        if (total != mCache->getEvictor()->getCurrentBytes()) {
            return fail(when + ": the evictor counts " +
                        std::to_string(mCache->getEvictor()->getCurrentBytes()) +
                        " bytes but holds " + std::to_string(total));
        }
        for (const auto& entry : held) {
            auto file = disk.find(entry.first);
            if (file == disk.end())
                return fail(when + ": no file for the held span " + entry.first);
            if (file->second != entry.second.first) {
                return fail(when + ": " + entry.first + " holds " + std::to_string(file->second) +
                            " bytes");
            }
        }
        for (const auto& entry : disk) {
            if (held.count(entry.first) == 0)
                return fail(when + ": a file nobody holds: " + entry.first);
        }
        size_t inContents = 0;
        for (const auto& content : mCache->getContentIndex()->getContents()) {
            for (const CacheSpan& span : content.second.getSpans()) {
                ++inContents;
                auto copy = held.find(span.getFileName().c_str());
                if (copy == held.end() || copy->second.first != span.getLength() ||
                    copy->second.second != span.getLastAccessTimeStamp()) {
                    return fail(when + ": the evictor's copy differs from the content's span " +
                                span.getFileName().c_str());
                }
            }
        }
        if (inContents != held.size()) {
            return fail(when + ": the contents hold " + std::to_string(inContents) +
                        " spans, the evictor " + std::to_string(held.size()));
        }
        // Spans that left since the last check were evicted (a rename keeps
        // the key and the position).
        std::set<std::pair<uint64_t, int64_t>> spans;
        for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
            spans.emplace(span.getKey(), span.getPosition());
        }
        for (const auto& span : mSeen) mEvicted += spans.count(span) == 0 ? 1 : 0;
        mSeen = std::move(spans);
        if (total > mPeak) mPeak = total;
    }

    uint64_t evicted() const { return mEvicted; }
    int64_t peak() const { return mPeak; }
    uint64_t bytesWritten() const { return mWritten; }

  private:
    // Path -> size of every span file; run after every operation, so it
    // lists the directory once and stats relative to it.
    static std::map<std::string, long long> spanFilesOnDisk() {
        std::map<std::string, long long> files;
        DIR* dir = opendir(cacheDir().c_str());
        if (dir == nullptr) return files;
        const std::string prefix = cacheDir();
        while (dirent* entry = readdir(dir)) {
            if (strstr(entry->d_name, ".span") == nullptr) continue;
            struct stat st;
            long long size = fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 ? st.st_size : -1;
            files.emplace_hint(files.end(), prefix + entry->d_name, size);
        }
        closedir(dir);
        return files;
    }

    int64_t uniform(int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(mRng);
    }

    int64_t randomSize() {
        switch (uniform(0, 4)) {
            case 0:
                return uniform(1, 512);
            case 1:
                return uniform(1, 64 * 1024);
            case 2:
                return uniform(kMaxIo / 2, kMaxIo);
            default:
                return uniform(1, kMaxIo);
        }
    }

    // A position inside one of the content's spans, or -1 when it has none.
    int64_t positionInASpan() {
        const CachedContent* content = mCache->getContent();
        if (content == nullptr || content->getNumSpans() == 0) return -1;
        auto it = content->getSpans().begin();
        std::advance(it, uniform(0, static_cast<int64_t>(content->getNumSpans()) - 1));
        if (it->getLength() <= 0) return -1;
        return it->getPosition() + uniform(0, it->getLength() - 1);
    }

    void randomWrite() {
        int64_t position;
        int64_t choice = uniform(0, 9);
        if (choice < 4) {
            position = mCursor;  // a player streaming on
        } else if (choice < 7 && (position = positionInASpan()) >= 0) {
            // a re-fetch that starts inside cached bytes
        } else {
            position = uniform(0, mContent.range - 1);
        }
        int64_t size = randomSize();
        if (position >= mContent.range) position = uniform(0, mContent.range - 1);
        if (position + size > mContent.range) size = mContent.range - position;
        std::string bytes =
                mContent.truth.substr(static_cast<size_t>(position), static_cast<size_t>(size));
        int64_t result = mCache->write(position, &bytes[0], static_cast<uint64_t>(size));
        if (result != size) {
            return fail("write(" + std::to_string(position) + ", " + std::to_string(size) +
                        ") returned " + std::to_string(result));
        }
        mWritten += static_cast<uint64_t>(size);
        mCursor = position + size;
        if (mCursor >= mContent.range) mCursor = 0;
    }

    // What a read at position must return, from the spans the content holds.
    int64_t expectedRead(int64_t position, int64_t size) {
        if (mContent.size >= 1 && position >= mContent.size) return 0;
        const CachedContent* content = mCache->getContent();
        if (content == nullptr) return -1;
        const CacheSpan* span = content->getSpan(position);
        if (span == nullptr) return -1;
        return std::min(size, span->getPosition() + span->getLength() - position);
    }

    void read(int64_t position, int64_t size) {
        int64_t expected = expectedRead(position, size);
        std::string buffer(static_cast<size_t>(size), '\x77');
        int64_t result = mCache->read(position, &buffer[0], static_cast<uint64_t>(size));
        std::string call = "read(" + std::to_string(position) + ", " + std::to_string(size) + ")";
        if (result < -1 || result > size) return fail(call + " returned " + std::to_string(result));
        if (result > 0 && (position < 0 || position + result > mContent.range ||
                           memcmp(buffer.data(), mContent.truth.data() + position,
                                  static_cast<size_t>(result)) != 0)) {
            return fail(call + " delivered bytes that are not the content's");
        }
        if (result != expected) {
            return fail(call + " returned " + std::to_string(result) + ", the spans say " +
                        std::to_string(expected));
        }
    }

    void randomRead() {
        int64_t position = uniform(0, 2) > 0 ? positionInASpan() : -1;
        if (position < 0) position = uniform(0, mContent.range + kMaxIo);
        read(position, uniform(0, 3) == 0 ? uniform(1, 64) : randomSize());
    }

    void readAtTheEnd() {
        int64_t end = mContent.size > 0 ? mContent.size : mContent.range;
        read(end + uniform(-8, 8), uniform(1, 4096));
    }

    void emptyTransfers() {
        int64_t position = uniform(0, mContent.range - 1);
        char byte = 0;
        int64_t result = mCache->write(position, &byte, 0);
        if (result != 0) return fail("write of 0 bytes returned " + std::to_string(result));
        read(position, 0);
    }

    void fail(const std::string& what) {
        if (!mFailure.empty()) return;
        std::ostringstream text;
        text << "content " << mContent.uri << ", operation " << mOps << ": " << what;
        mFailure = text.str();
    }

    std::mt19937_64& mRng;
    const Content& mContent;
    std::string& mFailure;
    std::unique_ptr<LocalCache> mCache;
    int64_t mCursor = 0;
    uint64_t mOps = 0;
    uint64_t mEvicted = 0;
    uint64_t mWritten = 0;
    int64_t mPeak = 0;
    std::set<std::pair<uint64_t, int64_t>> mSeen;
};

// What a phase reports to the parent.
struct PhaseReport {
    std::string failure;
    uint64_t evicted = 0;
    uint64_t written = 0;
    int64_t peak = 0;
};

std::string encode(const PhaseReport& report) {
    return std::to_string(report.evicted) + " " + std::to_string(report.written) + " " +
           std::to_string(report.peak) + " " + report.failure;
}

PhaseReport decode(const std::string& text) {
    PhaseReport report;
    std::istringstream in(text);
    in >> report.evicted >> report.written >> report.peak;
    std::getline(in, report.failure);
    if (!report.failure.empty() && report.failure[0] == ' ') report.failure.erase(0, 1);
    return report;
}

// Runs one phase: opens the cache for a content, checks what the previous
// phase left, runs the operations and checks the bytes of every span file.
PhaseReport runPhase(uint64_t seed, const Content& content,
                     const std::map<std::string, long long>& left, int64_t leftBytes,
                     bool destroy) {
    std::mt19937_64 rng(seed);
    PhaseReport report;
    Phase phase(&rng, content, &report.failure);
    phase.open();
    phase.checkRestart(left, leftBytes);
    phase.run(kOpsPerPhase);
    phase.checkFileBytes(destroy);
    report.evicted = phase.evicted();
    report.written = phase.bytesWritten();
    report.peak = phase.peak();
    if (destroy) {
        phase.close();
        if (report.failure.empty() && !listDir().empty()) {
            report.failure = "destruction left " + listDir().front() + " and " +
                             std::to_string(listDir().size() - 1) + " more";
        }
    } else {
        phase.abandon();
    }
    return report;
}

// Runs the phase in a child that ends without destroying its cache; adds the
// lines the child logged to *log.
PhaseReport runPhaseInChild(uint64_t seed, const Content& content,
                            const std::map<std::string, long long>& left, int64_t leftBytes,
                            std::string* log) {
    ChildResult child = runInChild([&](int out) {
        std::string text = encode(runPhase(seed, content, left, leftBytes, false));
        writeAll(out, text);
        return 0;  // no destructor: the files stay as a crash leaves them
    });
    *log += child.log;
    if (child.status != 0) {
        return decode("0 0 0 the child process died with status " + std::to_string(child.status));
    }
    return decode(child.output);
}

std::string lastLines(const std::string& log, size_t count) {
    std::vector<std::string> lines = splitLines(log);
    std::string text;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        text += lines[i] + "\n";
    }
    return text;
}

class RandomModelTest : public CacheDirTest {};

TEST_F(RandomModelTest, ReadsReturnTheTrueBytesAndFilesMatchTheEvictor) {
    std::vector<Content>& all = contents();
    // The contents in turn; each phase but the last ends like a crash.
    const std::vector<size_t> order = {0, 1, 2, 0, 2, 1};
    uint64_t evicted = 0;
    uint64_t written = 0;
    int64_t peak = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        const uint64_t seed = kSeed + i;
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", phase " + std::to_string(i) +
                     " (phase seed " + std::to_string(seed) + ")");
        std::map<std::string, long long> left;
        int64_t leftBytes = 0;
        for (const std::string& name : listSpanFiles()) {
            left[cachePath(name)] = fileSize(cachePath(name));
            leftBytes += left[cachePath(name)];
        }
        const bool last = i + 1 == order.size();
        LogCapture log;
        std::string childLog;
        PhaseReport report = last ? runPhase(seed, all[order[i]], left, leftBytes, true)
                                  : runPhaseInChild(seed, all[order[i]], left, leftBytes, &childLog);
        log.restore();
        ASSERT_EQ("", report.failure) << "the last lines of the log:\n"
                                      << lastLines(log.text() + childLog, 20);
        printf("phase %zu (%s): %llu bytes written, %llu spans evicted, at most %lld bytes held\n",
               i, all[order[i]].uri.c_str(), static_cast<unsigned long long>(report.written),
               static_cast<unsigned long long>(report.evicted),
               static_cast<long long>(report.peak));
        evicted += report.evicted;
        written += report.written;
        peak = std::max(peak, report.peak);
    }
    // The run must have been big enough to evict.
    EXPECT_GT(written, static_cast<uint64_t>(android::kMaxCacheBytes));
    EXPECT_GT(evicted, 0u);
    EXPECT_GT(peak, android::kMaxCacheBytes * 9 / 10);
    RecordProperty("evicted_spans", std::to_string(evicted));
}

}  // namespace
}  // namespace localcache_test
