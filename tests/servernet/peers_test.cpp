// The servernet peers: connections accepted from peers and strangers, a
// peer's connection replaced, the bookkeeping of peerUp and peerDown, and
// Servers.txt entries that resolve to this list server, to nothing, or to
// one address twice.
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "support/peer_fixture.h"
#include "support/qrtest.h"

class Peers : public PeerLink {
protected:
    // A servernet listener with the real handler on ip:port.
    void listenForPeers(const std::string& ip, uint16_t port) {
        NET_ADDRESS address{NET_FAMILY_IP, port, ipOf(ip), {}, {}, 0};
        listener_ = netListenStream(&address, onPeerConnection);
        ASSERT_NE(listener_, nullptr);
    }
    void TearDown() override {
        if (listener_) netClose(listener_);
        PeerLink::TearDown();
    }
    // Reads Servers.txt text with this list server at self.
    bool readWithSelf(const std::string& text, const std::string& self) {
        FILE* file = tmpfile();
        fwrite(text.data(), 1, text.size(), file);
        rewind(file);
        NET_ADDRESS selfAddress{NET_FAMILY_IP, 0, ipOf(self), {}, {}, 0};
        char error[512];
        bool ok = readServersFile(file, &selfAddress, error, sizeof error);
        fclose(file);
        return ok;
    }
    NET_HANDLE* listener_ = nullptr;
};

TEST_F(Peers, StrangerIsTurnedAway) {
    listenForPeers("127.0.4.30", PORT_SERVERNET);
    peerCount = 1;
    strcpy(peerTable[0].host, "127.0.4.31");
    peerTable[0].address = NET_ADDRESS{NET_FAMILY_IP, PORT_SERVERNET, ipOf("127.0.4.31"), {}, {}, 0};
    int fd = connectFrom("127.0.4.30", "127.0.4.30", PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, std::string("\x00\x80", 2)));
    ASSERT_TRUE(acceptUntil([&] {
        pollfd waiter{fd, POLLIN, 0};
        return poll(&waiter, 1, 0) == 1;
    }));
    std::string reply = readAll(fd, 3000);
    EXPECT_EQ(reply, "Mommy told me never to talk to strangers.");
    EXPECT_EQ(reply.size(), 41u);
    close(fd);
    EXPECT_EQ(peerTable[0].connection, nullptr);
    EXPECT_EQ(serviceStats.peerLost, 0u);
    EXPECT_EQ(serviceStats.pingsReceived, 0u);
    EXPECT_EQ(serviceStats.peerAttempts, 0u);
}

