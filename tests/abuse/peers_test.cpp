// Peers that cost the tick nothing they should not: a flood of small
// messages is read a bounded share per tick, and a peer whose address drops
// every SYN is connected to without the tick waiting, at the start of the
// real qrserve too. The SYN drop is a loopback listener whose accept queue
// is full (the kernel then drops every further SYN); no root needed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "service/service.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"
#include "support/service_fixture.h"
#include "net/net_testing.h"

namespace {

uint32_t clockMs = 0;
uint32_t steppedClock() { return clockMs; }

uint32_t ipOf(const std::string& dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted.c_str(), &address);
    return ntohl(address.s_addr);
}

// A listener that takes one connection into its queue and never accepts:
// every later SYN to ip:port is dropped, as for a host that has gone.
struct BLACKHOLE {
    int listener = -1;
    int filler = -1;
};

bool makeBlackhole(const std::string& ip, uint16_t port, BLACKHOLE* hole) {
    hole->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(hole->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ipOf(ip));
    if (bind(hole->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(hole->listener, 0) != 0)
        return false;
    hole->filler = connectTo(ip, port, 2000);
    return hole->filler >= 0;
}

void closeBlackhole(BLACKHOLE* hole) {
    if (hole->filler >= 0) close(hole->filler);
    if (hole->listener >= 0) close(hole->listener);
    *hole = BLACKHOLE{};
}

// Under the lock: the event thread unlinks a handle whose lingering close ends.
int handleCount() {
    std::lock_guard<std::mutex> guard(netLock);
    int count = 0;
    for (NET_HANDLE* handle = netFirstHandle(); handle; handle = handle->next) count++;
    return count;
}

long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

}  // namespace

class PeerAbuse : public ::testing::Test {
protected:
    void SetUp() override {
        netInit();
        resetServiceState();
        clockMs = 5000;
        setMonotonicSource(steppedClock);
    }
    void TearDown() override {
        for (int i = 0; i < peerCount; i++) peerDown(i);
        resetServiceState();
        setMonotonicSource(nullptr);
        closeBlackhole(&hole);
        netShutdown();
    }
    // Peer 0 at ip on port 10056.
    void makePeer(const std::string& ip) {
        peerCount = 1;
        snprintf(peerTable[0].host, sizeof peerTable[0].host, "%s", ip.c_str());
        peerTable[0].address = NET_ADDRESS{NET_FAMILY_IP, PORT_SERVERNET, ipOf(ip), {}, {}, 0};
    }
    BLACKHOLE hole;
};

TEST_F(PeerAbuse, FloodIsReadABoundedShareATick) {
    struct FLOOD {
        const char* what;
        std::string message;
    };
    const FLOOD floods[] = {
        {"empty messages", std::string("\x00\x00", 2)},
        {"short remove bodies", std::string("\x01\x01\x07", 3)},
        {"pings", std::string("\x00\x80", 2)},
    };
    for (const FLOOD& flood : floods) {
        SCOPED_TRACE(flood.what);
        resetServiceState();
        makePeer("127.0.62.1");
        NET_HANDLE* handle = netMakeDetachedHandle(&peerTable[0].address);
        ASSERT_NE(handle, nullptr);
        peerUp(0, handle);
        std::string bytes;
        while (bytes.size() < 4 * static_cast<size_t>(PEER_TICK_BYTES)) bytes += flood.message;
        // A real message after the flood is applied once its turn comes.
        PEER_SERVER server{ipOf("10.1.2.3"), 7000, 0, {'1', '.', '0', 0}, 0, 2, 8, "After the flood"};
        uint8_t add[PEER_MESSAGE_MAX];
        int addLength = encodePeerServer(&server, add);
        bytes.append(reinterpret_cast<const char*>(add), static_cast<size_t>(addLength));
        ASSERT_TRUE(netQueueBytes(handle, bytes.data(), static_cast<int32_t>(bytes.size())));

        pollPeers();
        uint64_t first = serviceStats.bytesIn;
        EXPECT_LE(first, static_cast<uint64_t>(PEER_TICK_BYTES));
        EXPECT_GT(first, static_cast<uint64_t>(PEER_TICK_BYTES - PEER_MESSAGE_MAX));
        EXPECT_EQ(netBytesReady(handle), static_cast<int32_t>(bytes.size() - first));
        EXPECT_EQ(findServer(server.ip, server.port), -1);

        int ticks = 1;
        while (netBytesReady(handle) > 0 && ticks < 100) {
            uint64_t before = serviceStats.bytesIn;
            pollPeers();
            EXPECT_LE(serviceStats.bytesIn - before, static_cast<uint64_t>(PEER_TICK_BYTES));
            ticks++;
        }
        EXPECT_EQ(ticks, 5);
        EXPECT_EQ(serviceStats.bytesIn, bytes.size());
        EXPECT_GE(findServer(server.ip, server.port), 0);
        if (flood.message[1] == '\x80') {
            EXPECT_EQ(serviceStats.pingsReceived, (bytes.size() - addLength) / 2);
        }
        peerDown(0);
    }
}

