#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>

#include "ServiceMessage.h"
#include "util/Clock.h"

inline constexpr char kProgram[] = "zorvi-upgradectl";

// A line per notification, a bar redrawn in place on a terminal, or a JSON object per message.
class Output {
public:
    enum class Mode { Lines, Bar, Json };

    explicit Output(Mode mode) : mode_(mode) {}

    // JSON lists every message as it comes; lines and the bar show only notifications.
    void received(const ServiceMessage& message) { if (mode_ == Mode::Json) show(message.json() + "\n"); }
    void notification(const ServiceMessage& message);
    // A line for a person; JSON leaves it out.
    void note(const std::string& line);
    // A failed system call, perror's way; an open bar ends first, so the error has a line of its own.
    void failedCall(const char* prefix) { finish(); perror(prefix); }
    void error(const std::string& text) { finish(); std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }
    // An open bar is redrawn every tickMs(), so its clock moves.
    int tickMs() const { return barOpen_ ? 1000 : -1; }
    void tick();
    void finish() { if (std::exchange(barOpen_, false)) show("\n"); }

    static constexpr int kMinColumns = 20, kMinBarWidth = 10, kMaxBarWidth = 30;
    // "erase_upgrade [####......]  45.3%  0:07  Installing Python", short of the last column: no wrap.
    static std::string bar(const ServiceMessage& message, int64_t elapsedMs, int columns);
    static std::string elapsed(int64_t ms); // "0:07", "12:34", "1:02:03"
    static int64_t now() { return Clock::nanoseconds(Clock::after(0)) / 1000000; } // monotonic milliseconds

private:
    // Flushed at once: a reader at the other end of a pipe follows the procedure as it runs.
    static void show(const std::string& text) { std::fputs(text.c_str(), stdout); std::fflush(stdout); }

    Mode mode_;
    int64_t start_ = now();
    bool barOpen_ = false;
    ServiceMessage current_;
};
