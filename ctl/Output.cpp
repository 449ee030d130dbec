#include "Output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
int terminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}
} // namespace

void Output::received(const ServiceMessage& message) {
    if (mode_ == Mode::Json) show(message.json() + "\n");
}

void Output::notification(const ServiceMessage& message) {
    if (mode_ != Mode::Bar || message.kind != ServiceMessage::Kind::Progress) {
        note(message.describe());
        return;
    }
    current_ = message;
    barOpen_ = true;
    tick();
    // The last state stays on screen; what follows starts below it.
    if (message.isCompleted()) finish();
}

void Output::note(const std::string& line) {
    if (mode_ == Mode::Json) return;
    finish();
    show(line + "\n");
}

void Output::failedCall(const char* prefix) {
    finish();
    std::perror(prefix);
}

void Output::error(const std::string& text) {
    finish();
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

void Output::tick() {
    if (!barOpen_) return;
    // Back to column 0 and the old line erased.
    show("\r\033[K" + bar(current_, now() - start_, terminalColumns()));
}

void Output::finish() {
    if (!barOpen_) return;
    barOpen_ = false;
    show("\n");
}

std::string Output::elapsed(int64_t ms) {
    const long long s = std::max<int64_t>(ms, 0) / 1000;
    if (s >= 3600) return printed("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return printed("%lld:%02lld", s / 60, s % 60);
}

std::string Output::bar(const ServiceMessage& message, int64_t elapsedMs, int columns) {
    const int width = std::max(columns, kMinColumns) - 1;
    const double shown = std::clamp(message.percentValue(), 0.0, 100.0);
    const std::string tail = printed(" %5.1f%%  ", shown) + elapsed(elapsedMs);
    const std::string& text = message.text;

    // On a narrow terminal the procedure's name goes first. The brackets take two columns.
    std::string head = message.procedure + " ";
    if (width - static_cast<int>(head.size() + tail.size()) - 2 < kMinBarWidth) head.clear();
    const int beside = static_cast<int>(head.size() + tail.size()) + 2;
    // The step text wins over a long bar.
    const int textRoom = text.empty() ? 0 : static_cast<int>(text.size()) + 2;
    const int shortest = head.empty() ? kMinBarWidth / 2 : kMinBarWidth;
    const int barWidth = std::clamp(width - beside - textRoom, shortest, kMaxBarWidth);
    const int filled = static_cast<int>(std::lround(shown / 100.0 * barWidth));

    std::string line = head + "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]" + tail;
    const int room = width - static_cast<int>(line.size()) - 2;
    if (!text.empty() && room >= 4) {
        line += "  ";
        if (static_cast<int>(text.size()) <= room)
            line += text;
        else
            line += text.substr(0, room - 3) + "...";
    }
    // The narrowest terminals cut even the shortest bar, which must not wrap either.
    if (static_cast<int>(line.size()) > width) line.resize(width);
    return line;
}

void Output::show(const std::string& text) {
    // Flushed at once: a reader at the other end of a pipe follows the procedure as it runs.
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}
