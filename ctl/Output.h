#pragma once

#include <cstdint>

#include "ServiceMessage.h"

inline constexpr char kProgram[] = "zorvi-upgradectl";

// A line per notification, a bar redrawn in place on a terminal, or a JSON object per message.
class Output {
public:
    enum class Mode { Lines, Bar, Json };

    explicit Output(Mode mode) : mode_(mode) {}

    void notification(const ServiceMessage& message);
    // What only JSON lists: a response, a malformed message, the state replayed before a request.
    void unlisted(const ServiceMessage& message);
    void snapshot(const ServiceMessage& message) { mode_ == Mode::Json ? unlisted(message) : note(message.describe()); }
    // A line for a person; JSON leaves it out.
    void note(const std::string& line);
    void error(const std::string& text);
    // An open bar is redrawn every tickMs(), so its clock moves.
    int tickMs() const { return barOpen_ ? 1000 : -1; }
    void tick();
    void finish();

    static constexpr int kMinColumns = 20;
    // "erase_upgrade [####......]  45.3%  0:07  Installing Python", short of the last column: no wrap.
    static std::string bar(const ServiceMessage& message, int64_t elapsedMs, int columns);
    static std::string elapsed(int64_t ms); // "0:07", "12:34", "1:02:03"
    static int64_t now();                   // milliseconds on the monotonic clock

private:
    Mode mode_;
    int64_t start_ = now();
    bool barOpen_ = false;
    ServiceMessage current_;
};
