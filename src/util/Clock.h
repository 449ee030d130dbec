#pragma once

#include <cstdint>
#include <ctime>

// The monotonic clock, for pauses and deadlines that a change of the wall
// clock (a hub setting its time after boot) must not stretch or cut short.
namespace Clock {

constexpr int64_t kNanoseconds = 1000000000;

inline int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * kNanoseconds + t.tv_nsec; }
inline timespec timespecOf(int64_t ns) {
    return {static_cast<time_t>(ns / kNanoseconds), static_cast<long>(ns % kNanoseconds)};
}

// The deadline `ms` milliseconds from now.
inline timespec after(int64_t ms) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return timespecOf(nanoseconds(now) + ms * 1000000);
}

// The time from now to `deadline` in `left`; false when it has passed.
inline bool remaining(const timespec& deadline, timespec& left) {
    left = timespecOf(nanoseconds(deadline) - nanoseconds(after(0)));
    return nanoseconds(left) > 0;
}

inline bool reached(const timespec& deadline) { return nanoseconds(deadline) <= nanoseconds(after(0)); }

// The one bounded wait: asks `done` until it answers true or `ms` milliseconds
// have passed, sleeping `stepMs` between asks. Returns its last answer.
template <class Done>
bool waitUntil(int64_t ms, int64_t stepMs, Done done) {
    const timespec deadline = after(ms);
    for (;;) {
        if (done()) return true;
        timespec left;
        if (!remaining(deadline, left)) return false;
        const int64_t pause = nanoseconds(left) < stepMs * 1000000 ? nanoseconds(left) : stepMs * 1000000;
        const timespec step = timespecOf(pause);
        nanosleep(&step, nullptr);
    }
}

} // namespace Clock
