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
// - load() treats the file as outside input: only a regular file with one
//   name is read (a link is not followed), at most kMaxFileBytes, and a line
//   that does not parse is passed over. A missing or damaged file holds no
//   validator.
// - save() writes a new temporary file, syncs it, renames it over the file and
//   syncs the directory, so that a validator is on the device before the
//   first byte it vouches for is cached.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>

namespace localcache_play {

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
};

class ValidatorFile {
  public:
    static constexpr int64_t kMaxFileBytes = 1024 * 1024;

    // The file's path, in the cache directory.
    static std::string getPath();

    void load();
    // Writes the file as it is now. False, with error set, when it could not.
    bool save(std::string* error);
    // Deletes the file (the cache it served was closed and its spans deleted).
    static void removeFile();

    bool get(uint64_t key, Validator* validator) const;
    void set(uint64_t key, const Validator& validator);
    // Drops the records of contents not in keys.
    void keepOnly(const std::set<uint64_t>& keys);

    // Whether a header value may be stored: no control character (the file's
    // separators among them), and a length a validator has.
    static bool isStorable(const std::string& value);

  private:
    std::map<uint64_t, Validator> mValidators;
};

}  // namespace localcache_play
