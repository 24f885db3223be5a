// LocalCacheSrc as GStreamer drives it: its URIs, pulls by offset and size,
// push mode, the counts, kept files across elements, its errors on the bus
// (a manifest refused among them), and a flush or a stop that ends a read
// waiting for the origin.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "CacheDirTest.h"
#include "CacheFiles.h"
#include "ContentBytes.h"
#include "LocalCacheSrc.h"

namespace {

using namespace localcache_test;

// Drives the element through GStreamer's public calls only, against local files or an origin on
// the loopback that stalls on purpose. Pull tests link a bare sink pad in the place of a demuxer,
// push tests a fakesink, whose result is read from the bus. The fixture gives each test a
// directory for its content and checks bytes against the same generator that wrote them. Smart
// pointers stop and free what GStreamer hands out, so a test that returns early still takes its
// pipeline down.
constexpr int64_t kKiB = 1024;
// A bound against a hang, for what must end at once.
constexpr double kAtOnceSeconds = 0.1;
// What a play of a local file may take at most before the test calls it a hang.
constexpr GstClockTime kPlaySeconds = 10 * GST_SECOND;

// On the steady clock, so a change of the system's time cannot break a time bound.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gives back one reference, for elements, pads and buses. An element added to a bin belongs to the
// bin and stays a raw pointer in the tests.
struct ObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) gst_object_unref(object);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

// Messages and queries are mini objects and not GObjects, so gst_object_unref() does not apply to
// them.
struct MiniObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) gst_mini_object_unref(GST_MINI_OBJECT_CAST(object));
    }
};
using Message = std::unique_ptr<GstMessage, MiniObjectUnref>;
using Query = std::unique_ptr<GstQuery, MiniObjectUnref>;

// A pipeline that goes to NULL before it is freed.
struct PipelineStop {
    // GStreamer wants an element in NULL before its last reference goes. The change also stops the
    // streaming threads and makes the source close its cache, so the kept or deleted files can be
    // checked once the pipeline is gone.
    void operator()(GstElement* pipeline) const {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
};
using Pipeline = std::unique_ptr<GstElement, PipelineStop>;

// An origin that answers every request with a 206 head for the range asked
// (of a content of kTotal bytes), sends kServed bytes of it, then holds the
// connection without a byte more until the test ends.
class HeldOrigin {
  public:
    // Each response promises the content up to 1024000 bytes and stops after 1000, so a read that
    // needs the next byte has to wait.
    static constexpr int64_t kTotal = 1000 * kKiB;
    static constexpr int64_t kServed = 1000;

    // The port stays 0 in the address, so the system picks a free one and getsockname() tells
    // which. A failure is noted with ADD_FAILURE(), as gtest's fatal assertions cannot be used in
    // a constructor; no thread runs then, which the destructor allows for.
    HeldOrigin() {
        mListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(mListener, 8) != 0 ||
            getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listening socket";
            return;
        }
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    ~HeldOrigin() {
        // Set before the shutdown, which wakes the accept() in serve(): the thread then sees
        // either the failed call or the flag, and ends.
        mStopping = true;
        shutdown(mListener, SHUT_RDWR);
        // Joined before the listener is closed, so the thread cannot call accept() on a number the
        // system has given to another file.
        if (mThread.joinable()) mThread.join();
        close(mListener);
        std::lock_guard<std::mutex> lock(mLock);
        for (int fd : mHeld) close(fd);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(mPort) + "/held.bin"; }
    // Whether a response has sent its bytes and holds.
    bool isHolding() const { return mHolding.load(); }

