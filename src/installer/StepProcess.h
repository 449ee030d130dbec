#pragma once

#include <cstdint>

#include "util/StringView.h"

namespace Installer {

// The life of one command a procedure runs, from the locks its program takes
// to what it wrote being durable. StepProcess.cpp tells it top to bottom.
class StepProcess {
public:
    // Where the running command's process group is recorded, and where apt's
    // options for the commands are kept: nowhere until this is called.
    // `directory` must live as long as the program.
    static void recordIn(CStringView directory);

    // Waits while another process holds a lock that the command's programs
    // take, runs it through /bin/sh in a process group of its own, ends the
    // group past `limitSeconds` and makes what it wrote durable. True when the
    // shell exited with status 0 and its writes reached the storage; every
    // other end is logged under `name`.
    static bool run(CStringView commandLine, CStringView name, uint32_t limitSeconds);

    // Waits while another process holds any of the package managers' locks.
    static bool waitForPackageManagers(CStringView name);

    // Ends the process group recorded in `directory` when it is provably a
    // step's: its leader alive with the recorded start, on this boot, and not
    // the caller's own group. The caller holds the procedure's lock, so no live
    // backend is running that step. True when nothing of the step is left
    // (also when nothing, or what is no longer a step, was recorded).
    static bool endLeftover(CStringView directory);
};

} // namespace Installer
