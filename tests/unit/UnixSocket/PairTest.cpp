/*
 * Checks the socket pair that links two workers: both ends come out valid, close-on-exec and
 * non-blocking, with end(0) and end(1) naming first and second. One test hands each end to a
 * different process across fork and passes one message each way. The other forks a child that has
 * no descriptors left, so the creation failure and its report are seen without touching the test
 * process.
 */
#include "UnixSocket/Pair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SignalTestSupport.h"
#include "UnixSocket/Socket.h"

namespace {

using UnixSocket::Pair;
struct Echo {
    // The send result is dropped, since the child exits right after this one reply.
    void onMessage(UnixSocket::Socket& socket, View<const char> message) { (void)socket.send(message); }
};

struct Recorder {
    // Only the latest message is kept; each call replaces the text.
    void onMessage(UnixSocket::Socket&, View<const char> message) { text.assign(message.begin(), message.size()); }
    std::string text;
};

TEST(Pair, EndsTalkAcrossForkAndAreNotInheritedByExec) {
    testsupport::Watchdog watchdog;
    Pair pair;
    ASSERT_TRUE(pair.end(0).valid());
    ASSERT_TRUE(pair.end(1).valid());
    EXPECT_EQ(&pair.end(0), &pair.first);
    EXPECT_EQ(&pair.end(1), &pair.second);
    for (int index : {0, 1}) {
        const int fd = pair.end(index).get();
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        // What a step's shell sees: the number is not open there.
        const std::string probe = "test ! -e /proc/self/fd/" + std::to_string(fd);
        // system() starts a shell through exec, so the probe looks for the number in that new
        // process; exit status 0 means it is absent there, which is what close-on-exec promises.
        EXPECT_EQ(system(probe.c_str()), 0) << "end " << index << " inherited";
    }

    const pid_t child = fork();
    if (child == 0) {
        // The second worker: keeps end 1, closes end 0 and echoes one message.
        alarm(10);
        UnixSocket::Socket socket(std::move(pair.end(1)));
        (void)pair.end(0).close();
        Echo echo;
        socket.onMessage = UnixSocket::Socket::MessageHandler(&echo, &Echo::onMessage);
        socket.waitAndReceive();
        _exit(0);
    }
    // After fork both processes hold both ends. Each drops the end it does not use; if the parent
    // kept its copy of end 1, the child's exit would not end the stream and the last receive would
    // not see end-of-stream.
    UnixSocket::Socket socket(std::move(pair.end(0)));
    (void)pair.end(1).close();
    Recorder recorder;
    socket.onMessage = UnixSocket::Socket::MessageHandler(&recorder, &Recorder::onMessage);
    ASSERT_TRUE(socket.send(View<const char>("ping", 4)));
    socket.waitAndReceive();
    EXPECT_EQ(recorder.text, "ping");

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    // The child's end closed with its exit: the next read is end-of-stream.
    EXPECT_TRUE(socket.receive());
    // receive() returns true for end-of-stream and closes the socket, leaving its descriptor at
    // -1.
    EXPECT_EQ(socket.fd(), -1);
}

TEST(Pair, FailedCreationReportsOnceAndLeavesBothEndsEmpty) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        // With a descriptor limit of zero, socketpair fails with EMFILE; stderr already points at
        // the pipe, so the parent reads the one report line.
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none); // no descriptor can be created any more
        Pair pair;
        _exit(pair.first.get() == -1 && pair.second.get() == -1 ? 0 : 1);
    }
    close(err[1]);
    char text[256] = {};
    // One byte is held back so the text stays terminated; n is -1 or 0 if nothing came, which the
    // comparison clamps to an empty string.
    const ssize_t n = read(err[0], text, sizeof text - 1);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(text, n > 0 ? n : 0), "socketpair(): Too many open files\n");
}

} // namespace
