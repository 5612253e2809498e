// Listeners, accepted and outgoing connections over real loopback sockets:
// hand-over order, end of stream, refused and timed-out connects, the bound
// on waiting writes and the receive queue limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"
#include "shell/shell.h"
#include "support/qrtest.h"
#include "net/net_testing.h"

// Runs the network layer against plain loopback sockets. A test opens a listener and connects
// clients, the layer's event thread puts each accepted connection in the handle list, and
// netPollAccepts then calls the listener's handler for the waiting ones on the calling thread.
// Because the event thread works on its own, tests poll with waitUntil for a state before they
// check it. The handlers share the variables below: they record the handles they keep, and connect
// further clients from inside a call when a test asks for it. The fixture closes what they
// recorded.
static std::vector<NET_HANDLE*> accepted;
static std::vector<int> lateClients;  // connected from inside a handler
static const char* lateIp = nullptr;
static uint16_t latePort = 0;

// Counts the handles still in state ACCEPTED, which include parked connections: the flood test
// expects its 40 parked ones in this number too. It takes netLock because the event thread adds to
// the list, so a caller must not hold that lock already.
static int acceptedWaiting() {
    std::lock_guard<std::mutex> guard(netLock);
    int count = 0;
    for (NET_HANDLE* h = netFirstHandle(); h; h = h->next)
        if (h->state == NET_STATE_ACCEPTED) count++;
    return count;
}

static bool keepConnection(NET_HANDLE* handle) {
    accepted.push_back(handle);
    return true;
}

static bool keepAndConnectOnce(NET_HANDLE* handle) {
    accepted.push_back(handle);
    // A non-null lateIp arms the extra connection, and clearing it afterwards lets only one
    // handler call make it. The count reaches 2 because the connection being handled is no longer
    // in state ACCEPTED: the other early one and the late one make the two.
    if (lateIp) {
        lateClients.push_back(connectTo(lateIp, latePort));
        // The event thread accepts it while this handler still runs; the
        // second connection still waits too.
        waitUntil([] { return acceptedWaiting() == 2; });
        lateIp = nullptr;
    }
    return true;
}

class NetStreamTest : public NetTest {
protected:
    // Closes each recorded handle, so a test must not leave one in the list that is already
    // released. The test that calls netShutdown itself empties the list first for that reason.
    void TearDown() override {
        for (NET_HANDLE* handle : accepted) netClose(handle);
        accepted.clear();
        for (int fd : lateClients) close(fd);
        lateClients.clear();
        NetTest::TearDown();
    }
};

TEST_F(NetStreamTest, AcceptedConnectionsAreHandedOverInSocketOrder) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.1.1", keepAndConnectOnce, &port);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    EXPECT_EQ(listener->state, NET_STATE_LISTEN);
    int first = connectTo("127.0.1.1", port);
    int second = connectTo("127.0.1.1", port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 2; }));
    lateIp = "127.0.1.1";
    latePort = port;
    netPollAccepts();
    // Three, not two: the connection made from inside the first handler call is handed over by the
    // same netPollAccepts. Only the two that waited before the call are then compared for order.
    ASSERT_EQ(accepted.size(), 3u);
    EXPECT_LT(accepted[0]->sock, accepted[1]->sock);
    // The send buffer asked for on the listener is the accepted socket's.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel does not report the size that was asked for; Linux doubles it and caps it, so
    // asking for 8192 can read back as 16384. Asking the same of a fresh socket gives the value to
    // compare with, whatever the machine's limits.
    int asked = NET_ACCEPT_SNDBUF, wanted = 0, got = 0;
    socklen_t length = sizeof wanted;
    setsockopt(probe, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
    getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &wanted, &length);
    getsockopt(accepted[0]->sock, SOL_SOCKET, SO_SNDBUF, &got, &length);
    close(probe);
    EXPECT_EQ(got, wanted);
    for (NET_HANDLE* handle : accepted) {
        EXPECT_EQ(handle->state, NET_STATE_STREAM);
        EXPECT_EQ(handle->handler, keepAndConnectOnce);
        EXPECT_STREQ(netAddrToText(netGetPeerAddress(handle), false), "127.0.0.1");
    }
    // Nothing left: the next call hands over nothing.
    netPollAccepts();
    EXPECT_EQ(accepted.size(), 3u);
    close(first);
    close(second);
    EXPECT_TRUE(netClose(listener));
}

// While this is set, each handler call leaves as many connections waiting as there were before the
// call that is being handled, so a hand-over that went on until none waited would never return.
static bool keepConnecting = false;
// Every call brings one more connection, accepted before the handler ends.
static bool keepAndConnectAnother(NET_HANDLE* handle) {
    accepted.push_back(handle);
    if (keepConnecting) {
        // The count is taken before connecting, so the wait ends only when the event thread has
        // accepted one more connection than already waited.
        int before = acceptedWaiting();
        lateClients.push_back(connectTo(lateIp, latePort));
        waitUntil([&] { return acceptedWaiting() > before; });
    }
    return true;
}

// A handle's peer port is its client's local port, so it identifies the client as long as all
// clients connect from the same address.
static std::vector<uint16_t> peerPortsOf(const std::vector<NET_HANDLE*>& handles) {
    std::vector<uint16_t> ports;
    for (NET_HANDLE* handle : handles) ports.push_back(netGetPeerAddress(handle)->port);
    return ports;
}

