// For a test binary that replaces a C library call (open, pread, readdir,
// fsync, unlink) with its own definition and reaches the C library's through
// dlsym(RTLD_NEXT, ...).
#pragma once

#include <dlfcn.h>

// The name under which the C library's own definition is found. With
// large-file support glibc binds open, pread, readdir and their kin to their
// "64" names, the replacement included; on 32-bit ABIs the plain ones take
// 32-bit offsets. Calls without a "64" twin (fsync, unlink) use their name.
#if defined(__USE_FILE_OFFSET64)
#define LOCALCACHE_LIBC_SYMBOL(name) #name "64"
#else
#define LOCALCACHE_LIBC_SYMBOL(name) #name
#endif