  private:
    void serve() {
        for (;;) {
            int fd = accept(mListener, nullptr, nullptr);
            // A connection that arrives as the test ends is closed at once and not kept.
            if (fd < 0 || mStopping) {
                if (fd >= 0) close(fd);
                return;
            }
            {
                // The socket is noted before its answer starts and stays open until the
                // destructor. Closing it after the answer would end the response early, and the
                // reader would meet a failure where the tests need a wait.
                std::lock_guard<std::mutex> lock(mLock);
                mHeld.push_back(fd);
            }
            // A thread for each connection, so that a slow or held one does not keep the next from
            // being accepted.
            std::thread([this, fd] { answer(fd); }).detach();
        }
    }
    void answer(int fd) {
        std::string request;
        char piece[4096];
        // TCP may deliver the request's head in pieces, so it is gathered up to the blank line. A
        // peer that closes first gets no answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, piece, sizeof(piece), 0);
            if (n <= 0) return;
            request.append(piece, static_cast<size_t>(n));
        }
        int64_t from = 0;
        size_t range = request.find("Range: bytes=");
        // The name and "bytes=" are 13 characters, and atoll() stops at the dash. "Range:
        // bytes=500-" gives 500, so the head says "bytes 500-1023999/1024000" with a length of
        // 1023500. The range's end is not looked at, and a request without a range starts at 0.
        if (range != std::string::npos) from = atoll(request.c_str() + range + 13);
        std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                           std::to_string(from) + "-" + std::to_string(kTotal - 1) + "/" +
                           std::to_string(kTotal) +
                           "\r\nContent-Length: " + std::to_string(kTotal - from) +
                           "\r\nETag: \"held\"\r\n\r\n";
        // A HEAD request gets the head alone, as HTTP asks. Other answers carry the bytes that
        // belong at the offset asked, so the test can compare them by position.
        std::string body = request.compare(0, 4, "HEAD") == 0
                                   ? std::string()
                                   : contentBytes(kTrueSeed, from, kServed);
        std::string out = head + body;
        // MSG_NOSIGNAL turns a peer that has gone into an error; the signal would end the test
        // program. Holding is told only once a body is sent whole, so isHolding() means that its
        // 1000 bytes are on their way to the reader.
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size()) &&
            !body.empty()) {
            mHolding = true;
        }
    }

    int mListener = -1;
    int mPort = 0;
    std::thread mThread;
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mHolding{false};
    std::mutex mLock;
    // Under mLock, as serve() adds to it while the destructor may read it.
    std::vector<int> mHeld;
};

class LocalCacheSrcTest : public CacheDirTest {
  protected:
    // Runs once for the whole suite, since GStreamer is set up and the element registered once in
    // a process. The registry's path must be in the environment before gst_init() reads it.
    static void SetUpTestSuite() {
        // The build's own registry, unless the caller names one.
        setenv("GST_REGISTRY", LOCALCACHE_GST_REGISTRY, 0);
        gst_init(nullptr, nullptr);
        ASSERT_TRUE(localcache_src_register(nullptr));
    }

    void SetUp() override {
        CacheDirTest::SetUp();
        // An array and not a pointer to the literal, because mkdtemp() writes the name it made
        // into it.
        char dir[] = "/tmp/local_cache_src_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mDir = dir;
    }
    void TearDown() override {
        // The test's own directory goes first and the base class's last, the reverse of SetUp().
        removeTree(mDir);
        CacheDirTest::TearDown();
    }

    // A local file of size pseudo-random bytes; its path.
    std::string makeContent(int64_t size) {
        // Kept in mBytes too, as what the test compares its reads with.
        mBytes = contentBytes(kTrueSeed, 0, static_cast<size_t>(size));
        std::string path = mDir + "/content.bin";
        EXPECT_TRUE(writeFile(path, mBytes));
        return path;
    }

    // The new element's reference is floating: the bin it is added to takes it over, so callers do
    // not free it.
    static GstElement* makeSource(const std::string& location, bool keepFiles = false) {
        GstElement* src = gst_element_factory_make("localcachesrc", "src");
        EXPECT_NE(src, nullptr);
        if (src != nullptr) {
            g_object_set(src, "location", location.c_str(), "keep-files", keepFiles, nullptr);
        }
        return src;
    }

