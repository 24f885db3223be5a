// localcache_inspect: reports the state of a cache directory without changing
// any file: the contents the index file lists, the span files of each content,
// the total against the budget, and the files the next start-up would delete,
// with the reason.
//
// The prediction follows the library's start-up: the index is read with the
// library's own reader (IndexFileReader), and the directory is walked in the
// order readdir yields it, as the start-up scan walks it, including the
// evictions of a scan that goes over the budget. Like the library, it follows
// no link: the index file is opened with the library's openOwnFile, a link or
// a second name is reported as what the cache drops, and what it points at is
// not read. An entry that others than the cache's owner may write (the cache
// directory itself, a span file, the index, the validators file) is reported
// too: a replay serves cached bytes with no network.

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "LocalCache.h"
#include "ToolSupport.h"

namespace {

using localcache_tools::formatBytes;
using localcache_support::RangeSet;

const char kUsage[] =
        "usage: localcache_inspect [--dir DIR]\n"
        "\n"
        "Reports the state of a cache directory and changes no file: the contents the\n"
        "index file lists with their sizes, the span files of each content ordered by\n"
        "position (length and age), the total against the 100 MiB budget, and the\n"
        "files the next start-up would delete, with the reason: a name that does not\n"
        "parse, a key the index does not list, a duplicate position, or an eviction\n"
        "because the span files add up to more than the budget. Links are not followed:\n"
        "a symbolic or hard link in the directory is listed as an entry the cache\n"
        "drops. The directory, a span file, the index or the validators file that\n"
        "others may write (group- or world-writable, or owned by another user than\n"
        "the directory's owner) is noted.\n"
        "\n"
        "options:\n"
        "  --dir DIR   inspect DIR, for example a device's cache pulled with\n"
        "              adb pull /data/misc/media/ (default: the cache directory\n"
        "              compiled into the library)\n"
        "  --help      show this text\n"
        "\n"
        "Exit status: 0 after a report, 1 when the directory cannot be read, 2 on bad\n"
        "options.\n";

// Why the library would not use a directory entry as its own file, from the
// entry itself (lstat): empty for a regular file with one name.
const char kSymbolicLink[] = "a symbolic link, which the cache does not follow";

// The order of the tests matters: a directory usually has a link count above one, so the type is
// settled before the names are counted. The link test works only on a stat that did not follow the
// link.
std::string describeForeignEntry(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return kSymbolicLink;
    if (!S_ISREG(st.st_mode)) return "no regular file";
    if (st.st_nlink != 1) {
        return "a hard link (" + std::to_string(static_cast<unsigned long long>(st.st_nlink)) +
               " names), whose bytes the cache does not use";
    }
    return std::string();
}

// Who besides the cache's owner may write an entry, from its own status
// (lstat): empty when nobody may. A symbolic link's mode says nothing, and
// the link is reported as one.
std::string describeWriters(const struct stat& st, uid_t owner, const char* ownerName) {
    if (S_ISLNK(st.st_mode)) return std::string();
    std::string writers;
    if (st.st_uid != owner) {
        writers = "owned by uid " + std::to_string(static_cast<unsigned long long>(st.st_uid)) +
                  ", not by " + ownerName + " (uid " +
                  std::to_string(static_cast<unsigned long long>(owner)) + ")";
    }
    const bool group = (st.st_mode & S_IWGRP) != 0;
    const bool world = (st.st_mode & S_IWOTH) != 0;
    if (group || world) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (!writers.empty()) writers += ", ";
        writers += std::string("mode ") + mode + ", " +
                   (group && world ? "group- and world-writable"
                                   : group ? "group-writable" : "world-writable");
    }
    return writers;
}

// The owner of the files of a cache: the user who owns its directory.
uid_t gCacheOwner = 0;

std::string describeFileWriters(const struct stat& st) {
    return describeWriters(st, gCacheOwner, "the directory's owner");
}

struct IndexReport {
    bool present = false;
    std::string refused;  // why the library loads nothing from the file that is there
    std::string writers;  // who else may write it
    int64_t fileBytes = 0;
    // The number from the index's first line as the reader gives it. It is kept apart from
    // records.size(), so the report can show both when they differ.
    uint64_t count = 0;
    // Keeps repeated keys, so the printed list shows each record that was read, while contents
    // holds a key once.
    std::vector<std::pair<uint64_t, int64_t>> records;  // in file order
    std::map<uint64_t, int64_t> contents;               // what the start-up keeps
    std::vector<std::string> notes;
};

