#include "launcher/Launcher.h"

#include <csignal>
#include <unistd.h>

#include "backend/ProcedureGuard.h"
#include "installer/StepGroup.h"
#include "launcher/Wait.h"
#include "util/Clock.h"

namespace {

constexpr int kGracePasses = 100;
constexpr useconds_t kGracePassMicroseconds = 20000;

void childEnded(int) {}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// A backend that ended in the middle of a step leaves the step's process group
// running; the step's processes belong to its procedure and end here.
void endStepOfDeadBackend() { (void)Installer::StepGroup::endLeftover(Backend::kStateDirectory); }

} // namespace

Launcher::ChildSignal::ChildSignal() {
    // Caught (SIG_DFL discards it) so that a Wait's ppoll returns when a child ends.
    struct sigaction action = {};
    action.sa_handler = childEnded;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

Launcher::Launcher(WorkerEntry frontend, WorkerEntry backend)
    : pair_(), frontend_(frontend, 0, *this), backend_(backend, 1, *this) {}

bool Launcher::superviseOnce(Poll::Handler& handler) {
    // A worker that ended (or failed to fork) within its restart pause waits
    // for the rest of it; the other is still reaped and restarted meanwhile.
    Worker* workers[] = {&frontend_, &backend_};
    const timespec* due = nullptr;
    for (Worker* worker : workers) {
        if (worker->waiting() && Clock::reached(worker->restartAt())) worker->restart(*this);
        if (worker->waiting() && (due == nullptr || earlier(worker->restartAt(), *due))) due = &worker->restartAt();
    }
    Wait wait = due != nullptr ? Wait(*due) : Wait(false);
    const bool running = handler.isRunning(); // after a stop: forget what ended, start nothing
    for (Worker* worker : workers) {
        if (!worker->process().reap(wait)) continue;
        if (worker == &backend_) endStepOfDeadBackend();
        if (running && Clock::reached(worker->restartAt())) worker->restart(*this);
    }
    return running;
}

void Launcher::shutDown() {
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

void Launcher::run(Poll::Handler& handler) {
    while (handler.isRunning() && superviseOnce(handler)) {
    }
    shutDown();
}
