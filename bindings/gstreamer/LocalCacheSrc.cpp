// LocalCacheSrc: GObject's and basesrc's glue around CachedBaseSrc.

#include "LocalCacheSrc.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <new>
#include <string>

#include "CachedBaseSrc.h"
#include "MaskUrl.h"

// Settings come in through properties or the URI handler and wait under the object's lock. start()
// copies them and opens the core on the copy, fill() hands it each read of basesrc, and the core
// closes in stop() or in the change to NULL. No call into the core that may wait for the origin is
// made with the object's lock held, so properties can still be read meanwhile. Notices and errors
// of the core become messages on the bus, posted by the callback that met them.
GST_DEBUG_CATEGORY_STATIC(localcache_src_debug);
#define GST_CAT_DEFAULT localcache_src_debug

namespace {

constexpr char kSchemePrefix[] = "localcache+";
// Without the terminating zero: 11 characters, which locationOfUri() skips to reach the content's
// URL.
constexpr size_t kSchemePrefixLength = sizeof(kSchemePrefix) - 1;

// What a user sets; read and written under the object's lock.
struct Settings {
    // Its three parts are compared as one by isOpenOn(), so changing any of them between a query's
    // start and the play's makes start() open anew.
    localcache_gst::OpenTarget target;  // location, ca-file, limit-rate
    // Read again when the source closes, so a change made during the play still counts.
    bool keepFiles = false;
};

// GObject reserves the id 0, so PROP_0 only holds its place and the real ids start at 1.
enum {
    PROP_0,
    PROP_LOCATION,
    PROP_CA_FILE,
    PROP_KEEP_FILES,
    PROP_LIMIT_RATE,
    PROP_STATS,
};

GstStaticPadTemplate sSrcTemplate =
        GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

bool hasHttpScheme(const char* url) {
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// The content's URL a URI of the element's schemes names, its scheme in
// lower case (the cache's key is the URL as written); false for another URI.
bool locationOfUri(const char* uri, std::string* location) {
    // The null check comes first, as strncasecmp() may not be given a null pointer.
    if (uri == nullptr || strncasecmp(uri, kSchemePrefix, kSchemePrefixLength) != 0) return false;
    const char* url = uri + kSchemePrefixLength;
    if (!hasHttpScheme(url)) return false;
    std::string text(url);
    size_t schemeEnd = text.find(':');
    std::transform(text.begin(), text.begin() + schemeEnd, text.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    *location = text;
    return true;
}

}  // namespace

// GObject zeroes an instance and does not construct it: init constructs the
// C++ members in place and finalize destroys them.
struct _LocalCacheSrc {
    // Must stay the first member: GObject casts one pointer between the instance and its parent
    // type.
    GstBaseSrc parent;
    Settings settings;
    localcache_gst::CachedBaseSrc core;
};

// Declared ahead because the type definition below names it, while its body needs the callbacks
// defined further down.
static void localcache_src_uri_handler_init(gpointer iface, gpointer data);

// Also defines localcache_src_parent_class, through which finalize() and changeState() chain up.
// The code given here runs once, when the type is registered, so the debug category exists before
// any instance can log.
G_DEFINE_TYPE_WITH_CODE(LocalCacheSrc, localcache_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER,
                                              localcache_src_uri_handler_init);
                        GST_DEBUG_CATEGORY_INIT(localcache_src_debug, "localcachesrc", 0,
                                                "source through the local cache"))

namespace {

// Posts an error of the resource domain with the engine's message as its text.
void postError(LocalCacheSrc* src, GstResourceError code, const std::string& text,
               const std::string& debug) {
    // The message takes ownership of both strings and frees them with g_free(), hence the copies
    // made by g_strdup(). A null debug text is allowed.
    gst_element_message_full(
            GST_ELEMENT(src), GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, code, g_strdup(text.c_str()),
            debug.empty() ? nullptr : g_strdup(debug.c_str()), __FILE__, GST_FUNCTION, __LINE__);
}

// Posts what the user should know of a play that goes on as a warning.
void postNotice(LocalCacheSrc* src) {
    // Taking the notice also clears the way for the next one, so calling this after each read
    // posts a given notice once and mostly returns here.
    std::string notice = src->core.takeNotice();
    if (notice.empty()) return;
    gst_element_message_full(GST_ELEMENT(src), GST_MESSAGE_WARNING, GST_RESOURCE_ERROR,
                             GST_RESOURCE_ERROR_READ, g_strdup(notice.c_str()), nullptr, __FILE__,
                             GST_FUNCTION, __LINE__);
}

// Whether the element is started, when its settings may no longer change.
bool isStarted(LocalCacheSrc* src) {
    // The caller holds the object's lock, so that the answer still holds when it writes the
    // setting. The flag covers a source started while the element is below PAUSED, as a pad
    // activated by hand does; the state covers the rest of a play.
    return GST_OBJECT_FLAG_IS_SET(src, GST_BASE_SRC_FLAG_STARTED) ||
           GST_STATE(src) >= GST_STATE_PAUSED;
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    LocalCacheSrc* src = LOCALCACHE_SRC(object);
    GST_OBJECT_LOCK(src);
    // keep-files is let through at any time because it is used when the source closes, while the
    // other settings are used when it opens.
    if (id != PROP_KEEP_FILES && isStarted(src)) {
        GST_OBJECT_UNLOCK(src);
        GST_WARNING_OBJECT(src, "%s cannot change while the element plays", spec->name);
        return;
    }
    switch (id) {
        case PROP_LOCATION: {
            const char* text = g_value_get_string(value);
            // A null string resets the property. It is stored as an empty one, since std::string
            // cannot be built from null, and getProperty() turns it back into null.
            src->settings.target.url = text != nullptr ? text : "";
            break;
        }
        case PROP_CA_FILE: {
            const char* text = g_value_get_string(value);
            src->settings.target.caFile = text != nullptr ? text : "";
            break;
        }
        case PROP_KEEP_FILES:
            src->settings.keepFiles = g_value_get_boolean(value) != FALSE;
            break;
        case PROP_LIMIT_RATE:
            src->settings.target.limitRate = g_value_get_int64(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
            break;
    }
    GST_OBJECT_UNLOCK(src);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    LocalCacheSrc* src = LOCALCACHE_SRC(object);
    // Answered without the object's lock, as the core guards its counts with its own. The value
    // takes over the new structure and frees it, so it is not copied.
    if (id == PROP_STATS) {
        g_value_take_boxed(value, src->core.newStatsStructure());
        return;
    }
    GST_OBJECT_LOCK(src);
    switch (id) {
        case PROP_LOCATION:
            g_value_set_string(value, src->settings.target.url.empty()
                                              ? nullptr
                                              : src->settings.target.url.c_str());
            break;
        case PROP_CA_FILE:
            g_value_set_string(value, src->settings.target.caFile.empty()
                                              ? nullptr
                                              : src->settings.target.caFile.c_str());
            break;
        case PROP_KEEP_FILES:
            g_value_set_boolean(value, src->settings.keepFiles ? TRUE : FALSE);
            break;
        case PROP_LIMIT_RATE:
            g_value_set_int64(value, src->settings.target.limitRate);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
            break;
    }
    GST_OBJECT_UNLOCK(src);
}

void finalize(GObject* object) {
    LocalCacheSrc* src = LOCALCACHE_SRC(object);
    // GObject frees the instance's memory without running C++ destructors, so both members are
    // destroyed by hand, before the parent's finalize. The core's destructor closes a source that
    // is still open and deletes its files.
    src->core.~CachedBaseSrc();
    src->settings.~Settings();
    G_OBJECT_CLASS(localcache_src_parent_class)->finalize(object);
}

gboolean start(GstBaseSrc* base) {
    LocalCacheSrc* src = LOCALCACHE_SRC(base);
    GST_OBJECT_LOCK(src);
    // A copy, because opening may wait long for the origin: with the lock held, every reader or
    // writer of a property would wait too.
    Settings settings = src->settings;
    GST_OBJECT_UNLOCK(src);
    const localcache_gst::OpenTarget& target = settings.target;
    // A query may have started and stopped the element just before; its source is then taken as it
    // is, with no second request to the origin.
    if (src->core.isOpenOn(target)) {
        GST_DEBUG_OBJECT(src, "taking the source open since a query's start again");
        return TRUE;
    }
    // Reached with a source still open when the target changed after a query's start. It is closed
    // here with the user's keep-files choice, since open() would close it by deleting its files.
    src->core.close(settings.keepFiles);
    if (target.url.empty()) {
        postError(src, GST_RESOURCE_ERROR_NOT_FOUND,
                  "no content to play: set location, or play a localcache+https:// URI", "");
        return FALSE;
    }
    // The URL is masked before it is logged, as it may hold secrets.
    GST_DEBUG_OBJECT(src, "opening %s", localcache_engine::maskUrl(target.url).c_str());
    GstResourceError code = GST_RESOURCE_ERROR_OPEN_READ;
    std::string error;
    if (!src->core.open(target, &code, &error)) {
        postError(src, code, error, "");
        return FALSE;
    }
    // After a successful open only: a failed one has its error to tell.
    postNotice(src);
    GST_DEBUG_OBJECT(src, "opened, %" G_GINT64_FORMAT " bytes", src->core.getSize());
    return TRUE;
}

// Closes the source as a play ends; with keep-files its cache's files stay.
void closeSource(LocalCacheSrc* src) {
    // The lock covers just the read of the setting, not the close, which works on the cache's
    // files.
    GST_OBJECT_LOCK(src);
    bool keepFiles = src->settings.keepFiles;
    GST_OBJECT_UNLOCK(src);
    GST_DEBUG_OBJECT(src, "closing, %s the cache's files", keepFiles ? "keeping" : "deleting");
    src->core.close(keepFiles);
}

// basesrc stops a source it started for a query before its pad was active
// (the element not yet PAUSED): the source stays open for the start that
// follows, and closes when the element goes to NULL. A play ends in the
// change from PAUSED to READY.
gboolean stop(GstBaseSrc* base) {
    LocalCacheSrc* src = LOCALCACHE_SRC(base);
    GST_OBJECT_LOCK(src);
    // In the change from PAUSED to READY the parent class stops the source while the current state
    // still reads PAUSED, so a play's end is told from a query's stop, which finds READY or NULL.
    bool playing = GST_STATE(src) >= GST_STATE_PAUSED;
    GST_OBJECT_UNLOCK(src);
    if (playing) closeSource(src);
    return TRUE;
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
    GstStateChangeReturn result =
            GST_ELEMENT_CLASS(localcache_src_parent_class)->change_state(element, transition);
    // The parent's change runs first, so the pads are inactive and no read is under way when the
    // source closes. This is the close for a source that stop() left open, one that a query
    // started and no play followed.
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) closeSource(LOCALCACHE_SRC(element));
    return result;
}

gboolean getSize(GstBaseSrc* base, guint64* size) {
    int64_t length = LOCALCACHE_SRC(base)->core.getSize();
    // Tested before the cast, which would turn -1 into the largest guint64. FALSE tells basesrc
    // that the size is not known.
    if (length < 0) return FALSE;
    *size = static_cast<guint64>(length);
    return TRUE;
}

gboolean isSeekable(GstBaseSrc*) {
    // True for any content, as each fill names its own offset and none depends on the one before.
    return TRUE;
}

gboolean unlock(GstBaseSrc* base) {
    // Called from another thread than the one in fill(), which returns GST_FLOW_FLUSHING and posts
    // no error.
    LOCALCACHE_SRC(base)->core.unlock();
    return TRUE;
}

gboolean unlockStop(GstBaseSrc* base) {
    LOCALCACHE_SRC(base)->core.unlockStop();
    return TRUE;
}

GstFlowReturn fill(GstBaseSrc* base, guint64 offset, guint size, GstBuffer* buffer) {
    LocalCacheSrc* src = LOCALCACHE_SRC(base);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        postError(src, GST_RESOURCE_ERROR_READ, "the buffer to read into could not be mapped", "");
        return GST_FLOW_ERROR;
    }
    // In push mode the reader goes on to the end, where it may wait for a
    // replay's check; a demuxer that pulls reads the end whenever it likes.
    bool push = GST_PAD_MODE(GST_BASE_SRC_PAD(base)) == GST_PAD_MODE_PUSH;
    unsigned filled = 0;
    // The smaller of the size asked and the size mapped, so that a write cannot pass the buffer's
    // end.
    GstFlowReturn flow =
            src->core.fill(offset, static_cast<unsigned>(std::min<gsize>(size, map.size)), map.data,
                           &filled, push);
    // Unmapped on every path and before gst_buffer_set_size(), which changes the memory the map
    // refers to.
    gst_buffer_unmap(buffer, &map);
    // Before the error below, so that a warning which explains a failed read comes first on the
    // bus.
    postNotice(src);
    if (flow == GST_FLOW_OK) {
        // Cuts the buffer to what was read: 4096 bytes asked 10 before the content's end leave a
        // buffer of 10, whose end offset is the content's size.
        gst_buffer_set_size(buffer, filled);
        GST_BUFFER_OFFSET(buffer) = offset;
        GST_BUFFER_OFFSET_END(buffer) = offset + filled;
    } else if (flow == GST_FLOW_ERROR) {
        postError(src, GST_RESOURCE_ERROR_READ, src->core.getError(),
                  "reading " + std::to_string(size) + " bytes at byte " + std::to_string(offset));
    }
    return flow;
}

// The URI handler.

GstURIType uriType(GType) {
    return GST_URI_SRC;
}

const gchar* const* uriProtocols(GType) {
    // Static and ended by null, as GStreamer keeps the pointer and counts up to the null. The
    // names have no colon and must agree with kSchemePrefix and hasHttpScheme(); GStreamer refuses
    // other schemes before it calls setUri().
    static const gchar* const sProtocols[] = {"localcache+http", "localcache+https", nullptr};
    return sProtocols;
}

gchar* getUri(GstURIHandler* handler) {
    LocalCacheSrc* src = LOCALCACHE_SRC(handler);
    GST_OBJECT_LOCK(src);
    const std::string& location = src->settings.target.url;
    // A local path, or no location, has no URI of these schemes: the answer is null. Otherwise the
    // caller owns the new string.
    gchar* uri = hasHttpScheme(location.c_str())
                         ? g_strconcat(kSchemePrefix, location.c_str(), nullptr)
                         : nullptr;
    GST_OBJECT_UNLOCK(src);
    return uri;
}

gboolean setUri(GstURIHandler* handler, const gchar* uri, GError** error) {
    LocalCacheSrc* src = LOCALCACHE_SRC(handler);
    std::string location;
    if (!locationOfUri(uri, &location)) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI,
                    "not a localcache+http:// or localcache+https:// URI");
        return FALSE;
    }
    GST_OBJECT_LOCK(src);
    // Checked under the same lock as the write below, as in setProperty(), so the element cannot
    // be given a new URL between the two.
    if (isStarted(src)) {
        GST_OBJECT_UNLOCK(src);
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE,
                    "the URI cannot change while the element plays");
        return FALSE;
    }
    src->settings.target.url = location;
    GST_OBJECT_UNLOCK(src);
    // After the unlock: a handler of the signal may read the property, and getProperty() takes the
    // same lock, which is not recursive.
    g_object_notify(G_OBJECT(src), "location");
    return TRUE;
}

}  // namespace