TEST_F(Peers, AcceptedConnectionReplacesTheOldOne) {
    const std::string ip = "127.0.4.32";
    int old = connectFakePeer(0, ip, PORT_SERVERNET);
    ASSERT_GE(old, 0);
    EXPECT_EQ(serviceStats.peerAttempts, 1u);
    EXPECT_EQ(serviceStats.peerSuccesses, 1u);
    EXPECT_EQ(peerTable[0].connectedSince, clockNow);
    pollPeers();
    EXPECT_FALSE(peerTable[0].syncDue);
    NET_HANDLE* first = peerTable[0].connection;
    // As if the peer had opened it: a new one from the peer then replaces it.
    peerTable[0].openedHere = false;

    listenForPeers(ip, PORT_SERVERNET + 2);
    clockNow += 3725;
    int fd = connectFrom(ip, ip, PORT_SERVERNET + 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(acceptUntil([&] { return peerTable[0].connection != first; }));
    EXPECT_EQ(serviceStats.peerLost, 1u);
    EXPECT_EQ(serviceStats.peerUptimeTotal, 3725u);
    EXPECT_EQ(serviceStats.peerUptimeCount, 1u);
    EXPECT_EQ(peerTable[0].connectedSince, clockNow);
    EXPECT_TRUE(peerTable[0].syncDue);
    EXPECT_EQ(readAll(old, 2000), "");  // the old connection was closed

    // The new connection carries messages.
    ASSERT_TRUE(sendAll(fd, std::string("\x00\x80", 2)));
    ASSERT_TRUE(waitUntil([&] { return netBytesReady(peerTable[0].connection) == 2; }));
    pollPeers();
    EXPECT_EQ(serviceStats.pingsReceived, 1u);
    close(fd);
}

TEST_F(Peers, SameAddressTwiceGoesToTheFirst) {
    const std::string ip = "127.0.4.33";
    ASSERT_TRUE(readWithSelf(ip + "\n" + ip + " ; again\n", "127.0.4.99"));
    ASSERT_EQ(peerCount, 2);
    EXPECT_EQ(peerTable[0].address.ip, peerTable[1].address.ip);
    EXPECT_EQ(peerTable[1].address.port, PORT_SERVERNET);
    EXPECT_EQ(serviceStats.peerAttempts, 2u);  // nobody listens yet
    EXPECT_EQ(serviceStats.peerSuccesses, 0u);

    listenForPeers(ip, PORT_SERVERNET);
    int a = connectFrom(ip, ip, PORT_SERVERNET);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(acceptUntil([] { return peerTable[0].connection != nullptr; }));
    NET_HANDLE* first = peerTable[0].connection;
    int b = connectFrom(ip, ip, PORT_SERVERNET);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(acceptUntil([&] { return peerTable[0].connection != first; }));
    EXPECT_EQ(peerTable[1].connection, nullptr);
    EXPECT_EQ(serviceStats.peerLost, 1u);
    close(a);
    close(b);
}

TEST_F(Peers, SelfAndUnresolvedEntries) {
    // Line 3 is a fake peer that listens, so its connection is made at once.
    const std::string self = "127.0.4.34";
    const std::string other = "127.0.4.35";
    ASSERT_GE(connectFakePeer(0, other, PORT_SERVERNET), 0);
    peerDown(0);
    clearPeers();
    serviceStats = SERVICE_STATS{};

    // The longest name the file takes: one 64-character label, which the
    // resolver refuses before asking a name server.
    const std::string unresolvable = unresolvableName().substr(0, PEER_HOST_MAX);
    ASSERT_EQ(unresolvable.find('.'), std::string::npos);
    ASSERT_TRUE(readWithSelf(self + "\n" + unresolvable + "\n" + other + "\n", self));
    ASSERT_EQ(peerCount, 3);
    ASSERT_TRUE(settlePeers());
    EXPECT_TRUE(peerTable[0].isSelf);
    EXPECT_EQ(peerTable[0].connection, nullptr);
    EXPECT_EQ(peerTable[0].address.port, PORT_SERVERNET);
    EXPECT_EQ(std::string(peerTable[1].host), unresolvable);
    EXPECT_FALSE(peerTable[1].isSelf);
    EXPECT_EQ(peerTable[1].address.family, 0);
    EXPECT_EQ(peerTable[1].address.ip, 0u);
    EXPECT_FALSE(peerTable[2].isSelf);
    EXPECT_NE(peerTable[2].connection, nullptr);
    EXPECT_EQ(serviceStats.peerAttempts, 1u);
    EXPECT_EQ(serviceStats.peerSuccesses, 1u);

    // Each ping tries the unresolved entry again (its name is looked up
    // anew), never the self entry.
    for (uint32_t round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        pingPeers();
        ASSERT_TRUE(settlePeers());
        EXPECT_EQ(serviceStats.peerAttempts, 1u + round);
        EXPECT_EQ(serviceStats.peerSuccesses, 1u);
        EXPECT_EQ(serviceStats.pingsSent, round);
        EXPECT_EQ(peerTable[0].connection, nullptr);
        EXPECT_EQ(peerTable[1].connection, nullptr);
    }
}

TEST_F(Peers, PeerDownIsCountedOnce) {
    ASSERT_GE(connectFakePeer(0, "127.0.4.36", PORT_SERVERNET), 0);
    peerTable[0].rxLength = 5;
    peerTable[0].rxType = 2;
    clockNow += 90061;  // 1 day, 1:01:01
    peerDown(0);
    peerDown(0);
    EXPECT_EQ(peerTable[0].connection, nullptr);
    EXPECT_EQ(peerTable[0].connectedSince, 0u);
    EXPECT_FALSE(peerTable[0].syncDue);
    EXPECT_EQ(peerTable[0].rxLength, 0);
    EXPECT_EQ(peerTable[0].rxType, 2);
    EXPECT_EQ(serviceStats.peerLost, 1u);
    EXPECT_EQ(serviceStats.peerUptimeTotal, 90061u);
    EXPECT_EQ(serviceStats.peerUptimeCount, 1u);
}

// A peer that restarts, or reconnects before its old connection's end is
// seen, takes its old entries with it at once; the sync over the new
// connection brings back what still exists.
TEST_F(Peers, ReplacedConnectionTakesItsEntriesAtOnce) {
    const std::string ip = "127.0.45.1";
    int old = connectFakePeer(0, ip, PORT_SERVERNET);
    ASSERT_GE(old, 0);
    peerTable[0].openedHere = false;  // as if the peer had opened it
    sendFromPeer(0, addMessage(ipOf("10.9.0.1"), 7000, 0, "v1.1", 0, 1, 8, "Gone") +
                        addMessage(ipOf("10.9.0.2"), 7000, 0, "v1.1", 0, 1, 8, "Stays"));
    pollPeers();
    ASSERT_GE(findServer(ipOf("10.9.0.1"), 7000), 0);
    NET_HANDLE* first = peerTable[0].connection;

    listenForPeers(ip, PORT_SERVERNET + 2);
    int fd = connectFrom(ip, ip, PORT_SERVERNET + 2);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(acceptUntil([&] { return peerTable[0].connection != first; }));
    EXPECT_EQ(findServer(ipOf("10.9.0.1"), 7000), -1);
    EXPECT_EQ(findServer(ipOf("10.9.0.2"), 7000), -1);
    EXPECT_EQ(serviceStats.mirroredServers, 0u);

    ASSERT_TRUE(sendAll(fd, addMessage(ipOf("10.9.0.2"), 7000, 0, "v1.1", 0, 1, 8, "Stays")));
    ASSERT_TRUE(waitUntil([&] { return netBytesReady(peerTable[0].connection) > 0; }));
    ASSERT_TRUE(waitUntil([&] {
        pollPeers();
        return findServer(ipOf("10.9.0.2"), 7000) >= 0;
    }));
    EXPECT_EQ(findServer(ipOf("10.9.0.1"), 7000), -1);
    EXPECT_EQ(peerTable[0].reconnects, 1u);
    close(fd);
}

// Of two connections between the same list servers, the one that the lower
// address opened is kept on both sides; a second one from the higher side
// is closed, and the link it would have replaced is pinged so that a dead
// one shows.
TEST_F(Peers, ASecondConnectionFromTheHigherSideIsClosed) {
    const std::string ip = "127.0.45.3";
    setServernetSelf({ipOf("127.0.45.2"), false, 0});
    int ours = connectFakePeer(0, ip, PORT_SERVERNET);
    ASSERT_GE(ours, 0);
    pollPeers();
    readExactly(ours, 0, 100);
    NET_HANDLE* kept = peerTable[0].connection;
    listenForPeers(ip, PORT_SERVERNET + 2);
    int theirs = connectFrom(ip, ip, PORT_SERVERNET + 2);
    ASSERT_GE(theirs, 0);
    ASSERT_TRUE(acceptUntil([&] { return serviceStats.pingsSent == 1; }));
    EXPECT_EQ(peerTable[0].connection, kept);
    EXPECT_EQ(readAll(theirs, 2000), "");
    EXPECT_EQ(readExactly(ours, 2, 2000), std::string("\x00\x80", 2));
    EXPECT_EQ(serviceStats.peerLost, 0u);
    setServernetSelf({0, false, 0});
    close(theirs);
}

// A list server that does not know us answers our connection with its
// refusal: the link is not counted as made, and is tried again later.
TEST_F(Peers, RefusalOfOurConnectionIsNoSuccess) {
    const std::string ip = "127.0.45.4";
    int fd = connectFakePeer(0, ip, PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(serviceStats.peerSuccesses, 1u);
    sendFromPeer(0, "Mommy told me never to talk to strangers.");
    pollPeers();
    EXPECT_EQ(peerTable[0].connection, nullptr);
    EXPECT_EQ(serviceStats.peerSuccesses, 0u);
    EXPECT_TRUE(peerTable[0].retryArmed);
    EXPECT_EQ(countPeerEntries(ipOf(ip)), 0);
}

// Servers.txt read at a reload: a peer at any address this list server
// listens on is itself, never connected nor retried. Another address of
// the machine is itself only while it listens on all of them.
TEST_F(Peers, OwnAddressesAreItself) {
    struct SELF_CASE {
        const char* what;
        SERVERNET_SELF self;
        std::string peer;
        bool isSelf;
    };
    const SELF_CASE cases[] = {
        {"the host name's address", {ipOf("127.0.4.90"), false, 0}, "127.0.4.90", true},
        {"another address", {ipOf("127.0.4.90"), false, 0}, "127.0.4.91", false},
        {"the listen address", {ipOf("192.0.2.9"), true, ipOf("127.0.4.92")}, "127.0.4.92", true},
        {"a local address beside the listen address", {ipOf("192.0.2.9"), true, ipOf("127.0.4.92")}, "127.0.4.93", false},
        {"a local address, listening on all", {ipOf("192.0.2.9"), true, 0}, "127.0.4.93", true},
        {"the host name's address, listening on all", {ipOf("192.0.2.9"), true, 0}, "192.0.2.9", true},
        {"an address not of this machine, listening on all", {ipOf("192.0.2.9"), true, 0}, "192.0.2.10", false},
    };
    for (const SELF_CASE& row : cases) {
        SCOPED_TRACE(row.what);
        resetServiceState();
        setServernetSelf(row.self);
        SERVERS_LIST list{};
        list.count = 1;
        snprintf(list.hosts[0], sizeof list.hosts[0], "%s", row.peer.c_str());
        EXPECT_TRUE(applyServersList(list));
        EXPECT_EQ(peerTable[0].isSelf, row.isSelf);
        EXPECT_EQ(serviceStats.peerAttempts, row.isSelf ? 0u : 1u);
        if (row.isSelf) {
            EXPECT_EQ(peerTable[0].connecting, nullptr);
            EXPECT_FALSE(peerTable[0].retryArmed);
        }
        peerDown(0);
    }
}

// A connection from this list server's own address is no peer's, even
// with Servers.txt naming that address.
TEST_F(Peers, ConnectionFromItsOwnAddressIsAStranger) {
    const std::string self = "127.0.4.94";
    listenForPeers(self, PORT_SERVERNET);
    ASSERT_TRUE(readWithSelf(self + "\n", self));
    ASSERT_TRUE(peerTable[0].isSelf);
    uint64_t refused = strangersRefused;
    int fd = connectFrom(self, self, PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(acceptUntil([&] { return strangersRefused == refused + 1; }));
    EXPECT_EQ(readAll(fd, 2000), "Mommy told me never to talk to strangers.");
    EXPECT_EQ(peerTable[0].connection, nullptr);
    close(fd);
}

// A new listen address that makes a linked peer this list server takes
// its link down for good; once it is another's again, it is connected.
TEST_F(Peers, PeerThatBecomesItselfIsTakenDown) {
    const std::string ip = "127.0.4.95";
    int fd = connectFakePeer(0, ip, PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    setServernetSelf({ipOf("192.0.2.9"), true, ipOf(ip)});
    EXPECT_TRUE(peerTable[0].isSelf);
    EXPECT_EQ(peerTable[0].connection, nullptr);
    EXPECT_FALSE(peerTable[0].retryArmed);
    EXPECT_EQ(readAll(fd, 2000), "");
    close(fd);
    uint64_t attempts = serviceStats.peerAttempts;
    setServernetSelf({ipOf("192.0.2.9"), false, 0});
    EXPECT_FALSE(peerTable[0].isSelf);
    EXPECT_EQ(serviceStats.peerAttempts, attempts + 1);
    ASSERT_TRUE(settlePeers());
    EXPECT_NE(peerTable[0].connection, nullptr);
}
