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
    // Blocks the stop signals and computes the mask to wait with, once for
    // this process: a worker sets up its own guard after fork, with its own mask.
    Handler();
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    static bool isRunning();
    // The mask to wait with: the one in force when the live guard was set up,
    // without the stop signals; with no guard alive, the one in force now.
    static sigset_t waitMask();
};

// `action` without SA_RESTART, so the wait in progress returns; blocked but inside the waits.
void catchBlocked(int signal, void (*action)(int));

// poll() with no timeout that a stop signal also ends (-1, errno EINTR).
int pollUntilSignal(pollfd* fds, nfds_t count);

} // namespace Poll
