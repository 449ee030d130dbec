#pragma once

#include <csignal>
#include <poll.h>

namespace Poll {

// The stop-signal guard that main, the frontend and the backend each hold.
// SIGTERM and SIGINT only clear a process-wide running flag. Both stay blocked
// outside the waits, and every blocking wait unblocks them atomically (ppoll),
// so a stop that lands between the flag test and the wait still ends that wait.
class Handler {
public:
    Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    static bool isRunning();
    // The mask to wait with: the one in force, without the stop signals.
    static sigset_t waitMask();
};

// `action` without SA_RESTART, so the wait in progress returns; blocked but inside the waits.
void catchBlocked(int signal, void (*action)(int));

// poll() with no timeout that a stop signal also ends (-1, errno EINTR).
int pollUntilSignal(pollfd* fds, nfds_t count);

} // namespace Poll
