// OpenResult: what CachedSource::open() returns, and what FetchPolicy's verdict
// on a response's head gives open() when the head does not fit.
#pragma once

namespace localcache_engine {

enum class OpenResult {
    kOk,
    kUnreachable,     // no connection and nothing in the cache's index
    kHttpError,       // the origin answered with an error status or a lie
    kIgnoresRanges,   // the origin answers a range request with the whole content
    kUnknownLength,   // the origin states no length
    kLengthMismatch,  // the cache could not take the content
    kBadUrl,          // not an http:// URL nor a readable file
    kStopped,         // the interrupt callback stopped it
};

}  // namespace localcache_engine
