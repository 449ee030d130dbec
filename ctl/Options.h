#pragma once

#include <string>

#include "protocol/ClientProtocol.h"

// The command line, parsed. Options may stand before or after the subcommand,
// as "--socket PATH" or "--socket=PATH"; "--" ends the options.
struct Options {
    enum class Action { Status, Watch, Start, Ask };
    enum class Outcome { Run, Help, Version, UsageError };

    static constexpr double kUnset = -1.0;

    // Fills `out`; on UsageError, `error` says what was wrong.
    static Outcome parse(int argc, char** argv, Options& out, std::string& error);

    // The timeout for a wait whose own default is `fallback` (0 = for ever).
    double timeoutOr(double fallback) const { return timeout == kUnset ? fallback : timeout; }

    Action action = Action::Status;
    std::string requestWord; // on the wire: "erase_upgrade"; empty for status and watch
    std::string socketPath = ClientProtocol::kSocketPath;
    bool json = false;
    double timeout = kUnset; // seconds; 0 waits for ever
};
