// Listeners, accepted and outgoing connections over real loopback sockets:
// hand-over order, end of stream, refused and timed-out connects, the bound
// on waiting writes and the receive queue limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/net_internal.h"
#include "net_fixture.h"
#include "shell/shell.h"
#include "support/qrtest.h"

static std::vector<NET_HANDLE*> accepted;
static std::vector<int> lateClients;  // connected from inside a handler
static const char* lateIp = nullptr;
static uint16_t latePort = 0;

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
    void TearDown() override {
        for (NET_HANDLE* handle : accepted) netClose(handle);
        accepted.clear();
        for (int fd : lateClients) close(fd);
        lateClients.clear();
        NetTest::TearDown();
    }
};

TEST_F(NetStreamTest, AcceptedConnectionsAreHandedOverInSocketOrder) {
    NET_ADDRESS where = ipAddress("127.0.1.1", 20001);
    NET_HANDLE* listener = netListenStream(&where, keepAndConnectOnce);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    EXPECT_EQ(listener->state, NET_STATE_LISTEN);
    int first = connectTo("127.0.1.1", 20001);
    int second = connectTo("127.0.1.1", 20001);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 2; }));
    lateIp = "127.0.1.1";
    latePort = 20001;
    netPollAccepts();
    ASSERT_EQ(accepted.size(), 3u);
    EXPECT_LT(accepted[0]->sock, accepted[1]->sock);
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

TEST_F(NetStreamTest, ClosingTheListenerStillHandsOverWaitingConnections) {
    NET_ADDRESS where = ipAddress("127.0.1.2", 20002);
    NET_HANDLE* listener = netListenStream(&where, keepConnection);
    ASSERT_NE(listener, nullptr);
    int client = connectTo("127.0.1.2", 20002);
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 1; }));
    EXPECT_TRUE(netClose(listener));
    netPollAccepts();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]->handler, keepConnection);
    close(client);
}

TEST_F(NetStreamTest, DataStaysReadableAfterThePeerCloses) {
    NET_ADDRESS where = ipAddress("127.0.1.3", 20003);
    NET_HANDLE* listener = netListenStream(&where, keepConnection);
    ASSERT_NE(listener, nullptr);
    int client = connectTo("127.0.1.3", 20003);
    std::string sent(30000, 'q');
    for (size_t i = 0; i < sent.size(); i++) sent[i] = (char)(i % 253);
    ASSERT_TRUE(sendAll(client, sent));
    close(client);
    ASSERT_TRUE(waitUntil([] { return acceptedWaiting() == 1; }));
    netPollAccepts();
    ASSERT_EQ(accepted.size(), 1u);
    NET_HANDLE* handle = accepted[0];
    ASSERT_TRUE(waitUntil([&] { return netIsClosed(handle); }));
    EXPECT_EQ(netBytesReady(handle), 30000);
    std::string got(30000, 0);
    EXPECT_EQ(netRead(handle, got.data(), 30000), 30000);
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(handle->atEnd);
    EXPECT_EQ(handle->epollEvents, 0u);  // out of the epoll set
    EXPECT_TRUE(netClose(listener));
}
