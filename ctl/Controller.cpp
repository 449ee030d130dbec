#include <algorithm>
#include <cerrno>
#include <cmath>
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

// What the exit status tells a script. --help and the manual page list the codes:
// never renumber one.
enum class ExitCode : int {
    Success = 0,
    StepFailed = 1,
    Usage = 2,
    Refused = 3,
    NotRunning = 4,
    PermissionDenied = 5,
    ConnectionLost = 6,
    TimedOut = 7,
    Busy = 8,
};

namespace {
constexpr int kConnectRetryMs = 50; // while the service's queue of new connections is full
// More than any message: a longer datagram shows up as truncated.
constexpr size_t kReceiveSize = 1024;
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

// The state replayed on connect; the answer to our request; a procedure's notifications.
enum class Phase { Status, Answer, Follow };

Phase firstPhase(Options::Action action) {
    switch (action) {
    case Options::Action::Status:
        return Phase::Status;
    case Options::Action::Watch:
        return Phase::Follow;
    case Options::Action::Start:
    case Options::Action::Ask:
        return Phase::Answer;
    }
    return Phase::Status;
}

// How long a phase waits for the service when --timeout does not say; 0: for ever.
double defaultTimeout(Phase phase) {
    switch (phase) {
    case Phase::Status:
        return 2.0;
    case Phase::Answer:
        return 30.0;
    case Phase::Follow:
        return 0.0;
    }
    return 0.0;
}

// JSON when asked; a bar redrawn in place on a terminal that can do it; else a line per
// notification.
Output::Mode outputMode(const Options& options) {
    if (options.json) return Output::Mode::Json;
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
    if (isatty(STDOUT_FILENO) && !dumb) return Output::Mode::Bar;
    return Output::Mode::Lines;
}
} // namespace

// Carries out one subcommand against the service's socket and decides the exit status.
class Controller {
public:
    // The stop signals stay blocked except inside waits: one that lands between a check and a
    // wait still ends the wait.
    Controller(const Options& options, Output& output) : options_(options), output_(output) {
        for (const int s : kStopSignals) Poll::catchBlocked(s, [](int signal) { gCaught = signal; });
        sigprocmask(SIG_BLOCK, nullptr, &gWaitMask);
        for (const int s : kStopSignals) sigdelset(&gWaitMask, s);
    }

    ExitCode run() {
        phase_ = firstPhase(options_.action);
        bool going = connect() && sendRequest();
        ServiceMessage message;
        while (going && next(message)) going = handle(message);
        return end_;
    }

private:
    // connect, sendRequest, next and handle: false when the program ends, with end_ set.
    bool connect() {
        const std::string& path = options_.socketPath;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return fail(ExitCode::Usage, "socket path too long: " + path);
        path.copy(address.sun_path, path.size());
        // Non-blocking: with the service's queue full, connect() fails at once instead of sleeping
        // past a stop signal.
        socket_ = UnixSocket::FileDescriptor(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket_.valid()) return notConnected(errno);
        const int64_t deadline = Output::now() + static_cast<int64_t>(timeout() * 1000);
        while (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
            if (errno != EAGAIN) return notConnected(errno);
            if (timeout() > 0 && Output::now() >= deadline)
                return fail(ExitCode::TimedOut, "the upgrade service takes no new connection");
            if (wait(false, kConnectRetryMs) < 0) return failedCall("zorvi-upgradectl: poll");
        }
        return true;
    }

