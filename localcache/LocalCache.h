// An on-disk cache for streamed content. A media player opens a LocalCache for
// one content (its URI and total length), writes the bytes it fetched at their
// positions and reads cached bytes back by position.
//
// The bytes live in span files in the cache directory, one file per contiguous
// byte range of one content, named "<dir><key>_<position>_<length>_<time>.span".
// The index file "<dir>CachedContents.index" lists the known contents and their
// sizes. An LRU evictor keeps the total length of all spans within 100 MiB.
//
// Nothing here takes a lock: callers serialise every call into the library,
// also across different LocalCache objects, since they share the directory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include <utils/Mutex.h>
#include <utils/String8.h>

#ifndef LOCALCACHE_CACHE_DIR
#define LOCALCACHE_CACHE_DIR "/data/misc/media/"
#endif

namespace android {

// The cache directory, ending with '/', and the fixed names inside it.
constexpr const char kCacheDirectory[] = LOCALCACHE_CACHE_DIR;
constexpr const char kIndexFileName[] = LOCALCACHE_CACHE_DIR "CachedContents.index";
// The index is written here first and then renamed over the index file. The
// name holds no ".span", so the start-up scan passes over it.
constexpr const char kIndexTempFileName[] = LOCALCACHE_CACHE_DIR "CachedContents.index.tmp";

// Span file names and scanned paths are built in buffers of this size.
constexpr size_t kFileNameBufferSize = 1024;
static_assert(sizeof(kCacheDirectory) >= 2 && kCacheDirectory[sizeof(kCacheDirectory) - 2] == '/',
              "the cache directory must end with '/'");
static_assert(sizeof(kCacheDirectory) - 1 + 256 <= kFileNameBufferSize,
              "the cache directory is too long for the file name buffer");

constexpr int64_t kMaxSpanLength = 2097152;    // a span takes no appends from 2 MiB on
constexpr int64_t kMaxCacheBytes = 104857600;  // the evictor's budget, 100 MiB
// The mode of every file the cache creates, whatever the umask: a replay
// serves the cached bytes with no network, so only their owner may write them.
constexpr mode_t kCacheFileMode = 0600;

// ---------------------------------------------------------------------------
// Span

// The value record of one span: a contiguous byte range of one content, held
// in one span file. Copies are independent values; the content's copy, the
// evictor's copy and callers' temporaries are brought into step by the callers.
// key and position never change; length, lastAccessTimeStamp and fileName
// change in place, also through a const span.
class CacheSpan {
  public:
    // A new span for bytes written at position: length 0, stamped now, named
    // by the span file name format. Writes a debug line; creates no file.
    CacheSpan(uint64_t key, int64_t position);

    // The probe span: only a position, used to search a position-ordered set.
    explicit CacheSpan(int64_t position);

    // A span with exactly these values; no clock, no log, no file access.
    CacheSpan(uint64_t key, int64_t position, int64_t length, int64_t lastAccessTimeStamp,
              String8 fileName);

    // The null span: all numbers 0, empty file name.
    CacheSpan();

    // Parses a span file path. Returns a new span owned by the caller, with the
    // four numbers of the name and the path, unchanged, as its file name; or
    // null when the path is not the cache directory followed by four decimal
    // numbers separated by '_' that each fit in 64 bits. Text after the fourth
    // number is not examined. Logs nothing.
    static CacheSpan* create(String8 fileName);

    uint64_t getKey() const { return key; }
    int64_t getPosition() const { return position; }
    int64_t getLength() const { return length; }
    int64_t getLastAccessTimeStamp() const { return lastAccessTimeStamp; }
    String8 getFileName() const { return fileName; }

    // Stores the length and returns it; does not stamp, rename or touch the file.
    int64_t setLength(int64_t newLength) const;

    // Copies up to size bytes of the content from position (inside the span)
    // into buffer, never past the span's end, then stamps the span and renames
    // its file. Returns the number of bytes delivered from the file; -1 when
    // the file does not open, or delivers nothing although bytes were asked for
    // (then the span is unchanged). The name must be a regular file with no
    // other name: a symbolic link is not followed and a hard link or device is
    // not read, and both count as a file that does not open.
    int64_t read(int64_t position, void* buffer, uint64_t size) const;

