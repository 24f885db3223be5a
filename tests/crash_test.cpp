// A child process streams random writes and reads through LocalCache objects
// and is killed with SIGKILL at a random moment, many times with different
// seeds. After each kill a new LocalCache is made from what the child left:
// every byte it serves is the content's, every byte the child was told was
// stored is still there, the index file is the previous or the new complete
// index (never a part of one), and the start-up scan leaves only span files
// that parse and belong to an indexed content.
//
// A kill between an append and its rename leaves a span file longer than its
// name; such a span must keep its bytes: after each kill one more append goes
// to every such span of the content opened, and the span must take it.
//
// LOCALCACHE_SEED and LOCALCACHE_CRASH_KILLS override the seed and the number
// of kills; the run also stops after LOCALCACHE_CRASH_SECONDS (a bound that
// keeps it short on a small machine).
//
// The power-cut harness at the end of the file simulates what a cut of the
// power leaves of the cache directory (see there).

#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include "CacheFiles.h"
#include "ChildProcess.h"
#include "ContentBytes.h"
#include "Counts.h"
#include "Knobs.h"
#include "LogCapture.h"
#include "ReliabilityModel.h"

using namespace localcache_reliability;
using namespace localcache_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultKills = 200;
constexpr double kDefaultSeconds = 30;
constexpr int kDefaultPowerCuts = 150;
#else
constexpr int kDefaultKills = 400;
constexpr double kDefaultSeconds = 20;
constexpr int kDefaultPowerCuts = 300;
#endif

double timeBoundSeconds() {
    const char* text = getenv("LOCALCACHE_CRASH_SECONDS");
    return text != nullptr && *text != '\0' ? strtod(text, nullptr) : kDefaultSeconds;
}

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the child tells the parent, one message per write() so that a kill
// never leaves half of one: a header line "<tag> <a> <b> <c> <length>" and
// <length> bytes of text.
//   O i       the child is about to open content i; the text is the index the
//             constructor will save if it adds the content
//   C e       the constructor or the destructor finished; the text is the
//             index file (e = 1) or there is none (e = 0)
//   D         the child is about to destroy its cache
//   W i p n   write(p, n) of content i returned n
//   F         a write returned -1
//   R         a read finished and served true bytes
//   X         the child found an error, in the text
struct Message {
    char tag;
    int64_t a, b, c;
    std::string text;
};

void send(int fd, char tag, int64_t a, int64_t b, int64_t c, const std::string& text) {
    char header[128];
    int length = snprintf(header, sizeof(header), "%c %lld %lld %lld %zu\n", tag,
                          static_cast<long long>(a), static_cast<long long>(b),
                          static_cast<long long>(c), text.size());
    std::string message(header, static_cast<size_t>(length));
    message += text;
    if (write(fd, message.data(), message.size()) < 0) _exit(4);
}

// Takes the complete messages off the front of buffer.
std::vector<Message> parseMessages(std::string* buffer) {
    std::vector<Message> messages;
    size_t at = 0;
    while (true) {
        size_t end = buffer->find('\n', at);
        if (end == std::string::npos) break;
        Message m;
        long long a, b, c;
        size_t length;
        if (sscanf(buffer->c_str() + at, "%c %lld %lld %lld %zu", &m.tag, &a, &b, &c, &length) !=
            5) {
            break;
        }
        if (buffer->size() < end + 1 + length) break;
        m.a = a;
        m.b = b;
        m.c = c;
        m.text = buffer->substr(end + 1, length);
        messages.push_back(m);
        at = end + 1 + length;
    }
    buffer->erase(0, at);
    return messages;
}

int64_t pickSize(Random& random) {
    uint64_t kind = random.below(100);
    if (kind < 25) return random.between(1, 64);
    if (kind < 70) return random.between(65, 8192);
    return random.between(8193, 131072);
}

