// Benchmarks of the local cache, in one binary:
//  - calculateKey throughput and the evictor's touchSpan with few and many spans;
//  - three stores holding the same bytes, side by side in one run:
//      library  LocalCache through its public API;
//      floor    the bare calls every access needs (open with no link followed,
//               fstat that the file is the span's own, transfer, close,
//               rename per access, 2 MiB span rollover, eviction by unlink);
//      raw      one file kept open, positioned reads and writes;
//  - start-up over 1,000 to 100,000 span files against a bare list-and-parse
//    loop, and the memory held per loaded span.
// At the end a table gives each workload's throughput and library/floor ratio.
//
// The library's cache directory is compiled in; the benchmark creates and
// empties it, and the floor and raw stores use other names in it, so all
// three measure the same file system. The library's log lines go to stderr,
// which is sent to /dev/null while the benchmarks run (set
// LOCALCACHE_BENCH_STDERR=1 to keep it). LOCALCACHE_BENCH_AA=1 puts a second
// floor in the library's place, to show the method's own error.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/Timers.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <deque>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "LocalCache.h"

using android::CacheEvictor;
using android::CacheSpan;
using android::calculateKey;
using android::kCacheDirectory;
using android::kFileNameBufferSize;
using android::kMaxCacheBytes;
using android::kMaxSpanLength;
using android::LocalCache;
using android::String8;

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;
// The content that the write and read workloads store: it fits the budget.
constexpr int64_t kContentBytes = 64 * kMiB;
// Written through the 100 MiB budget, so about two thirds get evicted.
constexpr int64_t kBudgetWorkloadBytes = 300 * kMiB;
constexpr int64_t kBudgetWorkloadChunk = 256 * kKiB;
constexpr int64_t kFillChunk = 256 * kKiB;
constexpr int kRandomReads = 4096;
// Start-up populations: contents of 100 spans of 1,000 bytes each, so even
// 100,000 spans stay within the budget and nothing is evicted while loading.
constexpr int64_t kSpansPerContent = 100;
constexpr int64_t kStartupSpanLength = 1000;

const char kUri[] = "https://media.example.com/video/main.mp4";

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

int64_t timeStampNow() {
    return systemTime(SYSTEM_TIME_REALTIME) / 1000;
}

// ---------------------------------------------------------------------------
// The cache directory

std::string cacheDir() {
    return kCacheDirectory;
}

