#include "launcher/Launcher.h"

#include <csignal>
#include <unistd.h>

#include "backend/ProcedureGuard.h"
#include "installer/StepGroup.h"
#include "launcher/Wait.h"

namespace {

constexpr int kGracePasses = 100;
constexpr useconds_t kGracePassMicroseconds = 20000;

// A backend that ended in the middle of a step leaves the step's process group
// running; the step's processes belong to its procedure and end here.
void endStepOfDeadBackend() { (void)Installer::StepGroup::endLeftover(Backend::kStateDirectory); }

// Caught, so that a Wait's ppoll returns when a child ends; set up before the first fork.
UnixSocket::Pair catchingChildren() {
    Poll::catchBlocked(SIGCHLD, [](int) {});
    return UnixSocket::Pair();
}

} // namespace

Launcher::Launcher(WorkerEntry frontend, WorkerEntry backend)
    : pair_(catchingChildren()), frontend_(frontend, 0, *this), backend_(backend, 1, *this) {}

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
            if (worker->process().reap(wait) && worker == &backend_) endStepOfDeadBackend();
    }
    // The stop: SIGTERM, a grace period, SIGKILL for a backend still there.
    frontend_.process().terminate();
    backend_.process().terminate();
    for (int pass = 0; pass < kGracePasses; ++pass) {
        usleep(kGracePassMicroseconds);
        Wait wait(true);
        frontend_.process().reap(wait);
        backend_.process().reap(wait);
        if (frontend_.process().pid() < 0 && backend_.process().pid() < 0) break;
    }
    if (backend_.process().pid() >= 0) backend_.process().killAndReap();
    endStepOfDeadBackend();
}
