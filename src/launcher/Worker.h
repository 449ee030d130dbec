#pragma once

#include "launcher/Process.h"
#include "util/Clock.h"

// One of the two workers: its entry, what must follow its end (its finish, if
// any), the end of the pair it keeps (index 0 or 1, on every restart) and its
// current child: the worker itself, or its finish.
class Worker {
public:
    // A worker that cannot start (no account, a failed fork) must not take a
    // core and flood the log: no restart sooner than this after the last start.
    static constexpr int64_t kRestartPauseMs = 1000;
    // A finish ends what the worker left behind; past this it is killed.
    static constexpr int64_t kFinishMs = 10000;
    static constexpr int64_t kPollMs = 20;

    Worker(WorkerEntry entry, WorkerFinish finish, int index, Launcher& launcher)
        : entry_(entry), finish_(finish), index_(index), restartAt_(Clock::after(kRestartPauseMs)),
          process_(entry, index, launcher) {}

    // Forks a fresh child; dropping the old handle kills its child only if it was not reaped.
    void restart(Launcher& launcher) {
        restartAt_ = Clock::after(kRestartPauseMs);
        finishing_ = false;
        process_ = Process(entry_, index_, launcher);
    }

    // The child was reaped: after the worker itself, its finish runs (in a
    // child the supervision waits for like any other); after its finish, or
    // with none, the worker is due for a restart.
    void ended(Launcher& launcher) {
        finishing_ = finish_ != nullptr && !finishing_;
        if (finishing_) process_ = Process(finish_, launcher);
    }

    // As the service stops, once the worker has ended: its finish, to its end
    // or for kFinishMs at most.
    void finish(Launcher& launcher) {
        if (finish_ == nullptr) return;
        process_ = Process(finish_, launcher);
        if (!Clock::waitUntil(kFinishMs, kPollMs, [this] { return process_.reapIfEnded() || process_.pid() < 0; }))
            process_.killAndReap();
    }

    // True while no child runs (it ended, or its fork failed).
    bool waiting() { return process_.pid() < 0; }
    const timespec& restartAt() const { return restartAt_; }
    Process& process() { return process_; }

private:
    WorkerEntry entry_;
    WorkerFinish finish_;
    int index_;
    timespec restartAt_;
    bool finishing_ = false;
    Process process_;
};
