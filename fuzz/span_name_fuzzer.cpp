// Span file names through CacheSpan::create: any bytes, with or without the
// cache directory in front. A name parses exactly when sscanf with
// "<dir>%zu_%llu_%llu_%llu" would find four numbers that each fit in 64 bits,
// the span keeps the name unchanged, and every name the library formats
// parses back to its own numbers.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "FuzzSupport.h"

using namespace localcache_reliability;
using namespace localcache_test;
using localcache_fuzz::require;

namespace {

struct Parsed {
    bool ok = false;
    bool overflow = false;  // a number had more digits than 64 bits hold
    uint64_t numbers[4] = {0, 0, 0, 0};
};

// The conversions of "%llu" one after the other, separated by '_'.
Parsed referenceParse(const char* text) {
    Parsed parsed;
    std::string dir = cacheDir();
    if (strncmp(text, dir.c_str(), dir.size()) != 0) return parsed;
    const char* p = text + dir.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '_') return parsed;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        if (*p < '0' || *p > '9') return parsed;
        // Digits past 64 bits: more than 20 without leading zeros, or 20 that
        // sort after 2^64 - 1 (compared as text, independent of the library's
        // arithmetic; no __int128, which 32-bit ABIs lack).
        while (*p == '0' && p[1] >= '0' && p[1] <= '9') ++p;
        const char* digits = p;
        uint64_t number = 0;
        for (; *p >= '0' && *p <= '9'; ++p) number = number * 10 + static_cast<unsigned>(*p - '0');
        size_t count = static_cast<size_t>(p - digits);
        if (count > 20 || (count == 20 && strncmp(digits, "18446744073709551615", 20) > 0)) {
            parsed.overflow = true;
        }
        parsed.numbers[i] = negative ? 0 - number : number;
    }
    parsed.ok = !parsed.overflow;
    return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // An odd first byte: the bytes alone; else the cache directory and the rest.
    std::string name = size > 0 && (data[0] & 1) != 0 ? input.substr(1)
                                                      : cacheDir() + input.substr(size > 0);
    String8 fileName(name.data(), name.size());
    std::unique_ptr<CacheSpan> span(CacheSpan::create(fileName));
    Parsed expected = referenceParse(fileName.c_str());
    require((span != nullptr) == expected.ok,
            "create(\"" + std::string(fileName.c_str()) + "\") " +
                    (span ? "parsed a name that is not a span name" : "refused a span name"));

    // Where no number overflows, sscanf itself is the reference.
    if (!expected.overflow) {
        std::string format = cacheDir() + "%llu_%llu_%llu_%llu";
        unsigned long long n[4];
        int count = sscanf(fileName.c_str(), format.c_str(), &n[0], &n[1], &n[2], &n[3]);
        require((count == 4) == expected.ok,
                "sscanf disagrees about \"" + std::string(fileName.c_str()) + "\"");
        for (int i = 0; expected.ok && i < 4; ++i) {
            require(n[i] == expected.numbers[i], "sscanf reads another number");
        }
    }
    if (span == nullptr) return 0;

    require(span->key == expected.numbers[0] &&
                    static_cast<uint64_t>(span->position) == expected.numbers[1] &&
                    static_cast<uint64_t>(span->length) == expected.numbers[2] &&
                    static_cast<uint64_t>(span->lastAccessTimeStamp) == expected.numbers[3],
            "create read other numbers from \"" + std::string(fileName.c_str()) + "\"");
    require(span->fileName == fileName, "create changed the name");

    // The library's own name of these numbers parses back to them.
    char formatted[android::kFileNameBufferSize];
    size_t length = CacheSpan::formatFileName(formatted, span->key, span->position, span->length,
                                              span->lastAccessTimeStamp);
    require(length == strlen(formatted), "formatFileName returned another length");
    std::unique_ptr<CacheSpan> again(CacheSpan::create(String8(formatted)));
    require(again != nullptr && again->key == span->key && again->position == span->position &&
                    again->length == span->length &&
                    again->lastAccessTimeStamp == span->lastAccessTimeStamp,
            std::string("the formatted name ") + formatted + " does not parse back");
    return 0;
}
