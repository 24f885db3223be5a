// A child process streams random writes and reads through LocalCache objects
// and is killed with SIGKILL at a random moment, many times with different
// seeds. After each kill a new LocalCache is made from what the child left:
// every byte it serves is the content's, every byte the child was told was
// stored is still there, the index file is the previous or the new complete
// index (never a part of one), and the start-up scan leaves only span files
// that parse and belong to an indexed content.
//
// LOCALCACHE_SEED and LOCALCACHE_CRASH_KILLS override the seed and the number
// of kills; the run also stops after a time bound, so it stays short on a
// small machine.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <gtest/gtest.h>

#include "ReliabilityModel.h"

using namespace localcache_reliability;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultKills = 200;
constexpr double kTimeBoundSeconds = 30;
#else
constexpr int kDefaultKills = 400;
constexpr double kTimeBoundSeconds = 20;
#endif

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
    LogSink log;
    Random random(seed);
    Model model(standardContents());
    for (int cycle = 0; cycle < 100000; ++cycle) {
        size_t i = random.below(model.size());
        const Content& c = model.content(i);
        std::string text;
        IndexContents expected;
        if (readWholeFile(android::kIndexFileName, &text)) expected = referenceLoad(text);
        expected.emplace(c.key, c.size);
        send(out, 'O', static_cast<int64_t>(i), 0, 0, canonicalIndex(expected));
        LocalCache* cache = new LocalCache(String8(c.uri.c_str()), c.size);
        bool exists = readWholeFile(android::kIndexFileName, &text);
        send(out, 'C', exists ? 1 : 0, 0, 0, text);
        log.take();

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
                fillTrueBytes(c.seed, p, bytes.data(), bytes.size());
                int64_t result = cache->write(p, bytes.data(), static_cast<uint64_t>(n));
                if (result == n) {
                    send(out, 'W', static_cast<int64_t>(i), p, n, "");
                } else if (result == -1) {
                    // Spans left with a tail by earlier kills are dropped by the
                    // append that meets them; a write that meets two fails.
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
            log.take();
        }
        if (random.chance(15)) {
            send(out, 'D', 0, 0, 0, "");
            delete cache;
            exists = readWholeFile(android::kIndexFileName, &text);
            send(out, 'C', exists ? 1 : 0, 0, 0, text);
        } else {
            abandon(cache);
        }
        log.take();
    }
    _exit(0);
}

// The parent's view of the cache across kills.
class CrashHarness {
  public:
    CrashHarness(uint64_t seed, int kills)
        : mSeed(seed), mKills(kills), mModel(standardContents()) {}

    void run() {
        resetCacheDirectory();
        double start = now();
        for (int round = 0; round < mKills && mError.empty(); ++round) {
            if (round >= 20 && now() - start > kTimeBoundSeconds) break;
            mRound = round;
            runRound(mSeed + static_cast<uint64_t>(round));
        }
        resetCacheDirectory();
    }

    const std::string& error() const { return mError; }
    const Counts& counts() const { return mCounts; }

