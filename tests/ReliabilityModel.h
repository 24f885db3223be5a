// The reliability harnesses' model of the cache: the contents and their true
// bytes, the bytes the cache must still serve, and checks of a LocalCache's
// stores, of the span files and of the index file against them. The fault,
// crash and fuzz harnesses share it, so it needs no test framework: every
// check returns a text that is empty when the check holds. Files and bytes
// come from CacheFiles.h and ContentBytes.h; the index file is read and
// formatted by the library's own IndexRecordReader and IndexFileFormatter.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CacheFiles.h"
#include "ContentBytes.h"
#include "LocalCache.h"
#include "RangeSet.h"

namespace localcache_reliability {

using android::CachedContent;
using android::CachedContentIndex;
using android::CacheSpan;
using android::LocalCache;
using android::String8;
using localcache_support::RangeSet;
using localcache_test::cacheDir;
using localcache_test::contentByte;
using localcache_test::fileExists;
using localcache_test::fillContentBytes;
using localcache_test::listDir;
using localcache_test::makeDirectories;
using localcache_test::readFile;
using localcache_test::removeTree;
using localcache_test::writeFile;

// ---------------------------------------------------------------------------
// Contents

// A content the harness streams: its URI, the length it is opened with (0 for
// a content of unknown length) and the seed of its bytes.
struct Content {
    std::string uri;
    int64_t size;
    uint64_t seed;
    uint64_t key;
    // Writes stay below this position (the size, or a bound for size 0).
    int64_t limit;
};

inline Content makeContent(const std::string& uri, int64_t size, uint64_t seed, int64_t limit) {
    return Content{uri, size, seed, android::calculateKey(uri), limit};
}

// URIs of different shapes and lengths: one crosses the 2 MiB span limit,
// one has no stated length, one carries credentials and a query.
inline std::vector<Content> standardContents() {
    return {
            makeContent("https://media.example.com/movies/trailer.mp4", 600000, 11, 600000),
            makeContent("https://user:secret@cdn.example.net/live/seg.ts?token=abc#t=5", 0, 12,
                        400000),
            makeContent("file:///sdcard/Music/long.flac", 2300000, 13, 2300000),
            makeContent("abc", 90000, 14, 90000),
    };
}

// ---------------------------------------------------------------------------
// The model

// The contents and, for each, the bytes the cache is known to hold: a write
// that returned its size puts them in; a fault on their span, an index file
// that no longer names the content, or the end of the cache takes them out.
class Model {
  public:
    explicit Model(std::vector<Content> contents)
        : mContents(std::move(contents)), mKnown(mContents.size()) {}

    size_t size() const { return mContents.size(); }
    const Content& content(size_t i) const { return mContents[i]; }
    RangeSet& known(size_t i) { return mKnown[i]; }
    const RangeSet& known(size_t i) const { return mKnown[i]; }

    const Content* findByKey(uint64_t key) const {
        for (const Content& content : mContents) {
            if (content.key == key) return &content;
        }
        return nullptr;
    }

    int indexOfKey(uint64_t key) const {
        for (size_t i = 0; i < mContents.size(); ++i) {
            if (mContents[i].key == key) return static_cast<int>(i);
        }
        return -1;
    }

    void forget(uint64_t key, int64_t position, int64_t length) {
        int i = indexOfKey(key);
        if (i < 0 || length <= 0) return;
        int64_t end;
        if (__builtin_add_overflow(position, length, &end)) end = INT64_MAX;
        mKnown[static_cast<size_t>(i)].take(position, end);
    }

    void forgetAll() {
        for (RangeSet& known : mKnown) known.clear();
    }

