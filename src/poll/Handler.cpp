#include "poll/Handler.h"

namespace {

volatile sig_atomic_t running = 1;

void stop(int) { running = 0; }

} // namespace

namespace Poll {

Handler::Handler() {
    struct sigaction action = {};
    action.sa_handler = stop; // no SA_RESTART: a stop ends the wait in progress
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

bool Handler::isRunning() { return running != 0; }

sigset_t Handler::waitMask() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    sigdelset(&mask, SIGTERM);
    sigdelset(&mask, SIGINT);
    return mask;
}

int pollUntilSignal(pollfd* fds, nfds_t count) {
    const sigset_t mask = Handler::waitMask();
    return ppoll(fds, count, nullptr, &mask);
}

} // namespace Poll
