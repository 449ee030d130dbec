#pragma once

#include <cstdint>
#include <ctime>

// How long the service waits on what a step runs. A step's own limit is a
// column of its table; these are the rest. Compiled in; only the test sandbox
// shortens them, by dividing every bound by the whole number in
// ZORVI_LIMIT_DIVISOR.
namespace Installer::Limits {

// A repair of an interrupted dpkg run or of apt's lists.
inline constexpr uint32_t kRepairSeconds = 3600;
// A busy package manager's locks: as long as apt's DPkg::Lock::Timeout is commonly set to.
inline constexpr uint32_t kLockWaitSeconds = 600;

// The monotonic deadline `seconds` (divided for the sandbox) from now.
timespec deadline(uint32_t seconds);

// `seconds` as the service counts it, in milliseconds (divided for the sandbox).
int64_t milliseconds(uint32_t seconds);

} // namespace Installer::Limits
