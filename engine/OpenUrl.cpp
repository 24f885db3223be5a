// openUrl: the origin a URL names, and the source on it.

#include "OpenUrl.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "CurlOrigin.h"

namespace localcache_engine {

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

}  // namespace

bool startUp(std::string* error) {
    return CurlOrigin::startUp(error);
}

// Both result and error must be non-null: the early exits write them unchecked before returning
// null. On the way to CachedSource::open() neither is set here.
std::unique_ptr<CachedSource> openUrl(const std::string& url, const CachedSource::Options& options,
                                      OpenResult* result, std::string* error) {
    std::unique_ptr<Origin> origin;
    if (startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://")) {
        // A CR or LF would end the request's line early: nothing of such a
        // URL goes to libcurl.
        for (size_t i = 0; i < url.size(); ++i) {
            // Unsigned, so that UTF-8 bytes from 0x80 up pass; as a negative char they would count
            // as control characters.
            unsigned char c = static_cast<unsigned char>(url[i]);
            if (c > 0x20 && c != 0x7f) continue;
            char code[8];
            snprintf(code, sizeof(code), "%%%02X", c);
            *error = "the URL holds a control character or a space at character " +
                     std::to_string(i + 1) + " (" + code + "): write it percent-encoded";
            *result = OpenResult::kBadUrl;
            return nullptr;
        }
        size_t host = url.find("://") + 3;
        size_t hostEnd = url.find_first_of("/?#", host);
        std::string authority = url.substr(host, hostEnd == std::string::npos ? hostEnd
                                                                              : hostEnd - host);
        size_t at = authority.rfind('@');
        if (at != std::string::npos) authority.erase(0, at + 1);
        if (authority.empty() || authority[0] == ':') {
            *error = "the URL names no host";
            *result = OpenResult::kBadUrl;
            return nullptr;
        }
        // Held by its concrete type until init() has succeeded, and only then handed over as an
        // Origin.
        std::unique_ptr<CurlOrigin> curl(new CurlOrigin(url, options.caFile, options.limitRate));
        if (!curl->init(error)) {
            *result = OpenResult::kBadUrl;
            return nullptr;
        }
        origin = std::move(curl);
    } else if (url.find("://") != std::string::npos) {
        *error = "only http:// and https:// URLs and local files go through the cache";
        *result = OpenResult::kBadUrl;
        return nullptr;
    } else {
        std::unique_ptr<FileOrigin> file(new FileOrigin(url));
        // Starts false, so a failure that leaves it unset is reported as kBadUrl.
        bool notRegular = false;
        if (!file->openFile(error, &notRegular)) {
            *result = notRegular ? OpenResult::kUnknownLength : OpenResult::kBadUrl;
            return nullptr;
        }
        origin = std::move(file);
    }
    // Ownership of the origin passes on here, whichever branch made it.
    return CachedSource::open(url, std::move(origin), options, result, error);
}

}  // namespace localcache_engine
