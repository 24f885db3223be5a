// Whole cache directories as an earlier process might leave them: a few span
// files (names made of chosen or arbitrary numbers, or arbitrary bytes; sizes
// that match their names or not) and an index file (arbitrary bytes, or
// records with chosen keys), and links planted at span names, the index file
// and the temporary index, to files, a directory, a device or nothing outside
// the cache directory, all decoded from the input; then a LocalCache
// constructor and a few reads and writes. Nothing crashes, every read serves
// -1, 0 or the content's bytes, the evictor's count is the sum of its spans,
// the scan leaves only span files that parse and belong to the index, and no
// file outside the cache directory changes or appears.

#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"

using namespace localcache_reliability;
using namespace localcache_test;
using localcache_fuzz::require;
using localcache_fuzz::requireEmpty;

namespace {

const Model& model() {
    static const Model kModel({makeContent("https://fuzz.example.com/v.mp4", 70000, 31, 70000),
                               makeContent("https://fuzz.example.com/live", 0, 32, 70000)});
    return kModel;
}

uint64_t pickKey(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return model().content(0).key;
        case 1:
            return model().content(1).key;
        case 2:
            return in.ConsumeIntegralInRange<uint64_t>(0, 20);
        default:
            return in.ConsumeIntegral<uint64_t>();
    }
}

// A number as the name may spell it: plain, with leading zeros, a sign, or
// white space in front (which the name parser skips).
std::string spell(FuzzedDataProvider& in, uint64_t value) {
    char text[64];
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            snprintf(text, sizeof(text), "%020llu", static_cast<unsigned long long>(value));
            break;
        case 1:
            snprintf(text, sizeof(text), "+%llu", static_cast<unsigned long long>(value));
            break;
        case 2:
            snprintf(text, sizeof(text), "-%llu", static_cast<unsigned long long>(0 - value));
            break;
        case 3:
            snprintf(text, sizeof(text), " %llu", static_cast<unsigned long long>(value));
            break;
        case 4:
            snprintf(text, sizeof(text), "%llu0", static_cast<unsigned long long>(value));
            break;
        default:
            snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
            break;
    }
    return text;
}

std::string makeIndex(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(200);
    int records = in.ConsumeIntegralInRange<int>(0, 4);
    std::string text = std::to_string(in.ConsumeBool() ? records : in.ConsumeIntegralInRange(0, 6));
    const char* separators[] = {"\n", " ", "\t", "\r\n"};
    for (int i = 0; i < records; ++i) {
        uint64_t key = pickKey(in);
        int64_t size = in.ConsumeBool() ? model().content(i % 2).size
                                        : in.ConsumeIntegralInRange<int64_t>(-10, 200000);
        text += separators[in.ConsumeIntegralInRange(0, 3)] + std::to_string(key);
        text += separators[in.ConsumeIntegralInRange(0, 3)] + std::to_string(size);
    }
    if (in.ConsumeBool()) text += "\n";
    return text;
}

// The files outside the cache directory that planted links point at; made
// once, checked after every input.
const OutsideFiles& outside() {
    static const OutsideFiles* const kOutside = new OutsideFiles();
    return *kOutside;
}

