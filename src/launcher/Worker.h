#pragma once

#include "launcher/Process.h"
#include "util/Clock.h"

// One of the two workers: its entry, the end of the pair it keeps (index 0 or
// 1, on every restart) and its current child.
class Worker {
public:
    // A worker that cannot start (no account, a failed fork) must not take a
    // core and flood the log: no restart sooner than this after the last start.
    static constexpr int64_t kRestartPauseMs = 1000;

    Worker(WorkerEntry entry, int index, Launcher& launcher)
        : entry_(entry), index_(index), restartAt_(Clock::after(kRestartPauseMs)), process_(entry, index, launcher) {}

    // Forks a fresh child; dropping the old handle kills its child only if it was not reaped.
    void restart(Launcher& launcher) {
        restartAt_ = Clock::after(kRestartPauseMs);
        process_ = Process(entry_, index_, launcher);
    }

    // True while no child runs (it ended, or its fork failed).
    bool waiting() { return process_.pid() < 0; }
    const timespec& restartAt() const { return restartAt_; }
    Process& process() { return process_; }

private:
    WorkerEntry entry_;
    int index_;
    timespec restartAt_;
    Process process_;
};
