// Arbitrary sequences of operations against the model: writes and reads at
// chosen positions (also at the ends of the 64-bit range), restarts of the
// process (the cache ends without its destructor), destructions, and span
// files or the index file damaged between operations. After each operation
// the reads served -1, 0 or the true bytes, bytes known to be cached are
// still served, the stores agree with each other and with the span files,
// and the index file is the exact text of the contents.

#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"

using namespace localcache_reliability;
using namespace localcache_test;
using localcache_fuzz::require;
using localcache_fuzz::requireEmpty;

namespace {

// Keeps one LocalCache open at a time over three contents that share the cache directory. Every
// operation moves the cache and mModel together. The model may claim fewer bytes than the cache
// holds but never more, so each doubtful case below ends in forgetting ranges.
class Session {
  public:
    explicit Session(FuzzedDataProvider* in)
        : mIn(*in),
          mModel({makeContent("https://fuzz.example.com/a.mp4", 70000, 41, 70000),
                  makeContent("https://fuzz.example.com/b", 0, 42, 70000),
                  makeContent("abc", 3000, 43, 3000)}) {}

    ~Session() {
        delete mCache;  // the destructor deletes the span files and the index
        localcache_test::emptyCacheDir();
    }

    void run() {
        open(mIn.ConsumeIntegralInRange<size_t>(0, mModel.size() - 1));
        // An operation may use up the input halfway; the provider then hands out the lower bound
        // of each range, so the operation still completes, for example as a write of 0 bytes at
        // position 0.
        for (int op = 0; op < 64 && mIn.remaining_bytes() > 0; ++op) {
            switch (mIn.ConsumeIntegralInRange(0, 9)) {
                case 0:
                case 1:
                case 2:
                    write();
                    break;
                case 3:
                case 4:
                    read();
                    break;
                case 5:
                    damageSpan();
                    break;
                case 6:
                    restart(false);
                    break;
                case 7:
                    restart(true);
                    break;
                case 8:
                    destroy();
                    break;
                default:
                    extremes();
                    break;
            }
            check();
        }
    }

  private:
    // The previous cache must already be deleted or abandoned, since mCache is simply overwritten.
    // beforeOpen has to come ahead of the constructor, which loads the index, deletes span files
    // it cannot place and may save a new index.
    void open(size_t i) {
        mOpen = i;
        const Content& c = mModel.content(i);
        mIndex.beforeOpen();
        mCache = new LocalCache(String8(c.uri.c_str()), c.size);
        // The size is taken from the opened cache rather than from c: a content the index already
        // names keeps its recorded size, which a damaged index can have changed.
        requireEmpty(mIndex.afterOpen(*mCache, c, false, &mCacheSize));
        mChecker.forgetCompared();
    }

    void write() {
        const Content& c = mModel.content(mOpen);
        int64_t p = mIn.ConsumeIntegralInRange<int64_t>(0, c.limit - 1);
        // Clipped to the content's limit: with limit 3000 and p = 2990 at most 10 bytes are
        // written.
        int64_t n = std::min<int64_t>(mIn.ConsumeIntegralInRange<int64_t>(0, 9000), c.limit - p);
        std::vector<unsigned char> bytes(static_cast<size_t>(n));
        fillContentBytes(c.seed, p, bytes.data(), bytes.size());
        int64_t result = mCache->write(p, bytes.data(), static_cast<uint64_t>(n));
        require(result == -1 || result == n, "write returned " + std::to_string(result));
        // A failed write may have stored a first part already. The model is not told, which only
        // makes it claim less.
        if (result != n) return;
        mModel.known(mOpen).add(p, p + n);
        // Bytes a write passed over in a span damaged unnoticed are not held.
        for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
            // LocalCache::write skips cached bytes without opening their file, so 50 bytes inside
            // a damaged span return 50 with nothing stored. This has to follow the add above, or
            // the range would be claimed again.
            if (mDamaged.count(SpanId(span.key, span.position)) > 0) {
                mModel.forget(span.key, span.position, span.length);
            }
        }
    }

