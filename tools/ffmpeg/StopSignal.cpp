#include "StopSignal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "Clock.h"

namespace localcache_play {
namespace {

// The stop flag, and a self-pipe that wakes whoever sleeps: nobody reads it,
// so once written it stays readable and every later poll on it returns at once.
std::atomic<bool> gStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
int gStopPipe[2] = {-1, -1};

// The monotonic time of the user's next seek while the demuxer reads, else
// kNever.
std::atomic<double> gSeekDueAt{kNever};

// The one place where the stop flag is set. Async-signal-safe: an atomic store
// and a write(2) that cannot block (the pipe is non-blocking; when it is full,
// it is readable already).
void requestStop() {
    gStopRequested.store(true);
    int saved = errno;
    if (gStopPipe[1] >= 0) {
        ssize_t written = write(gStopPipe[1], "s", 1);
        static_cast<void>(written);
    }
    errno = saved;
}

void onStopSignal(int) {
    requestStop();
}

}  // namespace

bool installStop(std::string* error) {
    if (pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("the stop pipe could not be made: ") + strerror(errno);
        return false;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        *error = std::string("the stop signals could not be set up: ") + strerror(errno);
        return false;
    }
    return true;
}

bool stopRequested() {
    return gStopRequested.load();
}

bool sleepUntil(double until) {
    for (;;) {
        if (stopRequested()) return false;
        double left = until - nowSeconds();
        if (left <= 0) return true;
        timespec timeout;
        timeout.tv_sec = static_cast<time_t>(left);
        timeout.tv_nsec = static_cast<long>((left - static_cast<double>(timeout.tv_sec)) * 1e9);
        pollfd stop = {gStopPipe[0], POLLIN, 0};
        // A signal ends the wait with EINTR; the loop then looks at the flag.
        if (ppoll(&stop, 1, &timeout, nullptr) < 0 && errno != EINTR) {
            nanosleep(&timeout, nullptr);
        }
    }
}

bool seekIsDue() {
    return nowSeconds() >= gSeekDueAt.load();
}

int isInterrupted(void*) {
    return stopRequested() || seekIsDue() ? 1 : 0;
}

bool StopWatcher::start(localcache_engine::CachedSource* cached, std::string* error) {
    mCached = cached;
    if (pipe2(mQuit, O_CLOEXEC) != 0) {
        *error = std::string("the stop watcher's pipe could not be made: ") + strerror(errno);
        return false;
    }
    try {
        mThread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        *error = std::string("the stop watcher could not start: ") + e.what();
        return false;
    }
    return true;
}

void StopWatcher::seekTimeChanged() {
    if (mThread.joinable()) {
        ssize_t written = write(mQuit[1], "s", 1);
        static_cast<void>(written);
    }
}

void StopWatcher::end() {
    if (mThread.joinable()) {
        ssize_t written = write(mQuit[1], "q", 1);
        static_cast<void>(written);
        mThread.join();
    }
    for (int& fd : mQuit) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void StopWatcher::run() {
    pollfd fds[2] = {{gStopPipe[0], POLLIN, 0}, {mQuit[0], POLLIN, 0}};
    double woken = kNever;  // the seek time a wake-up was sent for
    for (;;) {
        double due = gSeekDueAt.load();
        int timeout = -1;
        if (due != kNever && due != woken) {
            // Rounded up: a wake-up before the time finds no seek due.
            double left = std::max(0.0, due - nowSeconds());
            timeout = static_cast<int>(std::min(left * 1000 + 1, 3600e3));
        }
        int rc = poll(fds, 2, timeout);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return;
        if (rc == 0) {
            if (seekIsDue()) {
                woken = due;
                mCached->wakeUp();
            }
            continue;
        }
        if (fds[1].revents != 0) {
            char what = 'q';
            if (read(mQuit[0], &what, 1) != 1 || what == 'q') return;
            continue;
        }
        if (fds[0].revents != 0) {
            // A read waiting on the origin looks at its interrupt callback at
            // once.
            mCached->wakeUp();
            return;
        }
    }
}

SeekDue::SeekDue(double at, StopWatcher* watcher) : mWatcher(watcher) {
    set(at);
}

SeekDue::~SeekDue() {
    set(kNever);
}

void SeekDue::set(double at) {
    gSeekDueAt.store(at);
    mWatcher->seekTimeChanged();
}

}  // namespace localcache_play