    bool notConnected(int error) {
        const std::string& path = options_.socketPath;
        switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ECONNREFUSED: // a socket file nobody listens on
            return fail(ExitCode::NotRunning, "the upgrade service is not running (nothing listens at " + path + ")");
        case EACCES:
        case EPERM:
            return fail(ExitCode::PermissionDenied,
                        std::string("permission denied: the user must be in group ") + ClientProtocol::kServiceAccount);
        default:
            return fail(ExitCode::ConnectionLost, "cannot connect to " + path + ": " + std::strerror(error));
        }
    }

    // Only the phase that waits for an answer has a request to send.
    bool sendRequest() {
        if (phase_ != Phase::Answer) return true;
        const std::string request = ClientProtocol::kRequestPrefix + std::to_string(id_) + ";" + options_.requestWord;
        if (UnixSocket::sendDatagram(socket_.get(), request.data(), request.size(), "zorvi-upgradectl: send"))
            return true;
        return fail(ExitCode::ConnectionLost, "could not send the request to the service");
    }

    bool next(ServiceMessage& message) {
        const double seconds = timeout();
        const int64_t deadline = Output::now() + std::llround(seconds * 1000);
        for (;;) {
            const int ready = wait(true, waitMs(seconds, deadline));
            if (ready == 0) {
                output_.tick();
                if (seconds <= 0 || Output::now() < deadline) continue;
                return fail(ExitCode::TimedOut, silence());
            }
            if (ready < 0) return failedCall("zorvi-upgradectl: poll");
            char buffer[kReceiveSize];
            // MSG_TRUNC: the datagram's whole length, also when it did not fit.
            const ssize_t n = recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
            const int error = n < 0 ? errno : 0;
            if (error == EAGAIN || error == EINTR) continue; // woken for nothing
            // An empty read is the end of the stream, unless the peer is still there: then it was
            // an empty datagram.
            if (error == ECONNRESET || (n == 0 && (ready & (POLLHUP | POLLRDHUP | POLLERR))))
                return fail(ExitCode::ConnectionLost, "the upgrade service closed the connection" + whereClosed());
            if (error != 0) return failedCall("zorvi-upgradectl: recv");
            const bool truncated = n > static_cast<ssize_t>(kReceiveSize);
            message = ServiceMessage::parse({buffer, truncated ? kReceiveSize : static_cast<size_t>(n)}, truncated);
            output_.received(message);
            if (message.kind != ServiceMessage::Kind::Malformed) return true;
            output_.error("skipped a malformed message from the service: \"" + message.visible() + "\"");
        }
    }

    bool handle(const ServiceMessage& message) {
        // The first message after connecting is the service's replay of its state.
        const bool replay = !std::exchange(replayed_, true);
        if (message.kind == ServiceMessage::Kind::Response) return handleResponse(message);
        return handleNotification(message, replay);
    }

    bool handleResponse(const ServiceMessage& message) {
        // Only the answer to our request counts; one without an id is ours, unread by the service.
        if (phase_ != Phase::Answer) return true;
        if (message.id != 0 && message.id != id_) return true;
        if (!message.accepted) return refused(message.reason);
        output_.note(options_.requestWord + " accepted (request " + std::to_string(id_) + ")");
        following_ = options_.action == Options::Action::Start;
        phase_ = Phase::Follow;
        running_ = false;
        started_ = Output::now();
        return following_;
    }

    // A procedure runs or has just ended: the request was not queued, and another one now would
    // be refused alike.
    bool refused(const std::string& reason) {
        if (running_)
            return fail(ExitCode::Busy, "a procedure is already running: " + lastStep_.describe() +
                                            "; the service takes no request until it ends "
                                            "('zorvi-upgradectl watch' follows it)");
        const bool busy = reason == Reason::kInProgress || reason == Reason::kRestarting;
        const std::string why = reason.empty() ? "no reason given" : reason;
        return fail(busy ? ExitCode::Busy : ExitCode::Refused, options_.requestWord + " refused: " + why);
    }

    bool handleNotification(const ServiceMessage& message, bool replay) {
        using Kind = ServiceMessage::Kind;
        if (phase_ == Phase::Status) {
            output_.note(message.describe());
            return false;
        }
        // No failure is sent: the backend exits and its successor announces idle.
        const bool failed = message.kind == Kind::Idle && running_;
        // Before the answer only news is shown: past the replay, another's procedure that started
        // just before ours, or its end; a bare idle is none.
        const bool news = !replay && (message.kind != Kind::Idle || running_);
        if (phase_ == Phase::Follow || news) output_.notification(message);
        if (message.kind == Kind::Progress) lastStep_ = message;
        running_ = message.kind == Kind::Progress && !message.isCompleted();
        if (phase_ == Phase::Answer || running_) return true;
        if (failed) return fail(ExitCode::StepFailed, "failed at: " + lastStep_.step());
        if (message.kind == Kind::Idle) return true;
        if (!following_) return false;
        output_.note(message.procedure + " completed in " + Output::elapsed(Output::now() - started_));
        return false;
    }

    // What silence until the timeout means in the phase it ran out in.
    std::string silence() const {
        switch (phase_) {
        case Phase::Status:
            return "no status yet: the service has reported nothing since it started";
        case Phase::Answer:
            return "no answer to " + options_.requestWord + "; the service may still carry it out later";
        case Phase::Follow:
            return "no notification from the service";
        }
        return "";
    }

    // Where the procedure followed was when the connection closed.
    std::string whereClosed() const {
        if (!running_) return "";
        if (lastStep_.key == ClientProtocol::kRebootKey)
            return " during the reboot step: the hub is probably restarting";
        return " while at: " + lastStep_.step();
    }

    // Until the deadline (-1: none), and no longer than an open bar's clock may stand still.
    int waitMs(double seconds, int64_t deadline) const {
        int ms = -1;
        if (seconds > 0) ms = static_cast<int>(std::max<int64_t>(deadline - Output::now(), 0));
        const int tick = output_.tickMs();
        if (tick >= 0 && (ms < 0 || tick < ms)) ms = tick;
        return ms;
    }

    // The socket's revents, 0 when `ms` (-1: no limit) ran out, -1 on failure.
    int wait(bool onSocket, int ms) {
        pollfd entry{onSocket ? socket_.get() : -1, POLLIN | POLLRDHUP, 0};
        const timespec limit{ms / 1000, (ms % 1000) * 1000000L};
        const int ready = ppoll(&entry, 1, ms < 0 ? nullptr : &limit, &gWaitMask);
        if (ready == -1 && errno == EINTR) stop();
        if (ready <= 0) return ready;
        return entry.revents;
    }

    double timeout() const { return options_.timeoutOr(defaultTimeout(phase_)); }

    bool fail(ExitCode code, const std::string& error) {
        if (!error.empty() && code == ExitCode::TimedOut)
            output_.error(error + printed(" (waited %g s)", timeout()));
        else if (!error.empty())
            output_.error(error);
        end_ = code;
        return false;
    }

    // perror has said why; the connection counts as lost.
    bool failedCall(const char* prefix) {
        output_.failedCall(prefix);
        return fail(ExitCode::ConnectionLost, "");
    }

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
    // Answers come on this connection alone; the process id tells clients apart in the service's
    // log.
    const unsigned id_ = static_cast<unsigned>(getpid()) % ClientProtocol::kMaxRequestId + 1;
    bool replayed_ = false;  // the state when we connected has come
    bool following_ = false; // a procedure we started
    int64_t started_ = 0;
    bool running_ = false; // the last notification was a step of a running procedure
    ServiceMessage lastStep_;
};

int main(int argc, char** argv) {
    Options options;
    std::string error;
    switch (Options::parse(argc, argv, options, error)) {
    case Options::Outcome::Help:
        std::printf(kUsage, ClientProtocol::kServiceAccount, ClientProtocol::kSocketPath);
        return static_cast<int>(ExitCode::Success);
    case Options::Outcome::Version:
        std::printf("%s %s\n", kProgram, ZORVI_VERSION);
        return static_cast<int>(ExitCode::Success);
    case Options::Outcome::UsageError:
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, error.c_str(), kProgram);
        return static_cast<int>(ExitCode::Usage);
    case Options::Outcome::Run:
        break;
    }
    Output output(outputMode(options));
    const ExitCode code = Controller(options, output).run();
    output.finish();
    return static_cast<int>(code);
}
