/*
 * Turns compiled-in seconds into milliseconds and monotonic deadlines, divided by a whole number
 * read once from ZORVI_LIMIT_DIVISOR.
 */
#include "installer/Limits.h"

#include <cstdlib>

#include "util/Clock.h"

namespace Installer::Limits {

namespace {

int64_t divisor() {
    static const int64_t value = [] {
        const char* text = std::getenv("ZORVI_LIMIT_DIVISOR");
        long n = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
        // When it is unset, not a number, or outside 1..100000, the divisor is 1.
        return n >= 1 && n <= 100000 ? static_cast<int64_t>(n) : int64_t{1};
    }();
    return value;
}

} // namespace

int64_t milliseconds(uint32_t seconds) { return int64_t{seconds} * 1000 / divisor(); }

timespec deadline(uint32_t seconds) { return Clock::after(milliseconds(seconds)); }

} // namespace Installer::Limits