// Address and port: connections from several addresses may share a port.
static std::vector<uint64_t> peersOf(const std::vector<NET_HANDLE*>& handles) {
    std::vector<uint64_t> peers;
    for (NET_HANDLE* handle : handles)
        peers.push_back(uint64_t{netGetPeerAddress(handle)->ip} << 16 | netGetPeerAddress(handle)->port);
    return peers;
}

TEST_F(NetStreamTest, AFloodOfConnectionsDoesNotHoldTheHandOver) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.1.13", keepAndConnectAnother, &port);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    std::vector<int> early;
    for (int i = 0; i < 4; i++) early.push_back(connectTo("127.0.1.13", port));
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 4; }));
    lateIp = "127.0.1.13";
    latePort = port;
    keepConnecting = true;
    netPollAccepts();  // must return although every handler adds a connection
    keepConnecting = false;
    // Matches clients to handles by port. The early four must all have been served by the one
    // call, even though newer connections kept arriving during it.
    std::vector<uint16_t> served = peerPortsOf(accepted);
    for (int fd : early) {
        uint16_t local = boundPort(fd);
        EXPECT_NE(std::find(served.begin(), served.end(), local), served.end())
            << "a connection accepted before the call was left waiting";
    }
    EXPECT_GE(acceptedWaiting(), 1);  // the newest at least waits for the next call
    // With keepConnecting off the handlers add nothing more, so this call empties the list, and
    // the total must be the four early connections plus each one made from a handler.
    netPollAccepts();
    EXPECT_EQ(acceptedWaiting(), 0);
    EXPECT_EQ(accepted.size(), early.size() + lateClients.size());
    for (int fd : early) close(fd);
    lateIp = nullptr;
    latePort = 0;
    EXPECT_TRUE(netClose(listener));
}

// Starts at -1, so a check for 0 also shows that a handler has run. Each call overwrites it, so it
// holds what the last handler saw.
static int registeredInHandler = -1;
// Answers and closes at once, as the list port does.
static bool answerAndClose(NET_HANDLE* handle) {
    registeredInHandler = (int)handle->epollEvents;
    netWrite(handle, "bye", 3, true);
    netClose(handle);
    return true;
}

static bool keepAndNoteRegistration(NET_HANDLE* handle) {
    registeredInHandler = (int)handle->epollEvents;
    accepted.push_back(handle);
    return true;
}

TEST_F(NetStreamTest, AConnectionItsHandlerClosesNeverReachesEpoll) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.70.1", answerAndClose, &port);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    std::vector<int> clients;
    for (int i = 0; i < 40; i++) clients.push_back(connectTo("127.0.70.1", port));
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 40; }));
    netPollAccepts();
    EXPECT_EQ(acceptedWaiting(), 0);
    // No event is registered for the connection while its handler runs. One that the handler
    // closes therefore needs no registration to be undone.
    EXPECT_EQ(registeredInHandler, 0);
    // Every one answered and closed: nothing of them is left in the list.
    {
        std::lock_guard<std::mutex> guard(netLock);
        for (NET_HANDLE* h = netFirstHandle(); h; h = h->next) EXPECT_NE(h->state, NET_STATE_STREAM);
    }
    for (int fd : clients) {
        char reply[8] = {};
        // MSG_WAITALL asks for 8 bytes and returns fewer only when the stream ends or fails, so a
        // result of 3 shows both the whole reply and the close after it. The zeroed buffer
        // supplies the terminator for the string comparison.
        EXPECT_EQ(recv(fd, reply, sizeof reply, MSG_WAITALL), 3);
        EXPECT_STREQ(reply, "bye");
        close(fd);
    }
    EXPECT_TRUE(netClose(listener));
}

TEST_F(NetStreamTest, AConnectionItsHandlerKeepsIsReadFromItsFirstByte) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.70.2", keepAndNoteRegistration, &port);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    // Sent before the handler ran: they wait in the kernel, not in the queue.
    int client = connectTo("127.0.70.2", port);
    ASSERT_TRUE(sendAll(client, std::string(42, 'a')));
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 1; }));
    // Gives the 42 bytes time to reach the accepted socket before the handler is called, so that
    // they really arrive ahead of the registration.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    netPollAccepts();
    ASSERT_EQ(accepted.size(), 1u);
    NET_HANDLE* handle = accepted[0];
    EXPECT_EQ(registeredInHandler, 0);
    // The handler saw 0 and the field is set once netPollAccepts is back, so the registration
    // follows the handler's decision to keep the connection. Bytes that came before it must still
    // be noticed, which the wait for 42 shows.
    EXPECT_NE(handle->epollEvents, 0u);
    ASSERT_TRUE(waitUntil([&] { return netBytesReady(handle) == 42; }));
    ASSERT_TRUE(sendAll(client, std::string(2, 'b')));
    ASSERT_TRUE(waitUntil([&] { return netBytesReady(handle) == 44; }));
    char got[44] = {};
    EXPECT_EQ(netRead(handle, got, sizeof got), 44);
    EXPECT_EQ(std::string(got, 44), std::string(42, 'a') + "bb");
    close(client);
    EXPECT_TRUE(waitUntil([&] { return netIsClosed(handle); }));
    EXPECT_TRUE(netClose(listener));
}