    // Appends size bytes at the end of the span file (created by the first
    // write of a span of length 0), grows length by the bytes the file took,
    // then stamps the span and renames its file to carry the new length and
    // time. A file longer than the span (a process ended between an append
    // and its rename) is first cut back to the span's length, which logs an
    // error line. Returns the number of bytes stored, or -1 when nothing could
    // be stored: the file does not open, a span with bytes has lost its file,
    // the file is shorter than the span or cannot be cut back, or the device
    // took nothing. As for read, a symbolic link, a hard link or a device at
    // the name does not open: nothing is created through it, cut or written.
    int64_t write(const void* buffer, uint64_t size) const;

    // Stamps the span with the current time and renames its file to the name
    // that carries its length and the new time. When the rename fails, logs
    // the old name and keeps it as fileName, since that file still holds the
    // bytes.
    void renameFile() const;

    // Parses the name of a span file without its directory, the way create
    // does: four decimal numbers separated by '_', each fitting in 64 bits;
    // text after the fourth is not examined. Returns whether all four were read.
    static bool parseFileName(const char* name, uint64_t* key, int64_t* position, int64_t* length,
                              int64_t* lastAccessTimeStamp);

    // Formats the span file name of these numbers into buffer (at least
    // kFileNameBufferSize bytes) and returns its length.
    static size_t formatFileName(char* buffer, uint64_t key, int64_t position, int64_t length,
                                 int64_t lastAccessTimeStamp);

    uint64_t key;
    int64_t position;
    mutable int64_t length;
    mutable int64_t lastAccessTimeStamp;
    mutable String8 fileName;
};

// Orders spans by position, a signed comparison of that one field.
struct CacheSpanPositionComparator {
    bool operator()(const CacheSpan& a, const CacheSpan& b) const {
        return a.position < b.position;
    }
};

// Orders spans by lastAccessTimeStamp, a signed comparison of that one field.
struct CacheSpanTimeStampComparator {
    bool operator()(const CacheSpan& a, const CacheSpan& b) const {
        return a.lastAccessTimeStamp < b.lastAccessTimeStamp;
    }
};

// The evictor's order: least recently accessed first, and spans stamped in the
// same microsecond told apart by key and position, so none of them is lost.
struct CacheSpanEvictionComparator {
    bool operator()(const CacheSpan& a, const CacheSpan& b) const {
        if (a.lastAccessTimeStamp != b.lastAccessTimeStamp) {
            return a.lastAccessTimeStamp < b.lastAccessTimeStamp;
        }
        if (a.key != b.key) return a.key < b.key;
        return a.position < b.position;
    }
};

// A content's spans, by position.
using CacheSpanPositionSet = std::set<CacheSpan, CacheSpanPositionComparator>;
// The evictor's spans, least recently accessed first.
using CacheSpanEvictionSet = std::set<CacheSpan, CacheSpanEvictionComparator>;

// ---------------------------------------------------------------------------
// Files of the cache directory

// Opens a file of the cache directory the way the library opens its own: with
// flags plus O_CLOEXEC, O_NONBLOCK (a FIFO or device planted there does not
// block) and O_NOFOLLOW (a symbolic link is not followed: the open fails with
// ELOOP). What opened is kept only when fstat shows a regular file with no
// other name: a second name is a hard link to a file elsewhere, whose bytes
// must be neither served nor changed. With O_CREAT in flags the file then has
// exactly mode, whatever the umask took from it (fchmod when they differ), so
// a file that cannot be given mode (another user's) is refused too.
// Returns the descriptor, which the caller closes; or -1 with errno set, by
// open when nothing opened, or EPERM when what opened is not the cache's own
// file or cannot be examined (it is closed again, unchanged). When st is not
// null it receives the status of what opened, a refused file's too; its
// st_mode is 0 when nothing opened or fstat failed. Logs nothing.
int openOwnFile(const char* path, int flags, mode_t mode = 0, struct stat* st = nullptr);

// ---------------------------------------------------------------------------
// Index file text

// Reads the text of an index file, for CachedContentIndex::load and for tools
// that read a cache directory, such as one pulled from a device. The text is a
// count, then that many records of a key and a size. Each number follows any
// white space (space, \t, \n, \v, \f, \r) and ends at the first byte that is
// not a digit; the count and the keys are unsigned decimals with an optional
// "+", the sizes signed decimals with an optional "+" or "-", and each must
// fit in 64 bits (a size in the signed range). Records come in the order of
// the text, a repeated key too; the reader reads no further than it is asked
// to. Logs nothing and never writes. IndexRecordReader reads the records the
// way load takes them.
class IndexFileReader {
  public:
    // Reads the text [text, text + size), which must outlive the reader.
    IndexFileReader(const char* text, size_t size);

