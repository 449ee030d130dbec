#include "launcher/Launcher.h"

#include <csignal>

#include "launcher/Wait.h"

namespace {

constexpr int64_t kGraceMs = 2000;

// Caught, so that a Wait's ppoll returns when a child ends; set up before the first fork.
UnixSocket::Pair catchingChildren() {
    Poll::catchBlocked(SIGCHLD, [](int) {});
    return UnixSocket::Pair();
}

} // namespace

Launcher::Launcher(WorkerEntry frontend, WorkerEntry backend, WorkerFinish backendFinish)
    : pair_(catchingChildren()), frontend_(frontend, nullptr, 0, *this), backend_(backend, backendFinish, 1, *this) {}

void Launcher::run(Poll::Handler& handler) {
    Worker* workers[] = {&frontend_, &backend_};
    while (handler.isRunning()) {
        // A worker that ended (or failed to fork) within its restart pause waits
        // for the rest of it; the other is still reaped and restarted meanwhile.
        const timespec* due = nullptr;
        for (Worker* worker : workers) {
            if (worker->waiting() && Clock::reached(worker->restartAt())) worker->restart(*this);
            const timespec& at = worker->restartAt();
            if (worker->waiting() && (!due || Clock::nanoseconds(at) < Clock::nanoseconds(*due))) due = &at;
        }
        Wait wait(false, due);
        for (Worker* worker : workers)
            if (worker->process().reap(wait) && handler.isRunning()) worker->ended(*this);
    }
    // The stop: SIGTERM, a grace period, SIGKILL for a backend still there,
    // and the backend's finish for what it left running.
    frontend_.process().terminate();
    backend_.process().terminate();
    Clock::waitUntil(kGraceMs, Worker::kPollMs, [this] {
        Wait wait(true);
        frontend_.process().reap(wait);
        backend_.process().reap(wait);
        return frontend_.process().pid() < 0 && backend_.process().pid() < 0;
    });
    if (backend_.process().pid() >= 0) backend_.process().killAndReap();
    backend_.finish(*this);
}
