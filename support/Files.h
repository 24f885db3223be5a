// Files and directories for the tools and the tests: reading and writing
// whole files, listing, creating and removing directories. Plain POSIX calls,
// no framework; every helper says what it returns when a call fails.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace localcache_support {

// Whether anything has the name (a link counts, whatever it points at).
inline bool fileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The size of what the path names, following a link; -1 when stat fails.
inline long long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Writes every byte to fd; false when a write fails.
inline bool writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool writeAll(int fd, const std::string& bytes) {
    return writeAll(fd, bytes.data(), bytes.size());
}

// Appends what fd holds from its offset on to *bytes; false when a read fails.
inline bool readAll(int fd, std::string* bytes) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes->append(buffer, static_cast<size_t>(n));
    }
}

// Creates or replaces the file with these bytes.
inline bool writeFile(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes);
    return close(fd) == 0 && ok;
}

// Sets *bytes to the file's bytes; false (and no bytes) when it does not open.
inline bool readFile(const std::string& path, std::string* bytes) {
    bytes->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    readAll(fd, bytes);
    close(fd);
    return true;
}

// The file's bytes; empty when it does not open.
inline std::string readFile(const std::string& path) {
    std::string bytes;
    readFile(path, &bytes);
    return bytes;
}

// The entry names of dir without "." and "..", in the order readdir yields
// them, which is the order the start-up scan meets them. False, with errno
// set, when the directory cannot be opened or read to its end.
inline bool listDirectory(const std::string& dir, std::vector<std::string>* names) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return false;
    while (true) {
        errno = 0;
        dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    int error = errno;
    closedir(listing);
    errno = error;
    return error == 0;
}

// The names in a directory, sorted, without "." and ".."; what could be
// listed when the listing fails part way.
inline std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    listDirectory(dir, &names);
    std::sort(names.begin(), names.end());
    return names;
}

// Removes a file or a whole directory tree; a missing path is no error.
inline void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : listDir(path)) removeTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The mode of a cache directory a tool creates, whatever the umask: only its
// owner may add, rename or delete the files whose bytes a replay serves.
constexpr mode_t kCacheDirectoryMode = 0700;

// Creates dir and its parents when missing: the parents 0755 (less the
// umask), dir itself kCacheDirectoryMode exactly; a directory that was there
// keeps its mode. Returns whether dir is now a directory.
inline bool makeDirectories(const std::string& dir) {
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (mkdir(path.c_str(), kCacheDirectoryMode) == 0) {
        // The umask may have taken bits. Through a descriptor of the new
        // directory itself, not a link that took its name since.
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        bool set = fd >= 0 && fchmod(fd, kCacheDirectoryMode) == 0;
        if (fd >= 0) close(fd);
        if (!set) return false;
    } else if (errno != EEXIST) {
        return false;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder that holds the directory dir (which ends with '/'), with its
// '/': "/a/b/" for "/a/b/cache/"; empty, the working directory, when dir has
// one part.
inline std::string parentDirectory(const std::string& dir) {
    std::string path = dir;
    if (!path.empty() && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace localcache_support