  private:
    std::vector<Content> mContents;
    std::vector<RangeSet> mKnown;
};

// The bytes the spans of the content with this key hold in the cache's index,
// by their positions and lengths.
inline RangeSet heldRanges(const LocalCache& cache, uint64_t key) {
    RangeSet held;
    const auto& contents = cache.getContentIndex()->getContents();
    auto it = contents.find(key);
    if (it == contents.end()) return held;
    for (const CacheSpan& span : it->second.getSpans()) {
        held.add(span.position, span.position + span.length);
    }
    return held;
}

// ---------------------------------------------------------------------------
// Files

// The index file as the library loads it: nothing when the name is a link,
// has a second name or is no regular file (it then loads no content).
inline bool readIndexFile(std::string* text) {
    text->clear();
    int fd = android::openOwnFile(android::kIndexFileName, O_RDONLY);
    if (fd < 0) return false;
    localcache_test::readAll(fd, text);
    close(fd);
    return true;
}

// Files beside the cache directory, standing for the rest of the device: the
// harnesses plant links to them among their other damage. changes() counts
// the files whose bytes changed or that went, and the files that appeared.
class OutsideFiles {
  public:
    OutsideFiles() {
        std::string dir = cacheDir();
        mDirectory = dir.substr(0, dir.size() - 1) + "-outside/";
        removeTree(mDirectory);
        makeDirectories(mDirectory.substr(0, mDirectory.size() - 1));
        for (size_t i = 0; i < 3; ++i) {
            std::string bytes(1000 + 2000 * i, '\0');
            fillContentBytes(900 + i, 0, reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
            writeFile(file(i), bytes);
            mBytes.push_back(bytes);
        }
    }
    ~OutsideFiles() { removeTree(mDirectory); }

    OutsideFiles(const OutsideFiles&) = delete;
    OutsideFiles& operator=(const OutsideFiles&) = delete;

    const std::string& directory() const { return mDirectory; }
    size_t size() const { return mBytes.size(); }
    std::string file(size_t i) const { return mDirectory + "file-" + std::to_string(i); }
    // A name nothing may create.
    std::string missing() const { return mDirectory + "missing"; }

    uint64_t changes() const {
        uint64_t changed = 0;
        for (size_t i = 0; i < mBytes.size(); ++i) {
            std::string bytes;
            if (!readFile(file(i), &bytes) || bytes != mBytes[i]) ++changed;
        }
        size_t names = listDir(mDirectory).size();
        if (names > mBytes.size()) changed += names - mBytes.size();
        return changed;
    }

  private:
    std::string mDirectory;
    std::vector<std::string> mBytes;
};

// ---------------------------------------------------------------------------
// Reads

// Checks one LocalCache::read against the model: the result is -1, 0 at or
// past the end of a content of known length (or for an empty request), or a
// count of at most size whose bytes are exactly the content's; and a byte the
// model knows to be cached is served. Adds the bytes that differ to *wrong.
inline std::string checkRead(const Content& content, const RangeSet* known, int64_t cacheSize,
                             int64_t position, uint64_t size, int64_t result,
                             const unsigned char* buffer, uint64_t* wrong) {
    char where[160];
    snprintf(where, sizeof(where), "read(%lld, %llu) of %s returned %lld",
             static_cast<long long>(position), static_cast<unsigned long long>(size),
             content.uri.c_str(), static_cast<long long>(result));
    if (result < -1 || (result >= 0 && static_cast<uint64_t>(result) > size)) {
        return std::string(where) + ": not a count of the bytes asked for";
    }
    bool atEnd = cacheSize >= 1 && position >= cacheSize;
    if (atEnd && result != 0) return std::string(where) + ": past the end of the content";
    if (result == 0 && !atEnd && size > 0) {
        return std::string(where) + ": 0 before the end of the content";
    }
    if (result > 0) {
        uint64_t differ = 0;
        int64_t first = -1;
        for (int64_t i = 0; i < result; ++i) {
            uint64_t at = static_cast<uint64_t>(position) + static_cast<uint64_t>(i);
            if (buffer[i] != contentByte(content.seed, at)) {
                if (first < 0) first = i;
                ++differ;
            }
        }
        if (differ > 0) {
            *wrong += differ;
            return std::string(where) + ": " + std::to_string(differ) +
                   " wrong bytes, the first at position " +
                   std::to_string(static_cast<uint64_t>(position) + static_cast<uint64_t>(first));
        }
    }
    if (known != nullptr && size > 0 && !atEnd && known->contains(position) && result <= 0) {
        return std::string(where) + ": a byte the cache holds was not served";
    }
    return std::string();
}

// Moves a walk through a content on after a read at *position returned
// result: past the bytes served, or to the next span after a miss. Returns
// false where the walk ends: at the end of the content (0), or after a miss
// with no span beyond it.
inline bool advanceRead(const LocalCache& cache, int64_t result, int64_t* position) {
    if (result > 0) {
        *position += result;
        return true;
    }
    if (result == 0) return false;
    const CachedContent* content = cache.getContent();
    const CacheSpan* after = content != nullptr ? content->getSpanAfter(*position) : nullptr;
    if (after == nullptr) return false;
    *position = after->position;
    return true;
}

// ---------------------------------------------------------------------------
// Stores and span files

using SpanId = std::pair<uint64_t, int64_t>;  // key and position

struct CheckOptions {
    // Spans whose files the harness damaged: their files are not compared.
    std::set<SpanId> damaged;
    // A process killed in an append leaves bytes past the length its name carries.
    bool filesMayRunLonger = false;
    // Spans whose files may hold bytes past their length (compared up to it).
    std::set<SpanId> longer;
    // A process killed in a save leaves the temporary index file.
    bool tempIndexMayExist = false;
    // Spans the library makes never overlap; spans loaded from names made up
    // outside may.
    bool spansMustNotOverlap = true;
    // The evictor returns an evicted span of length 0 as if it had evicted
    // nothing, so its content keeps it (without bytes and without a file).
    // Only a cache over its budget evicts, which names of absurd lengths can
    // make it at start-up.
    bool emptySpansMayLingerInContents = false;
};

inline std::string describe(const CacheSpan& span) {
    char text[256];
    snprintf(text, sizeof(text), "span %llu@%lld+%lld t%lld ",
             static_cast<unsigned long long>(span.key), static_cast<long long>(span.position),
             static_cast<long long>(span.length), static_cast<long long>(span.lastAccessTimeStamp));
    return text + std::string(span.fileName.c_str());
}

// Checks the stores and the cache directory against each other and the model.
// Remembers how much of each span file it has compared, so that a file that
// only grew is compared from where it was before.
class StateChecker {
  public:
    std::string check(const LocalCache& cache, const Model& model, const CheckOptions& options) {
        const android::CacheEvictor& evictor = *cache.getEvictor();
        const CachedContentIndex& index = *cache.getContentIndex();

        // The evictor's count is the sum of the lengths it holds; a sum past
        // 64 bits can never match it. (No __int128: 32-bit ABIs lack it.)
        int64_t sum = 0;
        bool sumOverflows = false;
        for (const CacheSpan& span : evictor.getSpans()) {
            sumOverflows |= __builtin_add_overflow(sum, span.length, &sum);
        }
        if (sumOverflows || sum != evictor.getCurrentBytes()) {
            return "the evictor counts " + std::to_string(evictor.getCurrentBytes()) +
                   " bytes but holds " +
                   (sumOverflows ? std::string("more than 64 bits take")
                                 : std::to_string(static_cast<long long>(sum)));
        }

        // The evictor and the contents hold the same spans.
        using Row = std::tuple<uint64_t, int64_t, int64_t, int64_t, std::string>;
        std::multiset<Row> held, inContents;
        for (const CacheSpan& span : evictor.getSpans()) {
            held.emplace(span.key, span.position, span.length, span.lastAccessTimeStamp,
                         span.fileName.c_str());
        }
        for (const auto& entry : index.getContents()) {
            const CachedContent& content = entry.second;
            const CacheSpan* previous = nullptr;
            for (const CacheSpan& span : content.getSpans()) {
                if (span.key != entry.first) {
                    return describe(span) + " is in the content of key " +
                           std::to_string(entry.first);
                }
                if (options.spansMustNotOverlap && previous != nullptr && previous->length > 0 &&
                    span.length > 0 && previous->position + previous->length > span.position) {
                    return describe(*previous) + " overlaps " + describe(span);
                }
                if (span.length > 0) previous = &span;
                if (span.length == 0 && options.emptySpansMayLingerInContents &&
                    !fileExists(span.fileName.c_str())) {
                    bool inEvictor = false;
                    for (const CacheSpan& other : evictor.getSpans()) {
                        inEvictor = inEvictor ||
                                    (other.key == span.key && other.position == span.position &&
                                     other.fileName == span.fileName);
                    }
                    if (!inEvictor) continue;
                }
                inContents.emplace(span.key, span.position, span.length, span.lastAccessTimeStamp,
                                   span.fileName.c_str());
            }
        }
        if (held != inContents) {
            std::string text = "the evictor and the contents hold different spans:";
            for (const Row& row : held) {
                if (inContents.count(row) == 0) text += " evictor only " + std::get<4>(row);
            }
            for (const Row& row : inContents) {
                if (held.count(row) == 0) text += " content only " + std::get<4>(row);
            }
            return text;
        }

        // Every span file on disk is held, or was damaged by the harness.
        std::string dir = cacheDir();
        std::set<std::string> heldNames;
        for (const CacheSpan& span : evictor.getSpans()) heldNames.insert(span.fileName.c_str());
        for (const std::string& name : listDir(dir)) {
            // As the start-up scan does: the entry's own name tells a span file.
            if (name.find(".span") == std::string::npos) continue;
            std::string path = dir + name;
            if (heldNames.count(path) > 0) continue;
            std::unique_ptr<CacheSpan> parsed(CacheSpan::create(String8(path.c_str())));
            if (parsed && options.damaged.count(SpanId(parsed->key, parsed->position)) > 0) {
                continue;
            }
            return "the span file " + path + " is held by no span";
        }
        if (!options.tempIndexMayExist && fileExists(android::kIndexTempFileName)) {
            return "the temporary index file was left behind";
        }

        // Every span file that is held holds the span's bytes.
        std::map<SpanId, Compared> compared;
        for (const CacheSpan& span : evictor.getSpans()) {
            SpanId id(span.key, span.position);
            if (options.damaged.count(id) > 0) continue;
            struct stat st;
            bool exists = stat(span.fileName.c_str(), &st) == 0;
            if (!exists) {
                if (span.length > 0) return describe(span) + ": its file is missing";
                continue;
            }
            if (!S_ISREG(st.st_mode)) return describe(span) + ": its file is not a regular file";
            if (st.st_size < span.length ||
                (st.st_size > span.length && !options.filesMayRunLonger &&
                 options.longer.count(id) == 0)) {
                return describe(span) + ": its file holds " + std::to_string(st.st_size) + " bytes";
            }
            const Content* content = model.findByKey(span.key);
            if (content == nullptr || span.length == 0) continue;
            int64_t from = 0;
            auto before = mCompared.find(id);
            if (before != mCompared.end() && before->second.inode == st.st_ino &&
                before->second.length <= span.length) {
                from = before->second.length;
            }
            std::string error = compareFile(span, *content, from);
            if (!error.empty()) return error;
            compared[id] = Compared{st.st_ino, span.length};
        }
        mCompared.swap(compared);
        return std::string();
    }

