# Finds the platform's own libutils and liblog, as Debian's android-libutils-dev
# and android-liblog-dev install them for Linux hosts: headers in an "android"
# folder of the include directory, libraries in an "android" folder of the
# (multiarch) library directory. Defines the imported targets
# localcache::libutils and localcache::liblog and sets
# localcache_android_FOUND; when something is missing,
# localcache_android_MISSING says what and which packages provide it.
#
# The project's CMakeLists.txt and the installed package configuration both use
# this file, so an installed android build finds the same libraries again.

set(localcache_android_packages "android-libutils-dev and android-liblog-dev")

find_path(LOCALCACHE_ANDROID_INCLUDE_DIR NAMES utils/String8.h
  PATH_SUFFIXES android
  DOC "Include directory of the platform's libutils and liblog headers")
find_path(LOCALCACHE_ANDROID_LOG_INCLUDE_DIR NAMES android/log.h
  HINTS "${LOCALCACHE_ANDROID_INCLUDE_DIR}"
  PATH_SUFFIXES android
  DOC "Include directory of the platform's liblog header")
find_library(LOCALCACHE_ANDROID_UTILS_LIBRARY NAMES utils
  PATH_SUFFIXES android
  DOC "The platform's libutils")
find_library(LOCALCACHE_ANDROID_LOG_LIBRARY NAMES log
  PATH_SUFFIXES android
  DOC "The platform's liblog")

set(localcache_android_MISSING "")
foreach(variable LOCALCACHE_ANDROID_INCLUDE_DIR LOCALCACHE_ANDROID_LOG_INCLUDE_DIR
    LOCALCACHE_ANDROID_UTILS_LIBRARY LOCALCACHE_ANDROID_LOG_LIBRARY)
  if(NOT ${variable})
    list(APPEND localcache_android_MISSING ${variable})
  endif()
endforeach()

if(localcache_android_MISSING)
  string(REPLACE ";" ", " localcache_android_MISSING "${localcache_android_MISSING}")
  set(localcache_android_MISSING
    "the platform's libutils and liblog were not found (${localcache_android_MISSING} not set). Install the packages ${localcache_android_packages} (apt-get install android-libutils-dev android-liblog-dev), or set those cache variables.")
  set(localcache_android_FOUND FALSE)
  return()
endif()
set(localcache_android_FOUND TRUE)

# The directory of the libraries; a library or program linked against them
# keeps it as its run path, since the dynamic loader does not search it.
get_filename_component(localcache_android_LIBRARY_DIR "${LOCALCACHE_ANDROID_UTILS_LIBRARY}" DIRECTORY)

foreach(name utils log)
  string(TOUPPER ${name} upper)
  if(NOT TARGET localcache::lib${name})
    add_library(localcache::lib${name} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(localcache::lib${name} PROPERTIES
      IMPORTED_LOCATION "${LOCALCACHE_ANDROID_${upper}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${LOCALCACHE_ANDROID_INCLUDE_DIR};${LOCALCACHE_ANDROID_LOG_INCLUDE_DIR}")
  endif()
endforeach()
