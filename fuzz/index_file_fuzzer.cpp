// Any bytes as the index file through CachedContentIndex::load: loading is
// bounded and safe, adds exactly the records a reader of the file's rules
// finds, and what it loaded saves as the exact text and loads back the same.

#include <stdint.h>

#include <string>

#include "FuzzSupport.h"

using namespace localcache_reliability;
using namespace localcache_test;
using localcache_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    localcache_fuzz::startInput();
    std::string text(reinterpret_cast<const char*>(data), size);
    require(writeFile(android::kIndexFileName, text), "cannot write the index file");

    IndexContents expected = referenceLoad(text);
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