// The child: cache after cache, streaming writes and reads, until killed.
[[noreturn]] void runChild(uint64_t seed, int out) {
    LogCapture log(LogCapture::kPipe);  // keeps the library's lines out of the test's output
    Random random(seed);
    Model model(standardContents());
    for (int cycle = 0; cycle < 100000; ++cycle) {
        size_t i = random.below(model.size());
        const Content& c = model.content(i);
        std::string text;
        IndexContents expected;
        if (readFile(android::kIndexFileName, &text)) expected = loadedContents(text);
        expected.emplace(c.key, c.size);
        send(out, 'O', static_cast<int64_t>(i), 0, 0, canonicalIndex(expected));
        LocalCache* cache = new LocalCache(String8(c.uri.c_str()), c.size);
        bool exists = readFile(android::kIndexFileName, &text);
        send(out, 'C', exists ? 1 : 0, 0, 0, text);

        int64_t size = cache->getContent() != nullptr ? cache->getContent()->getSize() : c.size;
        int64_t next = random.between(0, c.limit - 1);
        for (int op = 0, ops = static_cast<int>(random.between(5, 80)); op < ops; ++op) {
            int64_t n = pickSize(random);
            if (random.chance(55)) {
                // Mostly streaming on from the last write, as a player does.
                int64_t p = random.chance(70) ? next : random.between(0, c.limit - 1);
                if (p >= c.limit) p = random.between(0, c.limit - 1);
                n = std::min(n, c.limit - p);
                std::vector<unsigned char> bytes(static_cast<size_t>(n));
                fillContentBytes(c.seed, p, bytes.data(), bytes.size());
                int64_t result = cache->write(p, bytes.data(), static_cast<uint64_t>(n));
                if (result == n) {
                    send(out, 'W', static_cast<int64_t>(i), p, n, "");
                } else if (result == -1) {
                    send(out, 'F', 0, 0, 0, "");
                } else {
                    send(out, 'X', 0, 0, 0,
                         "write(" + std::to_string(p) + ", " + std::to_string(n) + ") returned " +
                                 std::to_string(result));
                    _exit(3);
                }
                next = p + n;
            } else {
                int64_t p = random.between(0, c.limit - 1);
                std::vector<unsigned char> buffer(static_cast<size_t>(n));
                int64_t result = cache->read(p, buffer.data(), static_cast<uint64_t>(n));
                uint64_t wrong = 0;
                std::string error = checkRead(c, nullptr, size, p, static_cast<uint64_t>(n), result,
                                              buffer.data(), &wrong);
                if (!error.empty()) {
                    send(out, 'X', 0, 0, 0, error);
                    _exit(3);
                }
                send(out, 'R', result, 0, 0, "");
            }
        }
        if (random.chance(15)) {
            send(out, 'D', 0, 0, 0, "");
            delete cache;
            exists = readFile(android::kIndexFileName, &text);
            send(out, 'C', exists ? 1 : 0, 0, 0, text);
        } else {
            LocalCache::abandon(cache);
        }
    }
    _exit(0);
}

// The parent's view of the cache across kills.
class CrashHarness {
  public:
    CrashHarness(uint64_t seed, int kills)
        : mSeed(seed), mKills(kills), mModel(standardContents()) {}

    void run() {
        emptyCacheDir();
        double start = now();
        double bound = timeBoundSeconds();
        for (int round = 0; round < mKills && mError.empty(); ++round) {
            if (round >= 20 && now() - start > bound) break;
            mRound = round;
            runRound(mSeed + static_cast<uint64_t>(round));
        }
        emptyCacheDir();
    }

    const std::string& error() const { return mError; }
    const Counts& counts() const { return mCounts; }

  private:
    void runRound(uint64_t seed) {
        Random random(seed ^ 0x6b696c6cULL);
        bool exists = readFile(android::kIndexFileName, &mCommitted);
        mCommittedExists = exists;
        mPending = false;

        // Let the child run for a random while, reading what it says, then kill it.
        double delay = random.chance(15) ? random.between(0, 2000) / 1e6
                                         : random.between(1000, 40000) / 1e6;
        ChildResult child = runInChild(
                [seed](int out) {
                    runChild(seed, out);
                    return 0;
                },
                delay);
        if (child.status < 0) return fail("no child process");
        for (const Message& m : parseMessages(&child.output)) take(m);
        if (!mError.empty()) return;
        if (child.status == 128 + SIGKILL) {
            mCounts.add("kills");
        } else if (child.status != 0) {
            return fail("the child ended with status " + std::to_string(child.status));
        }
        verify(random);
        if (mError.empty() && child.status >= 128) mCounts.add("kills_survived");
    }

