// Any bytes as the index file through CachedContentIndex::load: loading is
// bounded and safe, adds exactly the records the C library's strtoull and
// strtoll find under the file's rules, whether a number straddles two reads of
// the file or not, and what it loaded saves as the exact text and loads back
// the same.

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "FuzzSupport.h"

using namespace localcache_reliability;
using namespace localcache_test;
using localcache_fuzz::require;

namespace {

// The rules told with other code: each number after white space, the count
// and the keys unsigned with an optional "+" (strtoull would also take "-"),
// the sizes signed, a number out of range or missing ending the records. A
// zero byte ends the text here; for the library it is a byte that is neither
// white space nor a digit, so the records end there too.
IndexContents libcContents(const std::string& text) {
    const char* p = text.c_str();
    auto readUnsigned = [&p](uint64_t* value) {
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        if (*p == '-') return false;
        char* end;
        errno = 0;
        unsigned long long number = strtoull(p, &end, 10);
        if (end == p || errno == ERANGE) return false;
        *value = number;
        p = end;
        return true;
    };
    auto readSigned = [&p](int64_t* value) {
        char* end;
        errno = 0;
        long long number = strtoll(p, &end, 10);
        if (end == p || errno == ERANGE) return false;
        *value = number;
        p = end;
        return true;
    };
    IndexContents contents;
    uint64_t count = 0;
    if (!readUnsigned(&count)) count = 0;
    uint64_t key;
    int64_t size;
    for (uint64_t record = 0; record < count && readUnsigned(&key) && readSigned(&size); ++record) {
        contents.emplace(key, size);
    }
    return contents;
}

IndexContents loadFile(const std::string& text) {
    require(writeFile(android::kIndexFileName, text), "cannot write the index file");
    CachedContentIndex index;
    index.load();
    return contentsOf(index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    localcache_fuzz::startInput();
    std::string text(reinterpret_cast<const char*>(data), size);
    IndexContents expected = libcContents(text);
    require(loadedContents(text) == expected,
            "the reader over the text found " + canonicalIndex(loadedContents(text)) +
                    "instead of " + canonicalIndex(expected));
    // White space before the count changes nothing; it moves the numbers
    // across the 4 KiB reads of the file.
    std::string padded = std::string(4095 - size % 16, ' ') + text;
    require(loadFile(padded) == expected, "load found other records after white space");

    require(writeFile(android::kIndexFileName, text), "cannot write the index file");
    {
        CachedContentIndex index;
        index.load();
        require(contentsOf(index) == expected, "load found " + canonicalIndex(contentsOf(index)) +
                                                       "instead of " + canonicalIndex(expected));
        std::string after;
        require(readFile(android::kIndexFileName, &after) && after == text,
                "load changed the index file");

        require(index.save(), "save failed");
        require(readFile(android::kIndexFileName, &after) && after == canonicalIndex(expected),
                "save wrote \"" + after + "\"");
        require(!fileExists(android::kIndexTempFileName), "save left its temporary file");
    }
    CachedContentIndex again;
    again.load();
    require(contentsOf(again) == expected, "the saved index loads back otherwise");
    localcache_test::emptyCacheDir();
    return 0;
}
