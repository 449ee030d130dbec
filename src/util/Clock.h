#pragma once

#include <cstdint>
#include <ctime>

// The monotonic clock, for pauses and deadlines that a change of the wall
// clock (a hub setting its time after boot) must not stretch or cut short.
namespace Clock {

// The deadline `ms` milliseconds from now.
timespec after(int64_t ms);
// The time from now to `deadline` in `left`; false when it has passed.
bool remaining(const timespec& deadline, timespec& left);
bool reached(const timespec& deadline);

} // namespace Clock