IndexReport readIndex(const std::string& path) {
    IndexReport report;
    // Opened as the library opens it, and judged by what was opened.
    struct stat st;
    int fd = android::openOwnFile(path.c_str(), O_RDONLY, 0, &st);
    if (fd < 0) {
        if (errno == ELOOP) {
            report.present = true;
            report.refused = kSymbolicLink;
        } else if (errno == EPERM) {
            report.present = true;
            report.refused = st.st_mode != 0 ? describeForeignEntry(st) : "it cannot be examined";
        }
        return report;
    }
    report.present = true;
    report.writers = describeFileWriters(st);
    // A failed read ends the text, as it ends load()'s.
    std::string text;
    localcache_support::readAll(fd, &text);
    close(fd);
    report.fileBytes = static_cast<int64_t>(text.size());
    // The library's own record reader, so the report follows load() byte for
    // byte.
    android::IndexRecordReader records(text.data(), text.size());
    report.count = records.getCount();
    if (!records.hasCount()) {
        report.notes.push_back(
                "the first line is not a count the library can read: it loads no content");
    }
    uint64_t key;
    int64_t size;
    while (records.readRecord(&key, &size)) {
        report.records.emplace_back(key, size);
        if (!report.contents.emplace(key, size).second) {
            report.notes.push_back("key " + std::to_string(key) + " is listed again in record " +
                                   std::to_string(records.getNumRead()) +
                                   ": the first size is kept");
        }
    }
    if (records.getUnreadRecord() != 0) {
        report.notes.push_back("record " + std::to_string(records.getUnreadRecord()) +
                               " cannot be read: the library stops loading there");
    }
    return report;
}

// A span file met by the simulated start-up scan.
struct Entry {
    std::string name;
    localcache_tools::SpanName span;
    int64_t fileSize = -1;
    bool parsed = false;
    std::string deleteReason;  // empty when the start-up keeps it
    std::string foreign;       // why the cache does not use the entry as a span file
    std::string writers;       // who else may write it
};

// Whole seconds and minutes are cut off, not rounded: 119 s gives "1 min". Hours and days keep one
// decimal: 5400 s gives "1.5 h" and 129600 s gives "1.5 d".
std::string formatAge(int64_t nowMicros, int64_t stampMicros) {
    // Without this test a stamp ahead of the clock would give a negative difference, land in the
    // first branch and print as negative seconds.
    if (stampMicros > nowMicros) return "future";
    int64_t seconds = (nowMicros - stampMicros) / 1000000;
    char text[32];
    if (seconds < 60) {
        snprintf(text, sizeof(text), "%lld s", static_cast<long long>(seconds));
    } else if (seconds < 3600) {
        snprintf(text, sizeof(text), "%lld min", static_cast<long long>(seconds / 60));
    } else if (seconds < 86400) {
        snprintf(text, sizeof(text), "%.1f h", static_cast<double>(seconds) / 3600);
    } else {
        snprintf(text, sizeof(text), "%.1f d", static_cast<double>(seconds) / 86400);
    }
    return text;
}

