# Shared by the toolchain files beside it: Debian's cross compiler for the
# target triple localcache_triple, with its sysroot /usr/<triple> as the only
# place where the target's libraries, headers and packages are looked for.
set(CMAKE_SYSTEM_NAME Linux)
set(localcache_sysroot /usr/${localcache_triple})

set(CMAKE_C_COMPILER ${localcache_triple}-gcc)
set(CMAKE_CXX_COMPILER ${localcache_triple}-g++)

set(CMAKE_FIND_ROOT_PATH ${localcache_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