TEST_F(NetStreamTest, AFloodWaitsInTheBacklogOnceManyWaitForTheirHandler) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.70.3", keepConnection, &port);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    // From ten addresses, each within its share of the waiting ones.
    std::vector<int> clients;
    // Ten source addresses give 30 connections each, below the 32 that one address may have
    // waiting, so only the bound of 128 on all waiting connections can stop the accepting.
    for (int i = 0; i < 300; i++)
        clients.push_back(connectFrom("127.0.71." + std::to_string(1 + i % 10), "127.0.70.3", port));
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() >= 128; }));
    // The wait above ends as soon as 128 is reached. The pause gives the event thread time to go
    // past it, so the exact comparison shows that it has stopped there.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(acceptedWaiting(), 128);
    // Each call frees room, and the rest come in from the backlog.
    EXPECT_TRUE(waitUntil([] {
        netPollAccepts();
        return accepted.size() == 300;
    }));
    std::vector<uint64_t> served = peersOf(accepted);
    // std::unique compares neighbours only, so the keys are sorted first. If it returns the end,
    // nothing was removed and no connection was handed over twice.
    std::sort(served.begin(), served.end());
    EXPECT_EQ(std::unique(served.begin(), served.end()), served.end());
    // The listener takes connections as before.
    clients.push_back(connectTo("127.0.70.3", port));
    EXPECT_TRUE(waitUntil([] {
        netPollAccepts();
        return accepted.size() == 301;
    }));
    for (int fd : clients) close(fd);
    EXPECT_TRUE(netClose(listener));
}

// One address floods: its share waits, the rest are parked in order and
// move up as its waiting ones are handed over, past the bound they are
// reset; another address's connection is taken at once all the while.
TEST_F(NetStreamTest, AFloodFromOneAddressWaitsItsShareAndCannotKeepOthersOut) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.70.4", keepConnection, &port);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    // Makes the sums below small: of 100 connections from one address 32 wait, 40 are parked and
    // the remaining 28 are reset.
    netSetParkedMax(40);
    // The shed count keeps running, so the test measures the difference from here and not the
    // absolute value.
    uint64_t shedBefore = netShedConnections();
    std::vector<int> flood;
    for (int i = 0; i < 100; i++) flood.push_back(connectFrom("127.0.72.1", "127.0.70.4", port));
    ASSERT_TRUE(waitUntil([&] { return netShedConnections() - shedBefore == 100 - 32 - 40; }));
    EXPECT_EQ(acceptedWaiting(), NET_WAITING_PER_ADDRESS + 40);
    EXPECT_EQ(netParkedConnections(), 40);
    int other = connectFrom("127.0.72.2", "127.0.70.4", port);
    // The other address's connection is accepted while the flooding one still has its full 72 in
    // the list, giving 73. Neither that address's share nor its parked connections take the
    // newcomer's place.
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == NET_WAITING_PER_ADDRESS + 40 + 1; }));

    netPollAccepts();
    ASSERT_FALSE(accepted.empty());
    std::vector<uint64_t> peers = peersOf(accepted);
    // The address is written as a number with its first part highest: 127, 0, 72, 2 is 7f, 00, 48,
    // 02. That is the form peersOf gets from the handle, so the two keys can be compared directly.
    uint64_t otherPeer = uint64_t{0x7f004802} << 16 | boundPort(other);
    EXPECT_NE(std::find(peers.begin(), peers.end(), otherPeer), peers.end()) << "taken in the first call";
    EXPECT_TRUE(waitUntil([] {
        netPollAccepts();
        return accepted.size() == 32 + 40 + 1;
    }));
    EXPECT_EQ(netParkedConnections(), 0);
    peers = peersOf(accepted);
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(std::unique(peers.begin(), peers.end()), peers.end());
    // The reset ones learn it at once, some while still connecting.
    int reset = 0;
    for (int fd : flood) {
        char byte;
        // A client that was reset while still connecting has no descriptor and counts as reset as
        // well. On a connection that was kept, nothing has been sent, so the non-blocking recv
        // fails with a different error and is not counted.
        if (fd < 0 || (recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET)) reset++;
    }
    EXPECT_EQ(reset, 100 - 32 - 40);
    netSetParkedMax(0);
    for (int fd : flood)
        if (fd >= 0) close(fd);
    close(other);
    EXPECT_TRUE(netClose(listener));
}

TEST_F(NetStreamTest, ClosingTheListenerStillHandsOverWaitingConnections) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.1.2", keepConnection, &port);
    ASSERT_NE(listener, nullptr);
    int client = connectTo("127.0.1.2", port);
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 1; }));
    EXPECT_TRUE(netClose(listener));
    // The listener is gone by now, so the waiting connection has to carry the handler itself; the
    // check on its handler field below confirms that it does.
    netPollAccepts();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]->handler, keepConnection);
    close(client);
}

TEST_F(NetStreamTest, DataStaysReadableAfterThePeerCloses) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.1.3", keepConnection, &port);
    ASSERT_NE(listener, nullptr);
    int client = connectTo("127.0.1.3", port);
    std::string sent(30000, 'q');
    // The pattern repeats every 253 bytes, which shares no factor with a power of two. A block of
    // such a size that is lost or out of place therefore changes the bytes and is seen.
    for (size_t i = 0; i < sent.size(); i++) sent[i] = (char)(i % 253);
    ASSERT_TRUE(sendAll(client, sent));
    close(client);
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 1; }));
    netPollAccepts();
    ASSERT_EQ(accepted.size(), 1u);
    NET_HANDLE* handle = accepted[0];
    // The end of the stream comes after all of its data, so once the handle is marked closed the
    // queue holds all 30000 bytes and the exact count can be checked without another wait. Being
    // closed does not stop netRead from delivering them.
    ASSERT_TRUE(waitUntil([&] { return netIsClosed(handle); }));
    EXPECT_EQ(netBytesReady(handle), 30000);
    std::string got(30000, 0);
    EXPECT_EQ(netRead(handle, got.data(), 30000), 30000);
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(handle->atEnd);
    EXPECT_EQ(handle->epollEvents, 0u);  // out of the epoll set
    EXPECT_TRUE(netClose(listener));
}