    static gint64 statsField(GstElement* src, const char* name) {
        // Reading the property gives the caller a structure of its own, freed below. A name that
        // is absent or not a 64-bit integer fails the test and gives -1.
        GstStructure* stats = nullptr;
        g_object_get(src, "stats", &stats, nullptr);
        gint64 value = -1;
        if (stats == nullptr || !gst_structure_get_int64(stats, name, &value)) {
            ADD_FAILURE() << "no " << name << " in the stats";
        }
        if (stats != nullptr) gst_structure_free(stats);
        return value;
    }

    // Plays src into a fakesink in push mode to the end; the bytes it gave.
    // Before the play, a query on its pad starts and stops it, as a bin's
    // queries do before its pads are active. Its counts are read at the end,
    // before the stop.
    std::string pushAll(GstElement* src, gint64* originBytes, gint64* cachedAtOpen) {
        Pipeline pipeline(gst_pipeline_new("push"));
        GstElement* sink = gst_element_factory_make("fakesink", "sink");
        // fakesink emits "handoff" only when told to. Without sync it takes buffers as fast as
        // they come and does not wait for their time.
        g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
        std::string got;
        g_signal_connect(sink, "handoff",
                         G_CALLBACK(+[](GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
                             GstMapInfo map;
                             if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
                             static_cast<std::string*>(data)->append(
                                     reinterpret_cast<const char*>(map.data), map.size);
                             gst_buffer_unmap(buffer, &map);
                         }),
                         &got);
        gst_bin_add_many(GST_BIN(pipeline.get()), src, sink, nullptr);
        EXPECT_TRUE(gst_element_link(src, sink));
        Ref<GstPad> pad(gst_element_get_static_pad(src, "src"));
        // To answer how it can be scheduled, basesrc has to know whether the content is seekable,
        // and starts the element to find out. The element is still in NULL here, so its stop()
        // leaves the source open for the play.
        Query query(gst_query_new_scheduling());
        EXPECT_TRUE(gst_pad_query(pad.get(), query.get()));
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        Ref<GstBus> bus(gst_element_get_bus(pipeline.get()));
        // Waits for an error as well as for the end, so a play that fails is reported at once and
        // not after the 10 seconds. The sink posts its end after the last buffer, so the string is
        // whole by then.
        Message end(gst_bus_timed_pop_filtered(
                bus.get(), kPlaySeconds,
                static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
        EXPECT_NE(end, nullptr);
        if (end != nullptr) {
            EXPECT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_EOS);
        }
        *originBytes = statsField(src, "origin-bytes");
        *cachedAtOpen = statsField(src, "cached-at-open");
        return got;
    }

    std::string mDir;
    std::string mBytes;
};

TEST_F(LocalCacheSrcTest, UrisOfItsSchemesNameTheContentsUrl) {
    // The code counts only in rows without a location. The row with one slash has a scheme the
    // element lists, so it gets past GStreamer and is refused by the element itself, hence its
    // other code.
    struct {
        const char* uri;
        const char* location;  // null: refused with code
        GstURIError code = GST_URI_ERROR_UNSUPPORTED_PROTOCOL;
    } rows[] = {
            {"localcache+https://origin.test/a.mp4?t=1", "https://origin.test/a.mp4?t=1"},
            {"localcache+http://origin.test:8080/a.mp4", "http://origin.test:8080/a.mp4"},
            // The scheme in any case; the cache's key is the URL with it in lower case.
            {"LocalCache+HTTPS://origin.test/A.mp4", "https://origin.test/A.mp4"},
            // GStreamer refuses the schemes the element does not list.
            {"https://origin.test/a.mp4", nullptr, GST_URI_ERROR_UNSUPPORTED_PROTOCOL},
            {"localcache+file:///tmp/a.mp4", nullptr, GST_URI_ERROR_UNSUPPORTED_PROTOCOL},
            {"localcache+https:/origin.test/a.mp4", nullptr, GST_URI_ERROR_BAD_URI},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uri);
        Ref<GstElement> src(gst_element_factory_make("localcachesrc", nullptr));
        ASSERT_NE(src, nullptr);
        GError* error = nullptr;
        // Goes through GStreamer's own check of the scheme before the element's setUri(), as an
        // application's call does.
        gboolean taken = gst_uri_handler_set_uri(GST_URI_HANDLER(src.get()), row.uri, &error);
        EXPECT_EQ(taken != FALSE, row.location != nullptr);
        gchar* location = nullptr;
        g_object_get(src.get(), "location", &location, nullptr);
        gchar* uri = gst_uri_handler_get_uri(GST_URI_HANDLER(src.get()));
        if (row.location != nullptr) {
            EXPECT_STREQ(location, row.location);
            EXPECT_EQ(std::string(uri), std::string("localcache+") + row.location);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code, row.code);
            // The text is compared only where the element wrote it; for an unsupported scheme the
            // words are GStreamer's.
            if (row.code == GST_URI_ERROR_BAD_URI) {
                EXPECT_STREQ(error->message, "not a localcache+http:// or localcache+https:// URI");
            }
            // A refused URI leaves the element as it was made, with no location and so no URI.
            EXPECT_EQ(location, nullptr);
            EXPECT_EQ(uri, nullptr);
        }
        g_free(uri);
        g_free(location);
        if (error != nullptr) g_error_free(error);
    }
    // GStreamer finds the element for its schemes, and for no other.
    Ref<GstElement> made(gst_element_make_from_uri(GST_URI_SRC, "localcache+https://h.test/a.mp4",
                                                   nullptr, nullptr));
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(made.get())), "localcachesrc");
}

