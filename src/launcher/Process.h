#pragma once

#include <csignal>
#include <sys/types.h>

#include "UnixSocket/Socket.h"

class Launcher;
class Wait;

// A worker's entry: runs in the child with the child's end of the pair; its
// result becomes the child's exit status.
using WorkerEntry = int (*)(UnixSocket::Socket&);

// What must happen after a worker ended, before it starts again: runs in a
// child of its own, with neither end of the pair.
using WorkerFinish = int (*)();

// The launcher's handle on one forked worker: pid > 0 a live, unreaped child;
// -1 none known (fork failed, or the child was reaped).
class Process {
public:
    // Forks at once. In the child it never returns: the entry's result goes to exit().
    Process(WorkerEntry entry, int index, Launcher& launcher);
    Process(WorkerFinish finish, Launcher& launcher);
    Process& operator=(Process&& other) noexcept;
    // Dropping a handle on a child that was not reaped kills that child.
    ~Process();

    bool terminate() { return signal(SIGTERM); }
    bool kill() { return signal(SIGKILL); }
    void killAndReap();
    // Forgets the child when the wait reports that it exited or was killed.
    bool reap(const Wait& wait);
    // Forgets the child when it has ended, without waiting for any other.
    bool reapIfEnded();
    pid_t pid() const { return pid_; }

private:
    // In the child: set up, then never returns.
    [[noreturn]] static void runChild(WorkerEntry entry, WorkerFinish finish, int index, Launcher& launcher,
                                      pid_t parent);
    bool signal(int signalNumber);

    pid_t pid_ = -1;
};