TEST_F(PeerAbuse, ConnectStartAndPoll) {
    // Nobody listens: refused, reported at a later look.
    NET_ADDRESS refused{NET_FAMILY_IP, 10056, ipOf("127.0.62.2"), {}, {}, 0};
    NET_HANDLE* handle = netConnectStart(&refused);
    ASSERT_NE(handle, nullptr);
    int result = 0;
    ASSERT_TRUE(waitUntil([&] { return (result = netConnectPoll(handle)) != 0; }));
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(netGetErrorText(), "Connection refused");
    EXPECT_EQ(handleCount(), 1) << "only the datagram handle is left";

    // Someone listens: an outgoing connection like netConnect's.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(10057);
    address.sin_addr.s_addr = htonl(ipOf("127.0.62.3"));
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    NET_ADDRESS listening{NET_FAMILY_IP, 10057, ipOf("127.0.62.3"), {}, {}, 0};
    handle = netConnectStart(&listening);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(waitUntil([&] { return (result = netConnectPoll(handle)) != 0; }));
    ASSERT_EQ(result, 1);
    EXPECT_EQ(netGetPeerAddress(handle)->ip, listening.ip);
    EXPECT_EQ(netGetPeerAddress(handle)->port, 10057);
    int far = accept(listener, nullptr, nullptr);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(sendAll(far, "hi"));
    EXPECT_TRUE(waitUntil([&] { return netBytesReady(handle) == 2; })) << "not watched for input";
    EXPECT_TRUE(netClose(handle));
    close(far);
    close(listener);

    // The SYNs are dropped: under way until the connect time-out, then
    // "Time out", without a look ever waiting.
    ASSERT_TRUE(makeBlackhole("127.0.62.4", 10056, &hole));
    NET_ADDRESS dropped{NET_FAMILY_IP, 10056, ipOf("127.0.62.4"), {}, {}, 0};
    handle = netConnectStart(&dropped);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(netConnectPoll(handle), 0);
    clockMs += netFamilies[NET_FAMILY_IP].connectMs - 1;
    EXPECT_EQ(netConnectPoll(handle), 0);
    clockMs += 1;
    EXPECT_EQ(netConnectPoll(handle), -1);
    EXPECT_STREQ(netGetErrorText(), "Time out");
    // The connection closed above may still be ending its lingering close.
    EXPECT_TRUE(waitUntil([&] { return handleCount() == 1; })) << handleCount();
}

TEST_F(PeerAbuse, UnreachablePeerDoesNotHoldThePoll) {
    ASSERT_TRUE(makeBlackhole("127.0.62.5", PORT_SERVERNET, &hole));
    makePeer("127.0.62.5");
    connectPeer(0);
    EXPECT_EQ(serviceStats.peerAttempts, 1u);
    EXPECT_NE(peerTable[0].connecting, nullptr);
    pollPeers();
    pingPeers();  // one attempt at a time
    EXPECT_EQ(serviceStats.peerAttempts, 1u);
    EXPECT_EQ(peerTable[0].connection, nullptr);

    clockMs += netFamilies[NET_FAMILY_IP].connectMs;
    pollPeers();
    EXPECT_EQ(peerTable[0].connecting, nullptr);
    EXPECT_EQ(peerTable[0].connection, nullptr);
    EXPECT_EQ(serviceStats.peerSuccesses, 0u);
    EXPECT_EQ(serviceStats.peerLost, 0u);

    // The next ping tries again; taking the peer down ends that try,
    // uncounted, and leaves no handle behind.
    pingPeers();
    EXPECT_EQ(serviceStats.peerAttempts, 2u);
    EXPECT_EQ(serviceStats.pingsSent, 0u);
    ASSERT_NE(peerTable[0].connecting, nullptr);
    peerDown(0);
    EXPECT_EQ(peerTable[0].connecting, nullptr);
    EXPECT_EQ(serviceStats.peerLost, 0u);
    EXPECT_EQ(handleCount(), 1);
}

