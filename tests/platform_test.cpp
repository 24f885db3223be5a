// The platform layer, ours or the platform's own: strings with value
// semantics, the log line format the tests rely on, and the wall clock.
#include <android/log.h>
#include <gtest/gtest.h>
#include <time.h>
#include <utils/String8.h>
#include <utils/Timers.h>

#include <string>
#include <vector>

#include "CacheFiles.h"
#include "LogCapture.h"

namespace {

using android::String8;
using localcache_test::LogCapture;

TEST(String8Test, DefaultIsTheEmptyText) {
    String8 empty;
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty, String8(""));
}

TEST(String8Test, CopiesStayIndependentAfterSetTo) {
    String8 original("abc");
    String8 copy(original);
    String8 assigned;
    assigned = original;

    copy.setTo("a longer text");
    EXPECT_STREQ(original.c_str(), "abc");
    EXPECT_STREQ(assigned.c_str(), "abc");
    EXPECT_STREQ(copy.c_str(), "a longer text");

    original.setTo(copy);
    copy.setTo("x");
    EXPECT_STREQ(original.c_str(), "a longer text");
    EXPECT_STREQ(assigned.c_str(), "abc");
    EXPECT_EQ(original.length(), 13u);

    // The given length of a longer text.
    String8 part("abcdef", 3);
    EXPECT_STREQ(part.c_str(), "abc");
    EXPECT_EQ(part.length(), 3u);
    part.setTo("abcdef", 4);
    EXPECT_STREQ(part.c_str(), "abcd");
}

#if defined(LOCALCACHE_TEST_PLATFORM_host)
// Our stand-in also takes what the platform's String8 does not: a text with a
// zero byte inside the given length ends there (the platform's keeps the
// length), and a null text is the empty one (the platform's crashes). The
// library passes neither.
TEST(String8Test, HostStandInEndsAtAZeroByteAndTakesNull) {
    String8 cut("ab\0cd", 5);
    EXPECT_EQ(cut.length(), 2u);
    String8 part("abcdef", 3);
    part.setTo(nullptr);
    EXPECT_TRUE(part.isEmpty());
}
#endif

// The captured line is "<L>/<tag>: <message>" on either platform. The
// platform's log prints the line in its own format: our stand-in prints that
// same line; the platform's liblog prints "<tag> <L> <date> <time> <pid> <tid>
// <message>" and leaves out verbose and debug lines. On a device the platform's log writes to logd, not stderr,
// so there only the captured line is checked.
TEST(PlatformLogTest, WritesOneLinePerCallWithPriorityLetterAndTag) {
    struct Row {
        int priority;
        const char* expected;
    } rows[] = {
            {ANDROID_LOG_VERBOSE, "V/LocalCache: n = 1"},
            {ANDROID_LOG_DEBUG, "D/LocalCache: n = 1"},
            {ANDROID_LOG_INFO, "I/LocalCache: n = 1"},
            {ANDROID_LOG_WARN, "W/LocalCache: n = 1"},
            {ANDROID_LOG_ERROR, "E/LocalCache: n = 1"},
            {ANDROID_LOG_FATAL, "F/LocalCache: n = 1"},
    };
    EXPECT_EQ(ANDROID_LOG_DEBUG, 3);
    EXPECT_EQ(ANDROID_LOG_ERROR, 6);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.priority);
        LogCapture log;
        __android_log_print(row.priority, "LocalCache", "n = %d", 1);
        log.restore();
        EXPECT_EQ(log.text(), std::string(row.expected) + "\n");
#if defined(LOCALCACHE_TEST_PLATFORM_host)
        EXPECT_EQ(log.platformText(), std::string(row.expected) + "\n");
#elif defined(LOCALCACHE_TEST_PLATFORM_android)
        const std::string printed = log.platformText();
        if (row.priority >= ANDROID_LOG_INFO) {
            EXPECT_EQ(printed.compare(0, 13, "LocalCache " + std::string(1, row.expected[0]) + " "),
                      0)
                    << printed;
            EXPECT_EQ(printed.size() - printed.rfind(" n = 1\n"), 7u) << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
#endif
    }
}

// A line the library logs reaches the platform's own log, too.
TEST(PlatformLogTest, LibraryLineReachesThePlatformLog) {
    localcache_test::emptyCacheDir();
    {
        android::LocalCache cache(String8("https://example.com/platform.bin"), 10);
        LogCapture log;
        EXPECT_EQ(-1, cache.read(0, nullptr, 5));
        log.restore();
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"E/LocalCache: LocalCache.read(), buffer is null"});
#if defined(LOCALCACHE_TEST_PLATFORM_host)
        EXPECT_EQ(log.platformText(), "E/LocalCache: LocalCache.read(), buffer is null\n");
#elif defined(LOCALCACHE_TEST_PLATFORM_android)
        const std::string printed = log.platformText();
        EXPECT_EQ(printed.compare(0, 13, "LocalCache E "), 0) << printed;
        EXPECT_NE(printed.find(" LocalCache.read(), buffer is null\n"), std::string::npos)
                << printed;
#endif
    }
    localcache_test::emptyCacheDir();
}

TEST(PlatformLogTest, EmptyTextArgumentLeavesNothingInItsPlace) {
    LogCapture log;
    String8 empty;
    __android_log_print(ANDROID_LOG_ERROR, "LocalCache", "file : %s.", empty.c_str());
    __android_log_print(ANDROID_LOG_DEBUG, "LocalCache", "%s", "");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E/LocalCache: file : .", "D/LocalCache: "}));
}

TEST(PlatformClockTest, RealtimeIsTheWallClockInNanoseconds) {
    EXPECT_EQ(SYSTEM_TIME_REALTIME, 0);
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    nsecs_t now = systemTime(SYSTEM_TIME_REALTIME);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(now, before.tv_sec * 1000000000LL + before.tv_nsec);
    EXPECT_LE(now, after.tv_sec * 1000000000LL + after.tv_nsec);
    // Seconds since the epoch, not since boot: after the year 2020.
    EXPECT_GT(now / 1000000000LL, 1577836800LL);
}

}  // namespace
