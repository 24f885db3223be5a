// localcache_demo: plays one content through the local cache the way a media
// player does, checks every byte the cache returns against the source, and
// shows what the cache did.
//
// The source stands in for the network: every miss is fetched from it in
// fetch-sized chunks and written to the cache. Playback reads sequentially in
// player-sized requests, scrubs back and forward, and ends with a replay of an
// earlier section, which must come from the cache.

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LocalCache.h"
#include "ToolSupport.h"

namespace {

using android::LocalCache;
using localcache_tools::defaultLogPath;
using localcache_tools::formatBytes;
using localcache_support::makeDirectories;
using localcache_support::RangeSet;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

constexpr int kExitMismatch = 1;  // a wrong byte, or the cache failed the player
constexpr int kExitSetup = 2;     // bad options, unreadable source, no cache directory

const char kUsage[] =
        "usage: localcache_demo [options]\n"
        "\n"
        "Plays one content through the local cache like a media player: sequential\n"
        "reads, scrubbing back and forward, and a replay that must come from the cache.\n"
        "Every miss is fetched from the source and written to the cache; every byte the\n"
        "cache returns is checked against the source.\n"
        "\n"
        "options:\n"
        "  --source FILE    play the bytes of FILE (default: synthetic content)\n"
        "  --size SIZE      size of the synthetic content (default 48M)\n"
        "  --seed N         seed of the synthetic bytes and of the scrub positions (default 1)\n"
        "  --request SIZE   bytes the player asks for per read (default 64K)\n"
        "  --fetch SIZE     bytes fetched from the source per miss (default 256K)\n"
        "  --log            show the library's log lines on stderr\n"
        "  --log-file FILE  write the library's log lines to FILE (default:\n"
        "                   localcache_demo.log next to the cache directory)\n"
        "  --keep           leave the cache's files on disk at the end (the cache is\n"
        "                   not closed), for localcache_inspect to look at\n"
        "  --help           show this text\n"
        "\n"
        "SIZE is a number of bytes with an optional K, M or G suffix (powers of 1024).\n"
        "The cache directory is the one compiled into the library; it is created when\n"
        "missing. Without --log the library's lines go to the log file, and the summary\n"
        "says how many of them are error lines.\n"
        "Exit status: 0 when every byte matched, 1 on a mismatch or a cache failure\n"
        "(the message names the position), 2 on bad options or setup errors.\n";

// The defaults hold for a run without options. parseOptions keeps all three sizes above zero,
// which the loops and buffers of Player rely on.
struct Options {
    std::string sourcePath;
    int64_t syntheticSize = 48 * kMiB;
    uint64_t seed = 1;
    int64_t requestSize = 64 * kKiB;
    int64_t fetchSize = 256 * kKiB;
    bool showLog = false;
    std::string logPath;
    bool keep = false;
};

// Parses "123", "64K", "48M" or "1G" into bytes; false for anything else.
bool parseSize(const char* text, int64_t* bytes) {
    char* end = nullptr;
    // strtoull reports an overflow through errno and does not clear it on success, so it has to be
    // zero before the call.
    errno = 0;
    // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge number.
    // Requiring a digit first rules out both, and the empty string too.
    if (*text < '0' || *text > '9') return false;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0) return false;
    unsigned long long unit = 1;
    switch (*end) {
        case 'K':
        case 'k':
            unit = 1024ULL;
            break;
        case 'M':
        case 'm':
            unit = 1024ULL * 1024;
            break;
        case 'G':
        case 'g':
            unit = 1024ULL * 1024 * 1024;
            break;
    }
    // Steps over the suffix, so the next test finds the end of the text for "64K" but a 'B' for
    // "64KB", which is refused.
    if (unit != 1) ++end;
    // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
    // With G the largest value accepted is 8589934591; one more would be 2^63 bytes, which int64_t
    // cannot hold. Zero passes here, and the callers refuse it.
    if (*end != '\0' || value > static_cast<unsigned long long>(INT64_MAX) / unit) return false;
    *bytes = static_cast<int64_t>(value * unit);
    return true;
}

