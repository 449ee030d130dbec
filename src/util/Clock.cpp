/*
 * Builds and checks monotonic deadlines as timespecs, going through signed nanosecond totals for
 * the arithmetic.
 */
#include "util/Clock.h"

namespace Clock {

namespace {
constexpr int64_t kNanoseconds = 1000000000;

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * kNanoseconds + t.tv_nsec; }
} // namespace

timespec after(int64_t ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Now at 5.9 s plus 200 ms gives 6100000000 ns, which splits into {6, 100000000}.
    int64_t at = nanoseconds(t) + ms * 1000000;
    return {static_cast<time_t>(at / kNanoseconds), static_cast<long>(at % kNanoseconds)};
}

bool remaining(const timespec& deadline, timespec& left) {
    int64_t ns = nanoseconds(deadline) - nanoseconds(after(0));
    // A passed deadline makes `left` zero or negative, and the result false.
    left = {static_cast<time_t>(ns / kNanoseconds), static_cast<long>(ns % kNanoseconds)};
    return ns > 0;
}

bool reached(const timespec& deadline) {
    timespec left;
    return !remaining(deadline, left);
}

} // namespace Clock
