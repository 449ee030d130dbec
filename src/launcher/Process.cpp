#include "launcher/Process.h"

#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "launcher/Launcher.h"
#include "launcher/Wait.h"
#include "output/print.h"

Process::Process(WorkerEntry entry, int index, Launcher& launcher) {
    const pid_t parent = getpid();
    if ((pid_ = fork()) == 0) runChild(entry, nullptr, index, launcher, parent);
}

Process::Process(WorkerFinish finish, Launcher& launcher) {
    const pid_t parent = getpid();
    if ((pid_ = fork()) == 0) runChild(nullptr, finish, -1, launcher, parent);
}

void Process::runChild(WorkerEntry entry, WorkerFinish finish, int index, Launcher& launcher, pid_t parent) {
    // A worker must not outlive its launcher, whose orderly stop it missed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) std::exit(0);
    // Only the launcher waits for children; a worker gets SIGCHLD back as it was.
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // exit(): no destructor of the launcher's objects runs here, so a child never signals its sibling.
    if (finish != nullptr) {
        launcher.pair().end(0).close();
        launcher.pair().end(1).close();
        std::exit(finish());
    }
    // The child owns its end alone; the launcher's objects own nothing here.
    const int own = index != 0 ? 1 : 0;
    UnixSocket::Socket socket{std::move(launcher.pair().end(own))};
    launcher.pair().end(1 - own).close();
    std::exit(entry(socket));
}

Process& Process::operator=(Process&& other) noexcept {
    std::swap(pid_, other.pid_);
    return *this;
}

Process::~Process() {
    if (pid_ >= 0) kill();
}

bool Process::signal(int signalNumber) {
    if (pid_ <= 0) return false;
    print(signalNumber == SIGKILL ? "Sending SIGKILL to pid=" : "Sending SIGTERM to pid=", pid_);
    if (::kill(pid_, signalNumber) == 0) return true;
    perror("kill");
    return false;
}

// SIGKILL, then waits for this child's end (no EINTR: every caught signal is blocked here) and forgets it.
void Process::killAndReap() {
    if (!kill()) return;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool Process::reapIfEnded() {
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

bool Process::reap(const Wait& wait) {
    if (wait.pid <= 0 || wait.pid != pid_ || (!WIFEXITED(wait.status) && !WIFSIGNALED(wait.status))) return false;
    pid_ = -1;
    return true;
}