// Plants up to three links: symbolic ones to an outside file, the outside
// directory, /dev/zero or a missing name, or hard links to an outside file,
// at a span name of a content, at the index file or at the temporary index.
void plantLinks(FuzzedDataProvider& in, CheckOptions* options) {
    for (int count = in.ConsumeIntegralInRange(0, 3), i = 0; i < count; ++i) {
        std::string at;
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0:
                at = android::kIndexFileName;
                break;
            case 1:
                at = android::kIndexTempFileName;
                // Only the next save replaces it.
                options->tempIndexMayExist = true;
                break;
            default: {
                const Content& content = model().content(in.ConsumeIntegralInRange(0, 1));
                int64_t position = in.ConsumeIntegralInRange<int64_t>(0, 80000);
                char name[android::kFileNameBufferSize];
                CacheSpan::formatFileName(name, content.key, position,
                                          in.ConsumeIntegralInRange<int64_t>(0, 20000),
                                          in.ConsumeIntegral<int64_t>());
                at = name;
                options->damaged.insert(SpanId(content.key, position));
                break;
            }
        }
        std::string file =
                outside().file(in.ConsumeIntegralInRange<size_t>(0, outside().size() - 1));
        removeTree(at);
        switch (in.ConsumeIntegralInRange(0, 4)) {
            case 0:
                link(file.c_str(), at.c_str());
                break;
            case 1:
                symlink(outside().directory().c_str(), at.c_str());
                break;
            case 2:
                symlink("/dev/zero", at.c_str());
                break;
            case 3:
                symlink(outside().missing().c_str(), at.c_str());
                break;
            default:
                symlink(file.c_str(), at.c_str());
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    localcache_fuzz::startInput();
    FuzzedDataProvider in(data, size);
    std::string dir = cacheDir();

    if (in.ConsumeIntegralInRange(0, 5) > 0) writeFile(android::kIndexFileName, makeIndex(in));

    // The span files. Those whose bytes do not match their names exactly are
    // damaged: reads of them must still be true or fail.
    CheckOptions options;
    options.spansMustNotOverlap = false;
    bool huge = false;
    std::map<SpanId, int> files;  // span files per position
    std::set<SpanId> exact;       // positions with a file that matches its name
    for (int count = in.ConsumeIntegralInRange(0, 8), f = 0; f < count; ++f) {
        std::string name;
        bool structured = in.ConsumeIntegralInRange(0, 4) > 0;
        uint64_t key = 0;
        int64_t position = 0, length = 0;
        if (structured) {
            key = pickKey(in);
            position = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 80000)
                                        : in.ConsumeIntegral<int64_t>();
            length = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 20000)
                                      : in.ConsumeIntegral<int64_t>();
            int64_t time = in.ConsumeIntegral<int64_t>();
            const char* endings[] = {".span", ".span", ".span.old", "", ".tmp"};
            name = spell(in, key) + "_" + spell(in, static_cast<uint64_t>(position)) + "_" +
                   spell(in, static_cast<uint64_t>(length)) + "_" +
                   spell(in, static_cast<uint64_t>(time)) +
                   endings[in.ConsumeIntegralInRange(0, 4)];
        } else {
            name = in.ConsumeRandomLengthString(100);
            for (char& ch : name) {
                if (ch == '/' || ch == '\0') ch = '_';
            }
        }
        if (name.empty() || name == "." || name == ".." || name == "CachedContents.index" ||
            name.size() > 200) {
            continue;
        }
        std::string path = dir + name;
        std::unique_ptr<CacheSpan> parsed(CacheSpan::create(String8(path.c_str())));
        if (parsed) {
            ++files[SpanId(parsed->key, parsed->position)];
            if (parsed->length > (1 << 20) || parsed->length < 0) huge = true;
        }
        if (in.ConsumeIntegralInRange(0, 9) == 0) {
            mkdir(path.c_str(), 0755);  // an empty directory in the place of a file
            continue;
        }
        // Only the true bytes of a content, never more of them than the name
        // says, then junk past them; a file of another name stays empty, in
        // case its name still parses to a content's key. The name is what the
        // library reads, and a spelling may make it claim another position or
        // length than the one meant ("%llu0"): the bytes follow the name as it
        // parses, and junk lies only past the length it parses to, since
        // nothing can tell junk within that length from the content's bytes.
        std::string bytes;
        const Content* content = structured ? model().findByKey(key) : nullptr;
        if (content != nullptr && position >= 0 && position <= 1000000 && length >= 0) {
            int64_t count = std::min<int64_t>(in.ConsumeIntegralInRange<int64_t>(0, 20000), length);
            bool named = parsed && parsed->key == key;
            bytes.resize(static_cast<size_t>(count));
            fillContentBytes(content->seed, named ? parsed->position : position,
                          reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
            if (count == length && in.ConsumeBool()) {
                std::string junk = in.ConsumeRandomLengthString(50);
                if (!named || count >= parsed->length) bytes += junk;
            }
            if (static_cast<int64_t>(bytes.size()) == length && parsed && parsed->key == key &&
                parsed->position == position && parsed->length == length) {
                exact.insert(SpanId(key, position));
            }
        }
        writeFile(path, bytes);
    }
    // The scan keeps one file of a position; which one depends on the listing.
    for (const auto& entry : files) {
        if (entry.second > 1 || exact.count(entry.first) == 0) options.damaged.insert(entry.first);
    }
    plantLinks(in, &options);

    const Content& c = model().content(in.ConsumeIntegralInRange<size_t>(0, 1));
    IndexWatch index;
    index.beforeOpen();
    auto* cache = new LocalCache(String8(c.uri.c_str()), c.size);
    int64_t cacheSize = c.size;
    std::string error = index.afterOpen(*cache, c, false, &cacheSize);
    // Spans of absurd lengths push the evictor over its budget during the
    // scan, which may erase contents: then only the file rules hold.
    if (!huge) requireEmpty(error);
    options.emptySpansMayLingerInContents = huge;
    cacheSize = cache->getContent() != nullptr ? cache->getContent()->getSize() : cacheSize;

    StateChecker checker;
    requireEmpty(checker.check(*cache, model(), options));
    uint64_t wrong = 0;
    for (int ops = in.ConsumeIntegralInRange(0, 6), op = 0; op < ops; ++op) {
        int64_t p = in.ConsumeIntegralInRange<int64_t>(0, 90000);
        uint64_t n = in.ConsumeIntegralInRange<uint64_t>(0, 30000);
        std::vector<unsigned char> bytes(n);
        if (in.ConsumeBool()) {
            fillContentBytes(c.seed, p, bytes.data(), bytes.size());
            int64_t result = cache->write(p, bytes.data(), n);
            require(result == -1 || result == static_cast<int64_t>(n),
                    "write returned " + std::to_string(result));
        } else {
            int64_t result = cache->read(p, bytes.data(), n);
            requireEmpty(checkRead(c, nullptr, cacheSize, p, n, result, bytes.data(), &wrong));
        }
        requireEmpty(checker.check(*cache, model(), options));
    }
    delete cache;
    require(outside().changes() == 0, "a file outside the cache directory changed");
    localcache_test::emptyCacheDir();
    return 0;
}
