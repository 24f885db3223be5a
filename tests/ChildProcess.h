// Runs code in a child process that ends as a killed one does, with no
// destructor or exit handler, and brings back its exit status, what it wrote
// and the lines the library logged in it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "LogCapture.h"

namespace localcache_test {

// How a child process ended and what it left.
struct ChildResult {
    // Its exit code, or 128 + the number of the signal that ended it (as a
    // shell reports it); -1 when no child could be started.
    int status = -1;
    // What it wrote to the descriptor runInChild gave it.
    std::string output;
    // The lines the library logged in it, "<L>/<tag>: <message>\n" each.
    std::string log;

    std::vector<std::string> logLines() const { return splitLines(log); }
};

// Forks a child that runs body(out) and ends with _exit(the value it
// returns): no destructor or exit handler runs, as when a process is killed,
// so the cache files stay as the body left them. What the body writes to out
// comes back as output, and the lines the library logs in the child as log;
// both go through pipes, which a file-size limit (RLIMIT_FSIZE) does not
// cover, and the child ignores SIGXFSZ, so such a limit shows as a short
// write. The child's stdout and stderr stay the test's. With killAfterSeconds
// of 0 or more the child is killed with SIGKILL after that long, unless it
// ended before.
inline ChildResult runInChild(const std::function<int(int out)>& body,
                              double killAfterSeconds = -1) {
    ChildResult result;
    int out[2], lines[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(lines, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        close(lines[0]);
        signal(SIGXFSZ, SIG_IGN);
        LogCapture capture(lines[1]);
        _exit(body(out[1]));
    }
    close(out[1]);
    close(lines[1]);
    if (child < 0) {
        close(out[0]);
        close(lines[0]);
        return result;
    }

    using Clock = std::chrono::steady_clock;
    bool killPending = killAfterSeconds >= 0;
    Clock::time_point deadline =
            Clock::now() +
            std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(killPending ? killAfterSeconds : 0));
    struct pollfd ends[2] = {{out[0], POLLIN, 0}, {lines[0], POLLIN, 0}};
    std::string* into[2] = {&result.output, &result.log};
    int stillOpen = 2;
    while (stillOpen > 0) {
        int timeout = -1;
        if (killPending) {
            Clock::duration left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                kill(child, SIGKILL);
                killPending = false;
                continue;
            }
            // Whole milliseconds, so the kill comes on time, not up to one late.
            timeout = static_cast<int>(std::min<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 1000));
        }
        int ready = poll(ends, 2, timeout);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0) continue;
            char buffer[65536];
            ssize_t n = read(ends[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(ends[i].fd);
                ends[i].fd = -1;
                --stillOpen;
            }
        }
    }
    for (const pollfd& end : ends) {
        if (end.fd >= 0) close(end.fd);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

// The same for a body that writes nothing to the parent.
inline ChildResult runInChild(const std::function<int()>& body) {
    return runInChild([&body](int) { return body(); });
}

}  // namespace localcache_test