    void take(const Message& m) {
        switch (m.tag) {
            case 'O':
                mOpened = static_cast<size_t>(m.a);
                mPending = true;
                mPendingExists = true;
                mPendingText = m.text;
                mCounts.add("operations");
                break;
            case 'D':
                mPending = true;
                mPendingExists = false;
                mPendingText.clear();
                // A destructor cut short leaves some of the span files.
                mModel.forgetAll();
                mCounts.add("operations");
                break;
            case 'C':
                mPending = false;
                mCommittedExists = m.a != 0;
                mCommitted = m.text;
                break;
            case 'W':
                mModel.known(static_cast<size_t>(m.a)).add(m.b, m.b + m.c);
                mCounts.add("operations");
                break;
            case 'R':
                mCounts.add("operations");
                break;
            case 'F':
                mCounts.add("operations");
                mCounts.add("writes_failed");
                break;
            case 'X':
                fail("the child found: " + m.text);
                break;
        }
    }

    void verify(Random& random) {
        // The index file: the one before the operation the kill cut short, or
        // the complete one that operation was writing.
        std::string text;
        bool exists = readFile(android::kIndexFileName, &text);
        bool previous = exists == mCommittedExists && (!exists || text == mCommitted);
        bool next = mPending && exists == mPendingExists && (!exists || text == mPendingText);
        if (!previous && !next) {
            return fail("the index file is " + (exists ? "\"" + text + "\"" : "missing") +
                        ", neither the previous \"" + mCommitted + "\" nor the next \"" +
                        mPendingText + "\"");
        }
        if (exists && canonicalIndex(loadedContents(text)) != text) {
            return fail("the index file \"" + text + "\" is not a complete index");
        }
        mCounts.add(previous ? "index_previous" : "index_next");
        if (fileExists(android::kIndexTempFileName)) mCounts.add("temp_index_left");

        // A kill between an append and its rename leaves bytes past the length
        // the name carries. The span keeps the bytes up to that length.
        mTails.clear();
        for (const std::string& name : listDir()) {
            std::string path = cacheDir() + name;
            std::unique_ptr<CacheSpan> span(CacheSpan::create(String8(path.c_str())));
            struct stat st;
            if (span && stat(path.c_str(), &st) == 0 && st.st_size > span->length) {
                mTails.emplace_back(span->key, span->position, span->length);
                mCounts.add("span_files_with_a_tail");
            } else if (span && stat(path.c_str(), &st) == 0 && st.st_size < span->length) {
                return fail(path + " is shorter than its name says");
            }
        }

        // A new process starts from what the child left.
        size_t v = random.chance(70) ? mOpened : random.below(mModel.size());
        const Content& c = mModel.content(v);
        IndexWatch index;
        index.beforeOpen();
        LogCapture log;
        LocalCache* cache = new LocalCache(String8(c.uri.c_str()), c.size);
        int64_t cacheSize = 0;
        std::string error = index.afterOpen(*cache, c, false, &cacheSize);
        CheckOptions options;
        options.filesMayRunLonger = true;
        options.tempIndexMayExist = true;
        StateChecker checker;
        if (error.empty()) error = checker.check(*cache, mModel, options);
        mLastLog = log.take();
        if (error.empty()) error = checkKnownBytesHeld(*cache);
        if (error.empty()) error = readEverything(cache, c, v, cacheSize);
        if (error.empty()) error = appendToTails(cache, c, v, &log);
        mLastLog += log.take();
        LocalCache::abandon(cache);
        if (!error.empty()) fail(error);
    }