// Accepts arriving while the main thread wakes must never leave the wake-up
// used up with nobody to signal the next one: after a burst, each single
// connection still wakes the waiting thread at once.
TEST_F(NetStreamTest, EveryAcceptWakesTheWaitAfterABurst) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.73.1", answerAndClose, &port);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    // The fault looked for depends on timing between two threads, so burst and single connections
    // are repeated: 20 rounds of 200 quick connections, each followed by 5 single ones.
    for (int round = 0; round < 20; round++) {
        std::atomic<bool> done{false};
        std::thread burst([&] {
            for (int i = 0; i < 200; i++) {
                int fd = connectTo("127.0.73.1", port);
                if (fd >= 0) close(fd);
            }
            done = true;
        });
        // Waits and hands over while the other thread is still connecting, so that accepts fall
        // into the moments when this thread is just waking or going back to wait.
        while (!done) {
            if (netWaitForAccept(5) > 0) netPollAccepts();
        }
        burst.join();
        // Takes in what the burst left and uses up any wake-up still pending. Otherwise the first
        // single wait below could return at once for an old connection and hide that the new one
        // did not signal.
        netPollAccepts();
        while (netWaitForAccept(0) > 0) netPollAccepts();
        for (int single = 0; single < 5; single++) {
            int fd = connectTo("127.0.73.1", port);
            ASSERT_GE(fd, 0);
            auto start = std::chrono::steady_clock::now();
            int woken = netWaitForAccept(2000);
            auto waited = std::chrono::steady_clock::now() - start;
            // A lost wake-up would show as a wait that runs out after 2 s without returning 1. The
            // separate limit of 1 s also catches a wake-up that comes, but late.
            EXPECT_EQ(woken, 1) << "round " << round;
            EXPECT_LT(waited, std::chrono::milliseconds(1000)) << "round " << round;
            netPollAccepts();
            close(fd);
            // Stops at the first failure. With 100 single connections in all, going on could cost
            // 2 s for each, or more than three minutes.
            if (woken != 1) {
                EXPECT_TRUE(netClose(listener));
                return;
            }
        }
    }
    EXPECT_TRUE(netClose(listener));
}

// Tries each number from 0 to 4095, since fcntl with F_GETFD fails for one that is not open.
// Comparing the count before and after a call shows a leaked descriptor, as long as its number is
// below 4096.
static int openFdCount() {
    int count = 0;
    for (int fd = 0; fd < 4096; fd++)
        if (fcntl(fd, F_GETFD) != -1) count++;
    return count;
}

TEST_F(NetStreamTest, ListenFailuresLeaveNothingBehind) {
    // Port 0 lets the kernel choose a free port, which boundPort then reads back. The socket stays
    // open through the loop, which is what makes the first row's address be in use.
    int holder = plainListener("127.0.1.4", 0, 4);
    ASSERT_GE(holder, 0);
    uint16_t held = boundPort(holder);
    struct ROW {
        const char* ip;
        uint16_t port;
        const char* text;
    } rows[] = {
        {"127.0.1.4", held, "Address in use"},
        // Binding sends nothing; the address is simply not this machine's.
        {"192.0.2.1", held, "Address not available"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.text);
        int before = openFdCount();
        // The head of the list is remembered so that the checks after the failed call can show
        // that no handle was put before it or left behind it.
        NET_HANDLE* first = netFirstHandle();
        NET_ADDRESS where = ipAddress(row.ip, row.port);
        EXPECT_EQ(netListenStream(&where, keepConnection), nullptr);
        EXPECT_STREQ(netGetErrorText(), row.text);
        EXPECT_EQ(openFdCount(), before);
        EXPECT_EQ(netFirstHandle(), first);
        EXPECT_EQ(first->next, nullptr);  // only the datagram socket
    }
    close(holder);
    // Nor without the layer, or for an unknown family.
    NET_ADDRESS odd = ipAddress("127.0.1.4", 0);
    odd.family = 2;
    EXPECT_EQ(netListenStream(&odd, keepConnection), nullptr);
    EXPECT_STREQ(netGetErrorText(), "Address family not supported");
    EXPECT_EQ(netConnect(&odd), nullptr);
    EXPECT_STREQ(netGetErrorText(), "Address family not supported");
    // With the layer stopped even a valid address must be refused. It is started again at the end,
    // so the fixture's TearDown finds it running as after SetUp.
    netShutdown();
    NET_ADDRESS any = ipAddress("127.0.1.4", 0);
    EXPECT_EQ(netListenStream(&any, keepConnection), nullptr);
    EXPECT_STREQ(netGetErrorText(), "WSAStartup() not called");
    netInit();
}

