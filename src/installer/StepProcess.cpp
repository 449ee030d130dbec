// The life of one command a procedure runs (a step's, or a repair's), in the
// order it happens:
//   1. the locks its programs take are waited for;
//   2. it runs through /bin/sh in a process group of its own, with apt's
//      options for the steps;
//   3. the group is recorded, with what proves it is the step's, while it runs;
//   4. past its limit it is ended;
//   5. it is reaped and its record dropped;
//   6. what it wrote is made durable.
// A step can also be ended by a stop or by its backend's death: the launcher
// then runs the backend's finish, which ends the recorded group here (7), as
// the next procedure does with a group left behind. Every one of those ends
// meets in endGroup().
#include "installer/StepProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "UnixSocket/FileDescriptor.h"
#include "installer/AptLists.h"
#include "installer/DpkgState.h"
#include "installer/Limits.h"
#include "output/print.h"
#include "util/BootId.h"
#include "util/Clock.h"
#include "util/FileUtil.h"

namespace Installer {

namespace {

using UnixSocket::FileDescriptor;

constexpr CStringView kAptArchivesDirectory = "/var/cache/apt/archives";
constexpr const char* kRecordName = "step.group";
constexpr const char* kAptOptionsName = "apt.conf";

const char* recordDirectory = nullptr;

// ---- 1. The locks its programs take ----------------------------------------

enum LockBit : uint8_t { kFrontendLock = 1, kDpkgLock = 2, kListsLock = 4, kArchivesLock = 8 };
constexpr uint8_t kDpkgLocks = kFrontendLock | kDpkgLock;
constexpr uint8_t kEveryLock = kDpkgLocks | kListsLock | kArchivesLock;

struct LockFile {
    const char* owner; // who is logged as busy
    CStringView directory;
    const char* name;
};

// In the order LockBit numbers them, which is the order apt takes them.
constexpr LockFile kLockFiles[] = {
    {"dpkg", kDpkgDirectory, "lock-frontend"},
    {"dpkg", kDpkgDirectory, "lock"},
    {"apt", kAptListsDirectory, "lock"},
    {"apt", kAptArchivesDirectory, "lock"},
};

struct ProgramLocks {
    const char* program;
    const char* subcommand; // nullptr: any
    uint8_t locks;
};

// apt-get update writes apt's lists; any other apt-get may download into the
// archives and runs dpkg; apt-mark writes apt's state under dpkg's lock, and
// dpkg (since 1.19) takes its front-end lock too when no front end holds it.
constexpr ProgramLocks kProgramLocks[] = {
    {"apt-get", "update", kListsLock},
    {"apt-get", nullptr, kDpkgLocks | kArchivesLock},
    {"apt-mark", nullptr, kDpkgLocks},
    {"dpkg", nullptr, kDpkgLocks},
};

constexpr int64_t kLockPollMs = 200;

// The next word of `text` (spaces and ';' end it); `text` moves past it.
TemporaryStringView nextWord(TemporaryStringView& text, bool& endsCommand) {
    while (!text.empty() && text[0] == ' ') text = text.dropFront(1);
    uint32_t end = 0;
    while (end < text.size() && text[end] != ' ' && text[end] != ';') ++end;
    TemporaryStringView word(text.data(), end);
    text = text.dropFront(end);
    endsCommand = text.empty() || text[0] == ';';
    if (!text.empty() && text[0] == ';') text = text.dropFront(1);
    return word;
}

// The locks taken by the simple commands of `commandLine` ("a; b"): its
// program and the first argument that is no option decide.
uint8_t locksOf(CStringView commandLine) {
    uint8_t locks = 0;
    TemporaryStringView rest = commandLine;
    while (!rest.empty()) {
        bool ends = false;
        TemporaryStringView program = nextWord(rest, ends);
        TemporaryStringView subcommand;
        while (!ends) {
            TemporaryStringView word = nextWord(rest, ends);
            if (subcommand.empty() && !word.empty() && word[0] != '-') subcommand = word;
        }
        for (const ProgramLocks& row : kProgramLocks) {
            if (program == CStringView::fromCString(row.program) &&
                (row.subcommand == nullptr || subcommand == CStringView::fromCString(row.subcommand))) {
                locks |= row.locks;
                break;
            }
        }
    }
    return locks;
}

struct Holder {
    const LockFile* lock = nullptr; // nullptr: all free
    pid_t pid = 0;                  // 0 or less: a process in another pid namespace, or an open file lock
};

Holder holderOf(uint8_t locks) {
    for (uint32_t i = 0; i < sizeof kLockFiles / sizeof kLockFiles[0]; ++i) {
        if ((locks & (1u << i)) == 0) continue;
        const LockFile& file = kLockFiles[i];
        FileDescriptor directory(::open(file.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        FileDescriptor lock(directory.valid() ? ::openat(directory.get(), file.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                                              : -1);
        if (!lock.valid()) continue; // a lock file that does not exist is free
        struct flock query = {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        if (::fcntl(lock.get(), F_GETLK, &query) == -1) {
            perror("fcntl");
            continue;
        }
        if (query.l_type != F_UNLCK) return Holder{&file, query.l_pid};
    }
    return Holder{};
}

int64_t shownSeconds(uint32_t seconds) { return Limits::milliseconds(seconds) / 1000; }

// Waits while another process (the hub's own updater, apt's daily timer, an
// administrator) holds one of `locks`, logging the holder once, at most
// Limits::kLockWaitSeconds. apt 1.9.11 and later also wait for dpkg's locks
// themselves (DPkg::Lock::Timeout, below), which closes the moment between
// this check and their own lock.
bool waitFor(uint8_t locks, CStringView name) {
    Holder busy = holderOf(locks);
    if (busy.lock == nullptr) return true;
    const CStringView owner = CStringView::fromCString(busy.lock->owner);
    print(owner, " is busy: pid ", busy.pid, " holds ", busy.lock->directory, "/",
          CStringView::fromCString(busy.lock->name), "; waiting up to ", shownSeconds(Limits::kLockWaitSeconds), " s");
    const bool freed = Clock::waitUntil(Limits::milliseconds(Limits::kLockWaitSeconds), kLockPollMs,
                                        [&] { return (busy = holderOf(locks)).lock == nullptr; });
    if (!freed) {
        print("Step ", name, " failed: ", busy.lock->directory, "/", CStringView::fromCString(busy.lock->name),
              " still held by pid ", busy.pid, " after ", shownSeconds(Limits::kLockWaitSeconds), " s");
        return false;
    }
    print(owner, " is free");
    return true;
}

// ---- 2. A process group of its own, with apt's options ---------------------

// Read by every apt the commands run (apt reads APT_CONFIG first, so the hub's
// own settings still win). apt runs dpkg on a pseudo-terminal, in a session of
// its own that a signal to the step's group never reaches, unless Use-Pty is
// off; and newer apt waits for dpkg's locks itself instead of failing at once.
constexpr TemporaryStringView kAptOptions = "Dpkg::Use-Pty \"false\";\nDPkg::Lock::Timeout \"";
char aptConfig[128] = {};

// Written once per backend, before its first command; without it the commands
// run with apt's defaults.
void writeAptOptions() {
    static bool written = false;
    if (written || recordDirectory == nullptr) return;
    written = true;
    char text[96];
    int n = std::snprintf(text, sizeof text, "%.*s%lld\";\n", static_cast<int>(kAptOptions.size()), kAptOptions.data(),
                          static_cast<long long>(shownSeconds(Limits::kLockWaitSeconds)));
    char path[96];
    std::snprintf(path, sizeof path, "%s/%s", recordDirectory, kAptOptionsName);
    if (n > 0 && FileUtil::writeFileDurably(CStringView::fromCString(path), text, static_cast<uint32_t>(n)))
        std::snprintf(aptConfig, sizeof aptConfig, "APT_CONFIG=%s", path);
}

// The command's shell. It runs nothing until the backend has recorded its
// group: a backend that dies first closes the pipe. It is not tied to the
// backend's life: a step whose backend died is ended by endGroup(), which can
// prove the group is the step's only while its leader, this shell, lives.
[[noreturn]] void runShell(CStringView commandLine, int go, int goWriteEnd) {
    ::close(goWriteEnd);
    ::setpgid(0, 0);
    char byte = 0;
    if (::read(go, &byte, 1) != 1) ::_exit(127);
    // The workers keep the stop signals blocked between waits; the programs a
    // step runs must start with the default mask so an operator can signal them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (aptConfig[0] != '\0') ::putenv(aptConfig);
    ::execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

// ---- 3. The record, and what proves the group is the step's ----------------

// A process group id is reused once the group is empty. Its leader's start
// time on this boot tells the step's group from a later one of that number;
// the leader outlives its backend, so the proof lasts as long as the step.
struct Identity {
    pid_t group = 0;
    unsigned long long start = 0; // clock ticks after boot
    BootId boot = BootId::now();
};

struct Stat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    unsigned long long start = 0;
};

// From /proc/PID/stat; false once the process is gone.
bool readStat(long pid, Stat& stat) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    char text[512];
    ssize_t n = file.valid() ? ::read(file.get(), text, sizeof text - 1) : -1;
    if (n <= 0) return false;
    text[n] = '\0';
    // The name in parentheses may hold anything; the fields follow the last ')'.
    const char* fields = std::strrchr(text, ')');
    int parent = 0, group = 0;
    if (fields == nullptr || std::sscanf(fields,
                                         ") %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                                         "%*d %*d %llu",
                                         &stat.state, &parent, &group, &stat.start) != 4)
        return false;
    stat.parent = parent;
    stat.group = group;
    return true;
}

FileDescriptor openRecordDirectory(const char* directory) {
    return FileDescriptor(::open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void record(const Identity& step) {
    if (recordDirectory == nullptr) return;
    FileDescriptor directory = openRecordDirectory(recordDirectory);
    FileDescriptor file(directory.valid() ? ::openat(directory.get(), kRecordName,
                                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                                          : -1);
    char text[96];
    int n = std::snprintf(text, sizeof text, "%d %llu %.*s\n", static_cast<int>(step.group), step.start,
                          static_cast<int>(step.boot.length), step.boot.text);
    if (!file.valid() || ::write(file.get(), text, static_cast<size_t>(n)) != n) perror("step group record");
}

Identity recorded(const char* directory) {
    Identity step;
    FileDescriptor dir = openRecordDirectory(directory);
    FileDescriptor file(dir.valid() ? ::openat(dir.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    char text[96] = {};
    if (!file.valid() || ::read(file.get(), text, sizeof text - 1) <= 0) return step;
    int group = 0;
    char boot[sizeof BootId::text] = {};
    if (std::sscanf(text, "%d %llu %63s", &group, &step.start, boot) < 2) return step;
    step.group = group > 1 ? group : 0;
    step.boot = BootId::of(boot, static_cast<uint32_t>(std::strlen(boot)));
    return step;
}

void forget(const char* directory) {
    FileDescriptor dir = openRecordDirectory(directory);
    if (dir.valid() && ::unlinkat(dir.get(), kRecordName, 0) == -1 && errno != ENOENT) perror("unlinkat");
}

bool isTheStep(const Identity& step) {
    Stat leader;
    return step.group > 1 && step.group != ::getpgrp() && step.boot == BootId::now() && readStat(step.group, leader) &&
           leader.group == step.group && leader.start == step.start;
}

bool endGroup(const Identity& step);

// ---- 4. Its limit ------------------------------------------------------------

// Waits for the shell to end, leaving it unreaped so that its pid, the
// group's id, is not reused meanwhile; past the deadline ends the group.
bool waitOrEnd(const Identity& step, const timespec& deadline) {
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    for (;;) {
        siginfo_t info = {};
        if (::waitid(P_PID, static_cast<id_t>(step.group), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
            if (errno == EINTR) continue;
            perror("waitid");
            return true;
        }
        if (info.si_pid == step.group) return true;
        timespec left;
        if (!Clock::remaining(deadline, left)) break;
        (void)::sigtimedwait(&childEnded, nullptr, &left);
    }
    (void)endGroup(step);
    return false;
}

// ---- 5. Run, record, wait, reap ---------------------------------------------

enum class Outcome { Succeeded, Failed, TimedOut };

Outcome runInGroup(CStringView commandLine, uint32_t limitSeconds) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) == -1) {
        perror("pipe2");
        return Outcome::Failed;
    }
    FileDescriptor readEnd(go[0]), writeEnd(go[1]);
    // SIGCHLD blocked, so that the wait for the shell is woken by its end.
    sigset_t childEnded, saved;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childEnded, &saved);
    const timespec deadline = Limits::deadline(limitSeconds);
    Identity step;
    step.group = ::fork();
    if (step.group == 0) runShell(commandLine, readEnd.get(), writeEnd.get());
    Outcome outcome = Outcome::Failed;
    if (step.group == -1) {
        perror("fork");
    } else {
        (void)::setpgid(step.group, step.group); // whichever of the two comes first
        Stat shell;
        if (readStat(step.group, shell)) step.start = shell.start;
        record(step);
        if (::write(writeEnd.get(), "g", 1) != 1) perror("write");
        writeEnd.close();
        const bool ended = waitOrEnd(step, deadline);
        if (recordDirectory != nullptr) forget(recordDirectory);
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(step.group, &status, 0)) == -1 && errno == EINTR) {
        }
        if (reaped == -1) perror("waitpid");
        if (!ended)
            outcome = Outcome::TimedOut;
        else if (reaped == step.group && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            outcome = Outcome::Succeeded;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return outcome;
}

// ---- 6. Durable --------------------------------------------------------------

// The file systems the commands write: the root (cp, apt-key, the maintainer
// scripts) and apt's state (its lists, its marks), which a hub may keep on a
// /var of its own. dpkg syncs what it unpacks itself; cp, apt-key and apt's
// lists are left in the page cache, where a power cut loses them. syncfs
// rather than sync(): a notification must not wait on mounts the commands
// never write (a network share, a USB stick).
constexpr CStringView kWrittenFileSystems[] = {"/", "/var/lib/apt"};

bool madeDurable(CStringView name) {
    for (CStringView path : kWrittenFileSystems) {
        FileDescriptor at(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at.valid()) continue; // no such directory: nothing written there
        if (::syncfs(at.get()) == -1) {
            perror("syncfs");
            print("Step ", name, " failed: what it wrote to ", path, " could not be made durable");
            return false;
        }
    }
    return true;
}

// ---- 7. Ending a step early: every way meets here --------------------------

// More than apt-get, dpkg, a maintainer script and what it runs ever make.
constexpr int kMaxProcesses = 256;
constexpr int kMaxPasses = 8;
// SIGKILL is delivered, not awaited: a killed process may run on a moment to
// exit. Bounded, for a process stuck in the kernel.
constexpr int64_t kEndMs = 5000;
constexpr int64_t kEndPollMs = 20;

bool contains(const pid_t* tree, int count, pid_t pid) {
    for (int i = 0; i < count; ++i)
        if (tree[i] == pid) return true;
    return false;
}

// Adds to tree the members of group and the children of those in tree (a
// process that left the group, a daemon a maintainer script started in a
// session of its own); returns the new count.
int collect(pid_t group, pid_t* tree, int count) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        perror("opendir /proc");
        return count;
    }
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        Stat stat;
        if (pid <= 1 || *end != '\0' || count == kMaxProcesses || !readStat(pid, stat)) continue;
        if ((stat.group == group || contains(tree, count, stat.parent)) &&
            !contains(tree, count, static_cast<pid_t>(pid)))
            tree[count++] = static_cast<pid_t>(pid);
    }
    ::closedir(proc);
    return count;
}

bool allEnded(const pid_t* tree, int count) {
    for (int i = 0; i < count; ++i) {
        Stat stat;
        if (readStat(tree[i], stat) && stat.state != 'Z') return false;
    }
    return true;
}

// Stops the group and its descendants (so none forks or is orphaned in
// between), kills them all and waits, bounded, until each has ended. A group
// that cannot be proven to be the step's is never signalled: its number may
// be a stranger's by now. True when nothing of the step is left.
bool endGroup(const Identity& step) {
    if (!isTheStep(step)) return true;
    pid_t tree[kMaxProcesses];
    int count = 0;
    (void)::kill(-step.group, SIGSTOP);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        int known = count;
        count = collect(step.group, tree, count);
        for (int i = known; i < count; ++i) (void)::kill(tree[i], SIGSTOP);
        if (count == known) break;
    }
    for (int i = 0; i < count; ++i) (void)::kill(tree[i], SIGKILL);
    if (::kill(-step.group, SIGKILL) == -1 && errno != ESRCH) perror("kill");
    return Clock::waitUntil(kEndMs, kEndPollMs, [&] { return allEnded(tree, count); });
}

} // namespace

void StepProcess::recordIn(CStringView directory) { recordDirectory = directory.c_str(); }

bool StepProcess::waitForPackageManagers(CStringView name) { return waitFor(kEveryLock, name); }

bool StepProcess::run(CStringView commandLine, CStringView name, uint32_t limitSeconds) {
    if (!waitFor(locksOf(commandLine), name)) return false;
    writeAptOptions();
    print("\n=== ", commandLine, " ===\n");
    const Outcome outcome = runInGroup(commandLine, limitSeconds);
    if (outcome == Outcome::TimedOut)
        print("Step ", name, " ran past its limit of ", shownSeconds(limitSeconds), " s; its processes were killed");
    // Durable before it counts as done: what comes after builds on what it
    // wrote, and a power cut must not take that from under it.
    return outcome == Outcome::Succeeded && madeDurable(name);
}

bool StepProcess::endLeftover(CStringView directory) {
    const Identity step = recorded(directory.c_str());
    if (step.group == 0) return true;
    if (!isTheStep(step)) {
        // Its leader has ended, on this boot or an earlier one: what has that
        // number now is not the step's.
        forget(directory.c_str());
        return true;
    }
    print("Killing process group ", step.group, " of a step whose backend is gone");
    if (!endGroup(step)) {
        print("Process group ", step.group, " of an earlier step is still alive");
        return false;
    }
    forget(directory.c_str());
    return true;
}

} // namespace Installer
