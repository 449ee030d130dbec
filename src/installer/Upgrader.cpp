#include "installer/Upgrader.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "UnixSocket/FileDescriptor.h"
#include "installer/AptLists.h"
#include "installer/DpkgLock.h"
#include "installer/DpkgRepair.h"
#include "installer/Limits.h"
#include "installer/StepGroup.h"
#include "output/print.h"

namespace Installer {

namespace {
// putenv keeps the pointer, so the text must be writable and live forever.
char debianFrontend[] = "DEBIAN_FRONTEND=noninteractive";

// The file systems the steps write: the root (cp, apt-key, the maintainer
// scripts) and apt's state (its lists, its marks), which a hub may keep on a
// /var of its own. dpkg syncs what it unpacks itself; cp, apt-key and apt's
// lists are left in the page cache, where a power cut loses them.
constexpr CStringView kWrittenFileSystems[] = {"/", "/var/lib/apt"};

// syncfs rather than sync(): a step's notification must not wait on mounts
// the steps never write (a network share, a USB stick).
bool madeDurable(CStringView key) {
    for (CStringView path : kWrittenFileSystems) {
        UnixSocket::FileDescriptor at(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at.valid()) continue; // no such directory: nothing written there
        if (::syncfs(at.get()) == -1) {
            perror("syncfs");
            print("Step ", key, " failed: what it wrote to ", path, " could not be made durable");
            return false;
        }
    }
    return true;
}
} // namespace

void Upgrader::prepareEnvironment() { putenv(debianFrontend); }

Upgrader::Upgrader() { prepareEnvironment(); }

bool Upgrader::runCommand(CStringView commandLine, CStringView name, uint32_t limitSeconds) {
    print("\n=== ", commandLine, " ===\n");
    StepGroup::Outcome outcome = StepGroup::run(commandLine, limitSeconds);
    if (outcome == StepGroup::Outcome::TimedOut)
        print("Step ", name, " ran past its limit of ", Limits::milliseconds(limitSeconds) / 1000,
              " s; its processes were killed");
    return outcome == StepGroup::Outcome::Succeeded;
}

bool Upgrader::runCommand(CStringView commandLine) {
    return runCommand(commandLine, "repair", Limits::kDefaultSeconds);
}

bool Upgrader::runStep(const Procedure& procedure, const step_impl& row, bool repairFirst) {
    // Only a half-done state that nobody holds is repaired; a live package
    // manager is waited for.
    if (repairFirst && !(waitForDpkgLocks(procedure.dpkgDirectory, row.key) &&
                         repairInterruptedDpkg(procedure.dpkgDirectory, runCommand) &&
                         repairAptLists(procedure.aptListsDirectory, runCommand)))
        return false;
    if (takesDpkgLocks(row.command) && !waitForDpkgLocks(procedure.dpkgDirectory, row.key)) return false;
    // Durable before the step counts as done: the steps after it build on what
    // it wrote, and a power cut must not take that from under them.
    return runCommand(row.command, row.key, Limits::stepSeconds(row.key)) && madeDurable(row.key);
}

} // namespace Installer