TEST_F(NetStreamTest, ConnectIsRefusedAtOnce) {
    // Bound but not listening: nobody else can listen on that port now.
    int placeholder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("127.0.1.5");
    ASSERT_EQ(bind(placeholder, (sockaddr*)&local, sizeof local), 0);
    int before = openFdCount();
    NET_ADDRESS nobody = ipAddress("127.0.1.5", boundPort(placeholder));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(netConnect(&nobody), nullptr);
    // Bounds the real time: the refusal has to end the connect itself, well before the 10 s
    // time-out would.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(netErrorCode, 20);
    EXPECT_STREQ(netGetErrorText(), "Connection refused");
    EXPECT_EQ(openFdCount(), before);
    EXPECT_EQ(netFirstHandle()->next, nullptr);
    EXPECT_EQ(netConnectSock, -1);
    close(placeholder);
}

TEST_F(NetStreamTest, OutgoingConnectionSeesThePeerClose) {
    int server = plainListener("127.0.1.6", 0, 4);
    uint16_t port = boundPort(server);
    ASSERT_GE(server, 0);
    NET_ADDRESS where = ipAddress("127.0.1.6", port);
    // Nothing has called accept yet; the kernel completes the handshake for the server's backlog.
    // That is why a connect that waits can run on the same thread as the server side of the test.
    NET_HANDLE* handle = netConnect(&where);
    ASSERT_NE(handle, nullptr) << netGetErrorText();
    EXPECT_EQ(handle->state, NET_STATE_STREAM);
    EXPECT_EQ(handle->handler, nullptr);
    EXPECT_STREQ(netAddrToText(netGetPeerAddress(handle), true),
                 ("127.0.1.6 port " + std::to_string(port)).c_str());
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    ASSERT_TRUE(netWrite(handle, "hello", 5, true));
    EXPECT_EQ(readExactly(peer, 5), "hello");
    ASSERT_TRUE(sendAll(peer, "bye"));
    close(peer);
    // An outgoing connection is marked closed at end of stream too.
    ASSERT_TRUE(waitUntil([&] { return netIsClosed(handle); }));
    // The three bytes that came before the end can still be read from the closed handle, while a
    // write to it is refused with its own error code.
    char buffer[8];
    EXPECT_EQ(netRead(handle, buffer, 8), 3);
    EXPECT_EQ(std::string(buffer, 3), "bye");
    EXPECT_FALSE(netWrite(handle, "x", 1, true));
    EXPECT_EQ(netErrorCode, NET_ERR_HANDLE_CLOSED);
    EXPECT_TRUE(netClose(handle));
    close(server);
}

// Ten times the real clock, so a 10 s time-out passes in one.
static uint32_t fastClock() {
    // The product is formed in 64 bits and then cut to 32, so 1500 ms of real time count as 15000.
    // The result wraps after about five days of real time, so only unsigned differences between
    // two readings are meaningful.
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return (uint32_t)(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() * 10);
}

