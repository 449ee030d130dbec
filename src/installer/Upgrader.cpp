#include "installer/Upgrader.h"

#include <cstdlib>

#include "installer/DpkgLock.h"
#include "installer/DpkgRepair.h"
#include "installer/Limits.h"
#include "installer/StepGroup.h"
#include "output/print.h"

namespace Installer {

namespace {
// putenv keeps the pointer, so the text must be writable and live forever.
char debianFrontend[] = "DEBIAN_FRONTEND=noninteractive";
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
                         repairInterruptedDpkg(procedure.dpkgDirectory, runCommand)))
        return false;
    if (takesDpkgLocks(row.command) && !waitForDpkgLocks(procedure.dpkgDirectory, row.key)) return false;
    return runCommand(row.command, row.key, Limits::stepSeconds(row.key));
}

} // namespace Installer
