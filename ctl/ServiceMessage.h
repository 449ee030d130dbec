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
    std::string procedure, percent, key, text; // the percent as sent: "20.860"

    bool isCompleted() const { return kind == Kind::Progress && key == ClientProtocol::kCompletedKey; }
    double percentValue() const { return std::strtod(percent.c_str(), nullptr); }
    // "erase_upgrade 20.860% Installing Python (install_python)", or "idle".
    std::string describe() const { return kind == Kind::Progress ? procedure + " " + percent + "% " + step() : "idle"; }
    std::string step() const { return text + " (" + key + ")"; }
    std::string json() const;
    // The raw bytes for a person: printable ASCII kept, everything else as \xNN, cut after `limit` with "...".
    std::string visible(size_t limit = 120) const;
};

// printf's formatting into a string, for the short texts the client builds.
template <typename... Args> std::string printed(const char* format, Args... args) {
    char text[64];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}