TEST_F(NetStreamTest, ConnectTimesOutWhenSynsAreDropped) {
    // A listener that never accepts, its queue filled: further SYNs are
    // dropped and the connect can only time out.
    int server = plainListener("127.0.1.7", 0, 0);
    uint16_t port = boundPort(server);
    ASSERT_GE(server, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr("127.0.1.7");
        connect(fd, (sockaddr*)&to, sizeof to);
        fillers.push_back(fd);
        // One at a time, so the first is queued before the next SYN comes.
        usleep(50000);
    }
    int before = openFdCount();
    // The fast clock is in place only for the one connect, and the real one is put back before any
    // check. The time waited is measured with steady_clock, which the replacement does not affect.
    setMonotonicSource(fastClock);
    NET_ADDRESS where = ipAddress("127.0.1.7", port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(netConnect(&where), nullptr);
    auto waited = std::chrono::steady_clock::now() - start;
    setMonotonicSource(nullptr);
    EXPECT_STREQ(netGetErrorText(), "Time out");
    // The 10 s time-out takes about 1000 ms at ten times the speed; 100 ms are left as tolerance.
    // A connect that gave up early for another reason would fall below this.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_EQ(openFdCount(), before);
    EXPECT_EQ(netFirstHandle()->next, nullptr);
    EXPECT_EQ(netConnectSock, -1);
    for (int fd : fillers) close(fd);
    close(server);
}

TEST_F(NetStreamTest, WaitingWriteToAPeerThatNeverReadsIsQueuedUpToItsLimit) {
    int server = plainListener("127.0.1.8", 0, 4);
    uint16_t port = boundPort(server);
    int small = 4096;
    // Set on the listening socket before anyone connects, because accepted sockets inherit it and
    // the window is offered from the start. The server never calls accept, so nothing reads what
    // arrives and the sender's data soon has nowhere to go.
    setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    NET_ADDRESS where = ipAddress("127.0.1.8", port);
    NET_HANDLE* handle = netConnect(&where);
    ASSERT_NE(handle, nullptr) << netGetErrorText();
    setsockopt(handle->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Within the queue's limit the write returns at once and counts as done.
    std::string half(NET_SEND_QUEUE_MAX / 2, 'x');
    EXPECT_TRUE(netWrite(handle, half.data(), (int32_t)half.size(), true));
    // Bytes left in the send queue show that the small socket buffers did not take the whole
    // write, so the success above really came from queuing.
    EXPECT_GT(handle->send.bytes.load(), 0);
    EXPECT_FALSE(netIsClosed(handle));
    // Past it the connection is taken down as a failed write.
    std::string big(4 * 1024 * 1024, 'x');
    EXPECT_FALSE(netWrite(handle, big.data(), (int32_t)big.size(), true));
    EXPECT_EQ(netErrorCode, 9);
    EXPECT_STREQ(netGetErrorText(), "No more buffer space");
    EXPECT_TRUE(netIsClosed(handle));
    EXPECT_EQ(handle->send.bytes.load(), 0);
    // Without the wait flag a full socket returns at once, error untouched.
    NET_HANDLE* second = netConnect(&where);
    ASSERT_NE(second, nullptr);
    setsockopt(second->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Clears the error state left by the failed write, so the 0 expected below shows that the
    // write without the wait flag did not set an error.
    netSetPlatformError(0);
    netSetSocketError(nullptr);
    EXPECT_FALSE(netWrite(second, big.data(), (int32_t)big.size(), false));
    EXPECT_EQ(netErrorCode, 0);
    EXPECT_FALSE(netIsClosed(second));
    // Without the flag nothing is kept for later: the write reports failure, the queue stays empty
    // and the connection remains open.
    EXPECT_EQ(second->send.bytes.load(), 0);
    EXPECT_TRUE(netClose(handle));
    EXPECT_TRUE(netClose(second));
    close(server);
}

TEST_F(NetStreamTest, SendFileDeliversTheFileAndRefusesWhatItCannotSend) {
    int server = plainListener("127.0.1.14", 0, 4);
    ASSERT_GE(server, 0);
    NET_ADDRESS where = ipAddress("127.0.1.14", boundPort(server));
    NET_HANDLE* handle = netConnect(&where);
    ASSERT_NE(handle, nullptr) << netGetErrorText();
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::string bytes(300 * 1024, 0);
    // The first term alone repeats every 256 bytes, which would hide a block sent from the wrong
    // offset. The second adds one every 4093 bytes: byte 0 is 0 and byte 4096 is 1, though the
    // first term gives 0 for both.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 31 + i / 4093);
    int file = netMakeSendFile(bytes.data(), (int32_t)bytes.size());
    ASSERT_GE(file, 0);
    lseek(file, 1000, SEEK_SET);  // the file's position does not matter
    std::string received;
    // Reads on a second thread, so that the 300 KiB can drain while netSendFile runs and the call
    // does not depend on how much the socket takes.
    std::thread reader([&] { received = readExactly(peer, bytes.size()); });
    EXPECT_TRUE(netSendFile(handle, file, (int32_t)bytes.size(), true));
    reader.join();
    EXPECT_TRUE(received == bytes) << "received " << received.size() << " bytes, not the file";

    // More than the file holds: refused, and the call does not spin on it.
    std::thread drain([&] { readAll(peer, 1000); });
    EXPECT_FALSE(netSendFile(handle, file, (int32_t)bytes.size() + 1, true));
    EXPECT_FALSE(netIsClosed(handle));
    drain.join();
    netDropSendFile(file);

    // Marks the handle closed by hand, with the peer still connected. The file has been dropped by
    // now, and the expected error shows that the closed state is what the call reports.
    handle->closed = true;
    EXPECT_FALSE(netSendFile(handle, file, 10, true));
    EXPECT_EQ(netErrorCode, NET_ERR_HANDLE_CLOSED);
    EXPECT_NE(logText().find("NET: netWrite failed: NET_HANDLE has closed\r\n"), std::string::npos);
    EXPECT_TRUE(netClose(handle));
    close(peer);
    close(server);
}

TEST_F(NetStreamTest, ResetByThePeerEndsTheConnection) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.1.9", keepConnection, &port);
    ASSERT_NE(listener, nullptr);
    int client = connectTo("127.0.1.9", port);
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 1; }));
    netPollAccepts();
    NET_HANDLE* handle = accepted.at(0);
    // Lingering switched on with a time of zero makes close discard the connection with a reset
    // where it would otherwise end the stream in order.
    linger hard{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(client);  // sends a reset
    ASSERT_TRUE(waitUntil([&] { return netIsClosed(handle); }));
    {
        std::lock_guard<std::mutex> guard(netLock);
        EXPECT_EQ(handle->epollEvents, 0u);
    }
    EXPECT_EQ(netEndError(handle), NET_PLATFORM_RESET);  // told apart from an orderly end
    EXPECT_TRUE(netClose(listener));
}

