#include "launcher/Wait.h"

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>

#include "poll/Handler.h"
#include "util/Clock.h"

Wait::Wait(bool noHang, const timespec* deadline) {
    // SIGCHLD too gets in only while ppoll waits: a child's end never slips in between the check and the wait.
    sigset_t mask = Poll::Handler::waitMask();
    sigdelset(&mask, SIGCHLD);
    timespec left;
    // With no child at all (until a worker is started again) only the time counts.
    while (((pid = ::waitpid(-1, &status, WNOHANG)) == 0 || (pid == -1 && errno == ECHILD && deadline)) && !noHang) {
        const bool late = deadline != nullptr && !Clock::remaining(*deadline, left);
        if (late || !Poll::Handler::isRunning()) {
            pid = late ? 0 : -1; // after a stop: -1 and no message
            return;
        }
        ::ppoll(nullptr, 0, deadline != nullptr ? &left : nullptr, &mask);
    }
    if (pid == -1 && errno != EINTR) perror("wait()");
}
