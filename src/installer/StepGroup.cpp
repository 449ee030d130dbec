#include "installer/StepGroup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "UnixSocket/FileDescriptor.h"
#include "installer/Limits.h"
#include "installer/ProcessTree.h"
#include "output/print.h"
#include "util/Clock.h"

namespace Installer {

namespace {

using UnixSocket::FileDescriptor;

constexpr const char* kRecordName = "step.group";
constexpr int kEndPasses = 50;
constexpr useconds_t kEndPassMicroseconds = 20000;

const char* recordDirectory = nullptr;

FileDescriptor openDirectory(const char* directory) {
    return FileDescriptor(::open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void record(pid_t group) {
    if (recordDirectory == nullptr) return;
    FileDescriptor directory = openDirectory(recordDirectory);
    FileDescriptor file(directory.valid() ? ::openat(directory.get(), kRecordName,
                                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                                          : -1);
    char text[24];
    int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(group));
    if (!file.valid() || ::write(file.get(), text, static_cast<size_t>(n)) != n) perror("step group record");
}

void forget(const char* directory) {
    FileDescriptor dir = openDirectory(directory);
    if (dir.valid() && ::unlinkat(dir.get(), kRecordName, 0) == -1 && errno != ENOENT) perror("unlinkat");
}

pid_t recorded(const char* directory) {
    FileDescriptor dir = openDirectory(directory);
    FileDescriptor file(dir.valid() ? ::openat(dir.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    char text[24] = {};
    if (!file.valid() || ::read(file.get(), text, sizeof text - 1) <= 0) return 0;
    long group = std::strtol(text, nullptr, 10);
    return group > 1 ? static_cast<pid_t>(group) : 0;
}

// The step's shell. It runs nothing until the backend has recorded its group
// (a backend that dies first closes the pipe), and dies with the backend.
[[noreturn]] void runShell(CStringView commandLine, pid_t backend, int go, int goWriteEnd) {
    ::close(goWriteEnd);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char byte = 0;
    if (::getppid() != backend || ::read(go, &byte, 1) != 1) ::_exit(127);
    // The workers keep the stop signals blocked between waits; the programs a
    // step runs must start with the default mask so an operator can signal them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

// Waits for the shell to end (left unreaped, so its pid, the group's id, is not
// reused meanwhile); past the deadline kills the whole group first.
bool waitOrKill(pid_t shell, const timespec& deadline) {
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    for (;;) {
        siginfo_t info = {};
        if (::waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
            if (errno == EINTR) continue;
            perror("waitid");
            return true;
        }
        if (info.si_pid == shell) return true;
        timespec left;
        if (!Clock::remaining(deadline, left)) break;
        (void)::sigtimedwait(&childEnded, nullptr, &left);
    }
    ProcessTree::kill(shell);
    return false;
}

} // namespace

void StepGroup::recordIn(CStringView directory) { recordDirectory = directory.c_str(); }

StepGroup::Outcome StepGroup::run(CStringView commandLine, uint32_t limitSeconds) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) == -1) {
        perror("pipe2");
        return Outcome::Failed;
    }
    FileDescriptor readEnd(go[0]), writeEnd(go[1]);
    // SIGCHLD blocked, so that the wait below is woken by the shell's end.
    sigset_t childEnded, saved;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childEnded, &saved);
    timespec deadline = Limits::deadline(limitSeconds);
    pid_t backend = ::getpid();
    pid_t shell = ::fork();
    if (shell == 0) runShell(commandLine, backend, readEnd.get(), writeEnd.get());
    Outcome outcome = Outcome::Failed;
    if (shell == -1) {
        perror("fork");
    } else {
        (void)::setpgid(shell, shell); // whichever of the two comes first
        record(shell);
        if (::write(writeEnd.get(), "g", 1) != 1) perror("write");
        writeEnd.close();
        bool ended = waitOrKill(shell, deadline);
        if (recordDirectory != nullptr) forget(recordDirectory);
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(shell, &status, 0)) == -1 && errno == EINTR) {
        }
        if (reaped == -1) perror("waitpid");
        if (!ended)
            outcome = Outcome::TimedOut;
        else if (reaped == shell && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            outcome = Outcome::Succeeded;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return outcome;
}

bool StepGroup::endLeftover(CStringView directory) {
    pid_t group = recorded(directory.c_str());
    if (group == 0) return true;
    print("Killing process group ", group, " of a step whose backend is gone");
    ProcessTree::kill(group);
    for (int pass = 0; pass < kEndPasses; ++pass) {
        // Zombies still count until whoever inherited them has reaped them.
        if (::kill(-group, SIGKILL) == -1) {
            if (errno != ESRCH) break;
            forget(directory.c_str());
            return true;
        }
        ::usleep(kEndPassMicroseconds);
    }
    print("Process group ", group, " of an earlier step is still alive");
    return false;
}

} // namespace Installer
