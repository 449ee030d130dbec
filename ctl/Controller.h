#pragma once

#include "ExitCode.h"
#include "Options.h"
#include "Output.h"
#include "UnixSocket/FileDescriptor.h"

// Carries out one subcommand against the service's SOCK_SEQPACKET socket and
// decides the exit status. SIGINT, SIGTERM and SIGHUP end the program once its
// output is tidied up; they stay blocked except inside waits, so one that lands
// between a check and a wait still ends the wait at once.
class Controller {
public:
    Controller(const Options& options, Output& output);

    ExitCode run();

private:
    // Waiting for the state replayed on connect; for the answer to our request; following a procedure.
    enum class Phase { Status, Answer, Follow };

    ExitCode connect();
    // True with the next response or notification; malformed datagrams are
    // reported and skipped. False, with `end`, when the wait ended.
    bool next(ServiceMessage& message, ExitCode& end);
    // True, with `end`, when `message` ends the program.
    bool handle(const ServiceMessage& message, ExitCode& end);
    // Waits up to `ms` (-1: no limit) on the socket, or only for the time: the
    // revents, 0 when the time ran out, -1 on failure. A stop signal ends the program.
    int wait(bool onSocket, int ms);
    double timeout() const;
    ExitCode fail(ExitCode code, const std::string& error);
    [[noreturn]] void stop();

    const Options& options_;
    Output& output_;
    UnixSocket::FileDescriptor socket_;
    Phase phase_ = Phase::Status;
    unsigned id_ = 0;        // of our request
    bool replayed_ = false;  // the first message, the state when we connected, has come
    bool following_ = false; // a procedure we started, so the service keeps it going without us
    int64_t started_ = 0;    // when following began, in Output::now() milliseconds
    // The service sends no failure message: after a failed step the backend
    // exits and its successor announces idle, so idle after a step that is not
    // "completed" means the procedure stopped at that step.
    bool running_ = false;    // a step seen, and neither completed nor idle since
    ServiceMessage lastStep_; // the step that was running, or that failed
};
