#include "launcher/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "launcher/Launcher.h"
#include "launcher/Wait.h"
#include "output/print.h"

namespace {

[[noreturn]] void runChild(WorkerEntry entry, int index, Launcher& launcher, pid_t parent) {
    // A worker must not outlive its launcher, whose orderly stop it missed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) std::exit(0);
    // Only the launcher waits for children; a worker gets SIGCHLD back as it was.
    signal(SIGCHLD, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // The child owns its end alone; the launcher's objects own nothing here.
    UnixSocket::Pair& pair = launcher.pair();
    int ends[2] = {pair.end(0).release(), pair.end(1).release()};
    const int own = index != 0 ? 1 : 0;
    UnixSocket::Socket socket{UnixSocket::FileDescriptor(ends[own])};
    if (ends[1 - own] >= 0) ::close(ends[1 - own]);
    // exit() here: no destructor of the launcher's objects runs in a child, so
    // a child never signals its sibling.
    std::exit(entry(socket));
}

} // namespace

Process::Process(WorkerEntry entry, int index, Launcher& launcher) {
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) runChild(entry, index, launcher, parent);
}

Process::Process(Process&& other) : pid_(std::exchange(other.pid_, -1)) {}

Process& Process::operator=(Process&& other) {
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

bool Process::terminate() { return signal(SIGTERM); }
bool Process::kill() { return signal(SIGKILL); }

// SIGKILL, then waits for this child's end and forgets it.
void Process::killAndReap() {
    if (!kill()) return;
    while (::waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
    }
    pid_ = -1;
}

bool Process::reap(const Wait& wait) {
    if (wait.pid <= 0 || wait.pid != pid_ || (!WIFEXITED(wait.status) && !WIFSIGNALED(wait.status))) return false;
    pid_ = -1;
    return true;
}
