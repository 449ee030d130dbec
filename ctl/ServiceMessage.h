#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/ClientProtocol.h"

// One datagram from the service, split into its fields; Malformed unless well-formed.
struct ServiceMessage {
    enum class Kind { Malformed, Response, Idle, Progress };

    static ServiceMessage parse(std::string_view datagram, bool truncated = false);

    Kind kind = Kind::Malformed;
    std::string raw; // as received (cut when truncated)
    unsigned id = 0; // of a response; 0: the service could not read the request's
    bool accepted = false;
    std::string reason;
    std::string procedure;
    std::string percent; // as sent: "20.860"
    std::string key;
    std::string text;

    bool isCompleted() const { return kind == Kind::Progress && key == ClientProtocol::kCompletedKey; }
    double percentValue() const { return std::strtod(percent.c_str(), nullptr); }
    // "erase_upgrade 20.860% Installing Python (install_python)", or "idle".
    std::string describe() const;
    // "Installing Python (install_python)"
    std::string step() const { return text + " (" + key + ")"; }
    std::string json() const;
    // The raw bytes for a person: printable ASCII kept, everything else as \xNN, cut after `limit`
    // bytes with "...".
    std::string visible(size_t limit = 120) const;
};

// printf's formatting into a string as long as the text it makes.
template <typename... Args>
std::string printed(const char* format, Args... args) {
    const int length = std::snprintf(nullptr, 0, format, args...);
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length), '\0');
    // The NUL that ends the text lands on the string's own.
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}