    // Compares every file in full at the next check.
    void forgetCompared() { mCompared.clear(); }

    uint64_t bytesCompared() const { return mBytesCompared; }

  private:
    struct Compared {
        ino_t inode;
        int64_t length;
    };

    std::string compareFile(const CacheSpan& span, const Content& content, int64_t from) {
        int fd = open(span.fileName.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return describe(span) + ": its file does not open";
        std::vector<unsigned char> bytes(65536), expected(65536);
        int64_t offset = from;
        std::string error;
        while (offset < span.length && error.empty()) {
            size_t chunk = static_cast<size_t>(
                    std::min<int64_t>(span.length - offset, static_cast<int64_t>(bytes.size())));
            ssize_t n = pread(fd, bytes.data(), chunk, offset);
            if (n <= 0) {
                error = describe(span) + ": its file cannot be read at " + std::to_string(offset);
                break;
            }
            fillContentBytes(content.seed, span.position + offset, expected.data(),
                          static_cast<size_t>(n));
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[static_cast<size_t>(i)] != expected[static_cast<size_t>(i)]) {
                    error = describe(span) + ": its file holds a wrong byte at offset " +
                            std::to_string(offset + i);
                    break;
                }
            }
            offset += n;
            mBytesCompared += static_cast<uint64_t>(n);
        }
        close(fd);
        return error;
    }

