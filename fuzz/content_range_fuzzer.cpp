// Any bytes as an origin's Content-Range through parseContentRange: it takes
// exactly the texts a regular expression of the form takes, reads the numbers
// the expression finds, and what it parsed, written out again, parses back to
// the same range.

#include <stdint.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "FuzzSupport.h"
#include "Origin.h"

using localcache_fuzz::require;
using localcache_engine::OriginResponse;
using localcache_engine::parseContentRange;

namespace {

// The form told another way: "bytes" in any case and one space, spaces and
// tabs around, line ends after, numbers of 1 to 18 digits, "*" for the total.
const std::regex kForm(
        "[ \t]*[bB][yY][tT][eE][sS] [ \t]*([0-9]{1,18})-([0-9]{1,18})/([0-9]{1,18}|\\*)"
        "[ \t\r\n]*");

// libstdc++'s matcher recurses once per character a repetition takes: a
// longer text might exhaust the stack in the reference, not in the parser.
constexpr size_t kMaxReferenceText = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    OriginResponse response;
    bool parsed = parseContentRange(text, &response);

    if (text.size() <= kMaxReferenceText) {
        std::smatch match;
        bool matches = std::regex_match(text, match, kForm);
        require(parsed == matches, std::string(parsed ? "took" : "refused") + " \"" + text + "\"");
        if (matches) {
            require(response.first == strtoll(match[1].str().c_str(), nullptr, 10) &&
                            response.last == strtoll(match[2].str().c_str(), nullptr, 10),
                    "read another range from \"" + text + "\"");
            require(response.total == (match[3] == "*" ? -1
                                                       : strtoll(match[3].str().c_str(),
                                                                 nullptr, 10)),
                    "read another total from \"" + text + "\"");
        }
    }
    if (!parsed) return 0;

    require(response.first >= 0 && response.last >= 0 && response.total >= -1,
            "a negative number from \"" + text + "\"");
    std::string again = "bytes " + std::to_string(response.first) + "-" +
                        std::to_string(response.last) + "/" +
                        (response.total < 0 ? "*" : std::to_string(response.total));
    OriginResponse back;
    require(parseContentRange(again, &back) && back.first == response.first &&
                    back.last == response.last && back.total == response.total,
            "\"" + again + "\" does not parse back");
    return 0;
}
