#include "poll/Handler.h"

namespace {

volatile sig_atomic_t running = 1;

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

} // namespace

namespace Poll {

Handler::Handler() {
    for (int signal : kStopSignals) catchBlocked(signal, [](int) { running = 0; });
}

bool Handler::isRunning() { return running != 0; }

sigset_t Handler::waitMask() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int signal : kStopSignals) sigdelset(&mask, signal);
    return mask;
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