// The event thread notices bytes and the peer's end; a write of ours that
// ends the connection notices it too.
TEST_F(NetStreamTest, NoticesComeForBytesTheEndAndAFailedWrite) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.1.10", keepConnection, &port);
    ASSERT_NE(listener, nullptr);
    // The test takes accepted[0] to be readers[0]'s connection. This holds because hand-over goes
    // by socket number and the first client's connection is accepted first, on the lower number.
    int readers[2] = {connectTo("127.0.1.10", port), connectTo("127.0.1.10", port)};
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 2; }));
    netPollAccepts();
    ASSERT_EQ(accepted.size(), 2u);
    netWatchNotices(accepted[0], 1);
    netWatchNotices(accepted[1], 2);
    int32_t tags[4];
    EXPECT_EQ(netTakeNotices(tags, 4), 0);

    ASSERT_TRUE(sendAll(readers[0], "hi"));
    ASSERT_TRUE(waitUntil([&] { return netBytesReady(accepted[0]) == 2; }));
    // Taking a notice uses it up: the arriving bytes give exactly one, and the close after it must
    // raise a new one with the same tag.
    ASSERT_EQ(netTakeNotices(tags, 4), 1);
    EXPECT_EQ(tags[0], 1);
    close(readers[0]);
    ASSERT_TRUE(waitUntil([&] { return netIsClosed(accepted[0]); }));
    ASSERT_EQ(netTakeNotices(tags, 4), 1);
    EXPECT_EQ(tags[0], 1);

    // Past its queue limit a write fails and takes the connection down.
    netSetSendLimits(4096, 0);
    std::string block(65536, 'x');
    bool written = true;
    // The first writes succeed while the kernel's buffers take them; since readers[1] never reads,
    // the rest then passes the 4096-byte queue limit. The loop ends at 1000 blocks, or 62.5 MiB,
    // so a limit that did not work cannot make it run forever.
    for (int i = 0; i < 1000 && written; i++) written = netWrite(accepted[1], block.data(), (int32_t)block.size(), true);
    EXPECT_FALSE(written);
    EXPECT_TRUE(netIsClosed(accepted[1]));
    ASSERT_EQ(netTakeNotices(tags, 4), 1);
    EXPECT_EQ(tags[0], 2);
    netSetSendLimits(0, 0);
    close(readers[1]);
    EXPECT_TRUE(netClose(listener));
}

TEST_F(NetStreamTest, ReceiveQueueStopsAtItsLimitUntilRead) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.1.10", keepConnection, &port);
    ASSERT_NE(listener, nullptr);
    int client = connectTo("127.0.1.10", port);
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 1; }));
    netPollAccepts();
    NET_HANDLE* handle = accepted.at(0);
    const size_t total = 2 * 1024 * 1024;
    std::string sent(total, 0);
    for (size_t i = 0; i < total; i++) sent[i] = (char)(i % 251);
    // Sends on its own thread, because the send blocks once the receive queue and the kernel's
    // buffers are full, and goes on only when the test starts reading.
    std::thread sender([&] { sendAll(client, sent); });
    const int32_t limit = NET_MAX_QUEUED_CHUNKS * NET_CHUNK_SIZE;
    ASSERT_TRUE(waitUntil([&] { return netBytesReady(handle) == limit; }));
    // The sender still has data to give, so a queue that has not grown after this pause is held by
    // its limit and not by a lack of input.
    usleep(100000);
    EXPECT_EQ(netBytesReady(handle), limit);
    {
        std::lock_guard<std::mutex> guard(netLock);
        EXPECT_TRUE(handle->readPaused);
    }
    std::string got;
    std::vector<char> buffer(100000);
    // Each read makes room in the queue, and reading from the socket has to resume by itself until
    // all 2 MiB are here. A pause that was never lifted would end in the 10 s time-out.
    ASSERT_TRUE(waitUntil(
        [&] {
            int32_t n = netRead(handle, buffer.data(), (int32_t)buffer.size());
            if (n > 0) got.append(buffer.data(), (size_t)n);
            return got.size() == total;
        },
        10000));
    sender.join();
    EXPECT_TRUE(got == sent);
    close(client);
    EXPECT_TRUE(netClose(listener));
}

// All receive queues together are bounded: past the bound, a connection
// with a chunk queued already is not read (TCP slows its sender) until its
// owner reads it, and nothing is lost.
TEST_F(NetStreamTest, AllReceiveQueuesTogetherStopAtTheirBound) {
    constexpr int SENDERS = 8;
    // Small against the 8 MiB that the eight senders offer together, so the common bound is
    // reached long before any sender is done.
    constexpr size_t BOUND = 128 * 1024;
    netSetReceiveLimit(BOUND);
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.1.11", keepConnection, &port);
    ASSERT_NE(listener, nullptr);
    std::vector<int> clients;
    for (int i = 0; i < SENDERS; i++) clients.push_back(connectTo("127.0.1.11", port));
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == SENDERS; }));
    netPollAccepts();
    const size_t total = 1024 * 1024;
    std::string sent(total, 0);
    for (size_t i = 0; i < total; i++) sent[i] = (char)(i % 253);
    std::vector<std::thread> senders;
    for (int fd : clients) senders.emplace_back([&sent, fd] { sendAll(fd, sent); });
    auto queued = [] {
        int64_t sum = 0;
        for (NET_HANDLE* handle : accepted) sum += netBytesReady(handle);
        return sum;
    };
    ASSERT_TRUE(waitUntil([&] { return queued() >= (int64_t)BOUND; }));
    usleep(200000);  // the senders would have filled far more by now
    // A connection with nothing queued may still be read when the bound is reached, so each of the
    // eight can add up to one chunk beyond it.
    EXPECT_LE(queued(), (int64_t)(BOUND + SENDERS * NET_CHUNK_SIZE));
    std::vector<std::string> got(SENDERS);
    std::vector<char> buffer(65536);
    ASSERT_TRUE(waitUntil(
        [&] {
            bool all = true;
            // Reads from all connections in turn, as room freed by any of them counts for the
            // common bound. Waiting for one stream to finish before reading the next could leave
            // the others holding that room.
            for (int i = 0; i < SENDERS; i++) {
                int32_t n = netRead(accepted.at(i), buffer.data(), (int32_t)buffer.size());
                if (n > 0) got[i].append(buffer.data(), (size_t)n);
                all = all && got[i].size() == total;
            }
            return all;
        },
        20000));
    for (std::thread& sender : senders) sender.join();
    for (int i = 0; i < SENDERS; i++) EXPECT_TRUE(got[i] == sent) << i;
    for (int fd : clients) close(fd);
    netSetReceiveLimit(0);
    EXPECT_TRUE(netClose(listener));
}