    // Reads the open file fd from its current offset through a buffer of
    // 4 KiB, so a file of any size is read in bounded memory. A failed read
    // counts as the end of the text. Does not close fd.
    explicit IndexFileReader(int fd);

    IndexFileReader(const IndexFileReader&) = delete;
    IndexFileReader& operator=(const IndexFileReader&) = delete;

    // Reads the count the text begins with. Returns false, leaving *count as
    // it was, when the text does not begin with a number that fits.
    bool readCount(uint64_t* count);

    // Reads the next record. Returns false when it cannot be read: the text
    // ends, or the key or the size is not a number or does not fit. A reader
    // that failed once is not meant to be read on.
    bool readRecord(uint64_t* key, int64_t* size);

  private:
    bool readUnsigned(uint64_t* value);
    bool readSigned(int64_t* value);
    bool readDigits(uint64_t* value);
    void skipSpace();
    int peek();
    bool fill();

    int mFd;
    const char* mText;
    size_t mPosition = 0;
    size_t mEnd;
    char mBuffer[4096];
};

// The records of an index file as CachedContentIndex::load takes them: the
// count the text begins with (0 when it begins with none), then records in the
// order of the text until that many are read or one cannot be read. The
// library, the inspector and the tests' model all read through it, so they
// take the same records. Logs nothing and never writes.
class IndexRecordReader {
  public:
    // Reads the count of the text [text, text + size), which must outlive
    // the reader.
    IndexRecordReader(const char* text, size_t size);

    // Reads the count of the open file fd, from its current offset, as
    // IndexFileReader(fd) does. Does not close fd.
    explicit IndexRecordReader(int fd);

    // Whether the text begins with a count that fits in 64 bits.
    bool hasCount() const { return mHasCount; }
    // The count, or 0 when the text begins with none.
    uint64_t getCount() const { return mCount; }

    // Reads the next record. Returns false once getCount() records are read,
    // and when this one cannot be read (see getUnreadRecord); no record is
    // read after that.
    bool readRecord(uint64_t* key, int64_t* size);

    // The records read so far.
    uint64_t getNumRead() const { return mNumRead; }
    // The number, from 1, of the record that could not be read; 0 while none
    // failed.
    uint64_t getUnreadRecord() const { return mUnreadRecord; }

  private:
    void start();

    IndexFileReader mReader;
    bool mHasCount = false;
    uint64_t mCount = 0;
    uint64_t mNumRead = 0;
    uint64_t mUnreadRecord = 0;
};

// Formats the text of an index file exactly as CachedContentIndex::save
// writes it: the count, then the key and the size of each record, each number
// a decimal on a line of its own (the count and the keys unsigned, the sizes
// signed). Records stay in the order they are added in; save adds them in
// ascending key order.
class IndexFileFormatter {
  public:
    // Starts the text with the count of the records the caller then adds.
    explicit IndexFileFormatter(uint64_t count);

    void addRecord(uint64_t key, int64_t size);

    // The text formatted so far.
    const std::string& getText() const { return mText; }

  private:
    std::string mText;
};

// ---------------------------------------------------------------------------
// Content key

// The content key of a URI: a 64-bit hash of its bytes (CityHash64 in a fixed
// form). Stateless; allocates nothing; linear in the length.
struct CalculateKey {
    uint64_t operator()(const std::string& text) const { return (*this)(text.data(), text.size()); }
    uint64_t operator()(const char* data, size_t length) const;
};

extern const CalculateKey calculateKey;

// ---------------------------------------------------------------------------
// Content

// The in-memory record of one content: its key, size and spans ordered by
// position. Owned by the content index. Addresses of spans handed out stay
// valid until that span is removed. Never touches a file.
class CachedContent {
  public:
    // Writes the debug line "CachedContent(), key = ..., size = ...".
    CachedContent(uint64_t key, int64_t size);

    // The span covering position (position <= p < position + length), found
    // as the floor span of p; null when there is none.
    CacheSpan* getSpan(int64_t position) const;

    // The span that takes bytes written at position: the floor span when it
    // reaches position and holds fewer than 2 MiB, else a new span of length
    // 0 at position inserted into the set. Never null.
    CacheSpan* getOrAddSpan(int64_t position) const;

    // The first span that starts after position, or null.
    CacheSpan* getSpanAfter(int64_t position) const;

