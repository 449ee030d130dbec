#pragma once

#include <cstddef>
#include <cstdint>

#include "util/StringView.h"
#include "util/View.h"

namespace Installer {

using Step = int32_t;

// One row of a procedure's table. Steps 0 ("not_started") and the final step
// ("completed") have no command; their command is empty.
struct step_impl {
    Step step;
    CStringView key;
    CStringView text;
    double progress;       // percent reported while this step is the current one
    uint32_t limitSeconds; // how long its command may run before it is ended
    CStringView command;
};

// Tables are written so that row i describes step i; the compiler checks it.
template <size_t N>
constexpr bool numberedInOrder(const step_impl (&steps)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (steps[i].step != static_cast<Step>(i)) return false;
    return true;
}

// A fixed, ordered procedure: its name, its table (row i describing step i),
// and the package database and apt lists it relies on, checked before its
// first command.
struct Procedure {
    CStringView name;
    View<const step_impl> steps;
    CStringView dpkgDirectory;
    CStringView aptListsDirectory;
};

// What the backend drives without knowing which procedure it holds. Every text
// handed out points into static tables and lives as long as the program.
class Upgrader {
public:
    virtual CStringView name() const = 0;
    virtual CStringView stepKey() const = 0;
    virtual CStringView stepText() const = 0;
    virtual double progress() const = 0;
    virtual bool isCompleted() const = 0;
    // Runs the current step; advances and returns true only when it succeeded.
    virtual bool runNextStep() = 0;
    virtual ~Upgrader() = default;

    // Announces the command with a banner and runs it as StepProcess::run
    // does: true when it exited normally with status 0 and what it wrote is
    // durable. Past `limitSeconds` its processes are killed and a line naming
    // `name` and the limit is logged.
    static bool runCommand(CStringView commandLine, CStringView name, uint32_t limitSeconds);
    // A repair's command, with the repairs' limit.
    static bool runCommand(CStringView commandLine);

    // One step of `procedure`: its command within the step's limit. The first
    // step with a command first waits for any package manager at work, then
    // mends apt's lists and then an interrupted dpkg, as part of the step.
    static bool runStep(const Procedure& procedure, const step_impl& row, bool repairFirst);

    // Puts DEBIAN_FRONTEND=noninteractive into the environment. The first call
    // may grow the environment on the heap, so the backend makes it at start-up
    // and constructing a procedure later allocates nothing.
    static void prepareEnvironment();

protected:
    // Every command a procedure runs must see a non-interactive package manager.
    Upgrader();
};

} // namespace Installer