TEST_F(LocalCacheSrcTest, PullsReturnWholeBuffersToTheContentsEnd) {
    // More than one read of the engine's: its cache reads end at 1 MiB.
    const int64_t size = 3 * 1024 * kKiB + 7;
    GstElement* src = makeSource(makeContent(size));
    Pipeline bin(gst_pipeline_new("pull"));
    gst_bin_add(GST_BIN(bin.get()), src);
    Ref<GstPad> srcPad(gst_element_get_static_pad(src, "src"));
    // Belongs to no element, so the test itself activates it, pulls from it and deactivates it.
    Ref<GstPad> sink(gst_pad_new("sink", GST_PAD_SINK));
    ASSERT_EQ(gst_pad_link(srcPad.get(), sink.get()), GST_PAD_LINK_OK);
    // READY and not PAUSED: a change to PAUSED would activate the source's pad by itself, while
    // here the sink pad is to choose pull mode.
    ASSERT_EQ(gst_element_set_state(bin.get(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    // Activating the sink pad in pull mode activates its peer too, and that starts the source and
    // opens the content.
    ASSERT_TRUE(gst_pad_activate_mode(sink.get(), GST_PAD_MODE_PULL, TRUE));

    gint64 duration = -1;
    EXPECT_TRUE(gst_pad_peer_query_duration(sink.get(), GST_FORMAT_BYTES, &duration));
    EXPECT_EQ(duration, size);
    Query seeking(gst_query_new_seeking(GST_FORMAT_BYTES));
    ASSERT_TRUE(gst_pad_peer_query(sink.get(), seeking.get()));
    gboolean seekable = FALSE;
    gst_query_parse_seeking(seeking.get(), nullptr, &seekable, nullptr, nullptr);
    EXPECT_TRUE(seekable);

    // The content is 3145735 bytes. From 10 bytes before its end a pull of 4096 gives 10, and one
    // of the whole size from 1000 gives 3144735. At the end itself and past it there is no buffer,
    // only the end of stream. The offsets also go back and forth, as a demuxer's do.
    struct {
        guint64 offset;
        guint size;
        GstFlowReturn flow;
        int64_t expected;  // bytes
    } rows[] = {
            {0, 4096, GST_FLOW_OK, 4096},
            {static_cast<guint64>(size) - 10, 4096, GST_FLOW_OK, 10},    // the tail alone
            {1000, static_cast<guint>(size), GST_FLOW_OK, size - 1000},  // across cache reads
            {10, 1, GST_FLOW_OK, 1},
            {static_cast<guint64>(size), 4096, GST_FLOW_EOS, 0},
            {static_cast<guint64>(size) + 5000, 1, GST_FLOW_EOS, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "offset " << row.offset << " size " << row.size);
        GstBuffer* buffer = nullptr;
        EXPECT_EQ(gst_pad_pull_range(sink.get(), row.offset, row.size, &buffer), row.flow);
        // Without GST_FLOW_OK no buffer is handed over, so there is nothing to check or free.
        if (row.flow != GST_FLOW_OK) continue;
        ASSERT_NE(buffer, nullptr);
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        EXPECT_EQ(static_cast<int64_t>(map.size), row.expected);
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print up to 3 MiB of bytes on a
        // mismatch.
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(map.data), map.size) ==
                    mBytes.substr(row.offset, static_cast<size_t>(row.expected)));
        EXPECT_EQ(GST_BUFFER_OFFSET(buffer), row.offset);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
    }
    // Done by hand because no element's state change reaches the lone pad. It stops the source
    // while both pads are still linked.
    EXPECT_TRUE(gst_pad_activate_mode(sink.get(), GST_PAD_MODE_PULL, FALSE));
}

TEST_F(LocalCacheSrcTest, KeptFilesReplayInANewElementAfterAQuerysStart) {
    // 614403 bytes: the first play must fetch exactly that many from the origin with nothing
    // cached, and the second must find that many cached when it opens.
    const int64_t size = 600 * kKiB + 3;
    std::string path = makeContent(size);
    gint64 originBytes = -1;
    gint64 cachedAtOpen = -1;
    EXPECT_TRUE(pushAll(makeSource(path, true), &originBytes, &cachedAtOpen) == mBytes);
    EXPECT_EQ(originBytes, size);
    EXPECT_EQ(cachedAtOpen, 0);
    // pushAll() has freed its pipeline by now, so these are the files left after the element went
    // to NULL.
    EXPECT_FALSE(listSpanFiles().empty());

    // A new element, which deletes the files at its end: the query's start
    // and stop before the play keep them, and the play takes every byte from
    // the cache.
    EXPECT_TRUE(pushAll(makeSource(path, false), &originBytes, &cachedAtOpen) == mBytes);
    // The replay's check: one byte asked of the origin, with every byte cached.
    EXPECT_EQ(originBytes, 1);
    EXPECT_EQ(cachedAtOpen, size);
    // The second element was made without keep-files, so its end deletes the files the first one
    // kept.
    EXPECT_EQ(listSpanFiles(), std::vector<std::string>());
}

TEST_F(LocalCacheSrcTest, FailuresArePostedAsResourceErrorsWithTheEnginesText) {
    // A port nothing listens on.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 gives a free port, and closing the socket leaves it with no listener, so a
    // connection there is refused.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a.mp4";
    close(listener);

    std::string missing = mDir + "/missing.mp4";
    // Documents whose demuxers would open what they name: a local file, a
    // stream at another host.
    struct {
        const char* name;
        const char* text;
    } manifests[] = {
            {"list.m3u8",
             "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile:///etc/passwd\n"
             "#EXT-X-ENDLIST\n"},
            {"manifest.mpd",
             "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
             "type=\"static\"><Period><BaseURL>http://other.test/a.mp4</BaseURL>"
             "</Period></MPD>\n"},
            {"stream.sdp",
             "v=0\no=- 0 0 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
             "m=video 5004 RTP/AVP 96\na=rtpmap:96 H264/90000\n"},
    };
    for (const auto& m : manifests) ASSERT_TRUE(writeFile(mDir + "/" + m.name, m.text));
    struct {
        std::string location;
        GstResourceError code;
        std::string message;  // empty: the origin's words, with the cache's
    } rows[] = {
            {"", GST_RESOURCE_ERROR_NOT_FOUND,
             "no content to play: set location, or play a localcache+https:// URI"},
            {missing, GST_RESOURCE_ERROR_NOT_FOUND, missing + ": No such file or directory"},
            {"ftp://origin.test/a.mp4", GST_RESOURCE_ERROR_NOT_FOUND,
             "only http:// and https:// URLs and local files go through the cache"},
            {"http://origin.test/a b.mp4", GST_RESOURCE_ERROR_NOT_FOUND,
             "the URL holds a control character or a space at character 21 (%20): write it "
             "percent-encoded"},
            {closed, GST_RESOURCE_ERROR_OPEN_READ, ""},
            // Refused at the first read.
            {mDir + "/list.m3u8", GST_RESOURCE_ERROR_READ,
             "the content is a playlist or manifest (application/x-hls): its entries are other "
             "URLs or files, which do not go through the cache"},
            {mDir + "/manifest.mpd", GST_RESOURCE_ERROR_READ,
             "the content is a playlist or manifest (application/dash+xml): its entries are "
             "other URLs or files, which do not go through the cache"},
            {mDir + "/stream.sdp", GST_RESOURCE_ERROR_READ,
             "the content is a playlist or manifest (application/sdp): its entries are other "
             "URLs or files, which do not go through the cache"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.location);
        Pipeline pipeline(gst_pipeline_new("fails"));
        GstElement* src = makeSource(row.location);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        gst_bin_add_many(GST_BIN(pipeline.get()), src, sink, nullptr);
        ASSERT_TRUE(gst_element_link(src, sink));
        // Its result is not checked, because a failure at start and one at the first read return
        // differently; both post an error, and the bus is what the test looks at.
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        Ref<GstBus> bus(gst_element_get_bus(pipeline.get()));
        Message message(gst_bus_timed_pop_filtered(
                bus.get(), kPlaySeconds,
                static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS)));
        ASSERT_NE(message, nullptr);
        ASSERT_EQ(GST_MESSAGE_TYPE(message.get()), GST_MESSAGE_ERROR);
        GError* error = nullptr;
        gst_message_parse_error(message.get(), &error, nullptr);
        EXPECT_EQ(error->domain, GST_RESOURCE_ERROR);
        EXPECT_EQ(error->code, row.code);
        // For the port without a listener the text holds the system's own words for the refusal,
        // so only the cache's fixed part is looked for.
        if (!row.message.empty()) {
            EXPECT_EQ(error->message, row.message);
        } else {
            EXPECT_NE(std::string(error->message).find("; the cache holds nothing of this content"),
                      std::string::npos)
                    << error->message;
        }
        // gst_message_parse_error() gives a copy, which is freed apart from the message.
        g_error_free(error);
    }
}

