/*
 * Turns the figures of a finished play into text, for a terminal and for a JSON file. A getter in
 * one of the two field tables reads a raw figure and wraps it in a Value, where a negative count
 * or number becomes "not measured"; toJson() or toText() then renders that Value. printSummary()
 * writes the run's lines by hand and calls printTable() twice, each time with a pointer to the
 * Column member that selects the fields to show. writeJson() walks both field tables into one
 * string and writes it in a single call. Both entry points take the report as const, so they can
 * run in either order.
 */
#include "Report.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>

#include "Files.h"
#include "LocalCache.h"
#include "ToolSupport.h"

namespace localcache_play {
namespace {

using localcache_engine::SourceStats;
using localcache_tools::formatBytes;

// A figure as the report writes it.
struct Value {
    // Says which of the members below holds the figure. The others keep their defaults, and the
    // renderers do not look at them.
    enum class Kind { kNone, kCount, kNumber, kFlag, kText };
    Kind kind = Kind::kNone;
    int64_t count = 0;
    double number = 0;
    int digits = 0;  // kNumber: the JSON's decimals
    bool flag = false;
    std::string text;
};

// A count; not measured when negative.
Value count(int64_t value) {
    Value v;
    // The comma makes both assignments depend on the if: a negative value leaves the kind at
    // kNone. Zero is a measured count and shows as 0.
    if (value >= 0) v.kind = Value::Kind::kCount, v.count = value;
    return v;
}

// A number written with `digits` decimals in the JSON; not measured when
// negative.
Value number(double value, int digits) {
    Value v;
    // A NaN fails this comparison too, so it ends as null and not as a word that JSON does not
    // know.
    if (value >= 0) v.kind = Value::Kind::kNumber, v.number = value, v.digits = digits;
    return v;
}

// A flag has no "not measured" state: false is written as false.
Value flag(bool value) {
    Value v;
    v.kind = Value::Kind::kFlag;
    v.flag = value;
    return v;
}

Value text(const std::string& value) {
    Value v;
    v.kind = Value::Kind::kText;
    v.text = value;
    return v;
}

// Quotes and escapes a string for JSON. The loop variable is unsigned so that the bytes of a UTF-8
// character, 0x80 and up, pass through unchanged; as a signed char they would be negative and fall
// into the control-character branch.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Fixed notation without an exponent. A wall-clock time of 1700000000.5 with 6 digits gives
// 1700000000.500000, 17 characters; a text of more than 47 would be cut.
std::string formatNumber(double value, int digits) {
    char out[48];
    snprintf(out, sizeof(out), "%.*f", digits, value);
    return out;
}

std::string toJson(const Value& value) {
    switch (value.kind) {
        case Value::Kind::kNone:
            return "null";
        case Value::Kind::kCount:
            return std::to_string(value.count);
        case Value::Kind::kNumber:
            return formatNumber(value.number, value.digits);
        case Value::Kind::kFlag:
            return value.flag ? "true" : "false";
        case Value::Kind::kText:
            return jsonString(value.text);
    }
    // Every kind returns inside the switch; this line covers a value outside the enum and gives
    // the function a return on all paths.
    return "null";
}

// Where a figure shows in one of the summary's tables of segments.
struct Column {
    const char* top = nullptr;  // the heading's two lines; null: not in this table
    const char* bottom = "";
    int width = 0;         // negative: aligned left
    bool bytes = false;    // a count of bytes, for people (formatBytes)
    int digits = 0;        // a number's decimals
    char separator = ' ';  // '/': right after the column before, under its heading
};

// This builder and the three after it fill Column by position, so a change in the order of its
// members has to be made in each of them too. Members left out take their defaults.
constexpr Column countColumn(const char* top, const char* bottom, int width) {
    return {top, bottom, width};
}

constexpr Column bytesColumn(const char* top, const char* bottom, int width) {
    return {top, bottom, width, true};
}

constexpr Column numberColumn(const char* top, const char* bottom, int width, int digits) {
    return {top, bottom, width, false, digits};
}

// A count written as "<before>/<this>", left-aligned in width.
constexpr Column joinedColumn(int width) {
    // The headings are empty strings and not null: a null top would drop the field from the table.
    // The negative width keeps the figure against the slash, so 3 dropped and 12 finished in
    // widths 4 and 3 read "   3/12 ".
    return {"", "", -width, false, 0, '/'};
}

// The decimals come from the column, not from the Value, whose digits are for the JSON. A first
// packet after 0.123456 s is thus 0.12 in the table of reads and 0.123 in the user's.
std::string toText(const Value& value, const Column& column) {
    switch (value.kind) {
        case Value::Kind::kNone:
            return "-";
        case Value::Kind::kCount:
            return column.bytes ? formatBytes(value.count) : std::to_string(value.count);
        case Value::Kind::kNumber:
            return formatNumber(value.number, column.digits);
        case Value::Kind::kFlag:
            return value.flag ? "yes" : "no";
        case Value::Kind::kText:
            return value.text;
    }
    return "-";
}

// One of the engine's counts.
template <int64_t SourceStats::*kCount>
Value engineCount(const Segment& s) {
    // A segment without engine counts passes -1, which count() turns into "not measured"; a plain
    // 0 would claim that nothing was read.
    return count(s.io ? (*s.io).*kCount : -1);
}

template <int64_t Segment::*kCount>
Value segmentCount(const Segment& s) {
    // The segment's own defaults decide what an unset count shows: stalls starts at -1 and gives
    // null, packets starts at 0 and gives 0.
    return count(s.*kCount);
}

// Seconds, with kDigits decimals in the JSON.
template <double Segment::*kSeconds, int kDigits>
Value segmentSeconds(const Segment& s) {
    return number(s.*kSeconds, kDigits);
}

Value label(const Segment& s) {
    return text(s.label);
}

// A seek's latency: from the seek to its first packet.
Value seekLatency(const Segment& s) {
    // A pass has a seek of -1 and gives no latency, though its first packet was timed. A seek to 0
    // counts as a seek, and one that never got a packet still holds -1 and is not measured either.
    return number(s.seek >= 0 ? s.firstPacketSeconds : -1, 6);
}

// The cache's span renames (one per cache read and one per cache write) per
// MiB served to the demuxer.
Value renamesPerMib(const Segment& s) {
    if (!s.io) return Value();
    int64_t served = s.io->cacheBytes + s.io->fetchedServed;
    // With nothing served there is no size to divide by, so the rate is given as 0.
    if (served <= 0) return number(0, 3);
    // 40 cache reads and 24 cache writes over 32 MiB served give 64 / 32 = 2.000.
    return number(static_cast<double>(s.io->cacheReads + s.io->cacheWrites) /
                          (static_cast<double>(served) / (1024.0 * 1024.0)),
                  3);
}

// One row makes a figure appear in the JSON; a Column with a top heading also puts it in that
// table. The getter is a plain function pointer, which is why the engine and segment getters are
// templates over a member pointer: each member gets a function of its own.
struct SegmentField {
    const char* key;  // the figure's one name
    Value (*get)(const Segment&);
    Column reads = {};  // the summary's table of reads
    Column user = {};   // the summary's table of what the user feels
};

// Every figure of a segment. The summary's tables show theirs in this order.
const SegmentField kSegmentFields[] = {
        {"label", label},
        {"seek", segmentSeconds<&Segment::seek, 3>},
        {"seek_at", segmentSeconds<&Segment::seekAt, 3>},
        {"packets", segmentCount<&Segment::packets>, countColumn("packets", "", 9)},
        {"cache_bytes", engineCount<&SourceStats::cacheBytes>, bytesColumn("from cache", "", 11)},
        {"origin_bytes", engineCount<&SourceStats::originBytes>,
         bytesColumn("from origin", "", 11)},
        {"origin_requests", engineCount<&SourceStats::originRequests>,
         countColumn("requests", "", 9)},
        {"seconds", segmentSeconds<&Segment::seconds, 6>, numberColumn("seconds", "", 8, 2)},
        {"first_packet_seconds", segmentSeconds<&Segment::firstPacketSeconds, 6>,
         numberColumn("first", "packet s", 8, 2), numberColumn("first", "packet s", 8, 3)},
        {"renames_per_mib", renamesPerMib, numberColumn("renames", "per MiB", 9, 2)},
        {"largest_window", engineCount<&SourceStats::largestWindow>,
         bytesColumn("window", "largest", 10)},
        {"dropped_responses", engineCount<&SourceStats::droppedResponses>,
         countColumn("dropped", "finished", 4)},
        {"finished_responses", engineCount<&SourceStats::finishedResponses>, joinedColumn(3)},
        {"seek_latency_seconds", seekLatency, {}, numberColumn("seek", "latency s", 9, 3)},
        {"stalls", segmentCount<&Segment::stalls>, {}, countColumn("stalls", "", 7)},
        {"stall_seconds",
         segmentSeconds<&Segment::stallSeconds, 6>,
         {},
         numberColumn("stalled", "s", 8, 2)},
        {"link_bytes", segmentCount<&Segment::linkBytes>, {}, bytesColumn("link", "received", 12)},
        {"frames", segmentCount<&Segment::frames>},
        {"fetched_bytes_served", engineCount<&SourceStats::fetchedServed>},
        {"refetched_bytes", engineCount<&SourceStats::refetchedBytes>},
        {"cache_reads", engineCount<&SourceStats::cacheReads>},
        {"cache_writes", engineCount<&SourceStats::cacheWrites>},
        {"parked_responses", engineCount<&SourceStats::parkedResponses>},
        {"cut_responses", engineCount<&SourceStats::cutResponses>},
        {"retried_requests", engineCount<&SourceStats::retriedRequests>},
        {"moved_requests", engineCount<&SourceStats::movedRequests>},
        {"hop_requests", engineCount<&SourceStats::hopRequests>},
        {"stalled_responses", engineCount<&SourceStats::stalledResponses>},
        {"started_at", segmentSeconds<&Segment::startedAt, 6>},
};

// There is no Column here: a figure added to this table reaches the JSON alone, and printSummary()
// needs a line of its own for it.
struct RunField {
    const char* key;
    Value (*get)(const PlayReport&);
};

// Every figure of the run but its segments ("passes"), which come last.
const RunField kRunFields[] = {
        {"url", [](const PlayReport& r) { return text(r.name); }},
        {"mode", [](const PlayReport& r) { return text(getModeName(r.mode)); }},
        {"length", [](const PlayReport& r) { return count(r.length); }},
        {"notice", [](const PlayReport& r) { return text(r.notice); }},
        {"offline", [](const PlayReport& r) { return flag(r.offline); }},
        {"cache_directory", [](const PlayReport&) { return text(android::kCacheDirectory); }},
        {"realtime", [](const PlayReport& r) { return flag(r.realtime); }},
        {"buffer_seconds", [](const PlayReport& r) { return number(r.bufferSeconds, 3); }},
        {"start_buffer_seconds",
         [](const PlayReport& r) { return number(r.startBufferSeconds, 3); }},
        {"cpu_seconds", [](const PlayReport& r) { return number(r.usage.cpuSeconds, 3); }},
        {"peak_rss_kib", [](const PlayReport& r) { return count(r.usage.peakRssKib); }},
        {"caching", [](const PlayReport& r) { return flag(r.caching); }},
        {"cached_at_open", [](const PlayReport& r) { return count(r.cachedAtOpen); }},
        {"evictions", [](const PlayReport& r) { return count(r.evictions); }},
        {"evicted_bytes", [](const PlayReport& r) { return count(r.evictedBytes); }},
        {"peak_disk_bytes", [](const PlayReport& r) { return count(r.peakDiskBytes); }},
};

// The summary's table of segments: the fields with a column there, found by
// `which` (SegmentField::reads or ::user).
void printTable(const std::vector<Segment>& segments, Column SegmentField::*which) {
    int width =
            14;  // the labels' column: a --seek's ("seek 1000.0 s") fits, a longer one widens it
    for (const Segment& s : segments) width = std::max(width, static_cast<int>(s.label.size()));
    // The headings: a joined column widens the heading of the one before.
    std::vector<Column> headings;
    for (const SegmentField& field : kSegmentFields) {
        const Column& column = field.*which;
        if (column.top == nullptr) continue;
        // The test for an empty list keeps back() from being called on it when a joined column is
        // the first one shown.
        if (column.separator == ' ' || headings.empty()) {
            headings.push_back(column);
        } else {
            Column& before = headings.back();
            // The 1 is for the separator. Widths 4 and -3 merge into a heading of 4 + 1 + 3 = 8,
            // just what "finished" takes.
            before.width = std::abs(before.width) + 1 + std::abs(column.width);
        }
    }
    std::string top, bottom;
    for (const Column& heading : headings) {
        char cell[64];
        // The leading blank matches the separator that each unjoined cell gets in the rows below.
        // A heading is right-aligned even over a left-aligned column, since printf would read a
        // negative width as left alignment.
        snprintf(cell, sizeof(cell), " %*s", std::abs(heading.width), heading.top);
        top += cell;
        snprintf(cell, sizeof(cell), " %*s", std::abs(heading.width), heading.bottom);
        bottom += cell;
    }
    printf("\n  %-*s%s\n", width, "", top.c_str());
    printf("  %-*s%s\n", width, "", bottom.c_str());
    for (const Segment& s : segments) {
        std::string row;
        // The same fields in the same order, with the same ones skipped, as for the headings; a
        // different walk here would put figures under the wrong heading.
        for (const SegmentField& field : kSegmentFields) {
            const Column& column = field.*which;
            if (column.top == nullptr) continue;
            row += column.separator;
            std::string cell = toText(field.get(s), column);
            // A cell wider than its column is written whole and pushes the rest of the row to the
            // right. Without the floor of 0, a negative pad would become a huge string length.
            int pad = std::max(0, std::abs(column.width) - static_cast<int>(cell.size()));
            row += column.width < 0 ? cell + std::string(pad, ' ') : std::string(pad, ' ') + cell;
        }
        printf("  %-*s%s\n", width, s.label.c_str(), row.c_str());
    }
}

}  // namespace

void printSummary(const PlayReport& r) {
    printf("localcache_play: %s\n", r.name.c_str());
    // With no format, no open got as far as the content, and its length may still be -1, so the
    // whole line is left out.
    if (!r.format.empty()) {
        printf("  content          %s, %s, %u stream%s", formatBytes(r.length).c_str(),
               r.format.c_str(), r.streams, r.streams == 1 ? "" : "s");
        if (r.durationSeconds >= 0) printf(", %.1f s", r.durationSeconds);
        printf("\n");
    }
    switch (r.mode) {
        case Mode::kLocalCache:
            // Leaves the switch before the "cached at start" line, as cachedAtOpen is -1 without
            // caching.
            if (!r.caching) {
                printf("  read through     whole-content responses, not cached\n");
                break;
            }
            printf("  read through     the local cache\n");
            printf("  cached at start  %s of this content\n", formatBytes(r.cachedAtOpen).c_str());
            break;
        case Mode::kNoCache:
            printf("  read through     the origin directly (--no-cache)\n");
            break;
        case Mode::kFfmpegCache:
            printf("  read through     FFmpeg's cache: protocol\n");
            break;
        case Mode::kDirect:
            printf("  read through     the origin directly\n");
            break;
    }
    if (!r.notice.empty()) printf("  note             %s\n", r.notice.c_str());
    if (r.realtime) {
        printf("  played           in real time, buffer %.1f s, start buffer %.1f s\n",
               r.bufferSeconds, r.startBufferSeconds);
    }
    printTable(r.segments, &SegmentField::reads);
    // What the user feels, and what came over the link.
    printTable(r.segments, &SegmentField::user);
    printf("\n  run              %.2f s of CPU (user and system), peak RSS %lld KiB\n",
           r.usage.cpuSeconds, static_cast<long long>(r.usage.peakRssKib));
    if (r.mode == Mode::kFfmpegCache) {
        printf("\n  FFmpeg's cache file  %s on disk at the end\n",
               formatBytes(r.peakDiskBytes).c_str());
    }
    // The other modes have no engine counts to add up, so their summary ends here.
    if (r.mode != Mode::kLocalCache) return;
    int64_t cache = 0, served = 0, origin = 0, requests = 0;
    for (const Segment& s : r.segments) {
        if (!s.io) continue;
        cache += s.io->cacheBytes;
        // The same sum as in renamesPerMib(): bytes handed to the demuxer, from the cache or fresh
        // from a fetch. What the origin sent is kept apart in originBytes, and the two can differ.
        served += s.io->cacheBytes + s.io->fetchedServed;
        origin += s.io->originBytes;
        requests += s.io->originRequests;
    }
    // The ratio is of the summed bytes, so a long segment weighs more than a short one: 4 MiB of
    // 10 MiB in one and 0 of 30 MiB in another give 10.0 %, not the 20.0 % of their average.
    // Nothing served gives 0.0 %.
    printf("\n  from the cache   %s, hit ratio %.1f %%\n", formatBytes(cache).c_str(),
           served > 0 ? 100.0 * static_cast<double>(cache) / static_cast<double>(served) : 0.0);
    printf("  from the origin  %s in %lld requests\n", formatBytes(origin).c_str(),
           static_cast<long long>(requests));
    // Reading through the engine without caching still has origin totals, printed above, but no
    // evictions and no picture of the cache.
    if (!r.caching) return;
    printf("  evictions        %lld spans (%s); at most %s held\n",
           static_cast<long long>(r.evictions), formatBytes(r.evictedBytes).c_str(),
           formatBytes(r.peakDiskBytes).c_str());
    printf("\n  cache picture (# cached, + partly, . not cached):\n  %" PRIu64 " [%s] %s of %s\n",
           r.key, localcache_tools::drawBar(r.length, r.cached).c_str(),
           formatBytes(r.cached.total()).c_str(), formatBytes(r.length).c_str());
}

bool writeJson(const PlayReport& report, const std::string& path, std::string* error) {
    std::string out = "{";
    for (const RunField& field : kRunFields) {
        // The string holds just the opening brace before the first field, so a size above 1 means
        // that a comma is due.
        out += (out.size() > 1 ? ", " : "") + jsonString(field.key) + ": " +
               toJson(field.get(report));
    }
    out += ", \"passes\": [";
    // A run without segments skips the loop and leaves "passes" an empty array.
    for (size_t i = 0; i < report.segments.size(); ++i) {
        out += i == 0 ? "{" : ", {";
        for (const SegmentField& field : kSegmentFields) {
            // The range loop hands out references into the array, so comparing the address with
            // its start finds the first field, the one without a comma before it.
            out += (&field == kSegmentFields ? "" : ", ") + jsonString(field.key) + ": " +
                   toJson(field.get(report.segments[i]));
        }
        out += "}";
    }
    out += "]}\n";
    // The object is complete in memory before the path is touched. On failure the message is
    // stored through error, which therefore has to point to a string.
    if (!localcache_support::writeFile(path, out)) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace localcache_play
