#pragma once

#include "Options.h"
#include "Output.h"
#include "UnixSocket/FileDescriptor.h"

// What the exit status tells a script; never renumbered: --help and the manual page list the codes.
enum class ExitCode : int { Success, StepFailed, Usage, Refused, NotRunning, PermissionDenied, ConnectionLost, TimedOut, Busy };

// Carries out one subcommand against the service's socket and decides the exit status.
class Controller {
public:
    Controller(const Options& options, Output& output);
    ExitCode run();

private:
    // Waiting for the state replayed on connect; for the answer to our request; following a procedure.
    enum class Phase { Status, Answer, Follow };

    ExitCode connect();
    // The next well-formed message; false, with `end`, when the wait ended.
    bool next(ServiceMessage& message, ExitCode& end);
    // True, with `end`, when `message` ends the program.
    bool handle(const ServiceMessage& message, ExitCode& end);
    // The revents of the socket (or none) within `ms` (-1: no limit); 0 when the time ran out, -1 on failure.
    int wait(bool onSocket, int ms);
    double timeout() const;
    ExitCode fail(ExitCode code, const std::string& error);
    [[noreturn]] void stop();

    const Options& options_;
    Output& output_;
    UnixSocket::FileDescriptor socket_;
    Phase phase_ = Phase::Status;
    unsigned id_ = 0;
    bool replayed_ = false;  // the state when we connected has come
    bool following_ = false; // a procedure we started
    int64_t started_ = 0;
    // The service sends no failure: after a failed step the backend exits and
    // its successor announces idle, so idle after a running step is a failure.
    bool running_ = false;
    ServiceMessage lastStep_;
};