// Adds user and system time of the whole process, so the event thread's work is included although
// the calling thread is the one that asks.
static double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Puts the soft open-files limit back however the test ends.
struct FILE_LIMIT_GUARD {
    rlimit saved{};
    FILE_LIMIT_GUARD() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~FILE_LIMIT_GUARD() { setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST_F(NetStreamTest, ListenerOutOfDescriptorsPausesInsteadOfSpinning) {
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.1.11", keepConnection, &port);
    ASSERT_NE(listener, nullptr);
    int clients[3];
    // The clients' sockets are made while descriptors can still be had. Connecting them later
    // needs no new number, so only the listener's accept runs into the limit.
    for (int& fd : clients) fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    FILE_LIMIT_GUARD guard;
    {
        // No descriptor left: the lowest free number becomes the limit.
        int lowest = dup(0);
        close(lowest);
        rlimit tight = guard.saved;
        // The limit is one more than the highest number allowed. If 0 to 16 are in use, lowest is
        // 17, and with a limit of 17 the next descriptor is refused while the open ones keep
        // working.
        tight.rlim_cur = (rlim_t)lowest;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr("127.0.1.11");
    for (int fd : clients) connect(fd, (sockaddr*)&to, sizeof to);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(netLock);
        return listener->pausedUntilMs != 0;
    }));
    double before = cpuSeconds();
    usleep(300000);
    EXPECT_LT(cpuSeconds() - before, 0.15);  // a spinning thread burns ~0.3
    EXPECT_EQ(acceptedWaiting(), 0);
    setrlimit(RLIMIT_NOFILE, &guard.saved);
    // The connections have waited in the backlog and no new one arrives, so the listener has to
    // try again by itself once its pause is over.
    EXPECT_TRUE(waitUntil([] { return acceptedWaiting() == 3; }, 2000));
    netPollAccepts();
    EXPECT_EQ(accepted.size(), 3u);
    for (int fd : clients) close(fd);
    EXPECT_TRUE(netClose(listener));
}

TEST_F(NetStreamTest, ShutdownReleasesEveryHandle) {
    // LeakSanitizer reports whatever netShutdown leaves behind.
    uint16_t port = 0;
    ASSERT_NE(listenAnywhere("127.0.1.12", keepConnection, &port), nullptr);
    // One handed over with bytes queued, one still waiting for its handler.
    int client = connectTo("127.0.1.12", port);
    ASSERT_TRUE(sendAll(client, std::string(20000, 'z')));
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 1; }));
    netPollAccepts();
    ASSERT_EQ(accepted.size(), 1u);
    NET_HANDLE* reading = accepted[0];
    ASSERT_TRUE(waitUntil([&] { return netBytesReady(reading) == 20000; }));
    int waiting = connectTo("127.0.1.12", port);
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 1; }));
    // A handle without a connection from the listener is added to the two others, so that the
    // shutdown has one of each kind to release.
    ASSERT_NE(netMakeDetachedHandle(nullptr), nullptr);
    netShutdown();
    accepted.clear();  // released with the rest
    EXPECT_EQ(netFirstHandle(), nullptr);
    EXPECT_FALSE(netInitialised);
    close(client);
    close(waiting);
    netInit();
    // And it starts again.
    ASSERT_NE(listenAnywhere("127.0.1.12", keepConnection, &port), nullptr);
}

// A listener moves to an overlapping address (0.0.0.0 beside one
// address) while the old one still serves, sharing the port only for the
// move: afterwards no other socket binds beside either.
TEST_F(NetStreamTest, ListenerMovesBesideAnOverlappingOne) {
    // Finds a port number that is free and gives it back, because both listeners below must be
    // opened on the same known port.
    int probe = plainListener("127.0.1.5", 0, 1);
    ASSERT_GE(probe, 0);
    uint16_t port = boundPort(probe);
    close(probe);
    NET_ADDRESS one = ipAddress("127.0.1.5", port);
    NET_ADDRESS all = ipAddress("0.0.0.0", port);
    NET_HANDLE* old = netListenStream(&one, keepConnection);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(netListenStream(&all, keepConnection), nullptr) << "the kernel let them overlap unshared";

    // The old listener is set to share before the new one binds, and sharing for new listeners is
    // on only for that one call. Afterwards it is withdrawn from both, which is what makes the two
    // plain binds below fail.
    EXPECT_TRUE(netShareListener(old, true));
    netShareNewListeners(true);
    NET_HANDLE* moved = netListenStream(&all, keepConnection);
    netShareNewListeners(false);
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(netShareListener(old, false));
    EXPECT_TRUE(netShareListener(moved, false));
    EXPECT_LT(plainListener("0.0.0.0", port, 1), 0);
    EXPECT_LT(plainListener("127.0.1.5", port, 1), 0);

    netClose(old);
    int client = connectTo("127.0.1.5", port);
    EXPECT_GE(client, 0);
    EXPECT_TRUE(waitUntil([] {
        netPollAccepts();
        return accepted.size() == 1;
    }));
    close(client);
    netClose(moved);
}
