#include "Output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
constexpr int kMaxBarWidth = 30;
constexpr int kMinBarWidth = 10;

// Flushed at once: a reader at the other end of a pipe follows the procedure as it runs.
void show(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}
} // namespace

void Output::notification(const ServiceMessage& message) {
    if (mode_ != Mode::Bar || message.kind != ServiceMessage::Kind::Progress) return snapshot(message);
    current_ = message;
    barOpen_ = true;
    tick();
    if (message.isCompleted()) finish(); // the last state stays on screen; what follows starts below it
}

void Output::unlisted(const ServiceMessage& message) {
    if (mode_ == Mode::Json) show(message.json() + "\n");
}

void Output::note(const std::string& line) {
    if (mode_ == Mode::Json) return;
    finish();
    show(line + "\n");
}

void Output::error(const std::string& text) {
    finish();
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

void Output::tick() {
    if (!barOpen_) return;
    winsize size{};
    const int columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    show("\r\033[K" + bar(current_, now() - start_, columns)); // column 0, old line erased
}

void Output::finish() {
    if (barOpen_) show("\n");
    barOpen_ = false;
}

int64_t Output::now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string Output::elapsed(int64_t ms) {
    const long long s = std::max<int64_t>(ms, 0) / 1000;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

std::string Output::bar(const ServiceMessage& message, int64_t elapsedMs, int columns) {
    const double shown = std::clamp(message.percentValue(), 0.0, 100.0);
    char number[16];
    std::snprintf(number, sizeof number, "%5.1f%%", shown);
    const std::string tail = std::string(" ") + number + "  " + elapsed(elapsedMs);
    const std::string& text = message.text;
    const int width = std::max(columns, kMinColumns) - 1;
    const int textRoom = text.empty() ? 0 : static_cast<int>(text.size()) + 2;
    std::string head = message.procedure + " ";
    // The step text wins over a long bar; on a narrow terminal the name goes first.
    if (width - static_cast<int>(head.size() + tail.size()) - 2 < kMinBarWidth) head.clear();
    const int barWidth = std::clamp(width - static_cast<int>(head.size() + tail.size()) - 2 - textRoom,
                                    head.empty() ? kMinBarWidth / 2 : kMinBarWidth, kMaxBarWidth);
    const int filled = static_cast<int>(shown / 100.0 * barWidth + 0.5);
    std::string line = head + "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]" + tail;
    const int room = width - static_cast<int>(line.size()) - 2;
    if (room >= 4 && !text.empty())
        line += "  " + (static_cast<int>(text.size()) <= room ? text : text.substr(0, room - 3) + "...");
    if (static_cast<int>(line.size()) > width) line.resize(width);
    return line;
}
