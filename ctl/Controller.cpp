#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "Options.h"
#include "Output.h"
#include "UnixSocket/Datagram.h"
#include "UnixSocket/FileDescriptor.h"
#include "poll/Handler.h"

// What the exit status tells a script; never renumbered: --help and the manual page list the codes.
enum class ExitCode : int {
    Success, StepFailed, Usage, Refused, NotRunning, PermissionDenied, ConnectionLost, TimedOut, Busy };

namespace {
// Per phase, the default of --timeout (0: for ever) and what silence means.
constexpr struct { double wait; const char* silence; } kPhases[] = {
    {2.0, "no status yet: the service has reported nothing since it started"},
    {30.0, "; the service may still carry it out later"}, // after "no answer to <request>"
    {0.0, "no notification from the service"}};
constexpr int kConnectRetryMs = 50;   // while the service's queue of new connections is full
constexpr size_t kReceiveSize = 1024; // more than any message: a longer datagram shows up as truncated
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t gCaught = 0;
sigset_t gWaitMask; // the mask in force, less the stop signals

constexpr const char* kUsage =
    "Usage: zorvi-upgradectl [OPTIONS] SUBCOMMAND\n"
    "Starts and follows the procedures of the hub's upgrade service (zorvi-upgrade);\n"
    "the user must be in group %s. More in zorvi-upgradectl(1).\n\n"
    "  status             print what the service reports now: idle, or the procedure\n"
    "  watch              print every notification until a procedure completes or fails\n"
    "  upgrade            start the migration upgrade (keeps the Z-Wave network), follow it\n"
    "  erase-upgrade      start the erase upgrade (erases the Z-Wave network), follow it\n"
    "  revert, cancel     ask the service to revert or cancel; print its answer\n"
    "  --socket PATH      the service's socket (default %s)\n"
    "  --json             one JSON object per message on standard output\n"
    "  --timeout SECONDS  give up after this long without a message (0: never; defaults:\n"
    "                     2 for status, 30 for an answer, none when following)\n"
    "  -h, --help         this text; -V, --version: the program's version\n\n"
    "Exit status:\n"
    "  0  success (for upgrade and erase-upgrade: the procedure completed)\n"
    "  1  the procedure stopped at a failed step\n"
    "  2  usage error\n"
    "  3  the service refused the request\n"
    "  4  the upgrade service is not running\n"
    "  5  permission denied on the socket\n"
    "  6  the connection closed or failed\n"
    "  7  no message from the service in time\n"
    "  8  a procedure runs, or completed and the hub is restarting; none was started\n"
    "  a signal ends the program as that signal would; a procedure followed goes on\n";
} // namespace

// Carries out one subcommand against the service's socket and decides the exit status.
class Controller {
public:
    // The stop signals stay blocked except inside waits: one that lands between a check and a wait still ends the wait.
    Controller(const Options& options, Output& output) : options_(options), output_(output) {
        for (int s : kStopSignals) Poll::catchBlocked(s, [](int signal) { gCaught = signal; });
        sigprocmask(SIG_BLOCK, nullptr, &gWaitMask);
        for (int s : kStopSignals) sigdelset(&gWaitMask, s);
    }

    ExitCode run() {
        const Phase first[] = {Phase::Status, Phase::Follow, Phase::Answer, Phase::Answer}; // by Options::Action
        phase_ = first[static_cast<int>(options_.action)];
        const std::string request = ClientProtocol::kRequestPrefix + std::to_string(id_) + ";" + options_.requestWord;
        bool going = connect();
        if (going && phase_ == Phase::Answer &&
            !UnixSocket::sendDatagram(socket_.get(), request.data(), request.size(), "zorvi-upgradectl: send"))
            going = fail(ExitCode::ConnectionLost, "could not send the request to the service");
        for (ServiceMessage message; going && next(message);) going = handle(message);
        return end_;
    }

private:
    // The state replayed on connect; the answer to our request; a procedure's notifications.
    enum class Phase { Status, Answer, Follow };

