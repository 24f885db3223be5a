// The reliability harnesses' figures, by name, and the folder where they are
// left for the CI report.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "CacheFiles.h"

namespace localcache_test {

// The folder beside the cache directory where the harnesses leave their
// figures and logs, "<build>/reliability/" for the cache "<build>/cache/".
inline std::string reliabilityDirectory() {
    std::string result = localcache_support::parentDirectory(cacheDir()) + "reliability/";
    makeDirectories(result.substr(0, result.size() - 1));
    return result;
}

// A harness's figures, by name.
class Counts {
  public:
    void add(const std::string& name, uint64_t amount = 1) { mValues[name] += amount; }
    uint64_t get(const std::string& name) const {
        auto it = mValues.find(name);
        return it == mValues.end() ? 0 : it->second;
    }
    void merge(const Counts& other) {
        for (const auto& value : other.mValues) mValues[value.first] += value.second;
    }
    const std::map<std::string, uint64_t>& values() const { return mValues; }

    // "name value" lines, the form the CI report reads.
    std::string text() const {
        std::string out;
        for (const auto& value : mValues) {
            out += value.first + " " + std::to_string(value.second) + "\n";
        }
        return out;
    }

    bool parse(const std::string& text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            size_t space = line.find(' ');
            if (space == std::string::npos) return false;
            mValues[line.substr(0, space)] += strtoull(line.c_str() + space + 1, nullptr, 10);
        }
        return true;
    }

    // Leaves the figures of one harness run for the CI report.
    void save(const std::string& name) const {
        writeFile(reliabilityDirectory() + name + ".txt", text());
    }

  private:
    std::map<std::string, uint64_t> mValues;
};

}  // namespace localcache_test
