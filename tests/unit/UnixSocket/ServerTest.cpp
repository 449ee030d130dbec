/*
 * Drives a real server bound to a socket file in a fresh temporary directory, with plain
 * SOCK_SEQPACKET clients connecting through that path. The Events listeners record each callback
 * along with the server's state at that moment, so tests can check order: a new client is
 * announced before it joins the table, and a leaving client is closed and removed before its
 * listener runs. cycle() waits with poll() on the server's own descriptor list and then runs one
 * pollOnce(), so each test step handles one batch of readiness and a missing event fails after two
 * seconds instead of hanging.
 */
#include "UnixSocket/Server.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "SignalTestSupport.h"

namespace {

using UnixSocket::Client;
using UnixSocket::Server;

// What the listeners saw, with the state of the server at that moment.
struct Events {
    void data(Server&, Client& client, StringView text) {
        // Each message is stored as "id:text", so one vector shows both the order and the sender;
        // client 1 sending "next" yields "1:next".
        received.push_back(std::to_string(client.id) + ":" + std::string(text.data(), text.size()));
    }
    // The descriptor number is kept so the disconnect listener can later check that it was closed;
    // the table size shows whether the client had already joined.
    void connected(Server& server, Client& client) {
        connectedIds.push_back(client.id);
        fdOf[client.id] = client.fd.get();
        tableSizeAtConnect = server.clients().size();
        // The greeting is sent by descriptor, so it works even though the client is not in the
        // table yet.
        if (greeting) (void)server.sendOn(client.fd.get(), "hello", 5);
    }
    void disconnected(Server& server, uint64_t id) {
        disconnectedIds.push_back(id);
        // True only when the number seen at connect is no longer open and the id is missing from
        // the table when the listener runs.
        closedBeforeListener = fcntl(fdOf[id], F_GETFD) == -1;
        for (const Client& client : server.clients()) closedBeforeListener &= client.id != id;
    }
    std::vector<std::string> received;
    std::vector<uint64_t> connectedIds, disconnectedIds;
    std::map<uint64_t, int> fdOf;
    uint32_t tableSizeAtConnect = 0;
    bool closedBeforeListener = false;
    bool greeting = false;
};

class ServerTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place and creates a unique directory; the socket lives
        // inside it so TearDown's remove_all deletes it as well.
        char pattern[] = "/tmp/zorvi-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/socket";
    }
    void TearDown() override {
        // Only clients still in clientFds are closed; leave() removes a descriptor from the list,
        // so none is closed twice.
        for (int fd : clientFds) close(fd);
        std::filesystem::remove_all(dir);
    }

    Server make(const std::string& at) {
        return Server(StringView(at.c_str(), at.size()), Server::DataListener(&events, &Events::data),
                      Server::ConnectedListener(&events, &Events::connected),
                      Server::DisconnectedListener(&events, &Events::disconnected));
    }
    // A real client; -1 when connect() fails.
    int connectTo(const std::string& at) {
        // SOCK_SEQPACKET keeps message boundaries, which the truncation test depends on.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most sizeof sun_path - 1 bytes are copied, and the zero-initialised address keeps a
        // terminator after them; a longer path is cut, so connect aims at a different name.
        at.copy(address.sun_path, sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
            close(fd);
            return -1;
        }
        clientFds.push_back(fd);
        return fd;
    }
    void leave(int fd) {
        close(fd);
        std::erase(clientFds, fd);
    }
    // One cycle of the server's own loop, entered only once something is ready so
    // that a fault shows up as a failure rather than a hang.
    static void cycle(Server& server) {
        const Poll::DescriptorList fds = server.fileDescriptors();
        pollfd entries[8];
        // entries has room for eight, which covers every list these tests build. A failed ASSERT
        // only returns from this helper, so pollOnce is skipped but the test keeps going.
        for (uint32_t i = 0; i < fds.size(); ++i) entries[i] = pollfd{fds[i], POLLIN, 0};
        ASSERT_GT(poll(entries, fds.size(), 2000), 0) << "nothing became ready";
        server.pollOnce();
    }
    static std::vector<uint64_t> table(const Server& server) {
        std::vector<uint64_t> ids;
        for (const Client& client : server.clients()) ids.push_back(client.id);
        return ids;
    }
    static std::string readFrom(int fd) {
        char text[1024];
        pollfd entry{fd, POLLIN, 0};
        // This gives three distinct markers: "<nothing>" after two seconds with nothing readable,
        // "" when recv returns 0 because the server closed the connection, and "<error>" when recv
        // fails.
        if (poll(&entry, 1, 2000) != 1) return "<nothing>";
        const ssize_t n = recv(fd, text, sizeof text, MSG_DONTWAIT);
        return n < 0 ? "<error>" : std::string(text, n);
    }
    static bool closeOnExec(int fd) {
        const std::string probe = "test ! -e /proc/self/fd/" + std::to_string(fd);
        // Both the flag and a shell started by system() must show the number is not inherited.
        return (fcntl(fd, F_GETFD) & FD_CLOEXEC) && system(probe.c_str()) == 0;
    }

    std::string dir, path;
    std::vector<int> clientFds;
    Events events;
    testsupport::Watchdog watchdog;
};