static void localcache_src_uri_handler_init(gpointer iface, gpointer) {
    GstURIHandlerInterface* handler = static_cast<GstURIHandlerInterface*>(iface);
    handler->get_type = uriType;
    handler->get_protocols = uriProtocols;
    handler->get_uri = getUri;
    handler->set_uri = setUri;
}

static void localcache_src_class_init(LocalCacheSrcClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    object->finalize = finalize;
    // GST_PARAM_MUTABLE_READY only tells users and tools when a change is allowed; setProperty()
    // is what enforces it. keep-files below goes without the flag, as it may change during a play.
    const GParamFlags flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                       GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
            object, PROP_LOCATION,
            g_param_spec_string("location", "Location",
                                "The content's http:// or https:// URL (or a local file's path)",
                                nullptr, flags));
    g_object_class_install_property(
            object, PROP_CA_FILE,
            g_param_spec_string("ca-file", "CA file",
                                "Certificates to trust for https://, else the system's", nullptr,
                                flags));
    g_object_class_install_property(
            object, PROP_KEEP_FILES,
            g_param_spec_boolean(
                    "keep-files", "Keep files",
                    "At stop, leave the cache's files as a killed process leaves "
                    "them, for a later play to replay; else they are deleted",
                    FALSE, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    // The range starts at 0, so GObject keeps a negative rate from reaching setProperty().
    g_object_class_install_property(
            object, PROP_LIMIT_RATE,
            g_param_spec_int64("limit-rate", "Limit rate",
                               "At most this many bytes a second in each transfer from the "
                               "origin (0: no limit)",
                               0, G_MAXINT64, 0, flags));
    g_object_class_install_property(
            object, PROP_STATS,
            g_param_spec_boxed(
                    "stats", "Statistics",
                    "The cache's counts of this play (a localcache-stats structure)",
                    GST_TYPE_STRUCTURE,
                    static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    element->change_state = changeState;
    gst_element_class_add_static_pad_template(element, &sSrcTemplate);
    gst_element_class_set_static_metadata(
            element, "Local cache source", "Source/Network",
            "Reads an http:// or https:// content through the on-disk local cache",
            "The localcache project");

    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    base->start = start;
    base->stop = stop;
    base->get_size = getSize;
    base->is_seekable = isSeekable;
    base->unlock = unlock;
    base->unlock_stop = unlockStop;
    base->fill = fill;
}

static void localcache_src_init(LocalCacheSrc* src) {
    // The memory is zeroed but no constructor has run, so both members are built before any
    // property or callback can use them.
    new (&src->settings) Settings();
    new (&src->core) localcache_gst::CachedBaseSrc();
    // Makes the offsets given to fill() and the size from getSize() counts of bytes.
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_BYTES);
}

gboolean localcache_src_register(GstPlugin* plugin) {
    // Ahead of the registration, so the set-up is done before any element can be made.
    localcache_gst::CachedBaseSrc::startUp();
    return gst_element_register(plugin, "localcachesrc", GST_RANK_PRIMARY, LOCALCACHE_TYPE_SRC);
}
