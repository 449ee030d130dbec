/*
 * Parses the command line, answers help, version and usage errors directly, and otherwise hands
 * the work to a Controller. The output mode is chosen here: JSON when asked, a redrawn bar when
 * standard output is a terminal that can redraw, plain lines otherwise. The Controller writes
 * through that Output while it runs. Then finish is called, and the Controller's ExitCode becomes
 * the process status.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "Controller.h"

#ifndef ZORVI_VERSION
// Without a ZORVI_VERSION definition, --version prints the program name followed by "unknown".
#define ZORVI_VERSION "unknown"
#endif

namespace {
// The exit codes are ExitCode's, in its order.
constexpr const char* kUsage =
    "Usage: zorvi-upgradectl [OPTIONS] SUBCOMMAND\n"
    "\n"
    "Talks to the hub's upgrade service (zorvi-upgrade) over its socket.\n"
    "\n"
    "Subcommands:\n"
    "  status         print what the service reports now: idle, or the running\n"
    "                 procedure with its progress and step\n"
    "  watch          print every notification until a procedure completes or\n"
    "                 fails, or until interrupted\n"
    "  upgrade        start the migration upgrade (keeps the Z-Wave network) and\n"
    "                 follow it to the end\n"
    "  erase-upgrade  start the erase upgrade (erases the Z-Wave network) and\n"
    "                 follow it to the end\n"
    "  revert         ask the service to revert; print its answer\n"
    "  cancel         ask the service to cancel; print its answer\n"
    "\n"
    "Options:\n"
    "  --socket PATH      the service's socket\n"
    "                     (default %s)\n"
    "  --json             one JSON object per message from the service, on\n"
    "                     standard output; errors stay on standard error\n"
    "  --timeout SECONDS  give up when the service sends nothing for this long;\n"
    "                     0 waits for ever. Defaults: 2 for status, 30 for the\n"
    "                     answer to a request, none while watching or following\n"
    "  -h, --help         this text\n"
    "  -V, --version      the program's version\n"
    "\n"
    "On a terminal, progress is one bar redrawn in place; otherwise one line per\n"
    "notification. The user must be in group %s.\n"
    "\n"
    "Exit status:\n"
    "  0  success (for upgrade and erase-upgrade: the procedure completed)\n"
    "  1  the procedure stopped at a failed step\n"
    "  2  usage error\n"
    "  3  the service refused the request\n"
    "  4  the upgrade service is not running\n"
    "  5  permission denied on the socket\n"
    "  6  the connection closed or failed\n"
    "  7  no message from the service in time\n"
    "  8  a procedure is already running, or completed and the hub is restarting; none was started\n"
    "  a signal ends the program as that signal would (Ctrl-C while following\n"
    "  leaves the procedure running in the service)\n";
} // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    switch (Options::parse(argc, argv, options, error)) {
    case Options::Outcome::Help:
        // kUsage holds two %s, filled in this order: the socket path in the --socket default, then
        // the group the user must belong to.
        std::printf(kUsage, ClientProtocol::kSocketPath, ClientProtocol::kServiceAccount);
        return 0;
    case Options::Outcome::Version:
        std::printf("%s %s\n", kProgram, ZORVI_VERSION);
        return 0;
    case Options::Outcome::UsageError:
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, error.c_str(), kProgram);
        // Usage errors exit with ExitCode::Usage, which the usage text lists as 2.
        return static_cast<int>(ExitCode::Usage);
    case Options::Outcome::Run:
        break;
    }
    const char* term = std::getenv("TERM");
    // An unset TERM still allows redrawing; only a terminal whose TERM is exactly "dumb" falls
    // back to lines.
    const bool redraw = isatty(STDOUT_FILENO) && !(term && std::strcmp(term, "dumb") == 0);
    // --json takes precedence over the terminal test, so --json on a terminal still gives Json.
    Output output(options.json ? Output::Mode::Json : redraw ? Output::Mode::Bar : Output::Mode::Lines);
    const ExitCode code = Controller(options, output).run();
    // Called after the controller returns, whatever code it returns, and before that code becomes
    // the exit status.
    output.finish();
    return static_cast<int>(code);
}
