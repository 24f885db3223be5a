// LocalCacheSrc ("localcachesrc"): a GStreamer source element that reads an
// http:// or https:// content through the on-disk cache, on the engine's
// CachedSource (CachedBaseSrc.h makes every call into it).
//
// Contract:
// - A GstBaseSrc in bytes: random access in pull mode (its size, seekable,
//   reads by offset and length, each buffer whole but at the content's end),
//   and basesrc's push mode where a pipeline asks for it. It opens the content
//   when it starts, which waits for the origin's first response head, or for
//   nothing when the cache holds the content. A start and stop that basesrc
//   makes to answer a query before the element is PAUSED leave the content
//   open for the play's start; the play ends, and the cache closes, in the
//   change from PAUSED to READY (or to NULL, for a content never played).
// - Its URIs are "localcache+http://..." and "localcache+https://..." (scheme
//   in any case): the URL after "localcache+" is the content's, and the
//   cache's key, so this element and the FFmpeg player share what they
//   cached. A scheme of its own, not a rank above souphttpsrc's: with the
//   plugin installed, every other program on the device plays its http(s)
//   URLs as before, through souphttpsrc (live streams with no length,
//   adaptive streams' playlists and segments, a browser's media, programs
//   that set souphttpsrc's own properties in source-setup), and none of them
//   fills the one cache directory or its budget, or fails where souphttpsrc
//   plays; a user puts a content through the cache by naming it so. Its rank
//   (primary) counts only among elements of these schemes: playbin and
//   gst-play-1.0 take it for them.
// - Properties:
//     location    the content's http:// or https:// URL (a local file's path
//                 reads the file through the cache)
//     ca-file     certificates to trust for https://, else the system's
//     keep-files  at stop, leave the cache's files as a killed process
//                 leaves them (false: the cache is closed, deleting them)
//     limit-rate  at most this many bytes a second in each transfer (0: no
//                 limit), as the player's --limit-rate; these three are set
//                 in NULL or READY only
//     stats       read-only: a GstStructure "localcache-stats" of the
//                 engine's counts (CachedBaseSrc::newStatsStructure()),
//                 current after each read, from any thread; after the play
//                 ends, those of its end
// - Errors are posted as GStreamer errors of the resource domain with the
//   engine's message as their text (no URL secret in it): at start
//   GST_RESOURCE_ERROR_NOT_FOUND (a URL the engine refuses, no file) or
//   GST_RESOURCE_ERROR_OPEN_READ (the origin's answer, the cache), then
//   GST_RESOURCE_ERROR_READ for a read that fails (a lie, a stall the engine
//   gives up on, the content changed: stats' "content-changed" is then
//   true, and a new play from READY reads the new bytes). What the user
//   should know of a play that goes on (offline, the origin ignores ranges)
//   is posted as a warning.
// - unlock (a flushing seek, a stop) ends a read waiting for the origin at
//   once; the next read after unlock_stop reads on.
#pragma once

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define LOCALCACHE_TYPE_SRC (localcache_src_get_type())
G_DECLARE_FINAL_TYPE(LocalCacheSrc, localcache_src, LOCALCACHE, SRC, GstBaseSrc)

// Registers "localcachesrc" with the plugin (null: statically, as a test does).
gboolean localcache_src_register(GstPlugin* plugin);

G_END_DECLS
