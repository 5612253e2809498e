// Reply listeners over real loopback sockets: one address's replies are
// answered a couple at a time, in the order they came, while everyone
// else's and the same address's long-lived connections go on; an answer
// holds its address's share until it is in the socket, and while others
// wait, or when it is large, until the client has acknowledged it. With no descriptor left,
// replies are still answered from the layer's reserve.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sock_diag.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/net_testing.h"
#include "net_fixture.h"
#include "support/qrtest.h"

namespace {

std::vector<NET_HANDLE*> handedOver;
std::string answer;  // what answerAndClose writes

bool keep(NET_HANDLE* handle) {
    handedOver.push_back(handle);
    return true;
}

bool answerAndClose(NET_HANDLE* handle) {
    handedOver.push_back(handle);
    netWrite(handle, answer.data(), static_cast<int32_t>(answer.size()), true);
    netClose(handle);
    return false;
}

// As the list and the dump send a large answer: from a file in memory.
bool sendFileAndClose(NET_HANDLE* handle) {
    handedOver.push_back(handle);
    int file = netMakeSendFile(answer.data(), static_cast<int32_t>(answer.size()));
    netSendFile(handle, file, static_cast<int32_t>(answer.size()), true);
    netDropSendFile(file);
    netClose(handle);
    return false;
}

// Hands over what waits until count connections have been in all.
bool pollUntilHandedOver(size_t count) {
    return waitUntil([count] {
        netPollAccepts();
        return handedOver.size() >= count;
    });
}

uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int acceptedOrParked() {
    std::lock_guard<std::mutex> guard(netLock);
    int count = 0;
    for (NET_HANDLE* handle = netFirstHandle(); handle; handle = handle->next)
        if (handle->state == NET_STATE_ACCEPTED) count++;
    return count;
}

int sendBufferOf(NET_HANDLE* handle) {
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(handle->sock, SOL_SOCKET, SO_SNDBUF, &size, &length);
    return size;
}

class NetRepliesTest : public NetTest {
protected:
    void TearDown() override {
        for (NET_HANDLE* handle : kept_) netClose(handle);
        for (int fd : clients_) close(fd);
        handedOver.clear();
        NetTest::TearDown();
    }

    // Connects from source and waits until the layer has taken it in, so
    // the order of arrival is the order of the calls.
    int connectInOrder(const char* source, const char* ip, uint16_t port) {
        int before = acceptedOrParked();
        int fd = connectFrom(source, ip, port);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        EXPECT_TRUE(waitUntil([&] { return acceptedOrParked() == before + 1; }));
        return fd;
    }

    // Hands over what waits; what keep took is closed by TearDown.
    void pollAndKeep() {
        size_t before = handedOver.size();
        netPollAccepts();
        kept_.insert(kept_.end(), handedOver.begin() + static_cast<long>(before), handedOver.end());
    }

