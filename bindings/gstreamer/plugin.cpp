// The plugin "localcache": the element localcachesrc (LocalCacheSrc.h).

#include <gst/gst.h>

#include "LocalCacheSrc.h"

// The package GST_PLUGIN_DEFINE names as the plugin's.
#define PACKAGE "localcache"

namespace {

gboolean initPlugin(GstPlugin* plugin) {
    return localcache_src_register(plugin);
}

}  // namespace

// The project states no license of its own: "unknown" is the word GStreamer
// takes for that.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, localcache,
                  "Plays http(s) contents through the on-disk local cache", initPlugin,
                  LOCALCACHE_VERSION, "unknown", "localcache", "localcache")