  private:
    void runRound(uint64_t seed) {
        Random random(seed ^ 0x6b696c6cULL);
        bool exists = readWholeFile(android::kIndexFileName, &mCommitted);
        mCommittedExists = exists;
        mPending = false;

        int channel[2];
        if (pipe2(channel, O_CLOEXEC) != 0) return fail("no pipe");
        fflush(stdout);
        fflush(stderr);
        pid_t child = fork();
        if (child < 0) return fail("no fork");
        if (child == 0) {
            close(channel[0]);
            runChild(seed, channel[1]);
        }
        close(channel[1]);

        // Let the child run for a random while, reading what it says, then kill it.
        std::string buffer;
        double delay = random.chance(15) ? random.between(0, 2000) / 1e6
                                         : random.between(1000, 40000) / 1e6;
        double deadline = now() + delay;
        bool open = true;
        while (open) {
            double left = deadline - now();
            if (left <= 0) break;
            struct pollfd pfd = {channel[0], POLLIN, 0};
            int timeout = static_cast<int>(left * 1000);
            if (poll(&pfd, 1, timeout) > 0) open = readSome(channel[0], &buffer);
        }
        kill(child, SIGKILL);
        while (readSome(channel[0], &buffer)) {
        }
        close(channel[0]);
        int status = 0;
        waitpid(child, &status, 0);
        for (const Message& m : parseMessages(&buffer)) take(m);
        if (!mError.empty()) return;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
            mCounts.add("kills");
        } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            return fail("the child ended with status " + std::to_string(status));
        }
        verify(random);
        if (mError.empty() && WIFSIGNALED(status)) mCounts.add("kills_survived");
    }

    static bool readSome(int fd, std::string* buffer) {
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n > 0) buffer->append(chunk, static_cast<size_t>(n));
        return n > 0;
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
                // A write passes over the bytes of a span with a tail as cached,
                // but that span is dropped at its next append.
                for (const auto& tail : mTails) {
                    mModel.forget(std::get<0>(tail), std::get<1>(tail), std::get<2>(tail));
                }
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
        bool exists = readWholeFile(android::kIndexFileName, &text);
        bool previous = exists == mCommittedExists && (!exists || text == mCommitted);
        bool next = mPending && exists == mPendingExists && (!exists || text == mPendingText);
        if (!previous && !next) {
            return fail("the index file is " + (exists ? "\"" + text + "\"" : "missing") +
                        ", neither the previous \"" + mCommitted + "\" nor the next \"" +
                        mPendingText + "\"");
        }
        if (exists && canonicalIndex(referenceLoad(text)) != text) {
            return fail("the index file \"" + text + "\" is not a complete index");
        }
        mCounts.add(previous ? "index_previous" : "index_next");
        if (pathExists(android::kIndexTempFileName)) mCounts.add("temp_index_left");

        // A kill between an append and its rename leaves bytes past the length
        // the name carries; the next append then drops that span, so its
        // bytes are no longer known to stay.
        mTails.clear();
        for (const std::string& name : listNames(cacheDirectory())) {
            std::string path = cacheDirectory() + name;
            std::unique_ptr<CacheSpan> span(CacheSpan::create(String8(path.c_str())));
            struct stat st;
            if (span && stat(path.c_str(), &st) == 0 && st.st_size != span->length) {
                mModel.forget(span->key, span->position, span->length);
                mTails.emplace_back(span->key, span->position, span->length);
                mCounts.add("span_files_with_a_tail");
            }
        }

        // A new process starts from what the child left.
        size_t v = random.chance(70) ? mOpened : random.below(mModel.size());
        const Content& c = mModel.content(v);
        IndexWatch index;
        index.beforeOpen();
        LogSink log;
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
        mLastLog = log.take();
        abandon(cache);
        if (!error.empty()) fail(error);
    }

    // Every byte the child was told was stored lies in a span of its content.
    std::string checkKnownBytesHeld(const LocalCache& cache) {
        auto* index = const_cast<CachedContentIndex*>(cache.getContentIndex());
        for (size_t i = 0; i < mModel.size(); ++i) {
            const Content& c = mModel.content(i);
            RangeSet held;
            if (const CachedContent* content = index->getContent(c.key)) {
                for (const CacheSpan& span : content->getSpans()) {
                    held.add(span.position, span.position + span.length);
                }
            }
            for (const auto& range : mModel.known(i).ranges()) {
                if (!held.containsAll(range.first, range.second)) {
                    std::string text = "the stored bytes [" + std::to_string(range.first) + ", " +
                                       std::to_string(range.second) + ") of " + c.uri +
                                       " were lost";
                    if (getenv("LOCALCACHE_CRASH_VERBOSE") != nullptr) {
                        std::string indexText;
                        readWholeFile(android::kIndexFileName, &indexText);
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
            if (result > 0) {
                mCounts.add("bytes_verified", static_cast<uint64_t>(result));
                position += result;
                continue;
            }
            if (result == 0) break;
            const CachedContent* content = cache->getContent();
            const CacheSpan* after = content != nullptr ? content->getSpanAfter(position) : nullptr;
            if (after == nullptr) break;
            position = after->position;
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
    const char* seedText = getenv("LOCALCACHE_SEED");
    const char* killsText = getenv("LOCALCACHE_CRASH_KILLS");
    uint64_t seed = seedText != nullptr && *seedText != '\0' ? strtoull(seedText, nullptr, 0)
                                                             : 0xc4a5400ULL;
    int kills = killsText != nullptr && *killsText != '\0' ? atoi(killsText) : kDefaultKills;
    CrashHarness harness(seed, kills);
    harness.run();
    Counts counts = harness.counts();
    counts.add("wrong_bytes", 0);
    counts.save("CrashSafety.EveryKillLeavesACacheThatServesTrueBytes");
    EXPECT_EQ(harness.error(), "");
    EXPECT_EQ(counts.get("wrong_bytes"), 0u);
    // Most rounds end in a kill; a child that ran out of work is no kill.
    EXPECT_GE(counts.get("kills_survived"), 20u);
}

}  // namespace
