// The true bytes of a content: the byte at each position follows from a seed,
// so any range can be written or checked without keeping the bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace localcache_test {

// The byte at position p of the content with this seed. Positions wrap at the
// ends of the 64-bit range, as span positions may.
inline unsigned char contentByte(uint64_t seed, uint64_t position) {
    uint64_t x = seed * 0x9e3779b97f4a7c15ULL + position;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<unsigned char>(x);
}

inline void fillContentBytes(uint64_t seed, int64_t position, unsigned char* out, size_t size) {
    for (size_t i = 0; i < size; ++i)
        out[i] = contentByte(seed, static_cast<uint64_t>(position) + i);
}

inline std::string contentBytes(uint64_t seed, int64_t position, size_t size) {
    std::string bytes(size, '\0');
    fillContentBytes(seed, position, reinterpret_cast<unsigned char*>(&bytes[0]), size);
    return bytes;
}

}  // namespace localcache_test
