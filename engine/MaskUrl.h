// MaskUrl: URLs and texts as they may be shown, without credentials or
// query strings.
//
// Contract:
// - maskUrl() masks a URL's user information, query and fragment
//   ("http://***@host/p?***#***"); a text without "://" is returned as it is.
// - UrlSecrets holds the parts of one URL that must never be shown (user
//   information, user, password, query, fragment and the query's values, each
//   of at least two characters); mask() replaces each of
//   them in a text by "***" and masks every URL the text contains, so that a
//   library's error text (which may quote the URL or a redirect's target)
//   can be shown.
// - Standalone: the standard library only. The cache library masks the URI
//   of its own log line by the same rules, but does not export that function;
//   this one copy serves the engine and the tools, so the engine lifts without the
//   library's internals.
#pragma once

#include <ctype.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace localcache_engine {

inline std::string maskUrl(const std::string& text) {
    size_t queryStart = text.find_first_of("?#");
    std::string masked = text.substr(0, queryStart);
    size_t scheme = masked.find("://");
    if (scheme != std::string::npos) {
        size_t authorityStart = scheme + 3;
        size_t authorityEnd = masked.find('/', authorityStart);
        size_t at =
                masked.rfind('@', authorityEnd == std::string::npos ? masked.size() : authorityEnd);
        if (at != std::string::npos && at >= authorityStart) {
            masked.replace(authorityStart, at - authorityStart, "***");
        }
    }
    if (queryStart != std::string::npos) {
        size_t fragment = text.find('#', queryStart);
        if (text[queryStart] == '?') masked += "?***";
        if (fragment != std::string::npos) masked += "#***";
    }
    return masked;
}

class UrlSecrets {
  public:
    UrlSecrets() = default;
    explicit UrlSecrets(const std::string& url) {
        size_t scheme = url.find("://");
        if (scheme != std::string::npos) {
            size_t authorityEnd = url.find_first_of("/?#", scheme + 3);
            size_t at =
                    url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
            if (at != std::string::npos && at > scheme + 3) {
                std::string user = url.substr(scheme + 3, at - scheme - 3);
                mSecrets.push_back(user);
                size_t colon = user.find(':');
                if (colon != std::string::npos) {
                    mSecrets.push_back(user.substr(colon + 1));
                    mSecrets.push_back(user.substr(0, colon));
                }
            }
        }
        // The query and fragment whole, each apart, and each parameter's value.
        size_t query = url.find_first_of("?#");
        if (query != std::string::npos) {
            std::string rest = url.substr(query + 1);
            mSecrets.push_back(rest);
            size_t fragment = rest.find('#');
            if (url[query] == '?' && fragment != std::string::npos) {
                mSecrets.push_back(rest.substr(fragment + 1));
                rest.erase(fragment);
                mSecrets.push_back(rest);
            }
            if (url[query] == '?') {
                for (size_t from = 0; from <= rest.size();) {
                    size_t end = rest.find('&', from);
                    if (end == std::string::npos) end = rest.size();
                    size_t equals = rest.find('=', from);
                    if (equals != std::string::npos && equals < end) {
                        mSecrets.push_back(rest.substr(equals + 1, end - equals - 1));
                    }
                    from = end + 1;
                }
            }
        }
        // The longest first, so that a part inside another is not replaced first.
        std::sort(mSecrets.begin(), mSecrets.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }

    std::string mask(std::string text) const {
        for (const std::string& secret : mSecrets) {
            if (secret.size() < 2) continue;
            for (size_t at = text.find(secret); at != std::string::npos;
                 at = text.find(secret, at + 3)) {
                text.replace(at, secret.size(), "***");
            }
        }
        return maskUrlsIn(text);
    }

  private:
    // Masks each "scheme://..." run of text up to the next space or quote.
    static std::string maskUrlsIn(const std::string& text) {
        std::string out;
        size_t done = 0;
        for (size_t scheme = text.find("://"); scheme != std::string::npos;
             scheme = text.find("://", scheme + 3)) {
            size_t start = scheme;
            while (start > done && (isalnum(static_cast<unsigned char>(text[start - 1])) ||
                                    text[start - 1] == '+' || text[start - 1] == '.' ||
                                    text[start - 1] == '-')) {
                --start;
            }
            size_t end = text.find_first_of(" \t\r\n'\"<>", scheme);
            if (end == std::string::npos) end = text.size();
            // Punctuation that ends a sentence or closes a parenthesis around
            // the URL is the text's, not the URL's: masking a query would
            // swallow it.
            while (end > scheme + 3) {
                char last = text[end - 1];
                bool opened = last == ')' && text.find('(', start) < end;
                if (strchr(".,;:!?", last) == nullptr && (last != ')' || opened)) break;
                --end;
            }
            out += text.substr(done, start - done) + maskUrl(text.substr(start, end - start));
            done = end;
            if (done >= text.size()) break;
            scheme = done > 3 ? done - 3 : 0;
        }
        return out + (done < text.size() ? text.substr(done) : std::string());
    }

    std::vector<std::string> mSecrets;
};

}  // namespace localcache_engine
