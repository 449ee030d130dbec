#pragma once

#include <cstdint>

#include "util/StringView.h"

namespace Installer {

// A step's command runs in a process group of its own, and the group's id is
// recorded in the backend's state directory while it runs. Whatever ends the
// backend in the middle of a step (a stop after its grace period, a crash,
// SIGKILL), the group is ended with it: by the launcher that reaps the
// backend, or by the next backend before it starts a procedure.
class StepGroup {
public:
    enum class Outcome { Succeeded, Failed, TimedOut };

    // Where the running step's group is recorded; nowhere until this is called.
    // `directory` must live as long as the program.
    static void recordIn(CStringView directory);

    // Runs `commandLine` through /bin/sh in a new process group. Past
    // `limitSeconds` the whole group is killed. Succeeded when the shell exited
    // with status 0.
    static Outcome run(CStringView commandLine, uint32_t limitSeconds);

    // Kills the group of a step whose backend is gone, if one is recorded in
    // `directory`, and waits a moment until none of it is left. True when no
    // process of it remains (also when none was recorded).
    static bool endLeftover(CStringView directory);
};

} // namespace Installer