// False means the program should end with *exitCode, which is 0 after --help and kExitSetup after
// a bad option. When an option is repeated, the last one wins.
bool parseOptions(int argc, char** argv, Options* options, int* exitCode) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after the option. It captures i by reference, so moving it on also
        // makes the loop skip the value it has used.
        auto value = [&](const char** out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char* text = nullptr;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            *exitCode = 0;
            return false;
        } else if (arg == "--source") {
            ok = value(&text);
            if (ok) options->sourcePath = text;
        } else if (arg == "--size") {
            ok = value(&text) && parseSize(text, &options->syntheticSize) &&
                 options->syntheticSize > 0;
        } else if (arg == "--request") {
            // The player allocates a buffer of this size up front, hence the upper limit; the same
            // goes for --fetch.
            ok = value(&text) && parseSize(text, &options->requestSize) &&
                 options->requestSize > 0 && options->requestSize <= 256 * kMiB;
        } else if (arg == "--fetch") {
            ok = value(&text) && parseSize(text, &options->fetchSize) && options->fetchSize > 0 &&
                 options->fetchSize <= 256 * kMiB;
        } else if (arg == "--seed") {
            char* end = nullptr;
            // The same digit test as in parseSize, for the same reason: strtoull alone would take
            // a sign or leading spaces.
            ok = value(&text) && *text >= '0' && *text <= '9';
            if (ok) {
                errno = 0;
                options->seed = strtoull(text, &end, 10);
                ok = errno == 0 && *end == '\0';
            }
        } else if (arg == "--log") {
            options->showLog = true;
        } else if (arg == "--log-file") {
            ok = value(&text);
            if (ok) options->logPath = text;
        } else if (arg == "--keep") {
            options->keep = true;
        } else {
            fprintf(stderr, "localcache_demo: unknown option %s (try --help)\n", arg.c_str());
            *exitCode = kExitSetup;
            return false;
        }
        // One message for every option whose value was missing, malformed or out of range; the
        // branches above only set ok.
        if (!ok) {
            fprintf(stderr, "localcache_demo: %s needs a valid value (try --help)\n", arg.c_str());
            *exitCode = kExitSetup;
            return false;
        }
    }
    return true;
}

// The monotonic clock does not jump when the system time is set. Its origin is arbitrary, so only
// the difference of two calls means anything.
double secondsNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Scrambles a number so that neighbouring inputs give unrelated-looking results. Each step
// (adding, xor with a right shift, multiplying by an odd number) can be undone modulo 2^64, so
// different inputs never give the same output. Both the synthetic bytes and the seek positions
// come from it, so changing it changes what a given seed plays.
uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The content's bytes: a file, or synthetic bytes computed from the seed, so
// that any range can be produced again to check what the cache returns.
class Source {
  public:
    ~Source() {
        if (mFd >= 0) close(mFd);
    }