// A demuxer's flushing seek in pull mode sends flush-start upstream while its
// pull waits for the origin: the pull ends, and after flush-stop the bytes
// there are served.
TEST_F(LocalCacheSrcTest, AFlushEndsAPullThatWaitsForTheOrigin) {
    // Declared before the pipeline, so it is destroyed after it: the connection is still held
    // while the source shuts down.
    HeldOrigin origin;
    GstElement* src = makeSource(origin.url());
    Pipeline bin(gst_pipeline_new("held"));
    gst_bin_add(GST_BIN(bin.get()), src);
    Ref<GstPad> srcPad(gst_element_get_static_pad(src, "src"));
    Ref<GstPad> sink(gst_pad_new("sink", GST_PAD_SINK));
    ASSERT_EQ(gst_pad_link(srcPad.get(), sink.get()), GST_PAD_LINK_OK);
    ASSERT_EQ(gst_element_set_state(bin.get(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE(gst_pad_activate_mode(sink.get(), GST_PAD_MODE_PULL, TRUE));

    std::atomic<int> flow{GST_FLOW_OK};
    // Set after returnedAt, and read by the test while the pull should still wait. returnedAt
    // itself needs no lock, as it is read only after the join.
    std::atomic<bool> returned{false};
    std::chrono::steady_clock::time_point returnedAt;
    std::thread demuxer([&] {
        GstBuffer* buffer = nullptr;
        // Past the bytes the origin sent: the pull waits.
        flow = gst_pad_pull_range(sink.get(), 0, 64 * kKiB, &buffer);
        returnedAt = std::chrono::steady_clock::now();
        returned = true;
        if (buffer != nullptr) gst_buffer_unref(buffer);
    });
    auto waited = std::chrono::steady_clock::now();
    // Goes on as soon as the origin has sent its bytes, and gives up after 5 seconds so that a
    // failure does not hang the test.
    while (!origin.isHolding() && secondsSince(waited) < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Time for the reader to take in the 1000 bytes and begin to wait. Without it the flush could
    // come before the wait it is meant to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << "the pull did not wait";
    auto flushed = std::chrono::steady_clock::now();
    // Sent from the sink pad the event goes upstream to the source's pad, where basesrc calls
    // unlock() on the element.
    EXPECT_TRUE(gst_pad_push_event(sink.get(), gst_event_new_flush_start()));
    demuxer.join();
    EXPECT_EQ(flow.load(), GST_FLOW_FLUSHING);
    // Measured to the moment the pull returned, as taken in its own thread, so the time to join
    // the thread does not count.
    EXPECT_LT(std::chrono::duration<double>(returnedAt - flushed).count(), kAtOnceSeconds);

    // Leads to unlock_stop; until then every read would return GST_FLOW_FLUSHING.
    EXPECT_TRUE(gst_pad_push_event(sink.get(), gst_event_new_flush_stop(TRUE)));
    GstBuffer* buffer = nullptr;
    // Asks for exactly the 1000 bytes the origin did send. One more would make this pull wait as
    // the first did.
    ASSERT_EQ(gst_pad_pull_range(sink.get(), 0, HeldOrigin::kServed, &buffer), GST_FLOW_OK);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(map.data), map.size) ==
                contentBytes(kTrueSeed, 0, HeldOrigin::kServed));
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    EXPECT_TRUE(gst_pad_activate_mode(sink.get(), GST_PAD_MODE_PULL, FALSE));
}

// A user's stop while basesrc's push loop waits for the origin.
TEST_F(LocalCacheSrcTest, AStopEndsAReadThatWaitsForTheOrigin) {
    // Outlives the pipeline declared after it, so only the stop can end the read, not a closed
    // connection.
    HeldOrigin origin;
    Pipeline pipeline(gst_pipeline_new("held"));
    GstElement* src = makeSource(origin.url());
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), src, sink, nullptr);
    ASSERT_TRUE(gst_element_link(src, sink));
    // Push mode here: the loop runs in basesrc's own thread, and this call does not wait for the
    // first buffer.
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    auto waited = std::chrono::steady_clock::now();
    while (!origin.isHolding() && secondsSince(waited) < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // To READY, whose bus keeps the messages posted on the way.
    auto stopped = std::chrono::steady_clock::now();
    // The change to READY has to wait for the streaming thread to leave its read, so it returns
    // quickly only if unlock() woke that read.
    EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    EXPECT_LT(secondsSince(stopped), kAtOnceSeconds);
    // A stop is no error.
    Ref<GstBus> bus(gst_element_get_bus(pipeline.get()));
    // A read that was stopped returns GST_FLOW_FLUSHING, for which fill() posts nothing. Wrapping
    // the result frees the message if there is one after all.
    EXPECT_EQ(Message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)), nullptr);
}

}  // namespace
