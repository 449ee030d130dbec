#include "installer/ProcessTree.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "UnixSocket/FileDescriptor.h"

namespace Installer {

namespace {

using UnixSocket::FileDescriptor;

// More than apt-get, dpkg, a maintainer script and what it runs ever make.
constexpr int kMaxProcesses = 256;
constexpr int kMaxPasses = 8;

// SIGKILL is delivered, not awaited: a killed process may run on a moment to
// exit. Bounded, for a process stuck in the kernel.
constexpr int kEndPasses = 250;
constexpr useconds_t kEndPassMicroseconds = 20000;

// The state, parent and group of `pid` from /proc/PID/stat; false once it is gone.
bool readStat(long pid, char& state, pid_t& parent, pid_t& group) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    char text[512];
    ssize_t n = file.valid() ? ::read(file.get(), text, sizeof text - 1) : -1;
    if (n <= 0) return false;
    text[n] = '\0';
    // The name in parentheses may hold anything; the fields follow the last ')'.
    const char* fields = std::strrchr(text, ')');
    int p = 0, g = 0;
    if (fields == nullptr || std::sscanf(fields, ") %c %d %d", &state, &p, &g) != 3) return false;
    parent = p;
    group = g;
    return true;
}

bool contains(const pid_t* tree, int count, pid_t pid) {
    for (int i = 0; i < count; ++i)
        if (tree[i] == pid) return true;
    return false;
}

// Adds to tree the members of group and the children of those in tree;
// returns the new count.
int collect(pid_t group, pid_t* tree, int count) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        perror("opendir /proc");
        return count;
    }
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        char state = 0;
        pid_t parent = 0, itsGroup = 0;
        if (pid <= 1 || *end != '\0' || count == kMaxProcesses) continue;
        if (!readStat(pid, state, parent, itsGroup)) continue;
        if ((itsGroup == group || contains(tree, count, parent)) && !contains(tree, count, static_cast<pid_t>(pid)))
            tree[count++] = static_cast<pid_t>(pid);
    }
    ::closedir(proc);
    return count;
}

bool allEnded(const pid_t* tree, int count) {
    for (int i = 0; i < count; ++i) {
        char state = 0;
        pid_t parent = 0, group = 0;
        if (readStat(tree[i], state, parent, group) && state != 'Z') return false;
    }
    return true;
}

} // namespace

void ProcessTree::kill(pid_t group) {
    pid_t tree[kMaxProcesses];
    int count = 0;
    (void)::kill(-group, SIGSTOP);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        int known = count;
        count = collect(group, tree, count);
        for (int i = known; i < count; ++i) (void)::kill(tree[i], SIGSTOP);
        if (count == known) break;
    }
    for (int i = 0; i < count; ++i) (void)::kill(tree[i], SIGKILL);
    if (::kill(-group, SIGKILL) == -1 && errno != ESRCH) perror("kill");
    for (int pass = 0; pass < kEndPasses && !allEnded(tree, count); ++pass) ::usleep(kEndPassMicroseconds);
}

} // namespace Installer