    // connect, next and handle: false when the program ends, with end_ set.
    bool connect() {
        const std::string& path = options_.socketPath;
        sockaddr_un address{AF_UNIX, {}};
        if (path.size() >= sizeof address.sun_path) return fail(ExitCode::Usage, "socket path too long: " + path);
        path.copy(address.sun_path, path.size());
        // Non-blocking: with the service's queue full, connect() fails at once instead of sleeping past a stop signal.
        socket_ = UnixSocket::FileDescriptor(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int64_t deadline = Output::now() + static_cast<int64_t>(timeout() * 1000);
        int error = socket_.valid() ? 0 : errno;
        while (!error && ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
            error = errno == EAGAIN ? 0 : errno;
            if (!error && timeout() > 0 && Output::now() >= deadline)
                return fail(ExitCode::TimedOut, "the upgrade service takes no new connection");
            if (!error && wait(false, kConnectRetryMs) < 0) return failedCall("zorvi-upgradectl: poll");
        }
        if (error == ENOENT || error == ENOTDIR || error == ECONNREFUSED) // refused: a socket file nobody listens on
            return fail(ExitCode::NotRunning, "the upgrade service is not running (nothing listens at " + path + ")");
        if (error == EACCES || error == EPERM)
            return fail(ExitCode::PermissionDenied,
                        std::string("permission denied: the user must be in group ") + ClientProtocol::kServiceAccount);
        return !error || fail(ExitCode::ConnectionLost, "cannot connect to " + path + ": " + std::strerror(error));
    }

    bool next(ServiceMessage& message) {
        const double seconds = timeout();
        const int64_t deadline = Output::now() + static_cast<int64_t>(seconds * 1000 + 0.5);
        for (;;) {
            int ms = seconds > 0 ? static_cast<int>(std::max<int64_t>(deadline - Output::now(), 0)) : -1;
            if (output_.tickMs() >= 0 && (ms < 0 || output_.tickMs() < ms)) ms = output_.tickMs();
            const int ready = wait(true, ms);
            if (ready == 0) output_.tick();
            if (ready == 0 && (seconds <= 0 || Output::now() < deadline)) continue;
            const std::string asked = phase_ == Phase::Answer ? "no answer to " + options_.requestWord : "";
            if (ready == 0) return fail(ExitCode::TimedOut, asked + kPhases[static_cast<int>(phase_)].silence);
            if (ready < 0) return failedCall("zorvi-upgradectl: poll");
            char buffer[kReceiveSize];
            // MSG_TRUNC: the datagram's whole length, also when it did not fit.
            const ssize_t n = recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
            const int error = n < 0 ? errno : 0;
            if (error == EAGAIN || error == EINTR) continue; // woken for nothing
            const std::string at = !running_ ? ""
                                   : lastStep_.key == ClientProtocol::kRebootKey
                                       ? " during the reboot step: the hub is probably restarting"
                                       : " while at: " + lastStep_.step();
            // An empty read is the end of the stream, unless the peer is still there: then an empty datagram.
            if (error == ECONNRESET || (n == 0 && (ready & (POLLHUP | POLLRDHUP | POLLERR))))
                return fail(ExitCode::ConnectionLost, "the upgrade service closed the connection" + at);
            if (error) return failedCall("zorvi-upgradectl: recv");
            message = ServiceMessage::parse({buffer, std::min(static_cast<size_t>(n), kReceiveSize)},
                                            n > static_cast<ssize_t>(kReceiveSize));
            output_.received(message);
            if (message.kind != ServiceMessage::Kind::Malformed) return true;
            output_.error("skipped a malformed message from the service: \"" + message.visible() + "\"");
        }
    }

    bool handle(const ServiceMessage& message) {
        using Kind = ServiceMessage::Kind;
        const bool replay = !std::exchange(replayed_, true);
        if (message.kind == Kind::Response) {
            // Only the answer to our request counts; one without an id is ours, unread by the service.
            if (phase_ != Phase::Answer || (message.id != 0 && message.id != id_)) return true;
            // A procedure runs or has just ended: the request was not queued, and another now would be refused alike.
            const bool busy = message.reason == Reason::kInProgress || message.reason == Reason::kRestarting;
            if (!message.accepted && running_)
                return fail(ExitCode::Busy, "a procedure is already running: " + lastStep_.describe() +
                                                "; the service takes no request until it ends "
                                                "('zorvi-upgradectl watch' follows it)");
            if (!message.accepted)
                return fail(busy ? ExitCode::Busy : ExitCode::Refused, options_.requestWord + " refused: " +
                                   (message.reason.empty() ? "no reason given" : message.reason));
            output_.note(options_.requestWord + " accepted (request " + std::to_string(id_) + ")");
            following_ = options_.action == Options::Action::Start;
            phase_ = Phase::Follow;
            running_ = false;
            started_ = Output::now();
            return following_;
        }
        if (phase_ == Phase::Status) {
            output_.note(message.describe());
            return false;
        }
        // Before the answer, past the replay: another's procedure, started just before ours; a bare idle is no news.
        if (phase_ != Phase::Answer || !(replay || (message.kind == Kind::Idle && !running_)))
            output_.notification(message);
        const bool failed = message.kind == Kind::Idle && running_;
        if (message.kind == Kind::Progress) lastStep_ = message;
        running_ = message.kind == Kind::Progress && !message.isCompleted();
        if (phase_ == Phase::Answer || running_ || (message.kind == Kind::Idle && !failed)) return true;
        if (failed) return fail(ExitCode::StepFailed, "failed at: " + lastStep_.step());
        if (following_) output_.note(message.procedure + " completed in " + Output::elapsed(Output::now() - started_));
        return false;
    }

    // The socket's revents, 0 when `ms` (-1: no limit) ran out, -1 on failure.
    int wait(bool onSocket, int ms) {
        pollfd entry{onSocket ? socket_.get() : -1, POLLIN | POLLRDHUP, 0};
        const timespec limit{ms / 1000, (ms % 1000) * 1000000L};
        const int ready = ppoll(&entry, 1, ms < 0 ? nullptr : &limit, &gWaitMask);
        if (ready == -1 && errno == EINTR) stop();
        return ready <= 0 ? ready : entry.revents;
    }

    double timeout() const { return options_.timeoutOr(kPhases[static_cast<int>(phase_)].wait); }

    bool fail(ExitCode code, const std::string& error) {
        const std::string waited = code == ExitCode::TimedOut ? printed(" (waited %g s)", timeout()) : "";
        if (!error.empty()) output_.error(error + waited);
        end_ = code;
        return false;
    }

    bool failedCall(const char* prefix) { output_.failedCall(prefix); return fail(ExitCode::ConnectionLost, ""); }

    [[noreturn]] void stop() {
        if (following_ && running_)
            output_.error("stopped following; the procedure goes on in the service "
                          "('zorvi-upgradectl watch' follows it again)");
        output_.finish();
        // Ended by the signal itself, so the caller's shell sees how the program ended.
        std::signal(gCaught, SIG_DFL);
        raise(gCaught);
        sigprocmask(SIG_SETMASK, &gWaitMask, nullptr);
        std::_Exit(128 + gCaught); // not reached
    }

    const Options& options_;
    Output& output_;
    UnixSocket::FileDescriptor socket_;
    ExitCode end_ = ExitCode::Success;
    Phase phase_ = Phase::Status;
    // Answers come on this connection alone; the process id tells clients apart in the service's log.
    const unsigned id_ = static_cast<unsigned>(getpid()) % ClientProtocol::kMaxRequestId + 1;
    bool replayed_ = false;  // the state when we connected has come
    bool following_ = false; // a procedure we started
    int64_t started_ = 0;
    // No failure is sent: the backend exits and its successor announces idle.
    bool running_ = false;
    ServiceMessage lastStep_;
};

int main(int argc, char** argv) {
    using Outcome = Options::Outcome;
    Options options;
    std::string error;
    const Outcome outcome = Options::parse(argc, argv, options, error);
    if (outcome == Outcome::Help) std::printf(kUsage, ClientProtocol::kServiceAccount, ClientProtocol::kSocketPath);
    if (outcome == Outcome::Version) std::printf("%s %s\n", kProgram, ZORVI_VERSION);
    if (outcome == Outcome::UsageError)
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, error.c_str(), kProgram);
    if (outcome != Outcome::Run) return outcome == Outcome::UsageError ? static_cast<int>(ExitCode::Usage) : 0;
    const char* term = std::getenv("TERM");
    const bool redraw = isatty(STDOUT_FILENO) && !(term && std::strcmp(term, "dumb") == 0);
    Output output(options.json ? Output::Mode::Json : redraw ? Output::Mode::Bar : Output::Mode::Lines);
    const ExitCode code = Controller(options, output).run();
    output.finish();
    return static_cast<int>(code);
}
