#include "Options.h"

#include <cstdlib>
#include <getopt.h>

namespace {
constexpr struct { const char* name; const char* requestWord; Options::Action action; } kSubcommands[] = {
    {"status", "", Options::Action::Status},
    {"watch", "", Options::Action::Watch},
    {"upgrade", ClientProtocol::kUpgrade, Options::Action::Start},
    {"erase-upgrade", ClientProtocol::kEraseUpgrade, Options::Action::Start},
    {"revert", ClientProtocol::kRevert, Options::Action::Ask},
    {"cancel", ClientProtocol::kCancel, Options::Action::Ask},
};

// Above any character, so optopt tells an unknown short option from a long one.
enum : int { kSocket = 256, kTimeout, kJson };
constexpr option kLongOptions[] = {
    {"socket", required_argument, nullptr, kSocket}, {"timeout", required_argument, nullptr, kTimeout},
    {"json", no_argument, nullptr, kJson},           {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},          {},
};
// A day: longer waits are almost certainly a typo, and the value must fit poll's int milliseconds.
constexpr double kMaxTimeout = 86400.0;
} // namespace

Options::Outcome Options::parse(int argc, char** argv, Options& out, std::string& error) {
    bool given = false;
    const auto subcommand = [&](const std::string& word) {
        error = std::string(given ? "unexpected argument '" : "unknown subcommand '") + word + "'";
        for (const auto& s : kSubcommands) {
            if (given || word != s.name) continue;
            out.action = s.action;
            out.requestWord = s.requestWord;
            error.clear();
        }
        given = true;
    };
    // "-": words come back in order as option 1; ':' a missing value; optind 0 starts afresh, for a second parse.
    opterr = 0;
    optind = 0;
    error.clear();
    for (int c; error.empty() && (c = getopt_long(argc, argv, "-:hV", kLongOptions, nullptr)) != -1;) {
        char* end = nullptr;
        if (c == 'h' || c == 'V') return c == 'h' ? Outcome::Help : Outcome::Version;
        if (c == 1) subcommand(optarg);
        if (c == kJson) out.json = true;
        if (c == kSocket) out.socketPath = optarg;
        if (c == kTimeout) out.timeout = std::strtod(optarg, &end);
        if (c == ':') error = std::string("option '") + argv[optind - 1] + "' needs a value";
        // An unknown short option is only in optopt, in a word that may hold more.
        const std::string word = optopt > 0 && optopt < kSocket ? std::string("-") + char(optopt) : argv[optind - 1];
        if (c == '?') error = "unknown option '" + word + "'";
        if (c == kSocket && out.socketPath.empty()) error = "option '--socket' needs a path";
        if (c == kTimeout && (!*optarg || *end || !(out.timeout >= 0 && out.timeout <= kMaxTimeout)))
            error = std::string("invalid timeout '") + optarg + "': expected seconds from 0 to 86400";
    }
    for (; optind < argc && error.empty(); ++optind) subcommand(argv[optind]);
    if (error.empty() && !given) error = "no subcommand given";
    return error.empty() ? Outcome::Run : Outcome::UsageError;
}