    std::map<SpanId, Compared> mCompared;
    uint64_t mBytesCompared = 0;
};

// ---------------------------------------------------------------------------
// The index file

using IndexContents = std::map<uint64_t, int64_t>;  // key to size

// The contents load() adds from index file text: the records the library's
// own record reader takes, a key read twice keeping its first size. The
// reader is checked on its own against fixed texts (index_test) and against
// the C library's strtoull and strtoll (the index_file fuzzer).
inline IndexContents loadedContents(const std::string& text) {
    android::IndexRecordReader records(text.data(), text.size());
    IndexContents contents;
    uint64_t key;
    int64_t size;
    while (records.readRecord(&key, &size)) contents.emplace(key, size);
    return contents;
}

// The exact text the library saves for these contents, by its own formatter.
inline std::string canonicalIndex(const IndexContents& contents) {
    android::IndexFileFormatter text(contents.size());
    for (const auto& entry : contents) text.addRecord(entry.first, entry.second);
    return text.getText();
}

inline IndexContents contentsOf(const CachedContentIndex& index) {
    IndexContents contents;
    for (const auto& entry : index.getContents()) contents[entry.first] = entry.second.getSize();
    return contents;
}

// Follows the index file across operations: the file changes exactly when the
// set of contents changes, and then to the exact text of the new contents
// (when saves may fail, a failed one leaves the previous file as it was).
class IndexWatch {
  public:
    // Remembers the file a LocalCache about to be made will load.
    void beforeOpen() { mExists = readIndexFile(&mText); }

