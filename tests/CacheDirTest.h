// The fixture that owns an empty cache directory for each test, and the
// checked writes and reads of a content's true bytes that its tests make.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CacheFiles.h"
#include "ContentBytes.h"
#include "LocalCache.h"

namespace localcache_test {

// A fixture that owns an empty cache directory for each test.
class CacheDirTest : public testing::Test {
  protected:
    void SetUp() override { emptyCacheDir(); }
    void TearDown() override { emptyCacheDir(); }
};

// The seed of the content that writeTrue and readChecked use unless told.
constexpr uint64_t kTrueSeed = 1;

// Whether data holds the true bytes of the content from position on; names
// the first wrong byte otherwise.
inline testing::AssertionResult isTrue(const char* data, int64_t position, size_t size,
                                       uint64_t seed = kTrueSeed) {
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(data[i]) !=
            contentByte(seed, static_cast<uint64_t>(position) + i)) {
            return testing::AssertionFailure()
                   << "wrong byte at position " << static_cast<uint64_t>(position) + i;
        }
    }
    return testing::AssertionSuccess();
}

// Writes the true bytes of [position, position + size); returns the write's
// result.
inline int64_t writeTrue(android::LocalCache& cache, int64_t position, size_t size,
                         uint64_t seed = kTrueSeed) {
    std::string bytes = contentBytes(seed, position, size);
    return cache.write(position, &bytes[0], size);
}

// Reads into a fresh buffer and checks that whatever was delivered is at most
// size bytes and true; returns the read's result.
inline int64_t readChecked(android::LocalCache& cache, int64_t position, size_t size,
                           uint64_t seed = kTrueSeed) {
    std::string buffer(size, '\x5a');
    int64_t result = cache.read(position, &buffer[0], size);
    EXPECT_LE(result, static_cast<int64_t>(size)) << "read at " << position;
    if (result > 0) {
        EXPECT_TRUE(isTrue(buffer.data(), position, static_cast<size_t>(result), seed))
                << "read at " << position;
    }
    return result;
}

// The (position, length) of each span the open content holds.
inline std::vector<std::pair<int64_t, int64_t>> spansOf(const android::LocalCache& cache) {
    std::vector<std::pair<int64_t, int64_t>> spans;
    if (cache.getContent() == nullptr) return spans;
    for (const android::CacheSpan& span : cache.getContent()->getSpans()) {
        spans.emplace_back(span.getPosition(), span.getLength());
    }
    return spans;
}

}  // namespace localcache_test
