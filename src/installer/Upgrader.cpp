#include "installer/Upgrader.h"

#include <cstdlib>

#include "installer/AptLists.h"
#include "installer/DpkgRepair.h"
#include "installer/Limits.h"
#include "installer/StepProcess.h"

namespace Installer {

namespace {
// putenv keeps the pointer, so the text must be writable and live forever.
char debianFrontend[] = "DEBIAN_FRONTEND=noninteractive";
} // namespace

void Upgrader::prepareEnvironment() { putenv(debianFrontend); }

Upgrader::Upgrader() { prepareEnvironment(); }

bool Upgrader::runCommand(CStringView commandLine, CStringView name, uint32_t limitSeconds) {
    return StepProcess::run(commandLine, name, limitSeconds);
}

bool Upgrader::runCommand(CStringView commandLine) { return runCommand(commandLine, "repair", Limits::kRepairSeconds); }

bool Upgrader::runStep(const Procedure& procedure, const step_impl& row, bool repairFirst) {
    // Only a half-done state that nobody holds is repaired; a live package
    // manager is waited for. The lists come first: the reinstall that mends a
    // half-installed package fetches from them.
    if (repairFirst &&
        !(StepProcess::waitForPackageManagers(row.key) && repairAptLists(procedure.aptListsDirectory, runCommand) &&
          repairInterruptedDpkg(procedure.dpkgDirectory, runCommand)))
        return false;
    return runCommand(row.command, row.key, row.limitSeconds);
}

} // namespace Installer