TEST_F(ServerTest, IdentifiersCountUpAreNeverReusedAndTheLastClientFillsAGap) {
    Server server = make(path);
    const int one = connectTo(path), two = connectTo(path), three = connectTo(path);
    ASSERT_NE(three, -1);
    // All three connect before any cycle, yet three cycles are needed: each readiness event leads
    // to only one accept.
    for (int i = 0; i < 3; ++i) cycle(server); // one accept per readiness event
    EXPECT_EQ(table(server), (std::vector<uint64_t>{1, 2, 3}));

    leave(two);
    cycle(server);
    EXPECT_EQ(events.disconnectedIds, std::vector<uint64_t>{2});
    EXPECT_TRUE(events.closedBeforeListener);
    EXPECT_EQ(table(server), (std::vector<uint64_t>{1, 3}));

    connectTo(path);
    cycle(server);
    EXPECT_EQ(table(server), (std::vector<uint64_t>{1, 3, 4}));
    leave(one);
    cycle(server);
    // Trace: {1,2,3}; 2 leaves to give {1,3}; 4 is appended to give {1,3,4}; then 1 leaves and the
    // last entry, 4, moves into its slot to give {4,3}.
    EXPECT_EQ(table(server), (std::vector<uint64_t>{4, 3}));
    EXPECT_EQ(events.disconnectedIds, (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(events.connectedIds, (std::vector<uint64_t>{1, 2, 3, 4}));
}

TEST_F(ServerTest, NinthClientWaitsInListenQueueUntilOneLeaves) {
    Server server = make(path);
    const int listening = server.fileDescriptors()[0];
    std::vector<int> first8;
    for (int i = 0; i < 8; ++i) {
        first8.push_back(connectTo(path));
        cycle(server);
    }
    const int ninth = connectTo(path); // queued by the kernel
    ASSERT_NE(ninth, -1);
    // With eight clients the listening socket drops out of the list, so the eight entries are all
    // clients and the ninth waits in the kernel's queue.
    EXPECT_EQ(server.fileDescriptors().size(), 8u); // the listening socket is not watched
    // Even when called directly, the full server does not accept.
    EXPECT_FALSE(server.handleReadable(listening));
    EXPECT_EQ(events.connectedIds.size(), 8u);

    leave(first8[0]);
    // The first cycle handles the departure and watches the listening socket again; the second
    // accepts the queued client, which gets id 9 because ids are never reused.
    cycle(server);
    cycle(server);
    EXPECT_EQ(events.connectedIds.back(), 9u);
    EXPECT_EQ(server.clients().size(), 8u);
    EXPECT_TRUE(server.sendToClient(9, "you", 3));
    EXPECT_EQ(readFrom(ninth), "you");
}

TEST_F(ServerTest, LongDatagramIsCutAndTheNextReadIsTheNextDatagram) {
    Server server = make(path);
    const int client = connectTo(path);
    cycle(server);
    const std::string big(600, 'b');
    // A 600-byte datagram reaches the listener as its first 512 bytes only; the rest is discarded,
    // and a second cycle is needed for "next".
    send(client, big.data(), big.size(), 0);
    send(client, "next", 4, 0);
    cycle(server);
    cycle(server);
    EXPECT_EQ(events.received, (std::vector<std::string>{"1:" + big.substr(0, 512), "1:next"}));
}

TEST_F(ServerTest, SendsReachTheChosenClientsAndFailuresAreValues) {
    Server server = make(path);
    // Returns false when there is no client to send to.
    EXPECT_FALSE(server.sendAll("x", 1)); // nobody connected
    const int one = connectTo(path), two = connectTo(path);
    cycle(server);
    cycle(server);

    EXPECT_TRUE(server.sendToClient(2, "to two", 6));
    EXPECT_EQ(readFrom(two), "to two");
    EXPECT_EQ(readFrom(one), "<nothing>");

    leave(two); // gone, but the server has not noticed yet
    testing::internal::CaptureStderr();
    // Client 2's socket is closed but still in the table: the call still returns true here, where
    // the send to client 1 succeeds, and reports the failed send on a single stderr line.
    EXPECT_TRUE(server.sendAll("all", 3));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.rfind("send: ", 0), 0u) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
    EXPECT_EQ(readFrom(one), "all");

    cycle(server); // now it notices
    // Once the hangup has been handled, id 2 is gone from the table and sending to it fails with
    // no exception.
    EXPECT_FALSE(server.sendToClient(2, "late", 4));
    EXPECT_EQ(server.clients().size(), 1u);
}

TEST_F(ServerTest, ConnectedListenerRunsBeforeTheClientJoinsTheTable) {
    Server server = make(path);
    events.greeting = true;
    const int client = connectTo(path);
    cycle(server);
    // Zero shows the listener ran before the client joined the table, yet the greeting sent from
    // inside it arrived.
    EXPECT_EQ(events.tableSizeAtConnect, 0u);
    EXPECT_EQ(readFrom(client), "hello");
    EXPECT_EQ(server.clients().size(), 1u);
}

TEST_F(ServerTest, SocketFileIs0770UnderAnyUmaskAndTheMaskIsRestored) {
    const mode_t original = umask(0);
    for (mode_t mask : {0000, 0022, 0077, 0777}) {
        umask(mask);
        {
            Server server = make(path);
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            // Checked with umask 0777 too, which on its own would leave no permission bits at all.
            EXPECT_EQ(st.st_mode & 07777, 0770u) << "umask " << std::oct << mask;
        }
        // umask returns the previous mask, so getting mask back shows the server put it back after
        // creating the socket.
        EXPECT_EQ(umask(mask), mask);
    }
    umask(original);
}

TEST_F(ServerTest, LeftoverFileIsReplacedAndDestructionLeavesTheSocketFile) {
    // A regular file left at the path must not stop the server from binding there.
    std::ofstream(path) << "stale";
    int client;
    {
        Server server = make(path);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        client = connectTo(path);
        cycle(server);
    }
    // Destroying the server closes its clients without calling the disconnect listener, and the
    // socket file stays on disk.
    EXPECT_TRUE(events.disconnectedIds.empty());
    EXPECT_EQ(readFrom(client), ""); // its connection was closed
    EXPECT_TRUE(std::filesystem::is_socket(path));

    Server next = make(path); // the next start replaces the stale socket
    EXPECT_NE(connectTo(path), -1);
}

TEST_F(ServerTest, PathOf107BytesBindsAnd108IsDeafAndSilent) {
    // The directory name is 24 characters, so 82 padding bytes make 24 + 1 + 82 = 107, leaving
    // room in the 108-byte sun_path for the terminator; one more byte no longer fits.
    const std::string fits = dir + "/" + std::string(107 - dir.size() - 1, 'p');
    const std::string tooLong = fits + "q";
    ASSERT_EQ(fits.size(), 107u);
    testing::internal::CaptureStderr();
    Server deaf = make(tooLong);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A path that is too long gives a server with nothing to watch and no report.
    EXPECT_TRUE(deaf.fileDescriptors().empty());
    deaf.pollOnce(); // nothing to watch: returns at once

    Server server = make(fits);
    EXPECT_NE(connectTo(fits), -1);
    cycle(server);
    EXPECT_EQ(server.clients().size(), 1u);
}

TEST_F(ServerTest, BindFailureIsReportedAndLeavesTheServerDeafWithTheMaskRestored) {
    const mode_t original = umask(0022);
    testing::internal::CaptureStderr();
    Server deaf = make(dir + "/missing/socket");
    // The mask is set to 0022 before the call, so comparing the value umask returns later shows
    // any mask the server sets around bind is put back even when bind fails.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bind(): No such file or directory\n");
    EXPECT_TRUE(deaf.fileDescriptors().empty());
    EXPECT_EQ(umask(original), 0022u);
}

TEST_F(ServerTest, ListeningAndAcceptedSocketsAreNotInheritedByExec) {
    Server server = make(path);
    connectTo(path);
    cycle(server);
    EXPECT_TRUE(closeOnExec(server.fileDescriptors()[1]));
    EXPECT_TRUE(closeOnExec(server.clients()[0].fd.get()));
}

TEST_F(ServerTest, ListenOnMovesToANewPathAndDropsClientsSilently) {
    Server server = make(path);
    const int old = connectTo(path);
    cycle(server);
    const std::string other = dir + "/other";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.listenOn(StringView("/nonexistent-dir/socket")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bind(): No such file or directory\n");
    // A failed listenOn leaves the existing listener and clients in place.
    EXPECT_EQ(server.clients().size(), 1u);

    EXPECT_TRUE(server.listenOn(StringView(other.c_str(), other.size())));
    // A successful move drops existing clients without calling the disconnect listener and closes
    // the old listening socket; numbering continues, so the next client gets id 2.
    EXPECT_TRUE(server.clients().empty());
    EXPECT_TRUE(events.disconnectedIds.empty());
    EXPECT_EQ(readFrom(old), "");   // dropped
    EXPECT_EQ(connectTo(path), -1); // the old listening socket is closed
    connectTo(other);
    cycle(server);
    EXPECT_EQ(table(server), std::vector<uint64_t>{2});
}

TEST_F(ServerTest, ReadAndAcceptFailuresAreReportedAndChangeNothing) {
    Server server = make(path);
    const int listening = server.fileDescriptors()[0];
    testing::internal::CaptureStderr();
    // accept on a non-blocking listener with no one waiting fails with EAGAIN; it is reported and
    // handleReadable returns false.
    EXPECT_FALSE(server.handleReadable(listening)); // spurious wake-up: nobody waiting
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "accept(): Resource temporarily unavailable\n");
    connectTo(path);
    cycle(server);
    testing::internal::CaptureStderr();
    // A read with nothing queued is reported the same way, and the client stays in the table.
    EXPECT_FALSE(server.handleReadable(server.clients()[0].fd.get()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read: Resource temporarily unavailable\n");
    EXPECT_EQ(table(server), std::vector<uint64_t>{1});
}

TEST_F(ServerTest, PendingStopSignalEndsTheWaitWithoutHandlingAnything) {
    Server server = make(path);
    testsupport::CountingHandler handler(SIGTERM);
    testsupport::BlockedSignal blocked(SIGTERM);
    // SIGTERM is blocked and already pending when pollOnce starts; the wait still ends, the
    // handler runs once and no listener is called.
    raise(SIGTERM);
    server.pollOnce();
    EXPECT_EQ(handler.count(), 1);
    EXPECT_TRUE(events.connectedIds.empty());
}

} // namespace
