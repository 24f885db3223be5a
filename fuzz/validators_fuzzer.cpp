// Any bytes as the text of the engine's validators file, through
// ValidatorFile::parse: parsing is bounded and safe, every record it finds
// holds values the engine may store, what it finds formats to a text that
// parses back to the same records, a line that is no record changes nothing,
// and a record line added at the end takes its key's place. An even first
// byte stands for the file's header, so most inputs reach the records; a
// whole file's text begins with an odd one ('C').

#include <stdint.h>

#include <string>

#include "FuzzSupport.h"
#include "Validators.h"

using localcache_fuzz::require;
using localcache_engine::Validator;
using localcache_engine::ValidatorFile;
using localcache_engine::ValidatorRecords;

namespace {

const char kHeader[] = "CachedAVIO validators 1\n";

std::string describe(const ValidatorRecords& records) {
    std::string text = std::to_string(records.size()) + " records";
    for (const auto& entry : records) {
        text += "; " + std::to_string(entry.first) + " [" + entry.second.etag + "] [" +
                entry.second.lastModified + "]";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string text = size > 0 && (data[0] & 1) == 0 ? kHeader + input.substr(1) : input;
    ValidatorRecords records = ValidatorFile::parse(text);
    for (const auto& entry : records) {
        require(ValidatorFile::isStorable(entry.second.etag) &&
                        ValidatorFile::isStorable(entry.second.lastModified),
                "parse kept a value the engine would not store: " + describe(records));
    }

    std::string formatted = ValidatorFile::format(records);
    require(formatted.compare(0, sizeof(kHeader) - 1, kHeader) == 0,
            "format wrote no header");
    ValidatorRecords again = ValidatorFile::parse(formatted);
    require(again == records, "the formatted text parses to other records: " +
                                      describe(records) + " became " + describe(again));
    require(ValidatorFile::format(again) == formatted, "format is not stable");

    // Lines added to a text whose last line is whole.
    if (text.empty() || text.back() != '\n') return 0;
    require(ValidatorFile::parse(text + "no record\n") == records,
            "a line that is no record changed the records");
    const bool hasHeader = text.compare(0, sizeof(kHeader) - 1, kHeader) == 0;
    Validator added;
    added.etag = "\"added\"";
    uint64_t key = records.empty() ? 7 : records.begin()->first;
    ValidatorRecords expected = records;
    if (hasHeader) expected[key] = added;
    require(ValidatorFile::parse(text + std::to_string(key) + "\t\"added\"\t\n") == expected,
            "a record line added at the end did not take its key's place");
    return 0;
}