    std::vector<NET_HANDLE*> kept_;
    std::vector<int> clients_;
};

TEST_F(NetRepliesTest, OneAddressIsAnsweredACoupleAtATimeInTheOrderItCame) {
    uint16_t port = 0;
    NET_ADDRESS where = ipAddress("127.0.73.1", 0);
    NET_HANDLE* listener = netListenReplies(&where, keep);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    port = boundPort(listener->sock);
    uint16_t streamPort = 0;
    NET_HANDLE* streams = listenAnywhere("127.0.73.1", keep, &streamPort);
    ASSERT_NE(streams, nullptr);

    std::vector<uint16_t> order;
    for (int i = 0; i < 6; i++) order.push_back(localPort(connectInOrder("127.0.74.1", "127.0.73.1", port)));
    int other = connectInOrder("127.0.74.2", "127.0.73.1", port);
    int stream = connectInOrder("127.0.74.1", "127.0.73.1", streamPort);
    EXPECT_EQ(netParkedConnections(), 6 - NET_REPLIES_PER_ADDRESS);

    pollAndKeep();
    // The flooding address's share, the other address and the same
    // address's long-lived connection.
    ASSERT_EQ(kept_.size(), static_cast<size_t>(NET_REPLIES_PER_ADDRESS) + 2);
    std::vector<uint16_t> ports;
    for (NET_HANDLE* handle : kept_) ports.push_back(netGetPeerAddress(handle)->port);
    EXPECT_NE(std::find(ports.begin(), ports.end(), localPort(other)), ports.end());
    EXPECT_NE(std::find(ports.begin(), ports.end(), localPort(stream)), ports.end());
    NET_ADDRESS flooder = ipAddress("127.0.74.1", 0);
    EXPECT_EQ(netRepliesOf(&flooder), NET_REPLIES_PER_ADDRESS);

    // Each one that ends lets the next one in, in the order they came; one
    // handed over while others still wait gets the small send buffer.
    auto floodReply = [&](NET_HANDLE* handle) {
        return handle->replyPort && netGetPeerAddress(handle)->ip == flooder.ip;
    };
    std::vector<uint16_t> first;
    for (NET_HANDLE* handle : kept_)
        if (floodReply(handle)) first.push_back(netGetPeerAddress(handle)->port);
    std::sort(first.begin(), first.end());
    std::vector<uint16_t> firstExpected(order.begin(), order.begin() + NET_REPLIES_PER_ADDRESS);
    std::sort(firstExpected.begin(), firstExpected.end());
    EXPECT_EQ(first, firstExpected);
    int full = sendBufferOf(listener);
    for (NET_HANDLE* handle : kept_) EXPECT_EQ(sendBufferOf(handle) < full, floodReply(handle));
    std::vector<uint16_t> movedUp;
    for (size_t left = order.size() - NET_REPLIES_PER_ADDRESS; left > 0; left--) {
        auto done = std::find_if(kept_.begin(), kept_.end(), floodReply);
        ASSERT_NE(done, kept_.end());
        netClose(*done);
        kept_.erase(done);
        size_t before = kept_.size();
        pollAndKeep();
        ASSERT_EQ(kept_.size(), before + 1);
        movedUp.push_back(netGetPeerAddress(kept_.back())->port);
        EXPECT_EQ(sendBufferOf(kept_.back()) < full, left > 1) << movedUp.size() << " moved up";
    }
    EXPECT_EQ(movedUp, std::vector<uint16_t>(order.begin() + NET_REPLIES_PER_ADDRESS, order.end()));
    EXPECT_EQ(netParkedConnections(), 0);
    EXPECT_TRUE(netClose(streams));
    EXPECT_TRUE(netClose(listener));
}

// A client that does not read: its answer waits in the send queue and
// holds the share; once it is read, the next one of that address goes, and
// only once the client has acknowledged all of it.
TEST_F(NetRepliesTest, AnAnswerHoldsItsShareUntilTheClientHasIt) {
    NET_ADDRESS where = ipAddress("127.0.73.2", 0);
    NET_HANDLE* listener = netListenReplies(&where, answerAndClose);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    uint16_t port = boundPort(listener->sock);
    // More than the socket takes: the rest waits in the send queue.
    answer.assign(1200 * 1024, 'r');
    std::vector<int> slow;
    for (int i = 0; i < NET_REPLIES_PER_ADDRESS; i++) {
        int fd = connectWithin("127.0.74.3", "127.0.73.2", port, 3000, 4096);
        ASSERT_GE(fd, 0);
        clients_.push_back(fd);
        slow.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([] { return acceptedOrParked() == NET_REPLIES_PER_ADDRESS; }));
    netPollAccepts();
    ASSERT_EQ(handedOver.size(), static_cast<size_t>(NET_REPLIES_PER_ADDRESS));
    int next = connectInOrder("127.0.74.3", "127.0.73.2", port);
    netPollAccepts();
    EXPECT_EQ(handedOver.size(), static_cast<size_t>(NET_REPLIES_PER_ADDRESS)) << "handed over while both answers wait";
    EXPECT_EQ(netParkedConnections(), 1);

    // Short of memory the kernel may crawl, but never cut an answer.
    auto readWhole = [&](int fd) {
        STREAM_READ got = readToTheEnd(fd);
        if (!got.clean && got.end == "no end in time" && tcpMemoryShort())
            return ::testing::AssertionFailure() << "short of TCP memory";
        EXPECT_TRUE(got.clean) << got.end << (tcpMemoryShort() ? "" : " (TCP memory not short)");
        EXPECT_TRUE(got.bytes == answer) << got.bytes.size() << " bytes of " << answer.size();
        return ::testing::AssertionSuccess();
    };
    if (!readWhole(slow[0])) GTEST_SKIP() << "needs a machine not short of TCP memory (tcp_mem)";
    EXPECT_TRUE(pollUntilHandedOver(NET_REPLIES_PER_ADDRESS + 1));
    for (int fd : {next, slow[1]})
        if (!readWhole(fd)) GTEST_SKIP() << "needs a machine not short of TCP memory (tcp_mem)";
    NET_ADDRESS client = ipAddress("127.0.74.3", 0);
    EXPECT_TRUE(waitUntil([&] { return netRepliesOf(&client) == 0; }));
    EXPECT_TRUE(netClose(listener));
}

// A large answer goes into its socket at once, with no one of its address
// waiting yet; it still holds the share until the client has it, so the
// next ones of that address park instead of each filling the uplink with
// a whole answer.
TEST_F(NetRepliesTest, ALargeAnswerInItsSocketHoldsItsShareThoughNoOneWaited) {
    NET_ADDRESS where = ipAddress("127.0.73.5", 0);
    NET_HANDLE* listener = netListenReplies(&where, sendFileAndClose);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    uint16_t port = boundPort(listener->sock);
    answer.assign(40 * 1024, 'w');
    // Its window is far smaller than the answer: most of it stays unacknowledged.
    int first = connectWithin("127.0.74.5", "127.0.73.5", port, 3000, 4096);
    ASSERT_GE(first, 0);
    clients_.push_back(first);
    ASSERT_TRUE(pollUntilHandedOver(1));
    // A part read, the rest fits the socket and leaves the send queue, but
    // stays unacknowledged while the client reads no more.
    std::string part(answer.size() / 2, 0);
    for (size_t at = 0; at < part.size();) {
        pollfd waiter{first, POLLIN, 0};
        ASSERT_EQ(poll(&waiter, 1, 3000), 1);
        ssize_t n = recv(first, part.data() + at, part.size() - at, 0);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
    NET_ADDRESS client = ipAddress("127.0.74.5", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(netRepliesOf(&client), 1) << "done before the client had it";
    for (int i = 1; i < NET_REPLIES_PER_ADDRESS + 1; i++) connectInOrder("127.0.74.5", "127.0.73.5", port);
    netPollAccepts();
    EXPECT_EQ(handedOver.size(), static_cast<size_t>(NET_REPLIES_PER_ADDRESS));
    EXPECT_EQ(netParkedConnections(), 1);

    STREAM_READ got = readToTheEnd(first);
    EXPECT_TRUE(got.clean) << got.end;
    EXPECT_EQ(part.size() + got.bytes.size(), answer.size());
    EXPECT_TRUE(pollUntilHandedOver(NET_REPLIES_PER_ADDRESS + 1));
    for (size_t i = 1; i < clients_.size(); i++) EXPECT_EQ(readToTheEnd(clients_[i]).bytes.size(), answer.size());
    EXPECT_TRUE(waitUntil([&] { return netRepliesOf(&client) == 0; }));
    EXPECT_TRUE(netClose(listener));
}

// The kernel's memory that a reply to a client that never reads holds:
// about its answer (the kernel lets a socket go one packet of up to 64 KiB
// over its buffer), whatever the buffer its listener asks for; the rest
// waits in the send queue, a reference to the same file.
TEST_F(NetRepliesTest, AClientThatStopsReadingPinsNoMoreThanItsAnswer) {
    NET_ADDRESS where = ipAddress("127.0.73.4", 0);
    NET_HANDLE* listener = netListenReplies(&where, sendFileAndClose);
    ASSERT_NE(listener, nullptr) << netGetErrorText();
    uint16_t port = boundPort(listener->sock);
    for (size_t size : {size_t{100} * 1024, size_t{385} * 1024, size_t{900} * 1024}) {
        SCOPED_TRACE(std::to_string(size / 1024) + " KiB");
        answer.assign(size, 'p');
        int fd = connectWithin("127.0.74.4", "127.0.73.4", port, 3000, 4096);
        ASSERT_GE(fd, 0);
        clients_.push_back(fd);
        ASSERT_TRUE(pollUntilHandedOver(handedOver.size() + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint32_t pinned = 0;
        {
            std::lock_guard<std::mutex> guard(netLock);
            for (NET_HANDLE* handle = netFirstHandle(); handle; handle = handle->next) {
                if (handle->state != NET_STATE_LINGER) continue;
                uint32_t memory[SK_MEMINFO_VARS] = {};
                socklen_t length = sizeof memory;
                if (getsockopt(handle->sock, SOL_SOCKET, SO_MEMINFO, memory, &length) == 0)
                    pinned = std::max(pinned, memory[SK_MEMINFO_WMEM_QUEUED]);
            }
        }
        EXPECT_GT(pinned, 0u);
        EXPECT_LE(pinned, size + 64 * 1024);
        close(fd);
        clients_.pop_back();
    }
    EXPECT_TRUE(netClose(listener));
}

// Connects a socket made before the descriptors ran out.
bool connectMade(int fd, const char* ip, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(ip);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return false;
    pollfd waiter{fd, POLLOUT, 0};
    return poll(&waiter, 1, 3000) == 1;
}

struct FILE_LIMIT_GUARD {
    rlimit saved{};
    FILE_LIMIT_GUARD() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~FILE_LIMIT_GUARD() { setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST_F(NetRepliesTest, RepliesAreAnsweredFromTheReserveWhenDescriptorsRunOut) {
    NET_ADDRESS where = ipAddress("127.0.73.3", 0);
    NET_HANDLE* replies = netListenReplies(&where, answerAndClose);
    ASSERT_NE(replies, nullptr) << netGetErrorText();
    uint16_t replyPort = boundPort(replies->sock);
    uint16_t streamPort = 0;
    NET_HANDLE* streams = listenAnywhere("127.0.73.3", keep, &streamPort);
    ASSERT_NE(streams, nullptr);
    answer = "the answer";
    int spares = netSpareDescriptors();
    ASSERT_GT(spares, 0);
    EXPECT_FALSE(netDescriptorsShort());
    int clients[4];
    for (int& fd : clients) fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int stream = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    FILE_LIMIT_GUARD guard;
    {
        // No descriptor left: the lowest free number becomes the limit.
        int lowest = dup(0);
        close(lowest);
        rlimit tight = guard.saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    ASSERT_TRUE(connectMade(stream, "127.0.73.3", streamPort));
    for (int fd : clients) {
        ASSERT_TRUE(connectMade(fd, "127.0.73.3", replyPort));
        std::string got;
        EXPECT_TRUE(waitUntil([&] {
            netPollAccepts();
            char buffer[64];
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
            return n == 0;
        }, 3000));
        EXPECT_EQ(got, answer);
    }
    EXPECT_TRUE(netDescriptorsShort());
    EXPECT_EQ(handedOver.size(), 4u) << "the long-lived connection waits for a descriptor";
    // Each reply gave its descriptor back to the reserve as it closed.
    EXPECT_EQ(netSpareDescriptors(), spares);

    setrlimit(RLIMIT_NOFILE, &guard.saved);
    EXPECT_TRUE(waitUntil([] {
        size_t before = handedOver.size();
        netPollAccepts();
        return handedOver.size() > before;
    }, 2000));
    kept_.push_back(handedOver.back());
    EXPECT_TRUE(waitUntil([] { return !netDescriptorsShort(); }, 3000));
    close(stream);
    for (int fd : clients) close(fd);
    EXPECT_TRUE(netClose(streams));
    EXPECT_TRUE(netClose(replies));
}

}  // namespace
