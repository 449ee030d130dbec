#include "Options.h"

#include <cstdlib>
#include <getopt.h>

namespace {
struct Subcommand {
    const char* name;
    const char* requestWord;
    Options::Action action;
};

constexpr Subcommand kSubcommands[] = {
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

// A word that is no option names the subcommand; a second one is too many. Returns the error,
// empty when the word was taken.
std::string takeWord(const std::string& word, bool& given, Options& out) {
    if (given) return "unexpected argument '" + word + "'";
    given = true;
    for (const Subcommand& s : kSubcommands) {
        if (word == s.name) {
            out.action = s.action;
            out.requestWord = s.requestWord;
            return "";
        }
    }
    return "unknown subcommand '" + word + "'";
}

// Seconds from 0 to a day, fractions allowed.
bool takeTimeout(const char* text, double& seconds) {
    char* end = nullptr;
    seconds = std::strtod(text, &end);
    return *text != '\0' && *end == '\0' && seconds >= 0 && seconds <= kMaxTimeout;
}

// An unknown short option is only in optopt, in a word that may hold more; a long one is its
// whole word.
std::string unknownOption(char** argv) {
    if (optopt > 0 && optopt < kSocket) return std::string("-") + static_cast<char>(optopt);
    return argv[optind - 1];
}
} // namespace

Options::Outcome Options::parse(int argc, char** argv, Options& out, std::string& error) {
    // "-": words come back in order as option 1; ':' reports a missing value. The messages are
    // ours.
    opterr = 0;
    // 0 starts afresh, for a second parse in the same process.
    optind = 0;
    error.clear();
    bool given = false;
    while (error.empty()) {
        const int option = getopt_long(argc, argv, "-:hV", kLongOptions, nullptr);
        if (option == -1) break;
        switch (option) {
        case 'h':
            return Outcome::Help;
        case 'V':
            return Outcome::Version;
        case 1:
            error = takeWord(optarg, given, out);
            break;
        case kJson:
            out.json = true;
            break;
        case kSocket:
            out.socketPath = optarg;
            if (out.socketPath.empty()) error = "option '--socket' needs a path";
            break;
        case kTimeout:
            if (!takeTimeout(optarg, out.timeout))
                error = std::string("invalid timeout '") + optarg + "': expected seconds from 0 to 86400";
            break;
        case ':':
            error = std::string("option '") + argv[optind - 1] + "' needs a value";
            break;
        default: // '?'
            error = "unknown option '" + unknownOption(argv) + "'";
            break;
        }
    }
    // The words after "--".
    while (error.empty() && optind < argc) {
        error = takeWord(argv[optind], given, out);
        ++optind;
    }
    if (error.empty() && !given) error = "no subcommand given";
    if (!error.empty()) return Outcome::UsageError;
    return Outcome::Run;
}