// Two list servers that connect to each other at once both keep the
// connection the lower address opened: from the higher peer, a connection
// supersedes our connect under way; from the lower one, it waits for ours.
TEST_F(PeerAbuse, CrossingConnectionsKeepTheOneTheLowerAddressOpened) {
    ASSERT_TRUE(makeBlackhole("127.0.62.6", PORT_SERVERNET, &hole));
    for (bool selfLower : {false, true}) {
        SCOPED_TRACE(selfLower ? "self lower" : "self higher");
        setServernetSelf({ipOf(selfLower ? "127.0.62.5" : "127.0.62.7"), false, 0});
        makePeer("127.0.62.6");
        connectPeer(0);
        NET_HANDLE* accepted = netMakeDetachedHandle(&peerTable[0].address);
        ASSERT_NE(accepted, nullptr);
        onPeerConnection(accepted);
        if (!selfLower) {
            EXPECT_EQ(peerTable[0].connection, accepted);
            EXPECT_EQ(peerTable[0].connecting, nullptr);
            EXPECT_TRUE(peerTable[0].syncDue);
        } else {
            EXPECT_EQ(peerTable[0].connection, nullptr);
            EXPECT_NE(peerTable[0].connecting, nullptr);
        }
        EXPECT_EQ(serviceStats.peerAttempts, 1u);
        EXPECT_EQ(serviceStats.peerSuccesses, 0u);
        EXPECT_EQ(serviceStats.peerLost, 0u);
        peerDown(0);
        resetServiceState();
    }
    setServernetSelf({0, false, 0});
}

