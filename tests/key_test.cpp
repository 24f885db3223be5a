// Content keys: the published vectors, the length-class boundaries checked
// against a plain transcription of the hash kept in this file, and input that
// is not aligned to a word.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "LocalCache.h"

namespace {

// A step-by-step transcription of the key's hash, kept apart from the library's
// code so that the two check each other. Bytes are assembled one by one, so it
// is little-endian on every host and reads no word at an unaligned address.
namespace reference {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

uint64_t byteAt(const std::string& s, size_t i) {
    return static_cast<unsigned char>(s[i]);
}

uint64_t load64(const std::string& s, size_t i) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | byteAt(s, i + static_cast<size_t>(b));
    return v;
}

uint64_t load32(const std::string& s, size_t i) {
    uint64_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | byteAt(s, i + static_cast<size_t>(b));
    return v;
}

uint64_t rot(uint64_t v, int r) {
    return (v >> r) | (v << (64 - r));
}

uint64_t shiftMix(uint64_t v) {
    return v ^ (v >> 47);
}

uint64_t hash16(uint64_t u, uint64_t v) {
    uint64_t a = (u ^ v) * kMul;
    a ^= a >> 47;
    uint64_t b = (v ^ a) * kMul;
    b ^= b >> 47;
    return b * kMul;
}

struct Pair {
    uint64_t first;
    uint64_t second;
};

Pair weak32(const std::string& s, size_t i, uint64_t s1, uint64_t s2) {
    uint64_t w = load64(s, i), x = load64(s, i + 8), y = load64(s, i + 16), z = load64(s, i + 24);
    uint64_t a = s1 + w;
    uint64_t b = rot(s2 + a + z, 21);
    uint64_t c = a;
    a += x;
    a += y;
    b += rot(a, 44);
    return {a + z, b + c};
}

uint64_t key(const std::string& s) {
    const uint64_t n = s.size();
    if (n == 0) return k2;
    if (n <= 3) {
        uint64_t a = byteAt(s, 0), b = byteAt(s, n >> 1), c = byteAt(s, n - 1);
        uint64_t y = a + (b << 8);
        uint64_t z = n + (c << 2);
        return shiftMix((y * k2) ^ (z * k3)) * k2;
    }
    if (n <= 8) {
        uint64_t a = load32(s, 0), b = load32(s, n - 4);
        uint64_t t = (a << 3) & 0xffffffffULL;
        return hash16(n + t, b);
    }
    if (n <= 16) {
        uint64_t a = load64(s, 0), b = load64(s, n - 8);
        return hash16(a, rot(b + n, static_cast<int>(n))) ^ b;
    }
    if (n <= 32) {
        uint64_t a = load64(s, 0) * k1;
        uint64_t b = load64(s, 8);
        uint64_t c = load64(s, n - 8) * k2;
        uint64_t d = load64(s, n - 16) * k0;
        return hash16(rot(a - b, 43) + rot(c, 30) + d, a + rot(b ^ k3, 20) - c + n);
    }
    if (n <= 64) {
        uint64_t z = load64(s, 24);
        uint64_t a = load64(s, 0) + (n + load64(s, n - 16)) * k0;
        uint64_t b = rot(a + z, 52);
        uint64_t c = rot(a, 37);
        a += load64(s, 8);
        c += rot(a, 7);
        a += load64(s, 16);
        uint64_t vf = a + z;
        uint64_t vs = b + rot(a, 31) + c;
        a = load64(s, 16) + load64(s, n - 32);
        z += load64(s, n - 8);
        b = rot(a + z, 52);
        c = rot(a, 37);
        a += load64(s, n - 24);
        c += rot(a, 7);
        a += load64(s, n - 16);
        uint64_t wf = a + z;
        uint64_t ws = b + rot(a, 31) + c;
        uint64_t r = shiftMix((vf + ws) * k2 + (wf + vs) * k0);
        return shiftMix(r * k0 + vs) * k2;
    }
    uint64_t x = load64(s, n - 40);
    uint64_t y = load64(s, n - 16) + load64(s, n - 56);
    uint64_t z = hash16(load64(s, n - 48) + n, load64(s, n - 24));
    Pair v = weak32(s, n - 64, n, z);
    Pair w = weak32(s, n - 32, y + k1, x);
    x = x * k1 + load64(s, 0);
    uint64_t m = (n - 1) & ~static_cast<uint64_t>(63);
    size_t p = 0;
    do {
        x = rot(x + y + v.first + load64(s, p + 8), 37) * k1;
        y = rot(y + v.second + load64(s, p + 48), 42) * k1;
        x ^= w.second;
        y += v.first + load64(s, p + 40);
        z = rot(z + w.first, 33) * k1;
        v = weak32(s, p, v.second * k1, x + w.first);
        w = weak32(s, p + 32, z + w.second, y + load64(s, p + 16));
        std::swap(x, z);
        p += 64;
        m -= 64;
    } while (m != 0);
    return hash16(hash16(v.first, w.first) + shiftMix(y) * k1 + z, hash16(v.second, w.second) + x);
}

}  // namespace reference