    void read() {
        const Content& c = mModel.content(mOpen);
        // Goes up to 10 bytes past the limit, so that reads at and beyond the end occur too.
        int64_t p = mIn.ConsumeIntegralInRange<int64_t>(0, c.limit + 10);
        uint64_t n = mIn.ConsumeIntegralInRange<uint64_t>(0, 9000);
        std::vector<unsigned char> buffer(n);
        int64_t result = mCache->read(p, buffer.data(), n);
        uint64_t wrong = 0;
        requireEmpty(checkRead(c, &mModel.known(mOpen), mCacheSize, p, n, result, buffer.data(),
                               &wrong));
    }

    // Positions and sizes at the ends of the range: refused or answered, never UB.
    void extremes() {
        const int64_t positions[] = {INT64_MAX, INT64_MAX - 1, INT64_MIN, -1, 0};
        const uint64_t sizes[] = {
                0, 1, 2, UINT64_MAX, uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1};
        int64_t p = positions[mIn.ConsumeIntegralInRange(0, 4)];
        uint64_t n = sizes[mIn.ConsumeIntegralInRange(0, 5)];
        // The content's own bytes, since a write may store them.
        unsigned char buffer[2];
        // A write of 2 bytes at -1 passes the library's range check and also covers byte 0, which
        // later reads compare with the content.
        fillContentBytes(mModel.content(mOpen).seed, p, buffer, sizeof(buffer));
        bool null = mIn.ConsumeBool();
        void* target = null ? nullptr : buffer;
        // INT64_MAX bytes at position 0 pass the range check, and the library would then run past
        // the 2-byte array. With a null buffer any size above 0 is refused before memory is
        // touched.
        if (n > sizeof(buffer) && !null) return;  // a real buffer must hold the size
        int64_t result =
                mIn.ConsumeBool() ? mCache->read(p, target, n) : mCache->write(p, target, n);
        // The sign is tested before the cast, because -1 as unsigned would be 2^64 - 1.
        require(result >= -1 && (result < 0 || static_cast<uint64_t>(result) <= n),
                "an extreme call returned " + std::to_string(result));
    }