    // Inserts a copy of span unless a span at its position is held. Returns
    // whether it was inserted; the caller keeps ownership of span.
    bool addSpan(const CacheSpan* span) const;

    // Removes the span at span.position; logs an error line when none is held.
    void removeSpan(CacheSpan span) const;

    int64_t getSize() const { return mSize; }
    uint64_t getKey() const { return mKey; }
    uint64_t getNumSpans() const { return mSpans.size(); }
    const CacheSpanPositionSet& getSpans() const { return mSpans; }

  private:
    int64_t mMaxSpanLength;
    uint64_t mKey;
    int64_t mSize;
    mutable CacheSpanPositionSet mSpans;
};

// ---------------------------------------------------------------------------
// Content index

// Every content known to the cache, one CachedContent per key, in ascending
// key order. Addresses of contents handed out stay valid until that content is
// erased. Saves the index file when a content is added or erased.
class CachedContentIndex {
  public:
    CachedContentIndex() = default;

    // The content stored under key, or null.
    CachedContent* getContent(uint64_t key);

    // The content of uri (keyed by its bytes up to the first zero byte). When
    // missing, adds it with size and saves the index file. Never null.
    CachedContent* getOrAddContent(String8 uri, int64_t size);

    // Adds a content unless key is present; writes the constructor's debug
    // line either way. Does not save.
    void addContent(uint64_t key, int64_t size);

    // Takes span out of its content; a content left without spans is erased
    // and the index file saved. A key that names no content changes nothing.
    void removeSpan(CacheSpan span);

    // Erases the content of key, whose spans the caller has taken away. Does
    // not save.
    void removeContent(uint64_t key);

    // Writes the whole index to a temporary file, syncs it, renames it over
    // the index file and syncs the cache directory, so that the new index
    // outlives a power cut. The temporary file is made new: whatever holds its
    // name is unlinked first, and a link there is never written through; the
    // rename replaces the index file's name, not what a link there points at.
    // On a failure before the rename logs an error line, removes the temporary
    // file and leaves the previous index file as it was; a failed directory
    // sync logs an error line. Returns whether the index file is now the
    // index, durably; otherwise the file is behind until a later save succeeds.
    bool save();

    // Whether the last save failed, so the index file does not hold the
    // contents as they are. LocalCache saves again at its next read or write.
    bool isFileBehind() const { return mFileBehind; }

    // Reads the index file with IndexRecordReader and adds each content it
    // names (addContent). Logs the count as "CachedContentIndex.load(), The local
    // cache has N contents." and stops at the first record that cannot be read
    // with "CachedContentIndex.load(), Record N of the index file could not be
    // read."; a key read again keeps its first size. Never writes the file. A
    // symbolic link, a hard link or a device at the name is not read: it logs
    // the line of an index file that could not be opened and loads nothing.
    void load();

    uint64_t getNumContents() const { return mContents.size(); }
    const std::map<uint64_t, CachedContent>& getContents() const { return mContents; }

  private:
    std::map<uint64_t, CachedContent> mContents;
    bool mFileBehind = false;
};

// ---------------------------------------------------------------------------
// Evictor

// Keeps the total length of the spans within 100 MiB by deleting the span
// files accessed least recently. Holds its own copies of the spans; knows
// nothing of contents. Returns each evicted span so that the caller can take
// it out of its content; the null span (length 0) stands for no eviction.
class CacheEvictor {
  public:
    CacheEvictor();

    // Takes in a copy of span; evicts one span when the budget is exceeded.
    // Returns the evicted span (its file deleted) or the null span.
    CacheSpan addSpan(CacheSpan span);

    // Evicts the least recently accessed span and deletes its file. Returns
    // it, or the null span when nothing is held.
    CacheSpan removeSpan();

    // Takes span out without counting it as an eviction and deletes its file;
    // for a span whose file turned out to be damaged. Deletes the name only:
    // what a link there points at stays. Returns whether it was held.
    bool removeSpan(const CacheSpan& span);

    CacheSpan nullSpan() const { return CacheSpan(); }

    // Replaces the copy of oldSpan (found by time stamp, key and position) by
    // newSpan after an access; evicts one span when the budget is exceeded.
    // Returns the evicted span or the null span.
    CacheSpan touchSpan(CacheSpan oldSpan, CacheSpan newSpan);

    // Evicts every span, least recently accessed first, deleting each file,
    // then deletes the index file.
    void removeAllFiles();