    // Appends the next bytes to every span of the open content whose file has
    // a tail. The span must take them; a span that is dropped instead has lost
    // its bytes to the kill.
    std::string appendToTails(LocalCache* cache, const Content& c, size_t v, LogCapture* log) {
        for (const auto& tail : mTails) {
            if (std::get<0>(tail) != c.key) continue;
            int64_t position = std::get<1>(tail), length = std::get<2>(tail);
            int64_t end = position + length;
            const CachedContent* content = cache->getContent();
            if (content == nullptr || end >= c.limit || content->getSpan(end) != nullptr) continue;
            int64_t n = std::min<int64_t>(4096, c.limit - end);
            std::vector<unsigned char> bytes(static_cast<size_t>(n));
            fillContentBytes(c.seed, end, bytes.data(), bytes.size());
            int64_t result = cache->write(end, bytes.data(), static_cast<uint64_t>(n));
            mCounts.add("operations");
            std::string logged = log->take();
            mLastLog += logged;
            content = cache->getContent();
            const CacheSpan* span = content != nullptr ? content->getSpan(position) : nullptr;
            // The span takes the bytes up to the next span, if one starts sooner.
            bool kept = result == n && span != nullptr && span->position == position &&
                        span->length > length &&
                        logged.find("is damaged and thus is removed.") == std::string::npos;
            mCounts.add("span_files_with_a_tail_appended_to");
            if (!kept) {
                mCounts.add("span_files_with_a_tail_dropped");
                return "the span " + std::to_string(position) + "+" + std::to_string(length) +
                       " of " + c.uri + " did not keep its bytes at an append (write returned " +
                       std::to_string(result) + ", span " +
                       (span != nullptr ? describe(*span) : std::string("none")) + ")\n" + logged;
            }
            mModel.known(v).add(end, end + n);
            CheckOptions options;
            options.filesMayRunLonger = true;
            options.tempIndexMayExist = true;
            StateChecker checker;
            std::string error = checker.check(*cache, mModel, options);
            if (!error.empty()) return error;
        }
        return std::string();
    }

    // Every byte the child was told was stored lies in a span of its content.
    std::string checkKnownBytesHeld(const LocalCache& cache) {
        for (size_t i = 0; i < mModel.size(); ++i) {
            const Content& c = mModel.content(i);
            RangeSet held = heldRanges(cache, c.key);
            for (const auto& range : mModel.known(i).ranges()) {
                if (!held.containsAll(range.first, range.second)) {
                    std::string text = "the stored bytes [" + std::to_string(range.first) + ", " +
                                       std::to_string(range.second) + ") of " + c.uri +
                                       " were lost";
                    if (getenv("LOCALCACHE_CRASH_VERBOSE") != nullptr) {
                        std::string indexText;
                        readFile(android::kIndexFileName, &indexText);
                        text += "\nkey " + std::to_string(c.key) + ", index:\n" + indexText +
                                "held:";
                        for (const auto& r : held.ranges()) {
                            text += " [" + std::to_string(r.first) + "," +
                                    std::to_string(r.second) + ")";
                        }
                        text += "\nlog:\n" + mLastLog;
                    }
                    return text;
                }
            }
        }
        return std::string();
    }

    // Reads the open content from start to end, span after span.
    std::string readEverything(LocalCache* cache, const Content& c, size_t v, int64_t cacheSize) {
        std::vector<unsigned char> buffer(65536);
        int64_t position = 0;
        while (position < c.limit) {
            int64_t result = cache->read(position, buffer.data(), buffer.size());
            mCounts.add("operations");
            uint64_t wrong = 0;
            std::string error = checkRead(c, &mModel.known(v), cacheSize, position, buffer.size(),
                                          result, buffer.data(), &wrong);
            mCounts.add("wrong_bytes", wrong);
            if (!error.empty()) return error;
            if (result > 0) mCounts.add("bytes_verified", static_cast<uint64_t>(result));
            if (!advanceRead(*cache, result, &position)) break;
        }
        return std::string();
    }

    void fail(const std::string& error) {
        if (mError.empty()) {
            mError = "seed " + std::to_string(mSeed) + ", round " + std::to_string(mRound) + ": " +
                     error;
        }
    }

    uint64_t mSeed;
    int mKills;
    int mRound = 0;
    Model mModel;
    Counts mCounts;
    std::string mError;
    size_t mOpened = 0;
    bool mCommittedExists = false;
    std::string mCommitted;
    bool mPending = false;
    bool mPendingExists = false;
    std::string mPendingText;
    std::string mLastLog;
    std::vector<std::tuple<uint64_t, int64_t, int64_t>> mTails;  // key, position, length
};

