#include "Output.h"

#include <algorithm>
#include <sys/ioctl.h>
#include <unistd.h>

void Output::notification(const ServiceMessage& message) {
    if (mode_ != Mode::Bar || message.kind != ServiceMessage::Kind::Progress) return note(message.describe());
    current_ = message;
    barOpen_ = true;
    tick();
    if (message.isCompleted()) finish(); // the last state stays on screen; what follows starts below it
}

void Output::note(const std::string& line) {
    if (mode_ == Mode::Json) return;
    finish();
    show(line + "\n");
}

void Output::tick() {
    if (!barOpen_) return;
    winsize size{};
    const int columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    show("\r\033[K" + bar(current_, now() - start_, columns)); // column 0, old line erased
}

std::string Output::elapsed(int64_t ms) {
    const long long s = std::max<int64_t>(ms, 0) / 1000;
    return s >= 3600 ? printed("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60)
                     : printed("%lld:%02lld", s / 60, s % 60);
}

std::string Output::bar(const ServiceMessage& message, int64_t elapsedMs, int columns) {
    const double shown = std::clamp(message.percentValue(), 0.0, 100.0);
    const std::string tail = printed(" %5.1f%%  ", shown) + elapsed(elapsedMs);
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
