#pragma once

#include <cstdint>
#include <string>

#include "ServiceMessage.h"
#include "util/Clock.h"

inline constexpr char kProgram[] = "zorvi-upgradectl";

// A line per notification, a bar redrawn in place on a terminal, or a JSON object per message.
class Output {
public:
    enum class Mode { Lines, Bar, Json };

    explicit Output(Mode mode) : mode_(mode) {}

    // JSON lists every message as it comes; lines and the bar show only notifications.
    void received(const ServiceMessage& message);
    void notification(const ServiceMessage& message);
    // A line for a person; JSON leaves it out.
    void note(const std::string& line);
    // A failed system call, perror's way; an open bar ends first, so the error has a line of its
    // own.
    void failedCall(const char* prefix);
    void error(const std::string& text);
    // An open bar is redrawn every tickMs(), so its clock moves; -1 while none is open.
    int tickMs() const { return barOpen_ ? kTickMs : -1; }
    void tick();
    // Ends the open bar's line, if any.
    void finish();

    static constexpr int kMinColumns = 20;
    static constexpr int kMinBarWidth = 10;
    static constexpr int kMaxBarWidth = 30;
    // "erase_upgrade [####......]  45.3%  0:07  Installing Python", short of the last column so
    // that the terminal does not wrap it.
    static std::string bar(const ServiceMessage& message, int64_t elapsedMs, int columns);
    // "0:07", "12:34", "1:02:03"
    static std::string elapsed(int64_t ms);
    // Monotonic milliseconds.
    static int64_t now() { return Clock::nanoseconds(Clock::after(0)) / 1000000; }

private:
    static constexpr int kTickMs = 1000;

    static void show(const std::string& text);

    Mode mode_;
    int64_t start_ = now();
    bool barOpen_ = false;
    ServiceMessage current_;
};
