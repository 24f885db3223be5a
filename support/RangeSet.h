// RangeSet: a set of byte ranges [from, to), kept merged, for the tools that
// track which bytes of a content are cached, fetched or played.
//
// Contract:
// - add() merges the range with every range it overlaps or touches; an empty
//   or reversed range changes nothing.
// - take() removes a range and returns how many of its bytes were in the set;
//   covered() counts them without removing; total() counts every byte.
// - Standalone: the standard library only, no call into the cache library, so
//   any tool or test can include it alone.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace localcache_support {

class RangeSet {
  public:
    void add(int64_t from, int64_t to) {
        if (from >= to) return;
        auto it = mRanges.upper_bound(from);
        if (it != mRanges.begin() && std::prev(it)->second >= from) {
            --it;
            from = it->first;
            to = std::max(to, it->second);
            it = mRanges.erase(it);
        }
        while (it != mRanges.end() && it->first <= to) {
            to = std::max(to, it->second);
            it = mRanges.erase(it);
        }
        mRanges.emplace(from, to);
    }

    // Removes [from, to) and returns how many bytes of it were in the set.
    int64_t take(int64_t from, int64_t to) {
        int64_t taken = 0;
        if (from >= to) return 0;
        auto it = mRanges.upper_bound(from);
        if (it != mRanges.begin() && std::prev(it)->second > from) --it;
        while (it != mRanges.end() && it->first < to) {
            int64_t start = it->first;
            int64_t end = it->second;
            taken += std::min(end, to) - std::max(start, from);
            it = mRanges.erase(it);
            if (start < from) mRanges.emplace(start, from);
            if (end > to) {
                mRanges.emplace(to, end);
                break;
            }
        }
        return taken;
    }

    // The number of bytes of [from, to) in the set.
    int64_t covered(int64_t from, int64_t to) const {
        int64_t bytes = 0;
        if (from >= to) return 0;
        auto it = mRanges.upper_bound(from);
        if (it != mRanges.begin()) --it;
        for (; it != mRanges.end() && it->first < to; ++it) {
            int64_t start = std::max(it->first, from);
            int64_t end = std::min(it->second, to);
            if (end > start) bytes += end - start;
        }
        return bytes;
    }

    int64_t total() const {
        int64_t bytes = 0;
        for (const auto& range : mRanges) bytes += range.second - range.first;
        return bytes;
    }

    int64_t end() const { return mRanges.empty() ? 0 : mRanges.rbegin()->second; }

    // Whether the byte at position is in the set.
    bool contains(int64_t position) const {
        auto it = mRanges.upper_bound(position);
        return it != mRanges.begin() && std::prev(it)->second > position;
    }

    // Whether every byte of [from, to) is in the set (an empty range is).
    bool containsAll(int64_t from, int64_t to) const {
        if (from >= to) return true;
        auto it = mRanges.upper_bound(from);
        return it != mRanges.begin() && std::prev(it)->second >= to;
    }

    bool empty() const { return mRanges.empty(); }
    void clear() { mRanges.clear(); }

    // The ranges as start -> end, in ascending order.
    const std::map<int64_t, int64_t>& ranges() const { return mRanges; }

  private:
    std::map<int64_t, int64_t> mRanges;
};

}  // namespace localcache_support