TEST(CrashSafety, EveryKillLeavesACacheThatServesTrueBytes) {
    CrashHarness harness(knob("LOCALCACHE_SEED", 0xc4a5400ULL),
                         countKnob("LOCALCACHE_CRASH_KILLS", kDefaultKills));
    harness.run();
    Counts counts = harness.counts();
    counts.add("wrong_bytes", 0);
    counts.add("span_files_with_a_tail_dropped", 0);
    counts.save("CrashSafety.EveryKillLeavesACacheThatServesTrueBytes");
    EXPECT_EQ(harness.error(), "");
    EXPECT_EQ(counts.get("wrong_bytes"), 0u);
    EXPECT_EQ(counts.get("span_files_with_a_tail_dropped"), 0u);
    // Most rounds end in a kill; a child that ran out of work is no kill.
    EXPECT_GE(counts.get("kills_survived"), 20u);
}

// ---------------------------------------------------------------------------
// Power cuts

// A power cut loses what was never synced. Span files are never synced, so
// each keeps any prefix of the bytes written to it (its named length, less or
// more) and may come back under an earlier name of the file when its latest
// renames are lost; the index file, synced and then made durable by a sync of
// the directory, is the previous complete one when the cut fell within the
// operation that saved it, and the new one otherwise. The harness runs
// operations in this process, follows every span file's names between them,
// and at a cut leaves the directory as the device might, then builds a new
// cache from it. That cache must serve only true bytes and hold consistent
// stores; what it lost is fetched again.
//
// LOCALCACHE_SEED and LOCALCACHE_POWER_CUTS override the seed and the number
// of cuts.
class PowerCutHarness {
  public:
    PowerCutHarness(uint64_t seed, int cuts)
        : mSeed(seed), mCuts(cuts), mModel(standardContents()), mRandom(seed) {}

    ~PowerCutHarness() { LocalCache::abandon(mCache); }

    void run() {
        emptyCacheDir();
        LogCapture log;
        mLog = &log;
        readIndex(&mIndexBefore, &mIndexBeforeExists);
        open(mRandom.below(mModel.size()));
        for (mCut = 1; mCut <= mCuts && mError.empty(); ++mCut) {
            // Some cuts fall right after a start, in the save of a new content.
            int ops = mRandom.chance(20) ? 0 : static_cast<int>(mRandom.between(1, 25));
            for (int op = 0; op < ops && mError.empty(); ++op) {
                operate();
            }
            if (!mError.empty()) break;
            cutPower();
            mCounts.add("power_cuts");
            readIndex(&mIndexBefore, &mIndexBeforeExists);
            open(mRandom.chance(50) ? mOpen : mRandom.below(mModel.size()));
            if (mError.empty()) readEverything();
            if (mError.empty()) mCounts.add("power_cuts_survived");
        }
        LocalCache::abandon(mCache);
        mCache = nullptr;
        mLog = nullptr;
        emptyCacheDir();
    }

    const std::string& error() const { return mError; }
    const Counts& counts() const { return mCounts; }

  private:
    struct History {
        uint64_t key;
        int64_t position;
        std::vector<std::string> names;  // oldest first; the last is the file's name now
    };

    // A new cache from what is in the directory, as at a new start.
    void open(size_t content) {
        LocalCache::abandon(mCache);
        mCache = nullptr;
        mOpen = content;
        const Content& c = mModel.content(content);
        mIndex.beforeOpen();
        mCache = new LocalCache(String8(c.uri.c_str()), c.size);
        mLastLog = mLog->take();
        expect(mIndex.afterOpen(*mCache, c, false, &mCacheSize));
        mChecker.forgetCompared();
        mCounts.add("runs");
        afterOperation();
    }

    void readIndex(std::string* text, bool* exists) {
        *exists = readFile(android::kIndexFileName, text);
    }

