#pragma once

#include <string>

#include "protocol/ClientProtocol.h"

// The command line: options before or after the subcommand; "--" ends them.
struct Options {
    enum class Action { Status, Watch, Start, Ask };
    enum class Outcome { Run, Help, Version, UsageError };

    static Outcome parse(int argc, char** argv, Options& out, std::string& error);
    // The timeout for a wait whose own default is `fallback` (0 = for ever).
    double timeoutOr(double fallback) const { return timeout < 0 ? fallback : timeout; }

    Action action = Action::Status;
    std::string requestWord; // on the wire: "erase_upgrade"; empty for status and watch
    std::string socketPath = ClientProtocol::kSocketPath;
    bool json = false;
    double timeout = -1; // seconds, 0 for ever; below 0 when not given
};
