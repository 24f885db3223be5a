// openUrl: which origin a URL gets, and the URLs refused before any of them
// reaches libcurl or the network.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CacheDirTest.h"
#include "OpenUrl.h"

namespace {

using localcache_engine::CachedSource;
using localcache_engine::OpenResult;
using localcache_engine::openUrl;

// Checks openUrl from the caller's side: a URL table covers refusals, and a loopback socket covers
// stopping an open already under way. Both tests expect a null source and a text in the error
// string. The stop test runs openUrl on the test's own thread while a second thread raises the
// flag that the interrupt callback reads.
class OpenUrlTest : public localcache_test::CacheDirTest {};

TEST_F(OpenUrlTest, OnlyHttpUrlsAndFilesAreTaken) {
    struct {
        const char* url;
        OpenResult expected;
        const char* message;  // empty: any
    } cases[] = {
            {"rtmp://example.com/a.mp4", OpenResult::kBadUrl, ""},
            {"https://:443/a.mp4", OpenResult::kBadUrl, "the URL names no host"},
            {"ftp://example.com/a.mp4", OpenResult::kBadUrl, ""},
            {"http:///a.mp4", OpenResult::kBadUrl, "the URL names no host"},
            {"http://user:pw@/a.mp4", OpenResult::kBadUrl, "the URL names no host"},
            {"http://user@:8080/a.mp4", OpenResult::kBadUrl, "the URL names no host"},
            {"/nonexistent/file.mp4", OpenResult::kBadUrl, ""},
            // Nothing of these reaches libcurl, nor the origin's network.
            {"http://origin.test/a.mp4\r\nX-Injected: 1", OpenResult::kBadUrl,
             "the URL holds a control character or a space at character 25 (%0D): write it "
             "percent-encoded"},
            {"https://origin.test/a\n.mp4?token=s3cr3t", OpenResult::kBadUrl,
             "the URL holds a control character or a space at character 22 (%0A): write it "
             "percent-encoded"},
            {"http://origin.test/my film.mp4", OpenResult::kBadUrl,
             "the URL holds a control character or a space at character 22 (%20): write it "
             "percent-encoded"},
            {"http://origin.test/a.mp4\x7f", OpenResult::kBadUrl,
             "the URL holds a control character or a space at character 25 (%7F): write it "
             "percent-encoded"},
            {"http://origin.test:99999/a.mp4", OpenResult::kBadUrl,
             "the URL does not parse: Port number was not a decimal number between 0 and 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Starts as kOk, which no row expects, so an openUrl that returned null without setting
        // the result would fail the next check.
        OpenResult result = OpenResult::kOk;
        std::string error;
        EXPECT_EQ(openUrl(c.url, CachedSource::Options(), &result, &error), nullptr);
        EXPECT_EQ(result, c.expected);
        EXPECT_FALSE(error.empty());
        if (c.message[0] != '\0') {
            EXPECT_EQ(error, c.message);
        }
    }
}

// A player's stop from another thread, while libcurl waits on an origin that
// accepted the connection and says nothing.
TEST_F(OpenUrlTest, AStopFromAnotherThreadReturnsWithinATenthOfASecond) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so bind lets the kernel pick a free one; getsockname below reads it back
    // for the URL.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // No accept call follows: the kernel completes the handshake from the backlog, so the client
    // connects and then gets no answer.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a.mp4";

    // Static because the interrupt lambda captures nothing; it is reset below since its value
    // would outlive one run of the test.
    static std::atomic<bool> stop;
    stop = false;
    CachedSource::Options options;
    options.interrupt = [] { return stop.load(); };
    std::chrono::steady_clock::time_point stoppedAt;
    std::thread player([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken before the flag is raised, so the measured delay covers the whole reaction to it.
        stoppedAt = std::chrono::steady_clock::now();
        stop = true;
    });
    OpenResult result;
    std::string error;
    std::unique_ptr<CachedSource> io = openUrl(url, options, &result, &error);
    // Read before the join, so waiting for the thread is not counted.
    auto returned = std::chrono::steady_clock::now();
    // The join also orders the thread's write of stoppedAt before the read below.
    player.join();
    close(listener);
    EXPECT_EQ(io, nullptr);
    // A failed connection would give null too; the message shows that the stop ended the call.
    EXPECT_NE(error.find("stopped"), std::string::npos) << error;
    EXPECT_LT(std::chrono::duration<double>(returned - stoppedAt).count(), 0.1);
}

}  // namespace
