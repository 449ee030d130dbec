/*
 * Checks dpkg's two lock files with F_GETLK, which only asks and never takes a lock, and polls
 * every 200 ms until both are free or the limit runs out. The holder is logged when the wait
 * starts, and again on a timeout. takesDpkgLocks is a separate text test: it tells whether a
 * command line names apt-get, apt-mark or dpkg as a whole word, so a wait is needed only before
 * such commands.
 */
#include "installer/DpkgLock.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "UnixSocket/FileDescriptor.h"
#include "installer/Limits.h"
#include "output/print.h"
#include "util/Clock.h"

namespace Installer {

namespace {

// apt takes the first, then the second; dpkg alone takes the second.
constexpr const char* kLockNames[] = {"lock-frontend", "lock"};
// Matched as whole words by takesDpkgLocks.
constexpr const char* kLockingPrograms[] = {"apt-get", "apt-mark", "dpkg"};
constexpr useconds_t kPollMicroseconds = 200000;

struct Holder {
    const char* lock = nullptr; // nullptr: both are free
    pid_t pid = 0;              // 0 or less: a process in another pid namespace, or an open file lock
};

// Reports the first lock that is held. A lock file that cannot be opened counts as free. So does
// one whose fcntl query fails, after the failure is logged.
Holder holder(int directory) {
    for (const char* name : kLockNames) {
        UnixSocket::FileDescriptor lock(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!lock.valid()) continue;
        struct flock query = {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        // A zero l_len covers the whole file; l_type comes back F_UNLCK when no one holds a
        // conflicting lock.
        if (::fcntl(lock.get(), F_GETLK, &query) == -1) {
            perror("fcntl");
            continue;
        }
        if (query.l_type != F_UNLCK) return Holder{name, query.l_pid};
    }
    return Holder{};
}

// The limit as actually waited, in whole seconds: 600 s with a divisor of 10 is 600000 / 10 / 1000
// = 60.
int64_t shownSeconds(uint32_t seconds) { return Limits::milliseconds(seconds) / 1000; }

} // namespace

bool waitForDpkgLocks(CStringView dpkgDirectory, CStringView step) {
    UnixSocket::FileDescriptor directory(::open(dpkgDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An admin directory that cannot be opened is treated as free.
    if (!directory.valid()) return true;
    Holder busy = holder(directory.get());
    if (busy.lock == nullptr) return true;
    print("dpkg is busy: pid ", busy.pid, " holds ", dpkgDirectory, "/", CStringView::fromCString(busy.lock),
          "; waiting up to ", shownSeconds(Limits::kDpkgLockWaitSeconds), " s");
    timespec deadline = Limits::deadline(Limits::kDpkgLockWaitSeconds);
    // The holder is read again on each pass, so the timeout message names the last one seen.
    while ((busy = holder(directory.get())).lock != nullptr) {
        if (Clock::reached(deadline)) {
            print("Step ", step, " failed: ", dpkgDirectory, "/", CStringView::fromCString(busy.lock),
                  " still held by pid ", busy.pid, " after ", shownSeconds(Limits::kDpkgLockWaitSeconds), " s");
            return false;
        }
        ::usleep(kPollMicroseconds);
    }
    print("dpkg is free");
    return true;
}

bool takesDpkgLocks(CStringView commandLine) {
    const char* text = commandLine.c_str();
    for (const char* program : kLockingPrograms) {
        size_t length = std::strlen(program);
        // Every occurrence is tried, not just the first: in "xdpkg; dpkg -i" the first match fails
        // the start check and the second passes.
        for (const char* at = std::strstr(text, program); at != nullptr; at = std::strstr(at + 1, program)) {
            // A match must sit between a space, ';' or an end of the string, so "dpkg-query" and
            // "/usr/bin/dpkg" do not count.
            bool starts = at == text || at[-1] == ' ' || at[-1] == ';';
            bool ends = at[length] == ' ' || at[length] == ';' || at[length] == '\0';
            if (starts && ends) return true;
        }
    }
    return false;
}

} // namespace Installer