// "CachedAVIO.validators.<pid>.tmp", or the one name of an older build.
bool isValidatorsTemporary(const std::string& name) {
    const std::string prefix = "CachedAVIO.validators.";
    const std::string suffix = ".tmp";
    if (name == prefix + "tmp") return true;
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::string describeOther(const std::string& dir, const std::string& name) {
    struct stat st;
    std::string foreign =
            lstat((dir + name).c_str(), &st) == 0 ? describeForeignEntry(st) : std::string();
    if (name == "CachedContents.index") {
        return foreign.empty() ? "the index file" : foreign + "; the next save replaces it";
    }
    if (name == "CachedContents.index.tmp") {
        return foreign.empty() ? "left by an interrupted index save; the next save replaces it"
                               : foreign + "; the next save removes it first";
    }
    if (name == "CachedAVIO.validators") {
        std::string writers = foreign.empty() ? describeFileWriters(st) : std::string();
        return foreign.empty() ? "the engine's validators" +
                                         (writers.empty() ? "" : "; others may write it: " + writers)
                               : foreign + "; the engine reads nothing from it, and its next "
                                           "save replaces it";
    }
    if (isValidatorsTemporary(name)) {
        return "left by an interrupted validators save; the next save removes it";
    }
    return "not a span file";
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = android::kCacheDirectory;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--dir" && i + 1 < argc && argv[i + 1][0] != '\0') {
            dir = argv[++i];
            if (dir.back() != '/') dir += '/';
        } else {
            fprintf(stderr,
                    "localcache_inspect: %s: unknown option or missing value (try --help)\n",
                    arg.c_str());
            return 2;
        }
    }

    std::vector<std::string> names;
    if (!localcache_support::listDirectory(dir, &names)) {
        fprintf(stderr, "localcache_inspect: %s cannot be read: %s\n", dir.c_str(),
                strerror(errno));
        return 1;
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowMicros = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;

    printf("cache directory %s (read only; no file is changed)\n", dir.c_str());
    struct stat dirStatus;
    if (stat(dir.c_str(), &dirStatus) == 0) {
        gCacheOwner = dirStatus.st_uid;
        // Whose the directory should be is the player's to say; the user who
        // inspects it stands for the player, unless that is root.
        uid_t self = geteuid();
        std::string writers =
                describeWriters(dirStatus, self == 0 ? dirStatus.st_uid : self, "this user");
        if (!writers.empty()) {
            printf("note: others may write the cache directory: %s\n", writers.c_str());
        }
    }
    printf("\n");
    IndexReport index = readIndex(dir + "CachedContents.index");
    if (!index.present) {
        printf("no index file: the next start-up knows no content and deletes every span file\n");
    } else if (!index.refused.empty()) {
        printf("index file CachedContents.index: %s: the next start-up loads no content from "
               "it and deletes every span file\n",
               index.refused.c_str());
    } else {
        printf("index file CachedContents.index: %lld bytes, count %" PRIu64
               ", %zu record%s read\n",
               static_cast<long long>(index.fileBytes), index.count, index.records.size(),
               index.records.size() == 1 ? "" : "s");
        if (!index.records.empty()) printf("  %20s  %s\n", "content key", "size");
        for (const auto& record : index.records) {
            printf("  %20" PRIu64 "  %lld (%s)\n", record.first,
                   static_cast<long long>(record.second), formatBytes(record.second).c_str());
        }
        if (!index.writers.empty()) {
            printf("  note: others may write it: %s\n", index.writers.c_str());
        }
        for (const std::string& note : index.notes) printf("  note: %s\n", note.c_str());
    }

    // The start-up scan, walked over the names in listing order.
    std::map<uint64_t, int64_t> contents = index.contents;
    std::map<uint64_t, std::map<int64_t, size_t>> held;        // key -> position -> entry
    std::set<std::tuple<int64_t, uint64_t, int64_t>> evictor;  // time, key, position
    std::map<std::tuple<int64_t, uint64_t, int64_t>, size_t> evictorEntries;
    int64_t evictorBytes = 0;
    std::vector<Entry> entries;
    std::vector<std::string> others;
    std::vector<std::string> scanNotes;
    for (const std::string& name : names) {
        if (name.find(".span") == std::string::npos) {
            others.push_back(name);
            continue;
        }
        Entry entry;
        entry.name = name;
        struct stat st;
        if (lstat((dir + name).c_str(), &st) == 0) {
            entry.foreign = describeForeignEntry(st);
            entry.writers = describeFileWriters(st);
            if (entry.foreign.empty()) entry.fileSize = st.st_size;
        }
        int64_t end;
        entry.parsed = localcache_tools::parseSpanName(name.c_str(), &entry.span) &&
                       entry.span.length >= 0 &&
                       !__builtin_add_overflow(entry.span.position, entry.span.length, &end);
        size_t at = entries.size();
        entries.push_back(entry);
        Entry& e = entries.back();
        if (!e.parsed) {
            e.deleteReason = "the name does not parse";
            continue;
        }
        if (contents.count(e.span.key) == 0) {
            e.deleteReason = "key " + std::to_string(e.span.key) + " is not in the index";
            continue;
        }
        auto& positions = held[e.span.key];
        auto same = positions.find(e.span.position);
        if (same != positions.end()) {
            e.deleteReason = "duplicate: " + entries[same->second].name + " holds position " +
                             std::to_string(e.span.position);
            continue;
        }
        positions[e.span.position] = at;
        auto id = std::make_tuple(e.span.lastAccessTimeStamp, e.span.key, e.span.position);
        evictor.insert(id);
        evictorEntries[id] = at;
        evictorBytes += e.span.length;
        if (evictorBytes > android::kMaxCacheBytes && !evictor.empty()) {
            size_t victim = evictorEntries[*evictor.begin()];
            Entry& v = entries[victim];
            evictorEntries.erase(*evictor.begin());
            evictor.erase(evictor.begin());
            evictorBytes -= v.span.length;
            v.deleteReason = "evicted: the span files loaded so far exceed the " +
                             formatBytes(android::kMaxCacheBytes) + " budget";
            held[v.span.key].erase(v.span.position);
            if (held[v.span.key].empty()) {
                contents.erase(v.span.key);
                scanNotes.push_back("content " + std::to_string(v.span.key) +
                                    " loses its last span and leaves the index");
            }
        }
    }

    // Each content of the index with its span files, ordered by position.
    int64_t keptBytes = 0;
    size_t keptFiles = 0;
    for (const auto& content : index.contents) {
        std::vector<const Entry*> spans;
        for (const Entry& e : entries) {
            if (e.parsed && e.span.key == content.first) spans.push_back(&e);
        }
        std::sort(spans.begin(), spans.end(), [](const Entry* a, const Entry* b) {
            return a->span.position != b->span.position ? a->span.position < b->span.position
                                                        : a->name < b->name;
        });
        RangeSet cached;
        int64_t bytes = 0;
        for (const Entry* e : spans) {
            if (!e->deleteReason.empty()) continue;
            cached.add(e->span.position, e->span.position + e->span.length);
            bytes += e->span.length;
            ++keptFiles;
        }
        keptBytes += bytes;
        printf("\ncontent %" PRIu64 ": size %s, %zu span file%s, %s cached\n", content.first,
               formatBytes(content.second).c_str(), spans.size(), spans.size() == 1 ? "" : "s",
               formatBytes(bytes).c_str());
        printf("  [%s]\n", localcache_tools::drawBar(content.second, cached).c_str());
        if (spans.empty()) continue;
        printf("  %20s %12s %8s  %s\n", "position", "length", "age", "file");
        for (const Entry* e : spans) {
            std::string note;
            if (!e->deleteReason.empty()) {
                note = "  (deleted at start-up)";
            } else if (!e->foreign.empty()) {
                note = "  (damaged: " + e->foreign +
                       "; removed at its first access, what it points at is left alone)";
            } else if (e->fileSize != e->span.length) {
                note = e->fileSize < 0
                               ? "  (damaged: no regular file)"
                               : "  (damaged: the file holds " + std::to_string(e->fileSize) +
                                         " bytes; removed at its first access)";
            }
            if (!e->writers.empty()) note += "  (others may write it: " + e->writers + ")";
            printf("  %20lld %12lld %8s  %s%s\n", static_cast<long long>(e->span.position),
                   static_cast<long long>(e->span.length),
                   formatAge(nowMicros, e->span.lastAccessTimeStamp).c_str(), e->name.c_str(),
                   note.c_str());
        }
    }

    printf("\ntotal: %zu span files kept, %s of the %s budget (%.1f %%)\n", keptFiles,
           formatBytes(keptBytes).c_str(), formatBytes(android::kMaxCacheBytes).c_str(),
           100.0 * static_cast<double>(keptBytes) / static_cast<double>(android::kMaxCacheBytes));

    size_t deletions = 0;
    for (const Entry& e : entries) deletions += e.deleteReason.empty() ? 0 : 1;
    if (deletions == 0) {
        printf("\nthe next start-up deletes no file\n");
    } else {
        printf("\nthe next start-up would delete %zu file%s:\n", deletions,
               deletions == 1 ? "" : "s");
        for (const Entry& e : entries) {
            if (!e.deleteReason.empty()) {
                printf("  %s  %s\n", e.name.c_str(), e.deleteReason.c_str());
            }
        }
    }
    for (const std::string& note : scanNotes) printf("  note: %s\n", note.c_str());
    if (!others.empty()) {
        printf("\nother files, passed over by the start-up scan:\n");
        std::sort(others.begin(), others.end());
        for (const std::string& name : others) {
            printf("  %s  %s\n", name.c_str(), describeOther(dir, name).c_str());
        }
    }
    return 0;
}