void makeCacheDir() {
    std::string dir = cacheDir();
    for (size_t i = 1; i < dir.size(); ++i) {
        if (dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    }
}

// The start-up population the directory holds now (0 for none), so the
// start-up and memory benchmarks of one size share one set of files.
int64_t gPopulation = 0;

// Deletes every file in the cache directory, then the directory itself, and
// makes it anew: an ext4 directory keeps the size of the most entries it ever
// held, and listing one that once held 100,000 entries costs several times
// more, whatever it holds now.
void emptyCacheDir() {
    makeCacheDir();
    std::vector<std::string> names;
    if (DIR* dir = opendir(kCacheDirectory)) {
        while (dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                names.push_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    for (const std::string& name : names) unlink((cacheDir() + name).c_str());
    rmdir(kCacheDirectory);
    makeCacheDir();
    gPopulation = 0;
}

// ---------------------------------------------------------------------------
// The bytes stored: byte p of every content is content()[p % kContentBytes].

const char* content() {
    static std::vector<char> bytes = [] {
        std::vector<char> b(kContentBytes);
        uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (size_t i = 0; i < b.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&b[i], &x, 8);
        }
        return b;
    }();
    return bytes.data();
}

const char* contentAt(int64_t position) {
    return content() + position % kContentBytes;
}

// ---------------------------------------------------------------------------
// The three stores

class Store {
  public:
    virtual ~Store() = default;
    // Both return the bytes transferred or -1, like LocalCache.
    virtual int64_t write(int64_t position, const char* data, int64_t size) = 0;
    virtual int64_t read(int64_t position, char* buffer, int64_t size) = 0;
    // Bytes held after evictions; -1 when the store does not count them.
    virtual int64_t heldBytes() const { return -1; }
};

enum StoreKind { kLibrary, kFloor, kRaw };
const char* const kStoreNames[] = {"library", "floor", "raw"};

class LibraryStore : public Store {
  public:
    explicit LibraryStore(int64_t contentSize) : mCache(String8(kUri), contentSize) {}
    int64_t write(int64_t position, const char* data, int64_t size) override {
        return mCache.write(position, const_cast<char*>(data), static_cast<uint64_t>(size));
    }
    int64_t read(int64_t position, char* buffer, int64_t size) override {
        return mCache.read(position, buffer, static_cast<uint64_t>(size));
    }
    int64_t heldBytes() const override { return mCache.getEvictor()->getCurrentBytes(); }

  private:
    LocalCache mCache;
};

// Writes the decimal digits of v at out, two at a time from a table, and
// returns the end: about the cheapest plain way to print a number.
char* appendDigits(char* out, uint64_t v) {
    static const struct Pairs {
        char text[200];
        Pairs() {
            for (int i = 0; i < 100; ++i) {
                text[2 * i] = static_cast<char>('0' + i / 10);
                text[2 * i + 1] = static_cast<char>('0' + i % 10);
            }
        }
    } pairs;
    char digits[20];
    char* end = digits + sizeof(digits);
    char* p = end;
    while (v >= 100) {
        p -= 2;
        memcpy(p, pairs.text + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        p -= 2;
        memcpy(p, pairs.text + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    memcpy(out, p, static_cast<size_t>(end - p));
    return out + (end - p);
}

// Formats "<dir><key>_<position>_<length>_<time><suffix>": the library's name
// but for the ending, which holds no ".span", so the library's start-up scan
// passes over these files.
size_t formatFloorName(char* out, const char* suffix, uint64_t key, int64_t position,
                       int64_t length, int64_t time) {
    static const size_t dirLength = strlen(kCacheDirectory);
    memcpy(out, kCacheDirectory, dirLength);
    char* p = appendDigits(out + dirLength, key);
    *p++ = '_';
    p = appendDigits(p, static_cast<uint64_t>(position));
    *p++ = '_';
    p = appendDigits(p, static_cast<uint64_t>(length));
    *p++ = '_';
    p = appendDigits(p, static_cast<uint64_t>(time));
    size_t suffixLength = strlen(suffix);
    memcpy(p, suffix, suffixLength + 1);
    return static_cast<size_t>(p - out) + suffixLength;
}

int64_t writeAll(int fd, const char* data, int64_t size) {
    int64_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (n <= 0) break;
        done += n;
    }
    return done;
}

// The cost floor of the design: per write, open for append, write, close and
// rename to the name with the new length and time; per read, open, positioned
// read, close and rename. Every open follows no link, and an fstat of the
// opened file tells that it is a regular file with one name before a byte is
// served or written: a hostile cache directory makes that check part of the
// least any access can do. Spans roll over at 2 MiB, and when the bytes held
// exceed the budget the oldest span's file is unlinked, one per access. Spans
// are kept in position order, which is also their age order for the
// sequential writes that evict; reads never evict here.
class FloorStore : public Store {
  public:
    explicit FloorStore(const char* suffix)
        : mSuffix(suffix), mKey(calculateKey(kUri, strlen(kUri))) {}
    ~FloorStore() override {
        for (const Span& span : mSpans) unlink(span.name);
    }

    int64_t write(int64_t position, const char* data, int64_t size) override {
        if (mSpans.empty() || mSpans.back().position + mSpans.back().length != position ||
            mSpans.back().length >= kMaxSpanLength) {
            mSpans.emplace_back();
            Span& span = mSpans.back();
            span.position = position;
            span.length = 0;
            formatFloorName(span.name, mSuffix, mKey, position, 0, timeStampNow());
        }
        Span& span = mSpans.back();
        int fd = open(span.name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) return -1;
        if (!isOwnFile(fd)) {
            close(fd);
            return -1;
        }
        int64_t stored = writeAll(fd, data, size);
        close(fd);
        span.length += stored;
        rename(span);
        mHeld += stored;
        if (mHeld > kMaxCacheBytes) {
            unlink(mSpans.front().name);
            mHeld -= mSpans.front().length;
            mSpans.pop_front();
        }
        return stored > 0 ? stored : -1;
    }

    int64_t read(int64_t position, char* buffer, int64_t size) override {
        auto it = std::upper_bound(mSpans.begin(), mSpans.end(), position,
                                   [](int64_t p, const Span& s) { return p < s.position; });
        if (it == mSpans.begin()) return -1;
        Span& span = *--it;
        if (position >= span.position + span.length) return -1;
        int fd = open(span.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return -1;
        if (!isOwnFile(fd)) {
            close(fd);
            return -1;
        }
        int64_t count = std::min(size, span.position + span.length - position);
        ssize_t n = pread(fd, buffer, static_cast<size_t>(count), position - span.position);
        close(fd);
        rename(span);
        return n;
    }

    int64_t heldBytes() const override { return mHeld; }

  private:
    struct Span {
        int64_t position;
        int64_t length;
        char name[kFileNameBufferSize];
    };

    static bool isOwnFile(int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    }

    void rename(Span& span) {
        char name[kFileNameBufferSize];
        size_t length =
                formatFloorName(name, mSuffix, mKey, span.position, span.length, timeStampNow());
        if (::rename(span.name, name) == 0) memcpy(span.name, name, length + 1);
    }

    const char* mSuffix;
    uint64_t mKey;
    std::deque<Span> mSpans;
    int64_t mHeld = 0;
};

// The reference: one file kept open, positioned reads and writes. With a ring
// size, positions wrap within it, the raw way to stay within a budget.
class RawStore : public Store {
  public:
    explicit RawStore(int64_t ringBytes) : mRingBytes(ringBytes), mPath(cacheDir() + "raw.bin") {
        mFd = open(mPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    ~RawStore() override {
        if (mFd >= 0) close(mFd);
        unlink(mPath.c_str());
    }
    int64_t write(int64_t position, const char* data, int64_t size) override {
        if (mRingBytes > 0) position %= mRingBytes;
        ssize_t n = pwrite(mFd, data, static_cast<size_t>(size), position);
        return n > 0 ? n : -1;
    }
    int64_t read(int64_t position, char* buffer, int64_t size) override {
        ssize_t n = pread(mFd, buffer, static_cast<size_t>(size), position);
        return n > 0 ? n : -1;
    }

  private:
    int64_t mRingBytes;
    std::string mPath;
    int mFd;
};

// With LOCALCACHE_BENCH_AA=1 a second floor store takes the library's place:
// the ratio of two equal stores shows how far the method itself can be off.
bool gFloorForLibrary = false;

std::unique_ptr<Store> makeStore(StoreKind kind, int64_t contentSize, int64_t ringBytes = 0) {
    switch (kind) {
        case kLibrary:
            if (gFloorForLibrary) return std::unique_ptr<Store>(new FloorStore(".floor2"));
            return std::unique_ptr<Store>(new LibraryStore(contentSize));
        case kFloor:
            return std::unique_ptr<Store>(new FloorStore(".floor"));
        case kRaw:
            break;
    }
    return std::unique_ptr<Store>(new RawStore(ringBytes));
}

// Reads [0, size) back and compares it with the content.
bool verify(Store* store, int64_t size) {
    std::vector<char> buffer(kMiB);
    for (int64_t position = 0; position < size;) {
        int64_t n = store->read(position, buffer.data(), kMiB);
        if (n <= 0 || memcmp(buffer.data(), contentAt(position), static_cast<size_t>(n)) != 0) {
            return false;
        }
        position += n;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Workloads over the stores, side by side. File system timings drift by
// 10 % and more between runs, so the three stores take turns within one run:
// each step does one slice of the workload (2 MiB or 128 requests) on every
// store, in an order that changes from step to step, and each store's time is
// summed on its own. Only the transfers are timed (manual time); set up,
// checks and tear down are not.

constexpr int64_t kSliceBytes = 2 * kMiB;
constexpr int kStoreCount = 3;

class SideBySide {
  public:
    SideBySide(int64_t contentSize, int64_t ringBytes) {
        for (int i = 0; i < kStoreCount; ++i) {
            mStores[i] = makeStore(static_cast<StoreKind>(i), contentSize, ringBytes);
        }
    }

    // Runs slice(store, step) for every step on every store; false when any
    // fails. The order runs through all six permutations, so that each store
    // comes first, last and after each other store equally often.
    template <typename Slice>
    bool run(int64_t steps, Slice slice) {
        static const int kOrders[6][kStoreCount] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1},
                                                    {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
        for (int64_t step = 0; step < steps; ++step) {
            for (int k = 0; k < kStoreCount; ++k) {
                int i = kOrders[mTurn % 6][k];
                double start = now();
                bool ok = slice(mStores[i].get(), step);
                mSeconds[i] += now() - start;
                if (!ok) return false;
            }
            ++mTurn;
        }
        return true;
    }

    void resetTimes() {
        for (double& seconds : mSeconds) seconds = 0;
    }

    Store* store(int i) const { return mStores[i].get(); }
    double seconds(int i) const { return mSeconds[i]; }
    double totalSeconds() const { return mSeconds[0] + mSeconds[1] + mSeconds[2]; }

  private:
    std::unique_ptr<Store> mStores[kStoreCount];
    double mSeconds[kStoreCount] = {0, 0, 0};
    int64_t mTurn = 0;
};

// Sums of each store's time over the iterations of a benchmark.
struct StoreTimes {
    double seconds[kStoreCount] = {0, 0, 0};
    void add(const SideBySide& run) {
        for (int i = 0; i < kStoreCount; ++i) seconds[i] += run.seconds(i);
    }
};

// Throughput of each store and the ratios to the floor, as counters.
void reportStores(benchmark::State& state, const StoreTimes& times, double bytesPerStore) {
    for (int i = 0; i < kStoreCount; ++i) {
        state.counters[std::string(kStoreNames[i]) + "_MiBps"] =
                times.seconds[i] > 0 ? bytesPerStore / times.seconds[i] / kMiB : 0;
    }
    if (times.seconds[kLibrary] > 0 && times.seconds[kRaw] > 0) {
        state.counters["library/floor"] = times.seconds[kFloor] / times.seconds[kLibrary];
        state.counters["raw/floor"] = times.seconds[kFloor] / times.seconds[kRaw];
    }
}

bool verifyAll(const SideBySide& run, int64_t size) {
    for (int i = 0; i < kStoreCount; ++i) {
        if (!verify(run.store(i), size)) return false;
    }
    return true;
}

// Writes the slice [step * 2 MiB, (step + 1) * 2 MiB) in chunks.
bool writeSlice(Store* store, int64_t step, int64_t chunk) {
    for (int64_t position = step * kSliceBytes; position < (step + 1) * kSliceBytes;
         position += chunk) {
        if (store->write(position, contentAt(position), chunk) != chunk) return false;
    }
    return true;
}

void sequentialWrite(benchmark::State& state, int64_t chunk) {
    emptyCacheDir();
    StoreTimes times;
    bool verified = false;
    for (auto _ : state) {
        SideBySide run(kContentBytes, 0);
        bool ok = run.run(kContentBytes / kSliceBytes, [chunk](Store* store, int64_t step) {
            return writeSlice(store, step, chunk);
        });
        state.SetIterationTime(run.totalSeconds());
        times.add(run);
        if (!ok) {
            state.SkipWithError("a write failed");
            break;
        }
        if (!verified && !verifyAll(run, kContentBytes)) {
            state.SkipWithError("the bytes read back differ");
            break;
        }
        verified = true;
    }
    reportStores(state, times, static_cast<double>(state.iterations()) * kContentBytes);
    emptyCacheDir();
}

// Stores the whole content in every store for the read workloads, checks it
// and clears the times; null (and the benchmark skipped) when that fails.
std::unique_ptr<SideBySide> storeContent(benchmark::State& state) {
    emptyCacheDir();
    std::unique_ptr<SideBySide> run(new SideBySide(kContentBytes, 0));
    bool stored = run->run(kContentBytes / kSliceBytes, [](Store* store, int64_t step) {
        return writeSlice(store, step, kFillChunk);
    });
    if (!stored || !verifyAll(*run, kContentBytes)) {
        state.SkipWithError("could not store the content");
        return nullptr;
    }
    run->resetTimes();
    return run;
}

void sequentialRead(benchmark::State& state, int64_t request) {
    std::unique_ptr<SideBySide> run = storeContent(state);
    if (run == nullptr) return;
    std::vector<char> buffer(static_cast<size_t>(request));
    StoreTimes times;
    for (auto _ : state) {
        double before = run->totalSeconds();
        bool ok = run->run(kContentBytes / kSliceBytes, [&](Store* store, int64_t step) {
            for (int64_t position = step * kSliceBytes; position < (step + 1) * kSliceBytes;) {
                int64_t n = store->read(position, buffer.data(), request);
                if (n <= 0) return false;
                position += n;
            }
            return true;
        });
        state.SetIterationTime(run->totalSeconds() - before);
        if (!ok) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    times.add(*run);
    reportStores(state, times, static_cast<double>(state.iterations()) * kContentBytes);
    run.reset();
    emptyCacheDir();
}

void randomRead(benchmark::State& state, int64_t request) {
    std::unique_ptr<SideBySide> run = storeContent(state);
    if (run == nullptr) return;
    // Request-aligned positions, so no request runs past a span's end.
    std::mt19937_64 random(42);
    std::vector<int64_t> positions(kRandomReads);
    for (int64_t& p : positions) {
        p = static_cast<int64_t>(random() % static_cast<uint64_t>(kContentBytes / request)) *
            request;
    }
    constexpr int kReadsPerStep = 128;
    std::vector<char> buffer(static_cast<size_t>(request));
    for (auto _ : state) {
        double before = run->totalSeconds();
        bool ok = run->run(kRandomReads / kReadsPerStep, [&](Store* store, int64_t step) {
            for (int i = 0; i < kReadsPerStep; ++i) {
                int64_t position = positions[static_cast<size_t>(step * kReadsPerStep + i)];
                if (store->read(position, buffer.data(), request) != request) return false;
            }
            return true;
        });
        state.SetIterationTime(run->totalSeconds() - before);
        if (!ok) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    StoreTimes times;
    times.add(*run);
    reportStores(state, times, static_cast<double>(state.iterations()) * kRandomReads * request);
    run.reset();
    emptyCacheDir();
}

void writeThroughBudget(benchmark::State& state) {
    emptyCacheDir();
    StoreTimes times;
    for (auto _ : state) {
        SideBySide run(kBudgetWorkloadBytes, kMaxCacheBytes);
        bool ok = run.run(kBudgetWorkloadBytes / kSliceBytes, [](Store* store, int64_t step) {
            return writeSlice(store, step, kBudgetWorkloadChunk);
        });
        state.SetIterationTime(run.totalSeconds());
        times.add(run);
        if (!ok) {
            state.SkipWithError("a write failed");
            break;
        }
        // One eviction per access keeps the bytes held within a chunk of the budget.
        for (int i = 0; i < kStoreCount; ++i) {
            if (run.store(i)->heldBytes() > kMaxCacheBytes + kBudgetWorkloadChunk) {
                state.SkipWithError("a store holds more than the budget");
                break;
            }
        }
    }
    reportStores(state, times, static_cast<double>(state.iterations()) * kBudgetWorkloadBytes);
    emptyCacheDir();
}

// ---------------------------------------------------------------------------
// Micro benchmarks

void keyThroughput(benchmark::State& state) {
    std::string text(static_cast<size_t>(state.range(0)), 'a');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    for (auto _ : state) {
        benchmark::DoNotOptimize(calculateKey(text.data(), text.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// touchSpan of a randomly chosen held span, as reads over a content do; no
// span is evicted (each holds 1 byte) and no file is touched.
void evictorTouchSpan(benchmark::State& state) {
    const int64_t count = state.range(0);
    CacheEvictor evictor;
    std::vector<CacheSpan> spans;
    spans.reserve(static_cast<size_t>(count));
    int64_t stamp = 1600000000000000;
    char name[kFileNameBufferSize];
    for (int64_t i = 0; i < count; ++i) {
        size_t length = CacheSpan::formatFileName(name, 7, i * 10, 1, stamp);
        spans.emplace_back(7, i * 10, 1, stamp++, String8(name, length));
        evictor.addSpan(spans.back());
    }
    uint64_t x = 88172645463325252ULL;
    for (auto _ : state) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        CacheSpan& span = spans[x % static_cast<uint64_t>(count)];
        CacheSpan touched = span;
        touched.lastAccessTimeStamp = stamp++;
        benchmark::DoNotOptimize(evictor.touchSpan(span, touched));
        span.lastAccessTimeStamp = touched.lastAccessTimeStamp;
    }
    if (static_cast<int64_t>(evictor.getNumSpans()) != count ||
        evictor.getCurrentBytes() != count) {
        state.SkipWithError("the evictor lost a span");
    }
}

// ---------------------------------------------------------------------------
// Start-up and memory

std::string startupUri(int64_t content) {
    return "https://media.example.com/video/startup-" + std::to_string(content) + ".mp4";
}

// Fills the cache directory with an index of spanCount / 100 contents and
// their span files. The files are empty: start-up reads names only.
bool populate(int64_t spanCount) {
    if (gPopulation == spanCount) return true;
    emptyCacheDir();
    int64_t contents = spanCount / kSpansPerContent;
    std::vector<uint64_t> keys;
    for (int64_t c = 0; c < contents; ++c) {
        std::string uri = startupUri(c);
        keys.push_back(calculateKey(uri.data(), uri.size()));
    }
    std::vector<uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    android::IndexFileFormatter text(static_cast<uint64_t>(contents));
    for (uint64_t key : sorted) text.addRecord(key, kSpansPerContent * kStartupSpanLength);
    const std::string& index = text.getText();
    int fd = open(android::kIndexFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = writeAll(fd, index.data(), static_cast<int64_t>(index.size())) ==
              static_cast<int64_t>(index.size());
    close(fd);
    int64_t stamp = timeStampNow() - spanCount;
    char name[kFileNameBufferSize];
    for (int64_t c = 0; c < contents && ok; ++c) {
        for (int64_t s = 0; s < kSpansPerContent && ok; ++s) {
            CacheSpan::formatFileName(name, keys[static_cast<size_t>(c)], s * kStartupSpanLength,
                                      kStartupSpanLength, stamp++);
            fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            ok = fd >= 0;
            if (ok) close(fd);
        }
    }
    if (ok) gPopulation = spanCount;
    return ok;
}

// Runs work in a child process that ends without any destructor, so the
// LocalCache it builds deletes no file; work fills up to 8 values, which come
// back through a pipe. Returns false when the child fails.
template <typename Work>
bool runInChild(Work work, double* values) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        double result[8] = {0};
        work(result);
        ssize_t n = ::write(fds[1], result, sizeof(result));
        _exit(n == static_cast<ssize_t>(sizeof(result)) ? 0 : 1);
    }
    close(fds[1]);
    double result[8];
    size_t got = 0;
    while (got < sizeof(result)) {
        ssize_t n = ::read(fds[0], reinterpret_cast<char*>(result) + got, sizeof(result) - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof(result) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    memcpy(values, result, sizeof(result));
    return true;
}

// values: [0] seconds, [1] spans loaded.
void constructLibrary(double* values) {
    std::string uri = startupUri(0);
    double start = now();
    LocalCache* cache = new LocalCache(String8(uri.c_str()), kSpansPerContent * kStartupSpanLength);
    values[0] = now() - start;
    values[1] = static_cast<double>(cache->getEvictor()->getNumSpans());
}

bool parseNumber(const char** text, uint64_t* value) {
    const char* p = *text;
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    *value = v;
    *text = p;
    return true;
}

// The bare loop: list the directory and parse the four numbers of each name.
void listAndParse(double* values) {
    double start = now();
    uint64_t parsed = 0;
    uint64_t sum = 0;
    if (DIR* dir = opendir(kCacheDirectory)) {
        while (dirent* entry = readdir(dir)) {
            const char* p = entry->d_name;
            uint64_t numbers[4];
            bool ok = true;
            for (int i = 0; i < 4 && ok; ++i) {
                ok = (i == 0 || *p++ == '_') && parseNumber(&p, &numbers[i]);
            }
            if (ok && strcmp(p, ".span") == 0) {
                ++parsed;
                sum += numbers[0] ^ numbers[1] ^ numbers[2] ^ numbers[3];
            }
        }
        closedir(dir);
    }
    benchmark::DoNotOptimize(sum);
    values[0] = now() - start;
    values[1] = static_cast<double>(parsed);
}

// Start-up over spanCount files: the library's construction and the bare
// loop take turns, each in a child of its own, the first of the two
// alternating from iteration to iteration.
void startup(benchmark::State& state, int64_t spanCount) {
    if (!populate(spanCount)) {
        state.SkipWithError("could not create the span files");
        return;
    }
    double seconds[2] = {0, 0};  // library, bare loop
    int64_t turn = 0;
    for (auto _ : state) {
        double iteration = 0;
        for (int k = 0; k < 2; ++k) {
            int which = static_cast<int>((turn + k) % 2);
            double values[8];
            if (!runInChild(which == 0 ? constructLibrary : listAndParse, values) ||
                static_cast<int64_t>(values[1]) != spanCount) {
                state.SkipWithError("not every span was loaded");
                return;
            }
            seconds[which] += values[0];
            iteration += values[0];
        }
        ++turn;
        state.SetIterationTime(iteration);
    }
    double iterations = static_cast<double>(state.iterations());
    state.counters["library_ms"] = seconds[0] / iterations * 1e3;
    state.counters["bare_ms"] = seconds[1] / iterations * 1e3;
    if (seconds[1] > 0) state.counters["library/bare"] = seconds[0] / seconds[1];
}

size_t residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// glibc's chunk for a request of n bytes on a 64-bit host.
double mallocChunk(double n) {
    return std::max(32.0, static_cast<double>((static_cast<size_t>(n) + 8 + 15) & ~size_t{15}));
}

// values: [0] seconds, [1] spans, [2] heap bytes, [3] resident bytes,
// [4] mean file name length.
void measureMemory(double* values) {
    std::string uri = startupUri(0);
    malloc_trim(0);
    struct mallinfo2 before = mallinfo2();
    size_t residentBefore = residentBytes();
    double start = now();
    LocalCache* cache = new LocalCache(String8(uri.c_str()), kSpansPerContent * kStartupSpanLength);
    values[0] = now() - start;
    struct mallinfo2 after = mallinfo2();
    size_t residentAfter = residentBytes();
    values[1] = static_cast<double>(cache->getEvictor()->getNumSpans());
    values[2] = static_cast<double>((after.uordblks + after.hblkhd) -
                                    (before.uordblks + before.hblkhd));
    values[3] = static_cast<double>(residentAfter - residentBefore);
    double nameBytes = 0;
    for (const CacheSpan& span : cache->getEvictor()->getSpans())
        nameBytes += span.fileName.length();
    values[4] = values[1] > 0 ? nameBytes / values[1] : 0;
}

void memoryPerSpan(benchmark::State& state, int64_t spanCount) {
    if (!populate(spanCount)) {
        state.SkipWithError("could not create the span files");
        return;
    }
    double values[8];
    for (auto _ : state) {
        if (!runInChild(measureMemory, values)) {
            state.SkipWithError("the child failed");
            break;
        }
        state.SetIterationTime(values[0]);
    }
    double spans = std::max(values[1], 1.0);
    state.counters["heap_per_span"] = values[2] / spans;
    state.counters["rss_per_span"] = values[3] / spans;
    // What one span costs on the heap: a node in the content's set and one in
    // the evictor's (each a 32-byte tree header and the record, cut from the
    // library's node blocks without a malloc header), and the file name buffer
    // both copies share (a 4-byte reference count, the text and its NUL).
    state.counters["node_bytes"] = 32 + sizeof(CacheSpan);
    state.counters["name_bytes"] = mallocChunk(4 + values[4] + 1);
    state.counters["name_length"] = values[4];
}

// ---------------------------------------------------------------------------
// The report: Google Benchmark's table, then one with throughput and ratios.

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                mFailed = true;
                continue;
            }
            bool median = run.run_type == Run::RT_Aggregate;
            if (median && run.aggregate_name != "median") continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            auto found = mFigures.find(name);
            if (found == mFigures.end()) {
                mOrder.push_back(name);
            } else if (found->second.median && !median) {
                continue;
            }
            Figure& figure = mFigures[name];
            figure.median = median;
            figure.seconds =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            figure.counters.clear();
            for (const auto& counter : run.counters)
                figure.counters[counter.first] = counter.second;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        out << std::fixed;
        printStores(out);
        printStartup(out);
        printMemory(out);
        printMicro(out);
    }

    bool failed() const { return mFailed; }

  private:
    struct Figure {
        bool median = false;
        double seconds = 0;
        std::map<std::string, double> counters;
        double counter(const std::string& name) const {
            auto it = counters.find(name);
            return it == counters.end() ? 0 : it->second;
        }
    };

    static std::string fixed(double value, int digits) {
        std::ostringstream s;
        s << std::fixed << std::setprecision(digits) << value;
        return s.str();
    }

    void printStores(std::ostream& out) const {
        bool header = false;
        for (const std::string& name : mOrder) {
            const Figure& f = mFigures.at(name);
            if (f.counters.count("floor_MiBps") == 0) continue;
            if (!header) {
                out << "\n| workload | library MiB/s | floor MiB/s | raw MiB/s | library/floor | "
                       "raw/floor |\n"
                    << "|---|---:|---:|---:|---:|---:|\n";
                header = true;
            }
            out << "| " << name << " | " << fixed(f.counter("library_MiBps"), 0) << " | "
                << fixed(f.counter("floor_MiBps"), 0) << " | " << fixed(f.counter("raw_MiBps"), 0)
                << " | " << fixed(f.counter("library/floor"), 3) << " | "
                << fixed(f.counter("raw/floor"), 2) << " |\n";
        }
    }

    void printStartup(std::ostream& out) const {
        bool header = false;
        double previous = 0;
        std::string previousSize;
        for (const std::string& name : mOrder) {
            const Figure& f = mFigures.at(name);
            if (f.counters.count("bare_ms") == 0) continue;
            if (!header) {
                out << "\n| start-up, span files | library ms | bare loop ms | library/bare | "
                       "library growth |\n"
                    << "|---:|---:|---:|---:|---:|\n";
                header = true;
            }
            std::string size = name.substr(name.rfind('/') + 1);
            double library = f.counter("library_ms");
            std::string growth = previous > 0
                                         ? fixed(library / previous, 1) + "x of " + previousSize
                                         : std::string("-");
            out << "| " << size << " | " << fixed(library, 2) << " | "
                << fixed(f.counter("bare_ms"), 2) << " | " << fixed(f.counter("library/bare"), 2)
                << " | " << growth << " |\n";
            previous = library;
            previousSize = size;
        }
    }

    void printMemory(std::ostream& out) const {
        bool header = false;
        for (const std::string& name : mOrder) {
            if (name.compare(0, 7, "memory/") != 0) continue;
            if (!header) {
                out << "\n| memory, spans | heap bytes/span | resident bytes/span | "
                       "set node (x2) | name buffer (mean length) |\n"
                    << "|---:|---:|---:|---:|---:|\n";
                header = true;
            }
            const Figure& f = mFigures.at(name);
            out << "| " << name.substr(7, name.rfind('/') - 7) << " | " << std::setprecision(1)
                << f.counter("heap_per_span") << " | " << f.counter("rss_per_span") << " | "
                << std::setprecision(0) << f.counter("node_bytes") << " | "
                << f.counter("name_bytes") << " (" << std::setprecision(1)
                << f.counter("name_length") << ") |\n";
        }
    }

    void printMicro(std::ostream& out) const {
        bool header = false;
        for (const std::string& name : mOrder) {
            bool key = name.compare(0, 13, "calculateKey/") == 0;
            bool touch = name.compare(0, 10, "touchSpan/") == 0;
            if (!key && !touch) continue;
            if (!header) {
                out << "\n| micro benchmark | ns per call | throughput |\n|---|---:|---:|\n";
                header = true;
            }
            const Figure& f = mFigures.at(name);
            out << "| " << name << " | " << std::setprecision(1) << f.seconds * 1e9 << " | ";
            if (key) {
                out << std::setprecision(2) << f.counter("bytes_per_second") / (1024.0 * kMiB)
                    << " GiB/s";
            } else {
                out << std::setprecision(1) << 1e-6 / f.seconds << " M/s";
            }
            out << " |\n";
        }
    }

    bool mFailed = false;
    std::vector<std::string> mOrder;
    std::map<std::string, Figure> mFigures;
};

// minTime: the least time of each side-by-side benchmark, or 0 to take
// --benchmark_min_time.
void registerBenchmarks(double minTime) {
    auto sideBySide = [minTime](const std::string& name, auto function) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), function);
        b->UseManualTime()->Unit(benchmark::kMillisecond);
        if (minTime > 0) b->MinTime(minTime);
    };
    // Start-up and memory first: they run in forked children, which must not
    // inherit heap memory that other benchmarks of this process freed (reusing
    // it costs copy-on-write faults that a real process never pays, and hides
    // its memory from the measurement).
    for (int64_t spans : {1000, 10000, 100000}) {
        sideBySide("startup/" + std::to_string(spans),
                   [spans](benchmark::State& state) { startup(state, spans); });
    }
    // Right after start-up over 100,000 files, whose files it uses.
    benchmark::RegisterBenchmark("memory/100000/library",
                                 [](benchmark::State& state) { memoryPerSpan(state, 100000); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);

    benchmark::RegisterBenchmark("calculateKey", keyThroughput)->Arg(64)->Arg(1024);
    // Sizes between the two ends show the logarithmic growth.
    benchmark::RegisterBenchmark("touchSpan", evictorTouchSpan)
            ->Arg(10)
            ->Arg(1000)
            ->Arg(10000)
            ->Arg(100000);

    const std::pair<const char*, int64_t> writeChunks[] = {{"64KiB", 64 * kKiB},
                                                           {"256KiB", 256 * kKiB}};
    for (const auto& chunk : writeChunks) {
        int64_t size = chunk.second;
        sideBySide(std::string("write/") + chunk.first,
                   [size](benchmark::State& state) { sequentialWrite(state, size); });
    }
    const std::pair<const char*, int64_t> readRequests[] = {
            {"4KiB", 4 * kKiB}, {"64KiB", 64 * kKiB}, {"1MiB", kMiB}};
    for (const auto& request : readRequests) {
        int64_t size = request.second;
        sideBySide(std::string("read/") + request.first,
                   [size](benchmark::State& state) { sequentialRead(state, size); });
    }
    sideBySide("randomRead/4KiB", [](benchmark::State& state) { randomRead(state, 4 * kKiB); });
    sideBySide("writeThroughBudget/300MiB", writeThroughBudget);
}

}  // namespace

int main(int argc, char** argv) {
    // File system timings need longer runs than the default half second,
    // unless a minimum time is asked for.
    double minTime = 1.0;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--benchmark_min_time", 20) == 0) minTime = 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerBenchmarks(minTime);
    emptyCacheDir();
    const char* aa = getenv("LOCALCACHE_BENCH_AA");
    gFloorForLibrary = aa != nullptr && strcmp(aa, "1") == 0;

    int savedStderr = -1;
    const char* keep = getenv("LOCALCACHE_BENCH_STDERR");
    if (keep == nullptr || strcmp(keep, "1") != 0) {
        fflush(stderr);
        savedStderr = dup(STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    int options = benchmark::ConsoleReporter::OO_Tabular;
    if (isatty(STDOUT_FILENO)) options |= benchmark::ConsoleReporter::OO_Color;
    RatioReporter reporter(static_cast<benchmark::ConsoleReporter::OutputOptions>(options));
    reporter.SetErrorStream(&std::cout);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    emptyCacheDir();
    if (savedStderr >= 0) {
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
    }
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
