#include "launcher/Wait.h"

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>

#include "poll/Handler.h"
#include "util/Clock.h"

Wait::Wait(bool noHang) {
    if (noHang)
        pid = ::waitpid(-1, &status, WNOHANG);
    else
        block(nullptr);
    if (pid == -1 && errno != EINTR) perror("wait()");
}

Wait::Wait(const timespec& deadline) {
    block(&deadline);
    if (pid == -1 && errno != EINTR) perror("wait()");
}

void Wait::block(const timespec* deadline) {
    // SIGCHLD and the stop signals stay blocked between polls, and ppoll
    // unblocks them atomically: neither a child's end nor a stop slips in
    // between the check and the wait.
    sigset_t mask = Poll::Handler::waitMask();
    sigdelset(&mask, SIGCHLD);
    timespec left;
    // With no child at all (until a worker is started again) only the time counts.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) == 0 || (pid == -1 && errno == ECHILD && deadline)) {
        if (deadline != nullptr && !Clock::remaining(*deadline, left)) {
            pid = 0;
            return;
        }
        ::ppoll(nullptr, 0, deadline != nullptr ? &left : nullptr, &mask);
        if (!Poll::Handler::isRunning()) {
            pid = -1;
            errno = EINTR;
            return;
        }
    }
}
