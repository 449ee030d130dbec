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
    // The state replayed on connect; the answer to our request; a procedure's notifications.
    enum class Phase { Status, Answer, Follow };

    // Each false when the program ends, with end_ set.
    bool connect();
    bool next(ServiceMessage& message);
    bool handle(const ServiceMessage& message);
    // The socket's revents, 0 when `ms` (-1: no limit) ran out, -1 on failure.
    int wait(bool onSocket, int ms);
    double timeout() const;
    bool fail(ExitCode code, const std::string& error);
    [[noreturn]] void stop();

    const Options& options_;
    Output& output_;
    UnixSocket::FileDescriptor socket_;
    ExitCode end_ = ExitCode::Success;
    Phase phase_ = Phase::Status;
    unsigned id_ = 0;
    bool replayed_ = false;  // the state when we connected has come
    bool following_ = false; // a procedure we started
    int64_t started_ = 0;
    // No failure is sent: the backend exits and its successor announces idle.
    bool running_ = false;
    ServiceMessage lastStep_;
};
