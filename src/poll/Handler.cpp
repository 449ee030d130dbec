#include "poll/Handler.h"

namespace {

volatile sig_atomic_t running = 1;

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// Computed once, where the guard blocks the stop signals: a worker waits on
// every request, and asking the kernel for the mask each time cost a call.
sigset_t recordedMask;
bool recorded = false;

sigset_t withoutStopSignals(sigset_t mask) {
    for (int signal : kStopSignals) sigdelset(&mask, signal);
    return mask;
}

} // namespace

namespace Poll {

Handler::Handler() {
    for (int signal : kStopSignals) catchBlocked(signal, [](int) { running = 0; });
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    recordedMask = withoutStopSignals(mask);
    recorded = true;
}

// The signals stay blocked; the record goes, since the mask may change after.
Handler::~Handler() { recorded = false; }

bool Handler::isRunning() { return running != 0; }

sigset_t Handler::waitMask() {
    if (recorded) return recordedMask;
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return withoutStopSignals(mask);
}

void catchBlocked(int signal, void (*action)(int)) {
    struct sigaction caught = {};
    caught.sa_handler = action;
    sigaction(signal, &caught, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

int pollUntilSignal(pollfd* fds, nfds_t count) {
    const sigset_t mask = Handler::waitMask();
    return ppoll(fds, count, nullptr, &mask);
}

} // namespace Poll