    // After the constructor: the index holds what the file named, read by the
    // library's reader, plus the open content when it was missing, which is
    // then saved. Sets *cacheSize to the size the cache keeps for the content.
    std::string afterOpen(const LocalCache& cache, const Content& content, bool savesMayFail,
                          int64_t* cacheSize) {
        IndexContents expected = mExists ? loadedContents(mText) : IndexContents();
        bool added = expected.emplace(content.key, content.size).second;
        *cacheSize = expected[content.key];
        IndexContents now = contentsOf(*cache.getContentIndex());
        if (now != expected) {
            return "after the constructor the index holds " + canonicalIndex(now) + "instead of " +
                   canonicalIndex(expected);
        }
        std::string text;
        bool exists = readIndexFile(&text);
        bool unchanged = exists == mExists && text == mText;
        bool saved = exists && text == canonicalIndex(now);
        std::string error;
        mSaveRefused = added && !saved && unchanged;
        if (added && !saved && !(savesMayFail && unchanged)) {
            error = "the constructor added its content but the index file is " +
                    std::string(exists ? "\"" + text + "\"" : "missing");
        } else if (!added && !unchanged) {
            error = "the constructor found its content but changed the index file";
        }
        mContents = now;
        mExists = exists;
        mText = text;
        return error;
    }

    std::string afterOperation(const LocalCache& cache, bool savesMayFail) {
        IndexContents now = contentsOf(*cache.getContentIndex());
        std::string text;
        bool exists = readIndexFile(&text);
        bool unchanged = exists == mExists && text == mText;
        bool saved = exists && text == canonicalIndex(now);
        std::string error;
        mSaveRefused = now != mContents && !saved && unchanged;
        if (now != mContents && !saved && !(savesMayFail && unchanged)) {
            error = "the contents changed to " + canonicalIndex(now) + "but the index file is " +
                    (exists ? "\"" + text + "\"" : "missing");
        } else if (now == mContents && !unchanged && !saved) {
            error = "the index file changed to \"" + text + "\" though the contents did not";
        }
        mContents = now;
        mExists = exists;
        mText = text;
        return error;
    }

    // Whether the last operation changed the contents but left the file as it was.
    bool saveRefused() const { return mSaveRefused; }

  private:
    IndexContents mContents;
    bool mSaveRefused = false;
    bool mExists = false;
    std::string mText;
};

}  // namespace localcache_reliability