    void damageSpan() {
        std::vector<const CacheSpan*> spans;
        for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
            // A failed write can leave a span of length 0, which has no bytes to damage. Skipping
            // it also keeps the upper bound of the truncation below from going negative.
            if (span.length > 0) spans.push_back(&span);
        }
        if (spans.empty()) return;
        const CacheSpan& span = *spans[mIn.ConsumeIntegralInRange<size_t>(0, spans.size() - 1)];
        std::string path = span.fileName.c_str();
        struct stat st;
        // Passes over a span whose file an earlier damage removed or turned into a directory.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        switch (mIn.ConsumeIntegralInRange(0, 3)) {
            case 0:
                unlink(path.c_str());
                break;
            case 1:
                if (st.st_size == 0) return;
                // The new size is below both the file's and the span's length, so bytes of the
                // span are really lost: a file of 500 bytes for a span of 300 is cut to 0 to 299.
                if (truncate(path.c_str(),
                             mIn.ConsumeIntegralInRange<off_t>(
                                     0, std::min<off_t>(st.st_size, span.length) - 1)) != 0) {
                    return;
                }
                break;
            case 2: {
                // In a shorter file the junk would land inside the span's range, and the library,
                // which judges a file by its size, could serve it as content.
                if (st.st_size < span.length) return;  // junk only past the span's bytes
                std::string junk = mIn.ConsumeRandomLengthString(40) + "x";
                int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (fd < 0) return;
                bool ok =
                        ::write(fd, junk.data(), junk.size()) == static_cast<ssize_t>(junk.size());
                close(fd);
                if (!ok) return;
                break;
            }
            default:
                unlink(path.c_str());
                if (mkdir(path.c_str(), 0755) != 0) return;
                break;
        }
        lstat(path.c_str(), &st);
        // Truncating and appending keep the inode, while the directory has its own, hence the
        // second lstat. 0 stands for a file that is gone, where st still holds the old values.
        mDamaged[SpanId(span.key, span.position)] = fileExists(path) ? st.st_ino : 0;
        mModel.forget(span.key, span.position, span.length);
    }

    void restart(bool damageIndex) {
        // abandon frees the objects but leaves the span files and the index on disk for the next
        // open to find.
        LocalCache::abandon(mCache);
        mCache = nullptr;
        if (damageIndex) {
            std::string text;
            readFile(android::kIndexFileName, &text);
            switch (mIn.ConsumeIntegralInRange(0, 2)) {
                case 0:
                    unlink(android::kIndexFileName);
                    break;
                case 1:
                    // The cut can fall inside a number, leaving a shorter but valid key or size.
                    text.resize(mIn.ConsumeIntegralInRange<size_t>(0, text.size()));
                    writeFile(android::kIndexFileName, text);
                    break;
                default:
                    writeFile(android::kIndexFileName, mIn.ConsumeRandomLengthString(60));
                    break;
            }
            mModel.forgetAll();
        }
        std::string text;
        IndexContents named;
        // The next open deletes the span files of contents the index does not name, so their
        // ranges are dropped here. After the open it would be too late: the constructor adds the
        // opened content to the index, which would then name it although its spans are gone.
        if (readFile(android::kIndexFileName, &text)) named = loadedContents(text);
        for (size_t i = 0; i < mModel.size(); ++i) {
            if (named.count(mModel.content(i).key) == 0) mModel.known(i).clear();
        }
        open(mIn.ConsumeIntegralInRange<size_t>(0, mModel.size() - 1));
    }

    void destroy() {
        delete mCache;
        mCache = nullptr;
        // The destructor removed the files of all contents, not just those of the open one.
        mModel.forgetAll();
        open(mIn.ConsumeIntegralInRange<size_t>(0, mModel.size() - 1));
    }

    void check() {
        CheckOptions options;
        for (const auto& damaged : mDamaged) options.damaged.insert(damaged.first);
        requireEmpty(mChecker.check(*mCache, mModel, options));
        requireEmpty(mIndex.afterOperation(*mCache, false));
        // Covers the contents that are not open as well, since their spans stay in the same index
        // and evictor.
        for (size_t i = 0; i < mModel.size(); ++i) {
            RangeSet held = heldRanges(*mCache, mModel.content(i).key);
            for (const auto& range : mModel.known(i).ranges()) {
                require(held.containsAll(range.first, range.second),
                        "cached bytes of " + mModel.content(i).uri + " were lost");
            }
        }
        // A damage is over once its span is gone or a new file took its place.
        for (auto it = mDamaged.begin(); it != mDamaged.end();) {
            bool left = false;
            for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
                if (span.key == it->first.first && span.position == it->first.second) {
                    struct stat st;
                    left = lstat(span.fileName.c_str(), &st) != 0 || st.st_ino == it->second;
                }
            }
            for (const std::string& name : listDir()) {
                std::unique_ptr<CacheSpan> span(
                        CacheSpan::create(String8((cacheDir() + name).c_str())));
                if (span && span->key == it->first.first && span->position == it->first.second) {
                    left = true;
                }
            }
            it = left ? std::next(it) : mDamaged.erase(it);
        }
    }

    FuzzedDataProvider& mIn;
    Model mModel;
    // Owned; null only between the end of one cache and the next open.
    LocalCache* mCache = nullptr;
    size_t mOpen = 0;
    int64_t mCacheSize = 0;
    IndexWatch mIndex;
    StateChecker mChecker;
    // Damaged spans by key and position, each with the inode its path had after the damage, or 0
    // if nothing was left there.
    std::map<SpanId, ino_t> mDamaged;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    localcache_fuzz::startInput();
    FuzzedDataProvider in(data, size);
    Session session(&in);
    session.run();
    return 0;
}
