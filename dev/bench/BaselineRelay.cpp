// The floor the service is measured against: the least code with the service's
// shape. A relay process polls a listening SOCK_SEQPACKET socket, its clients
// and one end of a socket pair; a responder process on the other end blocks in
// read and answers. "req;<id>;notify" makes the responder send a notification
// stamped with CLOCK_MONOTONIC, which the relay sends to every client.
//
//   zorvi-baseline SOCKET-PATH        runs until SIGTERM or SIGINT
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Once all slots are taken, the listener leaves the poll set, and further connections wait in the
// listen backlog of 16.
constexpr int kMaxClients = 8;
// One read from a client takes at most this many bytes (a longer packet is cut). Only the first
// 116 of them fit in a Record.
constexpr size_t kMaxText = 512;

// What crosses the pair: the client's slot and the text, like the service's records.
struct Record {
    // The client's descriptor in the relay process, used as its slot. 0 sends the text to every
    // client.
    uint64_t client;
    // The number of bytes of text in use. The text carries no terminating NUL.
    uint32_t length;
    char text[116];
};

// Cleared by the handler. The handler is installed without SA_RESTART, so a blocked poll or read
// returns with EINTR and its loop checks the flag again.
volatile sig_atomic_t running = 1;
void stop(int) { running = 0; }

uint64_t now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Blocking read, then one answer: "rsp;<id>;false;unsupported command" or a notification.
int respond(int pair) {
    Record in;
    while (running) {
        ssize_t n = read(pair, &in, sizeof in);
        if (n <= 0) return n == 0 ? 0 : 1;
        Record out{};
        out.client = in.client;
        const char* text = in.text;
        // For "req;7;notify", id points at the ';' at index 3 and end at index 5, so idLength is 1
        // and the remainder after end is the 6 bytes "notify".
        const char* id = static_cast<const char*>(memchr(text, ';', in.length));
        const char* end = id ? static_cast<const char*>(memchr(id + 1, ';', in.length - (id + 1 - text))) : nullptr;
        int idLength = end ? static_cast<int>(end - id - 1) : 0;
        // The remainder must be exactly "notify", so "req;7;notifyx" gets the refusal instead.
        if (end && in.length - (end + 1 - text) == 6 && memcmp(end + 1, "notify", 6) == 0) {
            out.client = 0;
            out.length = static_cast<uint32_t>(
                snprintf(out.text, sizeof out.text, "nfy;t=%llu", static_cast<unsigned long long>(now())));
        } else {
            // Without two ';', idLength is 0 and the answer carries an empty id, for example
            // "rsp;;false;unsupported command".
            out.length = static_cast<uint32_t>(
                snprintf(out.text, sizeof out.text, "rsp;%.*s;false;unsupported command", idLength, id ? id + 1 : ""));
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
        if (send(pair, &out, sizeof out, MSG_NOSIGNAL) == -1) perror("send");
    }
    return 0;
}

int listenOn(const char* path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        perror("socket");
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    // Removes a socket file left from an earlier run, which would otherwise make bind fail.
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1 || listen(fd, 16) == -1) {
        perror("bind/listen");
        close(fd);
        return -1;
    }
    return fd;
}

int relay(int listener, int pair) {
    int clients[kMaxClients];
    int count = 0;
    while (running) {
        pollfd set[kMaxClients + 2];
        int n = 0;
        for (int i = 0; i < count; ++i) set[n++] = {clients[i], POLLIN, 0};
        if (count < kMaxClients) set[n++] = {listener, POLLIN, 0};
        set[n++] = {pair, POLLIN, 0};
        if (poll(set, static_cast<nfds_t>(n), -1) == -1) {
            if (errno != EINTR) perror("poll");
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (set[i].revents == 0) continue;
            const int fd = set[i].fd;
            if (fd == listener) {
                int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c >= 0) clients[count++] = c;
            } else if (fd == pair) {
                Record in;
                // The responder always sends a whole Record, so anything shorter is dropped.
                if (read(pair, &in, sizeof in) != sizeof in) continue;
                for (int k = 0; k < count; ++k)
                    if (in.client == 0 || static_cast<uint64_t>(clients[k]) == in.client)
                        (void)send(clients[k], in.text, in.length, MSG_NOSIGNAL);
            } else {
                Record out{};
                char text[kMaxText];
                ssize_t got = read(fd, text, sizeof text);
                if (got > 0) {
                    out.client = static_cast<uint64_t>(fd);
                    const size_t room = sizeof out.text;
                    out.length =
                        static_cast<uint32_t>(static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
                    memcpy(out.text, text, out.length);
                    if (send(pair, &out, sizeof out, MSG_NOSIGNAL) == -1) perror("send");
                } else if (got == 0) {
                    close(fd);
                    for (int k = 0; k < count; ++k)
                        if (clients[k] == fd) clients[k] = clients[--count];
                }
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: zorvi-baseline SOCKET-PATH\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == -1) {
        perror("socketpair");
        return 1;
    }
    // The fork comes before listenOn, so the responder never holds the listening socket.
    pid_t responder = fork();
    if (responder == 0) {
        // The responder gets SIGTERM if the relay dies without sending it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(pair[0]);
        return respond(pair[1]);
    }
    // Each process closes the end it does not use, so each sees end-of-file when the other exits.
    close(pair[1]);
    int listener = listenOn(argv[1]);
    if (listener == -1) return 1;
    // Flushed so the line reaches a pipe before the relay blocks in poll.
    printf("Baseline relay pid=%d responder pid=%d\n", getpid(), responder);
    fflush(stdout);
    int status = relay(listener, pair[0]);
    kill(responder, SIGTERM);
    return status;
}
