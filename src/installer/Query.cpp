/*
 * Runs a read-only program as a child process. When a handler is given, its standard output
 * reaches the handler line by line through a pipe; otherwise it goes to /dev/null. The child is
 * then reaped and its exit status returned.
 */
#include "installer/Query.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Installer {

namespace {

constexpr uint32_t kLineKept = 256; // longer lines are no answer we read

// The signal mask is reset because a blocked mask survives exec.
[[noreturn]] void runProgram(const char* const* argv, int output) {
    if (output >= 0 && ::dup2(output, STDOUT_FILENO) == -1) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
}

} // namespace

int ask(const char* const* argv, const FileUtil::LineHandler& onLine) {
    int ends[2] = {-1, -1};
    if (onLine) {
        if (::pipe2(ends, O_CLOEXEC) == -1) {
            perror("pipe2");
            return 127;
        }
    } else if ((ends[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) == -1) {
        perror("open");
        return 127;
    }
    UnixSocket::FileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
    const pid_t child = ::fork();
    if (child == 0) runProgram(argv, writeEnd.get());
    // The parent closes its write end, so the reader sees end of file once the child exits.
    writeEnd.close();
    if (child == -1) {
        perror("fork");
        return 127;
    }
    if (onLine) {
        char line[kLineKept];
        FileUtil::forEachLine(readEnd.get(), line, sizeof line, onLine);
    }
    int status = 0;
    pid_t reaped;
    // Retried on EINTR, so a signal does not leave the child unreaped.
    while ((reaped = ::waitpid(child, &status, 0)) == -1 && errno == EINTR) {
    }
    if (reaped == -1) {
        perror("waitpid");
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace Installer
