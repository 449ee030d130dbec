#pragma once

#include "UnixSocket/Pair.h"
#include "launcher/Worker.h"
#include "poll/Handler.h"

// Owns the worker pair for its whole life, forks the frontend (end 0) and the
// backend (end 1), restarts whichever ends (after the backend's finish), and
// stops both on SIGTERM/SIGINT: SIGTERM, a grace period, SIGKILL for a backend
// still there, then the backend's finish.
class Launcher {
public:
    Launcher(WorkerEntry frontend, WorkerEntry backend, WorkerFinish backendFinish);
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    void run(Poll::Handler& handler);

    UnixSocket::Pair& pair() { return pair_; }

private:
    // Keep both ends open: a restarted worker takes the very same end, and
    // nothing queued in the pair is lost while a worker is replaced.
    UnixSocket::Pair pair_;
    Worker frontend_;
    Worker backend_;
};
