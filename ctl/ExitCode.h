#pragma once

#include <cstddef>
#include <iterator>

// What the exit status tells a script. Never renumbered: --help prints the
// table below and the manual page (zorvi-upgradectl.1) documents each code.
enum class ExitCode : int {
    Success,
    StepFailed,
    Usage,
    Refused,
    NotRunning,
    PermissionDenied,
    ConnectionLost,
    TimedOut,
    Busy
};

// Each code's one-line meaning, in numeric order.
inline constexpr const char* kExitMeanings[] = {
    "success (for upgrade and erase-upgrade: the procedure completed)",
    "the procedure stopped at a failed step",
    "usage error",
    "the service refused the request",
    "the upgrade service is not running",
    "permission denied on the socket",
    "the connection closed or failed",
    "no message from the service in time",
    "a procedure is already running, or completed and the hub is restarting; none was started",
};
static_assert(std::size(kExitMeanings) == static_cast<size_t>(ExitCode::Busy) + 1, "a meaning for every code");