TEST_F(PeerAbuse, LookUpsWithoutWaiting) {
    NET_ADDRESS found{};
    uint32_t request = 99;
    EXPECT_EQ(netStartHostAddr("127.0.62.7", &found, &request), 1);
    EXPECT_EQ(request, 0u);
    EXPECT_EQ(found.ip, ipOf("127.0.62.7"));

    ASSERT_EQ(netStartHostAddr("localhost", &found, &request), 0);
    found = NET_ADDRESS{};
    int result = 0;
    ASSERT_TRUE(waitUntil([&] { return (result = netPollHostAddr(request, &found)) != 0; }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(found.family, NET_FAMILY_IP);
    EXPECT_EQ(found.ip >> 24, 127u);
    EXPECT_EQ(netPollHostAddr(request, &found), -1) << "a request ends with its result";

    ASSERT_EQ(netStartHostAddr(unresolvableName().c_str(), &found, &request), 0);
    ASSERT_TRUE(waitUntil([&] { return (result = netPollHostAddr(request, &found)) != 0; }));
    EXPECT_EQ(result, -1);

    // Results not yet taken hold their records: the seventeenth waits its
    // turn; a cancelled request's result is dropped.
    uint32_t requests[16];
    for (uint32_t& each : requests) ASSERT_EQ(netStartHostAddr("localhost", &found, &each), 0);
    EXPECT_EQ(netStartHostAddr("localhost", &found, &request), -1);
    EXPECT_STREQ(netGetErrorText(), "No more buffer space");
    for (uint32_t each : requests) netCancelLookup(each);
    EXPECT_EQ(netPollHostAddr(requests[0], &found), -1);
    ASSERT_EQ(netStartHostAddr("localhost", &found, &request), 0);
    netCancelLookup(request);
}

// The real qrserve with three peers that drop every SYN: it serves at once
// and counts the three attempts, which are still under way.
class PeersLive : public ::testing::Test {
protected:
    void TearDown() override {
        if (server.pid > 0) {
            EXPECT_EQ(stopQrserve(&server), 0);
        }
        for (BLACKHOLE& hole : holes) closeBlackhole(&hole);
    }
    SCRATCH_DIR scratch;  // outlives the server, which TearDown stops
    QRSERVE_PROCESS server;
    BLACKHOLE holes[3];
};

TEST_F(PeersLive, StartWithUnreachablePeersServesAtOnce) {
    const std::string ip = "127.0.62.20";
    std::string servers;
    for (int i = 0; i < 3; i++) {
        std::string peer = "127.0.62." + std::to_string(21 + i);
        ASSERT_TRUE(makeBlackhole(peer, PORT_SERVERNET, &holes[i]));
        servers += peer + "\n";
    }
    server.dir = scratch.path;
    writeFile(server.dir + "/Servers.txt", servers);
    auto start = std::chrono::steady_clock::now();
    // Waiting for the connects, the start would take 30 s.
    ASSERT_TRUE(startQrserve(&server, ip, server.dir, 5000)) << readFile(server.dir + "/stderr.txt");
    std::string page = fetch(ip, PORT_STATUS, 2000);
    RecordProperty("startMs", static_cast<int>(msSince(start)));
    EXPECT_NE(page.find("Servernet connection attempts    : 3 (  0% success)\r\n"), std::string::npos) << page;
    EXPECT_NE(page.find("Connections to other list servers [0/3]"), std::string::npos) << page;
    // Connects under way do not hold the shutdown either.
    EXPECT_EQ(stopQrserve(&server, 15, 3000), 0);
}

// A refused link is tried again on its own, not only at the next ping: the
// first try within 2.5 s, then twice as long each time up to 20 s, each
// wait shortened by a random part of at most 40%.
TEST_F(PeerAbuse, RefusedLinkIsRetriedWithBackOff) {
    makePeer("127.0.62.9");  // nothing listens there: every connect is refused
    connectPeer(0);
    const uint32_t longest[] = {2500, 5000, 10000, 20000, 20000, 20000};
    for (uint32_t wait : longest) {
        SCOPED_TRACE(wait);
        uint64_t attempts = serviceStats.peerAttempts;
        ASSERT_TRUE(waitUntil([] {
            pollPeers();
            return !peerTable[0].connecting;
        }));
        ASSERT_TRUE(peerTable[0].retryArmed);
        uint32_t due = peerTable[0].retryAtMs - clockMs;
        EXPECT_LE(due, wait);
        EXPECT_GE(due, wait - wait * 2 / 5);
        clockMs += due - 1;
        pollPeers();
        EXPECT_EQ(serviceStats.peerAttempts, attempts);
        clockMs += 1;
        pollPeers();
        EXPECT_EQ(serviceStats.peerAttempts, attempts + 1);
    }
    EXPECT_EQ(serviceStats.peerSuccesses, 0u);
}

// A link that the peer takes up and drops at once (it refuses us, or keeps
// a link of its own instead) backs off as a refused one does; only a link
// that held for a while starts again from the first wait.
TEST_F(PeerAbuse, LinkThatDropsAtOnceBacksOff) {
    int listener = listenOn("127.0.62.10", PORT_SERVERNET);
    ASSERT_GE(listener, 0);
    makePeer("127.0.62.10");
    auto upThenDropped = [&](bool holdSteady) {
        EXPECT_TRUE(waitUntil([] {
            pollPeers();
            return peerTable[0].connection != nullptr;
        }));
        int link = accept(listener, nullptr, nullptr);
        if (holdSteady) clockMs += PEER_STEADY_MS;
        close(link);
        EXPECT_TRUE(waitUntil([] {
            pollPeers();
            return peerTable[0].retryArmed;
        }));
        return peerTable[0].retryAtMs - clockMs;
    };
    connectPeer(0);
    const uint32_t longest[] = {2500, 5000, 10000, 20000, 20000};
    for (uint32_t wait : longest) {
        SCOPED_TRACE(wait);
        uint32_t due = upThenDropped(false);
        EXPECT_LE(due, wait);
        EXPECT_GE(due, wait - wait * 2 / 5);
        clockMs += due;
    }
    EXPECT_LE(upThenDropped(true), 2500u);
    close(listener);
}