    static std::unique_ptr<Source> openFile(const std::string& path, std::string* error) {
        // The constructor is private, so make_unique cannot be used. From here on each early
        // return closes the descriptor through the destructor.
        std::unique_ptr<Source> source(new Source);
        source->mFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (source->mFd < 0 || fstat(source->mFd, &st) != 0) {
            *error = path + ": " + strerror(errno);
            return nullptr;
        }
        // The size is fixed here and reads go by position, which needs a regular file. An empty
        // one would leave nothing to play.
        if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
            *error = path + ": not a regular file with at least one byte";
            return nullptr;
        }
        char absolute[PATH_MAX];
        // The resolved path gives the same URI, and so the same cache key, however the file was
        // named on the command line. If it cannot be resolved, the path is used as given.
        std::string name = realpath(path.c_str(), absolute) != nullptr ? absolute : path;
        source->mSize = st.st_size;
        // The size and modification time in the URI give a changed file a new
        // key, so bytes cached from its old version are never served for it.
        source->mUri = "file://" + name + "?size=" + std::to_string(st.st_size) +
                       "&mtime=" + std::to_string(static_cast<long long>(st.st_mtime));
        source->mDescription = formatBytes(st.st_size) + " from " + name;
        return source;
    }

    // The URI only identifies the content and is never fetched. It carries the seed and the size,
    // so another seed or size is another content to the cache, while a second run with the same
    // pair finds the spans an earlier one left.
    static std::unique_ptr<Source> synthetic(uint64_t seed, int64_t size) {
        std::unique_ptr<Source> source(new Source);
        source->mSeed = seed;
        source->mSize = size;
        source->mUri = "https://media.example/demo/synthetic-" + std::to_string(seed) + "-" +
                       std::to_string(size) + ".bin";
        source->mDescription =
                formatBytes(size) + " of synthetic content (seed " + std::to_string(seed) + ")";
        return source;
    }

    int64_t size() const { return mSize; }
    const std::string& uri() const { return mUri; }
    const std::string& description() const { return mDescription; }

    // Fills buffer with the bytes [position, position + size) of the content.
    bool fill(int64_t position, unsigned char* buffer, size_t size) const {
        if (mFd < 0) {
            for (size_t i = 0; i < size; ++i) {
                uint64_t p = static_cast<uint64_t>(position) + i;
                // The content is a row of 64-bit words, each computed from the seed and its index,
                // and a byte is cut out of its word. Position 13 is in word 13 >> 3 = 1, byte 13 &
                // 7 = 5, so the word is shifted right by 40 bits. A byte depends on its position
                // alone, so a range comes out the same wherever the read starts.
                buffer[i] = static_cast<unsigned char>(
                        mix64(mSeed * 0xd1342543de82ef95ULL ^ (p >> 3)) >> (8 * (p & 7)));
            }
            return true;
        }
        size_t done = 0;
        while (done < size) {
            // pread takes the position as an argument and leaves the file offset alone, so fills
            // in any order do not disturb one another. It may return fewer bytes than asked for,
            // hence the loop.
            ssize_t n = pread(mFd, buffer + done, size - done,
                              static_cast<off_t>(position + static_cast<int64_t>(done)));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file now ends before the size taken when it was opened; that is a
            // failure just like a read error.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    Source() = default;

    // Stays -1 for synthetic content, which is how fill() and the destructor tell the two kinds of
    // source apart.
    int mFd = -1;
    uint64_t mSeed = 0;
    int64_t mSize = 0;
    std::string mUri;
    std::string mDescription;
};

// One stretch of playback, from a position to a position.
struct Segment {
    std::string label;
    int64_t from = 0;
    int64_t to = 0;
    bool replay = false;  // must come from the cache
    // What happened.
    int64_t played = 0;
    // Played bytes that did not need a fetch of this run, including those left in the cache by an
    // earlier run.
    int64_t fromCache = 0;
    // Whole fetches, which can reach past the segment's end or over bytes already cached. So
    // fromCache + fetched can exceed played: a 256K fetch for the last 64K of a segment adds 256K
    // here.
    int64_t fetched = 0;
    int64_t fetches = 0;
};

// The playback plan: play from the start, scrub back into what was played,
// scrub forward past it, scrub back and play to the end, and replay an early
// section. Positions are fractions of the content, moved by up to 1% by the
// seed so that seeks land at odd positions inside spans.
std::vector<Segment> makePlan(int64_t size, uint64_t seed) {
    uint64_t state = seed ^ 0x5eedf00dULL;
    // The full width of the move, 2% of the content, which at() centres on zero. For 48M that is
    // 1006632 bytes, so the position at 0.30, 15099494, can end up between 14596178 and 15602809.
    int64_t spread = size / 50;
    auto at = [&](double fraction) {
        int64_t position = static_cast<int64_t>(static_cast<double>(size) * fraction);
        // Each call moves the state on, so a position depends on how many calls came before it.
        // Adding or reordering calls to at() changes the plan of every seed.
        state = mix64(state);
        // Content under 50 bytes has a spread of 0. Its positions are not moved, and the modulo is
        // not reached with a zero divisor.
        if (spread > 0) {
            position += static_cast<int64_t>(state % static_cast<uint64_t>(spread)) - spread / 2;
        }
        return std::min(std::max<int64_t>(position, 0), size);
    };
    std::vector<Segment> plan(5);
    plan[0].label = "play from the start";
    plan[0].from = 0;
    plan[0].to = at(0.30);
    plan[1].label = "scrub back";
    plan[1].from = at(0.10);
    plan[1].to = at(0.20);
    plan[2].label = "scrub forward";
    plan[2].from = at(0.55);
    plan[2].to = at(0.70);
    plan[3].label = "scrub back, play to the end";
    plan[3].from = at(0.25);
    // The exact size and not a moved position, so that the last byte of the content is played too.
    plan[3].to = size;
    plan[4].label = "replay";
    // Even when moved by 1%, this section lies inside the first segment, which ends at 29% or
    // later. Its bytes have therefore been through the cache already, and main treats a fetch here
    // as a failure unless something was evicted.
    plan[4].from = at(0.05);
    plan[4].to = at(0.20);
    plan[4].replay = true;
    // Keeps every length at zero or more; main adds the lengths up as the total for the progress
    // display.
    for (Segment& segment : plan) segment.to = std::max(segment.to, segment.from);
    return plan;
}

// Shows how far playback has come: a bar redrawn in place on a terminal,
// otherwise a plain line at each tenth and at each seek.
class Progress {
  public:
    // The total is at least 1 because percent() and the bar divide by it.
    Progress(FILE* out, bool bar, int64_t total)
        : mOut(out), mBar(bar), mTotal(std::max<int64_t>(total, 1)) {}

    void startSegment(const Segment& segment) {
        mLabel = segment.label;
        if (!mBar) {
            fprintf(mOut, "progress: %3d%%, %s at %s\n", percent(), mLabel.c_str(),
                    formatBytes(segment.from).c_str());
            fflush(mOut);
        }
        draw(true);
    }

    void advance(int64_t bytes) {
        mDone += bytes;
        draw(false);
    }

    void finish() {
        if (mBar) {
            mShown = -1;
            draw(true);
            fputc('\n', mOut);
        } else {
            fprintf(mOut, "progress: 100%%, done\n");
        }
        fflush(mOut);
    }

  private:
    // Rounds down, so 100 appears only once every byte of the plan has been played.
    int percent() const { return static_cast<int>(mDone * 100 / mTotal); }

    void draw(bool force) {
        int now = percent();
        if (!mBar) {
            // Prints when the tens digit has grown since the last call. Going from 9 to 10 prints
            // a line; jumping from 19 to 31 in one large request prints a single line, for 31. The
            // line for 100 is left to finish().
            if (now / 10 > mShown / 10 && now < 100) {
                fprintf(mOut, "progress: %3d%% of %s played\n", now, formatBytes(mTotal).c_str());
                fflush(mOut);
            }
            mShown = std::max(mShown, now);
            return;
        }
        // Requests are small next to the total, so the bar is redrawn only when the percentage
        // changes or a new segment needs its label shown.
        if (!force && now == mShown) return;
        mShown = now;
        const int width = 40;
        int filled = static_cast<int>(mDone * width / mTotal);
        // The string holds the filled part, and the resize below pads it with dots to the full
        // width.
        std::string bar(static_cast<size_t>(std::min(filled, width)), '#');
        bar.resize(width, '.');
        // The carriage return draws over the previous bar. The label is padded to 28 columns,
        // enough for the longest one in the plan, so a shorter label wipes out the rest of a
        // longer one.
        fprintf(mOut, "\r[%s] %3d%%  %s of %s  %-28s", bar.c_str(), now, formatBytes(mDone).c_str(),
                formatBytes(mTotal).c_str(), mLabel.c_str());
        fflush(mOut);
    }

    FILE* mOut;
    bool mBar;
    int64_t mTotal;
    int64_t mDone = 0;
    int mShown = 0;
    std::string mLabel;
};

// Plays segments through the cache like a player, fetching misses from the
// source, and counts what the cache did.
class Player {
  public:
    // Keeps references to the source and the options, so both must outlive the player. The
    // evictor's counters are noted here because evictions() and evictedBytes() report the
    // difference since this point.
    Player(LocalCache* cache, const Source& source, const Options& options, Progress* progress)
        : mCache(cache),
          mSource(source),
          mOptions(options),
          mProgress(progress),
          mBuffer(static_cast<size_t>(options.requestSize)),
          mExpected(static_cast<size_t>(options.requestSize)),
          mFetchBuffer(static_cast<size_t>(options.fetchSize)),
          mEvictionsAtStart(cache->getEvictor()->getNumEvictions()),
          mEvictedBytesAtStart(cache->getEvictor()->getEvictedBytes()) {}

    // Plays [from, to) of the segment; false after a failure (see error()).
    bool play(Segment* segment) {
        // request() and fetch() add their counts through this pointer, so it has to be set before
        // the first request.
        mSegment = segment;
        mProgress->startSegment(*segment);
        for (int64_t position = segment->from; position < segment->to;) {
            // The last request is cut at the segment's end, so play() never asks for more than the
            // buffer holds or for bytes past the content.
            int64_t want = std::min(mOptions.requestSize, segment->to - position);
            if (!request(position, want)) return false;
            position += want;
            segment->played += want;
            mProgress->advance(want);
        }
        return true;
    }

    // Checks that a read at the end of the content returns 0.
    bool checkEnd() {
        unsigned char byte;
        // Exactly at the size there is no byte left. The cache should report that with 0, where a
        // negative result would mean a miss.
        int64_t n = mCache->read(mSource.size(), &byte, 1);
        ++mReads;
        if (n == 0) return true;
        return fail(mSource.size(),
                    "a read at the end of the content returned " + std::to_string(n) + ", not 0");
    }

    const std::string& error() const { return mError; }
    int64_t reads() const { return mReads; }
    int64_t writes() const { return mWrites; }
    int64_t fetchedBytes() const { return mFetchedBytes; }
    // The spans and bytes evicted since the player started.
    int64_t evictions() const {
        return static_cast<int64_t>(mCache->getEvictor()->getNumEvictions() - mEvictionsAtStart);
    }
    int64_t evictedBytes() const {
        return mCache->getEvictor()->getEvictedBytes() - mEvictedBytesAtStart;
    }

  private:
    // One player request: as many cache reads as it takes, since a read stops
    // at the end of a span, and a fetch for every miss.
    bool request(int64_t position, int64_t size) {
        int64_t done = 0;
        // The position of the latest fetch in this request, or -1 before the first. It is what
        // stops the loop when a write succeeds but the bytes still cannot be read.
        int64_t fetchedAt = -1;
        while (done < size) {
            int64_t at = position + done;
            int64_t n = mCache->read(at, mBuffer.data() + done, static_cast<uint64_t>(size - done));
            ++mReads;
            // A negative result is a miss. After the fetch the same position is read again, so the
            // bytes played always come out of the cache and never straight from the fetch buffer.
            if (n < 0) {
                if (fetchedAt == at) {
                    return fail(at, "the cache misses bytes that were just written");
                }
                if (!fetch(at)) return false;
                fetchedAt = at;
                continue;
            }
            // Zero stands for the end of the content, and a request never reaches past it.
            // Carrying on would also repeat the same read forever, since done would not grow.
            if (n == 0) return fail(at, "the cache read returned 0 before the end of the content");
            // This has to come before verify(), which would otherwise look at bytes beyond the
            // part of the buffer that was asked for.
            if (n > size - done) {
                return fail(at, "the cache read returned more bytes than asked for");
            }
            if (!verify(at, mBuffer.data() + done, n)) return false;
            // Bytes fetched for this playback and not yet played came from the
            // source; every other byte was served by the cache alone.
            int64_t fetched = mUnplayed.take(at, at + n);
            // If a read returns 64K of which 16K were still in mUnplayed, 48K count as served by
            // the cache. take() also removes the 16K, so when the same bytes are played again they
            // count in full as coming from the cache.
            mSegment->fromCache += n - fetched;
            done += n;
        }
        return true;
    }

    bool fetch(int64_t position) {
        // A fetch starts at the missed position itself, without alignment, and is cut at the end
        // of the content. It may run past the current segment, and what it brings in beyond that
        // waits in mUnplayed.
        int64_t length = std::min(mOptions.fetchSize, mSource.size() - position);
        if (!mSource.fill(position, mFetchBuffer.data(), static_cast<size_t>(length))) {
            return fail(position, "the source could not be read");
        }
        // The bytes the cache does not hold yet are what this fetch brings in;
        // the write skips the others.
        RangeSet fresh;
        fresh.add(position, position + length);
        // Has to be taken before the write: afterwards the new spans would be listed as well, and
        // nothing would look fresh.
        RangeSet cached = cachedRanges(position, position + length);
        for (const auto& range : cached.ranges()) fresh.take(range.first, range.second);
        int64_t result =
                mCache->write(position, mFetchBuffer.data(), static_cast<uint64_t>(length));
        ++mWrites;
        // The write must account for the full length, including the bytes it skipped because they
        // were cached.
        if (result != length) {
            return fail(position, "the cache write of " + std::to_string(length) +
                                          " bytes returned " + std::to_string(result));
        }
        // The source delivered the whole length, so all of it counts as fetched, but only the
        // fresh part goes into mUnplayed. A 256K fetch over 64K of cached bytes adds 256K here and
        // 192K there; the other 64K count as cache hits when played.
        mFetchedBytes += length;
        mSegment->fetched += length;
        ++mSegment->fetches;
        for (const auto& range : fresh.ranges()) mUnplayed.add(range.first, range.second);
        return true;
    }

    // The bytes of [from, to) that the open content's spans hold now.
    RangeSet cachedRanges(int64_t from, int64_t to) const {
        RangeSet cached;
        const android::CachedContent* content = mCache->getContent();
        // With no content open nothing counts as cached, and the caller treats the whole fetch as
        // fresh.
        if (content == nullptr) return cached;
        for (const android::CacheSpan& span : content->getSpans()) {
            // Cuts the span to the asked range. For a span outside it, end does not come out above
            // start and the span is skipped.
            int64_t start = std::max(span.position, from);
            int64_t end = std::min(span.position + span.length, to);
            if (end > start) cached.add(start, end);
        }
        return cached;
    }

    bool verify(int64_t position, const unsigned char* bytes, int64_t size) {
        if (static_cast<size_t>(size) > mExpected.size()) {
            mExpected.resize(static_cast<size_t>(size));
        }
        unsigned char* expected = mExpected.data();
        // Produces the expected bytes again from the source instead of keeping a copy of what was
        // written, so spans left by earlier runs are checked in the same way.
        if (!mSource.fill(position, expected, static_cast<size_t>(size))) {
            return fail(position, "the source could not be read");
        }
        if (memcmp(bytes, expected, static_cast<size_t>(size)) == 0) return true;
        // No bound is needed in the search below: memcmp has just found a difference within size.
        // The message then names the first wrong byte and not the start of the read.
        int64_t i = 0;
        while (bytes[i] == expected[i]) ++i;
        char text[128];
        snprintf(text, sizeof(text), "mismatch: the cache returned 0x%02x, the source has 0x%02x",
                 bytes[i], expected[i]);
        return fail(position + i, text);
    }

    // Always returns false, so a caller can record the error and leave in one statement.
    bool fail(int64_t position, const std::string& what) {
        mError = "position " + std::to_string(position) + ": " + what;
        return false;
    }

    LocalCache* mCache;
    const Source& mSource;
    const Options& mOptions;
    Progress* mProgress;
    // The three buffers are allocated once and reused by every request and fetch.
    std::vector<unsigned char> mBuffer;
    std::vector<unsigned char> mExpected;
    std::vector<unsigned char> mFetchBuffer;
    // Owned by the caller of play(); null until the first segment starts.
    Segment* mSegment = nullptr;
    RangeSet mUnplayed;  // fetched during this playback and not played yet
    const uint64_t mEvictionsAtStart;
    const int64_t mEvictedBytesAtStart;
    int64_t mReads = 0;
    int64_t mWrites = 0;
    int64_t mFetchedBytes = 0;
    std::string mError;
};

// The cached bytes of every content, drawn from the span files on disk, one
// line per content; sizes come from the cache's index.
std::vector<std::string> drawPicture(const LocalCache& cache, uint64_t openKey) {
    // Both maps are ordered by key, so the picture after scrubbing and the one at the end list the
    // contents in the same order and can be compared line by line.
    std::map<uint64_t, RangeSet> cached;
    std::map<uint64_t, int64_t> sizes;
    for (const auto& entry : cache.getContentIndex()->getContents()) {
        sizes[entry.first] = entry.second.getSize();
        // Looking the key up creates an empty set, so a content in the index without any span file
        // still gets its line.
        cached[entry.first];
    }
    for (const localcache_tools::SpanFile& file :
         localcache_tools::listSpanFiles(android::kCacheDirectory)) {
        cached[file.span.key].add(file.span.position, file.span.position + file.span.length);
    }
    std::vector<std::string> lines;
    for (const auto& entry : cached) {
        auto size = sizes.find(entry.first);
        // A content missing from the index has no known size, so its bar is scaled to the end of
        // its last cached byte. With one span from 1M to 2M it is drawn as 2M long with the first
        // half empty.
        int64_t bytes = size != sizes.end() ? size->second : entry.second.end();
        char line[256];
        snprintf(line, sizeof(line), "%20" PRIu64 " [%s] %s of %s%s", entry.first,
                 localcache_tools::drawBar(bytes, entry.second).c_str(),
                 formatBytes(entry.second.total()).c_str(), formatBytes(bytes).c_str(),
                 entry.first == openKey ? ""
                 : size == sizes.end()  ? "  (not in the index)"
                                        : "");
        lines.push_back(line);
    }
    if (lines.empty()) lines.push_back("(no contents)");
    return lines;
}

struct LogSummary {
    int64_t lines = 0;
    int64_t errors = 0;
    std::string firstError;
};

// Counts the lines and picks out the error lines, which start with "E/". A file that cannot be
// opened gives zero counts.
LogSummary readLog(const std::string& path) {
    LogSummary summary;
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return summary;
    char line[4096];
    // A line longer than the buffer arrives in several pieces. Only a piece that follows a newline
    // starts a new line, so a long line counts once and text in its middle cannot pass for an
    // error prefix.
    bool lineStart = true;
    while (fgets(line, sizeof(line), file) != nullptr) {
        size_t length = strlen(line);
        if (lineStart) {
            ++summary.lines;
            // The error count is raised only when the prefix matched, and the comparison with 1
            // then keeps the text of the first error alone, without its newline.
            if (strncmp(line, "E/", 2) == 0 && ++summary.errors == 1) {
                summary.firstError.assign(
                        line, length > 0 && line[length - 1] == '\n' ? length - 1 : length);
            }
        }
        lineStart = length > 0 && line[length - 1] == '\n';
    }
    fclose(file);
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int exitCode = 0;
    if (!parseOptions(argc, argv, &options, &exitCode)) return exitCode;

    std::string error;
    std::unique_ptr<Source> source =
            options.sourcePath.empty() ? Source::synthetic(options.seed, options.syntheticSize)
                                       : Source::openFile(options.sourcePath, &error);
    if (source == nullptr) {
        fprintf(stderr, "localcache_demo: %s\n", error.c_str());
        return kExitSetup;
    }
    const std::string dir = android::kCacheDirectory;
    // The library never creates its directory; on a host build it lives in
    // the build tree and the demo makes it.
    if (!makeDirectories(dir)) {
        fprintf(stderr, "localcache_demo: the cache directory %s could not be created: %s\n",
                dir.c_str(), strerror(errno));
        return kExitSetup;
    }

    // The demo talks to the user on its own copy of stderr; the library's log
    // lines, written to stderr, go to the log file unless --log asks for them.
    FILE* user = fdopen(dup(STDERR_FILENO), "w");
    if (user == nullptr) user = stderr;
    std::string logPath =
            options.logPath.empty() ? defaultLogPath("localcache_demo.log") : options.logPath;
    if (!options.showLog) {
        // Flushed before the descriptor changes, so that nothing written earlier ends up in the
        // log file.
        fflush(stderr);
        // The file is emptied at the start, so the counts shown at the end are not mixed with
        // lines of earlier runs.
        int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0) {
            fprintf(user, "localcache_demo: %s: %s; the library's log is discarded\n",
                    logPath.c_str(), strerror(errno));
            // An empty path tells the rest of main that there is no log to read or point to.
            logPath.clear();
            logFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
        if (logFd >= 0) {
            // Puts the log file behind descriptor 2, so whatever the library writes to stderr
            // lands there. This is done before the cache is created, so the lines it logs while
            // opening are captured as well. The extra descriptor is no longer needed afterwards.
            dup2(logFd, STDERR_FILENO);
            close(logFd);
        }
    }

    // Listed before the cache is opened, so it shows what was on disk before the library could
    // change anything.
    std::vector<localcache_tools::SpanFile> filesAtStart = localcache_tools::listSpanFiles(dir);
    int64_t bytesAtStart = 0;
    for (const auto& file : filesAtStart) bytesAtStart += std::max<int64_t>(file.span.length, 0);

    // A plain pointer, because there are two ways to let go of the cache: delete closes it, while
    // LocalCache::abandon() leaves its files in place. Each way out of main from here on takes
    // exactly one of them.
    LocalCache* cache = new LocalCache(android::String8(source->uri().c_str()), source->size());
    const uint64_t key = android::calculateKey(source->uri());
    const android::CachedContent* content = cache->getContent();
    // Every later check assumes that the cache and the source agree on the size: the reads stop
    // there, and checkEnd() expects the end at that position. The -1 in the message stands for no
    // content at all.
    if (content == nullptr || content->getSize() != source->size()) {
        fprintf(user, "localcache_demo: the cache holds this content with another size (%lld)\n",
                content == nullptr ? -1LL : static_cast<long long>(content->getSize()));
        LocalCache::abandon(cache);  // leaves the files as they were
        return kExitSetup;
    }
    int64_t cachedAtStart = 0;
    for (const android::CacheSpan& span : content->getSpans()) cachedAtStart += span.length;

    printf("localcache_demo: %s\n", source->description().c_str());
    printf("  uri               %s\n", source->uri().c_str());
    printf("  content key       %" PRIu64 "\n", key);
    printf("  cache directory   %s\n", dir.c_str());
    printf("  at start          %zu span files (%s) on disk; %" PRIu64
           " spans (%s) of this content loaded\n",
           filesAtStart.size(), formatBytes(bytesAtStart).c_str(), content->getNumSpans(),
           formatBytes(cachedAtStart).c_str());
    printf("  player            %s per read, %s per fetch\n\n",
           formatBytes(options.requestSize).c_str(), formatBytes(options.fetchSize).c_str());
    // The summary goes to stdout and the progress to the other stream. Without the flush, a
    // buffered stdout could show this header after the progress lines.
    fflush(stdout);

    std::vector<Segment> plan = makePlan(source->size(), options.seed);
    int64_t total = 0;
    for (const Segment& segment : plan) total += segment.to - segment.from;
    // The bar needs a terminal that it has to itself. With --log the library's lines would break
    // into it, so plain lines are used.
    Progress progress(user, !options.showLog && isatty(fileno(user)), total);
    Player player(cache, *source, options, &progress);

    std::vector<std::string> middlePicture;
    bool ok = true;
    double started = secondsNow();
    for (size_t i = 0; ok && i < plan.size(); ++i) {
        ok = player.play(&plan[i]);
        // Everything in the replay was played before, so only an eviction can explain a fetch. One
        // eviction anywhere in the run is enough to let it pass; the table below then shows a
        // note.
        if (ok && plan[i].replay && plan[i].fetches > 0 && player.evictions() == 0) {
            ok = false;
            error = "the replay fetched " + formatBytes(plan[i].fetched) +
                    " although nothing was evicted";
        }
        // Index 2 is the scrub forward. On a cache that started empty, this picture shows the gap
        // between the first stretch and the one jumped to, which the next segment fills.
        if (i == 2) middlePicture = drawPicture(*cache, key);
    }
    ok = ok && player.checkEnd();
    // Kept above zero because the throughput is divided by it.
    double seconds = std::max(secondsNow() - started, 1e-6);
    progress.finish();
    if (!ok) {
        // A failed replay check has already set its own text; in all other cases the message is
        // the player's, with the position.
        if (error.empty()) error = player.error();
        fprintf(user, "localcache_demo: FAILED at %s\n", error.c_str());
        fprintf(user, "localcache_demo: the cache's files are left in %s for localcache_inspect\n",
                dir.c_str());
        if (!logPath.empty()) {
            fprintf(user, "localcache_demo: library log in %s\n", logPath.c_str());
        }
        LocalCache::abandon(cache);
        return kExitMismatch;
    }

    int64_t played = 0;
    int64_t fromCache = 0;
    printf("%-30s %10s %10s %10s %11s %10s %8s\n", "playback", "from", "to", "played", "from cache",
           "fetched", "fetches");
    for (const Segment& segment : plan) {
        // The totals are added up while the rows are printed, so the hit ratio below covers every
        // segment, the replay included.
        played += segment.played;
        fromCache += segment.fromCache;
        printf("  %-28s %10s %10s %10s %11s %10s %8lld\n", segment.label.c_str(),
               formatBytes(segment.from).c_str(), formatBytes(segment.to).c_str(),
               formatBytes(segment.played).c_str(), formatBytes(segment.fromCache).c_str(),
               formatBytes(segment.fetched).c_str(), static_cast<long long>(segment.fetches));
        if (segment.replay && segment.fetches > 0) {
            printf("  (the replay was fetched again where eviction had taken its spans)\n");
        }
    }

    std::vector<localcache_tools::SpanFile> files = localcache_tools::listSpanFiles(dir);
    int64_t bytesOnDisk = 0;
    // Adds up the sizes of the files themselves, while the figure at the start added the lengths
    // of the spans they hold.
    for (const auto& file : files) bytesOnDisk += std::max<int64_t>(file.fileSize, 0);
    const android::CacheEvictor* evictor = cache->getEvictor();
    printf("\nresult: every byte verified, %s played in %.2f s (%.1f MiB/s)\n",
           formatBytes(played).c_str(), seconds,
           static_cast<double>(played) / static_cast<double>(kMiB) / seconds);
    printf("  from the cache    %s, hit ratio %.1f %%\n", formatBytes(fromCache).c_str(),
           played > 0 ? 100.0 * static_cast<double>(fromCache) / static_cast<double>(played) : 0.0);
    // Each fetch makes one write, so the number of writes serves as the number of fetches. A fetch
    // whose write failed would have ended the run before this point.
    printf("  fetched           %s from the source in %lld fetches\n",
           formatBytes(player.fetchedBytes()).c_str(), static_cast<long long>(player.writes()));
    printf("  cache calls       %lld reads, %lld writes\n", static_cast<long long>(player.reads()),
           static_cast<long long>(player.writes()));
    printf("  evictions         %lld spans (%s)\n", static_cast<long long>(player.evictions()),
           formatBytes(player.evictedBytes()).c_str());
    printf("  spans on disk     %zu files, %s; the evictor holds %" PRIu64
           " spans, %s of the %s budget\n",
           files.size(), formatBytes(bytesOnDisk).c_str(), evictor->getNumSpans(),
           formatBytes(evictor->getCurrentBytes()).c_str(),
           formatBytes(android::kMaxCacheBytes).c_str());
    if (!logPath.empty()) {
        // Pushes out anything still buffered for the log before the file is read back.
        fflush(stderr);
        LogSummary log = readLog(logPath);
        printf("  library log       %lld lines, %lld error line%s, in %s\n",
               static_cast<long long>(log.lines), static_cast<long long>(log.errors),
               log.errors == 1 ? "" : "s", logPath.c_str());
        if (log.errors > 0) {
            printf("                    first error line: %s\n", log.firstError.c_str());
        }
    }

    printf("\ncache picture from the span files on disk (# cached, + partly, . not cached):\n");
    // Empty when the picture was never taken; drawPicture itself returns at least one line.
    if (!middlePicture.empty()) {
        printf("  after scrubbing forward\n");
        for (const std::string& line : middlePicture) printf("  %s\n", line.c_str());
    }
    printf("  at the end\n");
    // Drawn while the cache is still open, because drawPicture reads the index through it.
    for (const std::string& line : drawPicture(*cache, key)) printf("  %s\n", line.c_str());

    if (options.keep) {
        // Skips the normal closing, so localcache_inspect finds the files as playback left them.
        // That is why the count printed next can come from the listing made earlier.
        LocalCache::abandon(cache);
        printf("\nkept %zu span files and the index in %s; see them with localcache_inspect\n",
               files.size(), dir.c_str());
    } else {
        delete cache;
        // The directory is listed again after the delete, so the count is of what closing the
        // cache left behind.
        printf("\nclosed the cache: %zu span files left in %s\n",
               localcache_tools::listSpanFiles(dir).size(), dir.c_str());
    }
    return 0;
}
