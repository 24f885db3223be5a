// openUrl: a CachedSource on the origin a URL names: libcurl's (CurlOrigin)
// for http:// and https://, the file itself for a local path.
//
// Contract:
// - An http(s):// URL holding a control character or a space, or naming no
//   host, is refused (kBadUrl) and nothing of it reaches libcurl; another
//   scheme is refused too; a path that is not a readable regular file gives
//   kBadUrl (kUnknownLength for one that exists but is not regular).
// - startUp() is libcurl's process-wide set-up, which is not thread-safe: a
//   program calls it once at its start, before any thread; otherwise the
//   first openUrl() of an http(s):// URL does.
#pragma once

#include <memory>
#include <string>

#include "CachedSource.h"

namespace localcache_engine {

bool startUp(std::string* error);

std::unique_ptr<CachedSource> openUrl(const std::string& url, const CachedSource::Options& options,
                                      OpenResult* result, std::string* error);

}  // namespace localcache_engine
