// Validators: what the origin said identifies each cached content's bytes (its
// ETag and Last-Modified), kept beside the cache so that a later process can
// ask whether the cached bytes are still the origin's.
//
// Contract:
// - The file is "<cache directory>CachedAVIO.validators": a name without
//   ".span", which the cache's start-up scan passes over. Text: a first line
//   "CachedAVIO validators 1", then one line per content: its key (decimal),
//   a tab, the ETag, a tab, the Last-Modified value. Either value may be
//   empty; both empty records that the origin gave none.
// - parse() reads the text as outside input: a line that does not parse is
//   passed over. load() reads only a regular file with one name (a link is not
//   followed), at most kMaxFileBytes. A missing or damaged file holds no
//   validator.
// - Processes share the file, one record per content. A ValidatorFile keeps
//   what it loaded and the changes this process made since (set, remove,
//   keepOnly). save() merges those changes into the file as it is on disk,
//   under an advisory lock of the cache directory (flock), so that another
//   process's records stay: it writes a temporary file of its own process,
//   syncs it, renames it over the file and syncs the directory, so that a
//   validator is on the device before the first byte it vouches for is cached.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>

namespace localcache_engine {

struct Validator {
    std::string etag;
    std::string lastModified;

    bool isEmpty() const { return etag.empty() && lastModified.empty(); }
    // The value for If-Range: a strong ETag, else the Last-Modified date (a
    // weak ETag never matches If-Range); empty when there is neither.
    std::string getIfRange() const;
    // Whether a response with these validators may hold other bytes: a value
    // both sides state differs. A side that states none cannot tell.
    bool differsFrom(const Validator& other) const;

    bool operator==(const Validator& other) const {
        return etag == other.etag && lastModified == other.lastModified;
    }
    bool operator!=(const Validator& other) const { return !(*this == other); }
};

using ValidatorRecords = std::map<uint64_t, Validator>;

class ValidatorFile {
  public:
    static constexpr int64_t kMaxFileBytes = 1024 * 1024;
    // How long save() waits for another process's save to end: a save holds
    // the lock for two syncs of at most kMaxFileBytes (20 ms at most under a
    // heavy write load, doc/limits.md), and a flash device may stall a sync
    // for seconds. A holder past this is stuck or is no player (any process
    // that can read the directory may lock it): the record goes unsaved
    // rather than the read waiting on.
    static constexpr double kLockWaitSeconds = 5.0;

    // The file's path, in the cache directory.
    static std::string getPath();

    // The records of the file's text: every line after the header that
    // parses, a later line of a key in place of an earlier one; none when the
    // first line is not the header. A last line without its newline was cut
    // short and is passed over. Pure: reads nothing else, logs nothing.
    static ValidatorRecords parse(const std::string& text);
    // The text of the records, which parse() reads back to them; a record
    // with a value isStorable refuses is left out.
    static std::string format(const ValidatorRecords& records);

    // Reads the file as it is now, forgetting this object's changes that
    // were not saved. Takes no lock: a save replaces the file by a rename.
    void load();
    // Under the directory's lock: reads the file as it is now (a file load()
    // would refuse counts as empty), applies this object's changes since its
    // last successful save, and writes the result through
    // "CachedAVIO.validators.<pid>.tmp", synced, renamed over the file, the
    // directory synced. Removes the temporary files of saves that a kill cut
    // short (no save but one under the lock has one). Returns true, the
    // changes then saved and get() answering from the file as saved; or
    // false with error set (the lock was not had within kLockWaitSeconds, a
    // file could not be written), the file as it was and the changes kept for
    // the next save.
    bool save(std::string* error);
    // Deletes the file, every process's records with it: for a test or a tool
    // that empties the cache directory, not for a player that shares it.
    static void removeFile();

    bool get(uint64_t key, Validator* validator) const;
    // The record of key, on disk at the next save.
    void set(uint64_t key, const Validator& validator);
    // The record of key gone, from the disk too at the next save: for the
    // content whose cache this process closed.
    void remove(uint64_t key);
    // Drops the records of contents not in keys (the contents the index
    // listed when this process loaded it). The next save takes such a record
    // off the disk only while it is unchanged there and the index, read under
    // the lock, still does not list its content: a record is saved after its
    // content's index entry, so a process that added both since this one
    // loaded keeps its record.
    void keepOnly(const std::set<uint64_t>& keys);

    // Whether a header value may be stored: no control character (the file's
    // separators among them), and a length a validator has.
    static bool isStorable(const std::string& value);

  private:
    ValidatorRecords mValidators;  // as loaded or saved, with the changes below
    ValidatorRecords mSet;         // set since the last save
    std::set<uint64_t> mRemoved;   // removed since the last save
    ValidatorRecords mDropped;     // dropped by keepOnly, with the value then on disk
};

}  // namespace localcache_engine