// The bytes 0, 1, ..., n - 1.
std::string countingBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
    return s;
}

// n bytes of mixed values, high bits included, so that no byte of a load is
// accidentally zero and sign extension of a char would show.
std::string mixedBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(0x80 + i * 37 + 11);
    return s;
}

struct Vector {
    const char* name;
    std::string text;
    uint64_t key;
    const char* decimal;
};

std::vector<Vector> publishedVectors() {
    return {
            {"empty", "", 0x9ae16a3b2f90404fULL, "11160318154034397263"},
            {"abc", "abc", 0x3a912f483a4ece31ULL, "4220206313085259313"},
            {"abcd", "abcd", 0x7c9d3ea77898749fULL, "8979402121050354847"},
            {"digits", "0123456789", 0xaf4cb1b07ad3ca35ULL, "12631666426400459317"},
            {"file uri", "file:///sdcard/a.mp4", 0xa141326d876c06a2ULL, "11619623959597418146"},
            {"alphabet", "abcdefghijklmnopqrstuvwxyz", 0xd525f418c4cbbc3bULL,
             "15358950491435023419"},
            {"bytes 0..39", countingBytes(40), 0x85cec4794ced3af6ULL, "9641859877507513078"},
            {"bytes 0..63", countingBytes(64), 0x9e6c37099168a6ceULL, "11415559669711152846"},
            {"bytes 0..64", countingBytes(65), 0xac589c990483dd2eULL, "12418848153493822766"},
            {"uri of 100", "file:///sdcard/" + std::string(85, 'a'), 0xdedf4db9bfbc9f9cULL,
             "16059640256407576476"},
            {"bytes 0..99", countingBytes(100), 0xa47fe83e60b34cc6ULL, "11853448098870414534"},
            {"bytes 0..199", countingBytes(200), 0xf4d24e8c7493c3d8ULL, "17641249055521883096"},
    };
}

uint64_t libraryKey(const std::string& text) {
    return android::calculateKey(text.data(), text.size());
}

TEST(ContentKeyTest, ReferenceReproducesPublishedVectors) {
    // The transcription is only a fair judge of the boundaries if it holds the
    // published vectors itself.
    for (const Vector& v : publishedVectors()) {
        EXPECT_EQ(reference::key(v.text), v.key) << v.name;
    }
}

TEST(ContentKeyTest, KeysMatchVectorsAndClassBoundaries) {
    std::vector<Vector> rows = publishedVectors();
    // Both lengths of each class boundary, in two kinds of bytes, with the key
    // the transcription above computes.
    for (size_t n : {3, 4, 8, 9, 16, 17, 32, 33, 64, 65}) {
        for (int kind = 0; kind < 2; ++kind) {
            std::string text = kind == 0 ? countingBytes(n) : mixedBytes(n);
            rows.push_back({kind == 0 ? "counting boundary" : "mixed boundary", text,
                            reference::key(text), nullptr});
        }
    }
    for (const Vector& row : rows) {
        SCOPED_TRACE(testing::Message() << row.name << ", " << row.text.size() << " bytes");
        uint64_t key = libraryKey(row.text);
        EXPECT_EQ(key, row.key);
        EXPECT_EQ(android::calculateKey(row.text), key);  // the std::string form
        if (row.decimal != nullptr) {
            EXPECT_EQ(std::to_string(key), row.decimal);
        }
    }
}

TEST(ContentKeyTest, EveryLengthMatchesReferenceAtEveryAlignment) {
    // Lengths through four passes of the long class, read from each offset of a
    // word, so that no length class or load depends on the address.
    std::vector<char> storage(320 + 16);
    for (size_t n = 0; n <= 320; ++n) {
        std::string text = mixedBytes(n);
        uint64_t expected = reference::key(text);
        for (size_t offset = 0; offset < 8; ++offset) {
            memcpy(storage.data() + offset, text.data(), n);
            uint64_t key = android::calculateKey(storage.data() + offset, n);
            if (key != expected) {
                ADD_FAILURE() << "length " << n << ", offset " << offset;
                return;
            }
        }
    }
}

TEST(ContentKeyTest, ReadsNoByteOutsideTheText) {
    // Each text fills its own allocation exactly, so a read past its end is
    // caught by the address sanitizer.
    for (size_t n : {1, 3, 4, 7, 8, 9, 16, 17, 32, 33, 64, 65, 100}) {
        std::string text = mixedBytes(n);
        std::vector<char> exact(text.begin(), text.end());
        EXPECT_EQ(android::calculateKey(exact.data(), n), reference::key(text)) << n;
    }
}

}  // namespace
