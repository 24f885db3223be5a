// A readdir that fails on request, for the tests of a directory listing cut
// short. Include it in one source file of a test binary: its readdir takes the
// place of the C library's in that binary.
//
// While armed, readdir hands out gReaddirEntriesLeft more entries, then fails
// with EOVERFLOW as glibc's 32-bit readdir does for a directory cookie that
// does not fit its dirent (ext4 hands out 64-bit hashes). The entries handed
// out while armed are recorded in gReaddirListed.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>

#include <string>
#include <vector>

#include "Interpose.h"

namespace localcache_test {

inline bool gReaddirArmed = false;
inline int gReaddirEntriesLeft = 0;
inline std::vector<std::string> gReaddirListed;

}  // namespace localcache_test

extern "C" dirent* readdir(DIR* dir) {
    using namespace localcache_test;
    static auto realReaddir =
            reinterpret_cast<dirent* (*)(DIR*)>(dlsym(RTLD_NEXT, LOCALCACHE_LIBC_SYMBOL(readdir)));
    if (gReaddirArmed && gReaddirEntriesLeft-- <= 0) {
        errno = EOVERFLOW;
        return nullptr;
    }
    dirent* entry = realReaddir(dir);
    if (gReaddirArmed && entry != nullptr) gReaddirListed.push_back(entry->d_name);
    return entry;
}