    int64_t getCurrentBytes() const { return mCurrentBytes; }
    uint64_t getNumSpans() const { return mSpans.size(); }
    const CacheSpanEvictionSet& getSpans() const { return mSpans; }

    // The evictions since the evictor was made, in spans and in the bytes
    // they held: every span removeSpan() took, over the budget, on its own or
    // in removeAllFiles. A damaged span taken out with removeSpan(span) is no
    // eviction. Callers that count over a stretch of calls subtract the
    // figures at its start.
    uint64_t getNumEvictions() const { return mNumEvictions; }
    int64_t getEvictedBytes() const { return mEvictedBytes; }

  private:
    CacheSpan evictIfOverBudget();

    int64_t mMaxBytes;
    int64_t mCurrentBytes;
    CacheSpanEvictionSet mSpans;
    uint64_t mNumEvictions = 0;
    int64_t mEvictedBytes = 0;
};

// ---------------------------------------------------------------------------
// Local cache

// The cache for one content, as a media player uses it. Owns the evictor and
// the content index; the content record itself lives in the index.
class LocalCache {
  public:
    // Loads the index file, reconciles the cache directory with it (loadSpans)
    // and gets or adds the content of uri with length as its size.
    LocalCache(String8 uri, int64_t length);

    // Deletes every span file the evictor holds and then the index file.
    ~LocalCache();

    // Ends cache the way a killed process ends it, for an object made with
    // new: every file stays as it is, the span files and the index file (a
    // save that failed stays undone), for the next start-up to reconcile;
    // the object, its evictor, its content index and their spans are freed.
    // Nothing is logged. A null cache is left alone.
    static void abandon(LocalCache* cache);

    LocalCache(const LocalCache&) = delete;
    LocalCache& operator=(const LocalCache&) = delete;

    // Copies cached bytes from position on into buffer, never past the end of
    // the span that holds position. Returns the number of bytes copied, 0 at or
    // past the end of a content of known size, -1 when the byte at position is
    // not cached, cannot be read, or the arguments are unusable. Like write,
    // first saves the index file once more when an earlier save failed. A span
    // whose file turns out damaged (missing, shorter than the span, or not a
    // regular file with one name, such as a link) logs "... is damaged and
    // thus is removed.", leaves the evictor and its content, and loses its
    // name in the directory; nothing of it is served.
    int64_t read(int64_t position, void* buffer, uint64_t size);

    // Stores size bytes as the content's bytes from position on. Bytes that are
    // already cached are skipped; the rest are appended to spans. Returns size
    // when every byte asked for is now cached, -1 when storing failed or the
    // arguments are unusable. A span whose file turns out damaged is removed as
    // in read, and the bytes go to a new span file.
    int64_t write(int64_t position, void* buffer, uint64_t size);

    // Starts the content over with length bytes, none cached: for a content
    // whose bytes changed at their origin. Deletes every span file of the
    // content (the evictor's copies go too), records the new length in the
    // index and saves the index file, which also syncs the directory, so that
    // the deletions are durable once it returns true. Logs a debug line with
    // the key, the new length and the spans removed; returns false, with an
    // error line, when the index could not be saved.
    bool resetContent(int64_t length);

    // Loads the index file into the existing index.
    void loadIndex();

    // The start-up scan: turns the span files of the cache directory back into
    // spans of their contents and of the evictor, and deletes span files that
    // do not parse, belong to no indexed content, or repeat a loaded position.
    // Reads names only; a link named like a span is found at its first access.
    void loadSpans();

    // The stores, for tools and tests that show or check the cache's state.
    const CacheEvictor* getEvictor() const { return mEvictor; }
    const CachedContentIndex* getContentIndex() const { return mContentIndex; }
    // The open content's record, or null while an eviction has erased it.
    const CachedContent* getContent() const { return mContent; }

    static Mutex sLock;
    static LocalCache* sInstance;

  private:
    // Passes an evicted span (length > 0) to the index and notices when the
    // open content was erased with it.
    void removeEvictedSpan(const CacheSpan& evicted);
    // Takes a span whose file is damaged out of the evictor and its content.
    void removeDamagedSpan(const CacheSpan& span);
    // After an eviction erased the open content, adds it to the index again.
    CachedContent* restoreContent();

    CacheEvictor* mEvictor;
    CachedContentIndex* mContentIndex;
    CachedContent* mContent;
    uint64_t mKey;
    int64_t mSize;
};

}  // namespace android
