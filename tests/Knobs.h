// The reliability harnesses' knobs, read from the environment, and the
// deterministic random numbers their seeds start.
#pragma once

#include <stdint.h>
#include <stdlib.h>

namespace localcache_test {

// A harness's knob: the number in the environment variable name (decimal, or
// hexadecimal with 0x), fallback when it is unset or empty, 0 when negative.
inline uint64_t knob(const char* name, uint64_t fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    if (*text == '-') return 0;
    return strtoull(text, nullptr, 0);
}

// A count knob, kept within an int.
inline int countKnob(const char* name, int fallback) {
    uint64_t value = knob(name, static_cast<uint64_t>(fallback));
    return value > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(value);
}

// A small deterministic generator (splitmix64), the same on every host.
class Random {
  public:
    explicit Random(uint64_t seed) : mState(seed) {}
    uint64_t next() {
        uint64_t z = (mState += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A number in [0, bound).
    uint64_t below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
    int64_t between(int64_t low, int64_t high) {
        return low + static_cast<int64_t>(below(static_cast<uint64_t>(high - low) + 1));
    }
    bool chance(unsigned percent) { return below(100) < percent; }

  private:
    uint64_t mState;
};

}  // namespace localcache_test
