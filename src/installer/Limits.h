#pragma once

#include <cstdint>
#include <ctime>

#include "util/StringView.h"

// How long a step's command may run and how long a busy package manager is
// waited for. Compiled in; only the test sandbox shortens them, by dividing
// every bound by the whole number in ZORVI_LIMIT_DIVISOR.
namespace Installer::Limits {

// A repair of an interrupted dpkg run, and a step this table does not name.
inline constexpr uint32_t kDefaultSeconds = 3600;
// As long as apt's DPkg::Lock::Timeout is commonly set to.
inline constexpr uint32_t kDpkgLockWaitSeconds = 600;

// The limit of the step with `key`, in seconds.
uint32_t stepSeconds(CStringView key);

// The monotonic deadline `seconds` (divided for the sandbox) from now.
timespec deadline(uint32_t seconds);

// `seconds` as the service counts it, in milliseconds (divided for the sandbox).
int64_t milliseconds(uint32_t seconds);

} // namespace Installer::Limits