    void operate() {
        readIndex(&mIndexBefore, &mIndexBeforeExists);
        const Content& c = mModel.content(mOpen);
        int64_t n = pickSize(mRandom);
        if (mRandom.chance(4)) {
            // The cache ends with its destructor, which deletes the index and
            // every span file; the next start adds its content anew.
            delete mCache;
            mCache = nullptr;
            mModel.forgetAll();
            mCounts.add("destroys");
            open(mRandom.below(mModel.size()));
            return;
        }
        if (mRandom.chance(60)) {
            int64_t p =
                    mRandom.chance(70) && mNext < c.limit ? mNext : mRandom.between(0, c.limit - 1);
            n = std::min(n, c.limit - p);
            std::vector<unsigned char> bytes(static_cast<size_t>(n));
            fillContentBytes(c.seed, p, bytes.data(), bytes.size());
            int64_t result = mCache->write(p, bytes.data(), static_cast<uint64_t>(n));
            mLastLog = mLog->take();
            mCounts.add("writes");
            if (result == n) {
                mModel.known(mOpen).add(p, p + n);
                // The write passed over bytes that spans with shortened files
                // claim; those are not held although nothing has noticed yet.
                for (const CacheSpan& span : mCache->getEvictor()->getSpans()) {
                    if (mShortened.count(SpanId(span.key, span.position)) > 0) {
                        mModel.forget(span.key, span.position, span.length);
                    }
                }
            } else if (result != -1) {
                return fail("write(" + std::to_string(p) + ", " + std::to_string(n) +
                            ") returned " + std::to_string(result));
            }
            mNext = p + n;
        } else {
            int64_t p = mRandom.between(0, c.limit - 1);
            std::vector<unsigned char> buffer(static_cast<size_t>(n));
            int64_t result = mCache->read(p, buffer.data(), static_cast<uint64_t>(n));
            mLastLog = mLog->take();
            mCounts.add("reads");
            uint64_t wrong = 0;
            expect(checkRead(c, &mModel.known(mOpen), mCacheSize, p, static_cast<uint64_t>(n),
                             result, buffer.data(), &wrong));
            mCounts.add("wrong_bytes", wrong);
            if (result > 0) mCounts.add("bytes_verified", static_cast<uint64_t>(result));
        }
        mCounts.add("operations");
        afterOperation();
    }

    // Checks the stores against the disk and the model, and notes each span
    // file's name.
    void afterOperation() {
        CheckOptions options;
        options.filesMayRunLonger = true;
        options.tempIndexMayExist = true;
        options.damaged = mShortened;
        expect(mChecker.check(*mCache, mModel, options));
        expect(mIndex.afterOperation(*mCache, false));
        expect(checkKnownBytesHeld());

        std::map<ino_t, History> seen;
        for (const std::string& name : listDir()) {
            std::string path = cacheDir() + name;
            std::unique_ptr<CacheSpan> span(CacheSpan::create(String8(path.c_str())));
            struct stat st;
            if (!span || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto it = mFiles.find(st.st_ino);
            History history;
            if (it != mFiles.end() && it->second.key == span->key &&
                it->second.position == span->position) {
                history = it->second;
            } else {
                history = History{span->key, span->position, {}};
            }
            if (history.names.empty() || history.names.back() != path) {
                history.names.push_back(path);
                if (history.names.size() > 4) history.names.erase(history.names.begin());
            }
            seen[st.st_ino] = history;
        }
        mFiles.swap(seen);
    }

    std::string checkKnownBytesHeld() {
        for (size_t i = 0; i < mModel.size(); ++i) {
            RangeSet held = heldRanges(*mCache, mModel.content(i).key);
            for (const auto& range : mModel.known(i).ranges()) {
                if (!held.containsAll(range.first, range.second)) {
                    return "the stored bytes [" + std::to_string(range.first) + ", " +
                           std::to_string(range.second) + ") of " + mModel.content(i).uri +
                           " are no longer held";
                }
            }
        }
        return std::string();
    }

    void cutPower() {
        LocalCache::abandon(mCache);
        mCache = nullptr;
        mShortened.clear();
        for (const auto& entry : mFiles) {
            const History& history = entry.second;
            const std::string& now = history.names.back();
            std::string name = now;
            if (history.names.size() > 1 && mRandom.chance(40)) {
                name = history.names[mRandom.below(history.names.size() - 1)];
                mCounts.add("power.renames_undone");
            }
            struct stat st;
            std::unique_ptr<CacheSpan> span(CacheSpan::create(String8(name.c_str())));
            if (!span || stat(now.c_str(), &st) != 0) continue;
            int64_t size = st.st_size, named = span->length, kept = size;
            uint64_t dice = mRandom.below(100);
            if (dice < 40 && named <= size) {
                kept = named;
            } else if (dice < 50 && std::min(named, size) > 0) {
                kept = mRandom.between(0, std::min(named, size) - 1);
            } else if (dice < 75 && size > named) {
                kept = mRandom.between(named + 1, size);
            }
            if (kept < size && truncate(now.c_str(), kept) != 0) {
                return fail("cannot truncate " + now);
            }
            if (name != now && rename(now.c_str(), name.c_str()) != 0) {
                return fail("cannot rename " + now);
            }
            if (kept < named) {
                mShortened.insert(SpanId(span->key, span->position));
                mCounts.add("power.span_files_shorter_than_named");
            } else if (kept > named) {
                mCounts.add("power.span_files_longer_than_named");
            } else {
                mCounts.add("power.span_files_as_named");
            }
        }
        mFiles.clear();

        // The index: the operation the cut fell in may not have finished its save.
        std::string text;
        bool exists;
        readIndex(&text, &exists);
        if ((exists != mIndexBeforeExists || text != mIndexBefore) && mRandom.chance(50)) {
            if (mIndexBeforeExists) {
                writeFile(android::kIndexFileName, mIndexBefore);
            } else {
                unlink(android::kIndexFileName);
            }
            mCounts.add("power.index_previous");
        } else {
            mCounts.add("power.index_latest");
        }
        if (mRandom.chance(10)) {
            // A save cut short before its rename.
            writeFile(android::kIndexTempFileName,
                           text.substr(0, mRandom.below(text.size() + 1)));
            mCounts.add("power.temporary_index_left");
        }
        // Nothing the cache had written must survive; what does must be true.
        mModel.forgetAll();
    }

    // Reads the open content from start to end, span after span.
    void readEverything() {
        const Content& c = mModel.content(mOpen);
        std::vector<unsigned char> buffer(65536);
        int64_t position = 0;
        while (position < c.limit && mError.empty()) {
            int64_t result = mCache->read(position, buffer.data(), buffer.size());
            mLastLog = mLog->take();
            mCounts.add("operations");
            mCounts.add("reads");
            uint64_t wrong = 0;
            expect(checkRead(c, nullptr, mCacheSize, position, buffer.size(), result, buffer.data(),
                             &wrong));
            mCounts.add("wrong_bytes", wrong);
            afterOperation();
            if (result > 0) mCounts.add("bytes_verified", static_cast<uint64_t>(result));
            if (!advanceRead(*mCache, result, &position)) break;
        }
    }

    void expect(const std::string& error) {
        if (!error.empty()) fail(error);
    }

    void fail(const std::string& error) {
        if (!mError.empty()) return;
        mError = "seed " + std::to_string(mSeed) + ", cut " + std::to_string(mCut) + ": " + error;
        if (getenv("LOCALCACHE_CRASH_VERBOSE") != nullptr) mError += "\nlog:\n" + mLastLog;
    }

    uint64_t mSeed;
    int mCuts;
    int mCut = 0;
    Model mModel;
    Random mRandom;
    LogCapture* mLog = nullptr;
    LocalCache* mCache = nullptr;
    size_t mOpen = 0;
    int64_t mCacheSize = 0;
    int64_t mNext = 0;
    StateChecker mChecker;
    IndexWatch mIndex;
    std::map<ino_t, History> mFiles;  // span files by inode, with their recent names
    std::set<SpanId> mShortened;      // spans whose files the last cut left shorter than named
    std::string mIndexBefore;
    bool mIndexBeforeExists = false;
    std::string mLastLog;
    std::string mError;
    Counts mCounts;
};

TEST(PowerCut, EveryCutLeavesACacheThatServesOnlyTrueBytes) {
    PowerCutHarness harness(knob("LOCALCACHE_SEED", 0x90e4c07ULL),
                            countKnob("LOCALCACHE_POWER_CUTS", kDefaultPowerCuts));
    harness.run();
    Counts counts = harness.counts();
    counts.add("wrong_bytes", 0);
    counts.save("PowerCut.EveryCutLeavesACacheThatServesOnlyTrueBytes");
    EXPECT_EQ(harness.error(), "");
    EXPECT_EQ(counts.get("wrong_bytes"), 0u);
    EXPECT_EQ(counts.get("power_cuts_survived"), counts.get("power_cuts"));
}

}  // namespace
