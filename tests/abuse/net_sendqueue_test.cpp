// Clients that read slowly or not at all: writes return at once, what the
// socket does not take is sent on in order from the send queue, a closed
// connection is closed once its queue is sent or at its deadline, and the
// queues stay within their limits. Every slow reader sets the small socket
// buffers it relies on, so a kernel that grants large ones changes nothing.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/net_fixture.h"
#include "support/listtest.h"
#include "support/qrtest.h"
#include "net/net_testing.h"

namespace {

constexpr int SMALL_BUFFER = 4096;

// How a read to the end finished.
enum class END { CLEAN, RESET, TIME_OUT };

struct RECEIVED {
    std::string bytes;
    END end = END::TIME_OUT;
};

RECEIVED readToEnd(int fd, int timeoutMs = 10000) {
    RECEIVED got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            got.bytes.append(buffer, (size_t)n);
            continue;
        }
        got.end = n == 0 ? END::CLEAN : errno == ECONNRESET ? END::RESET : END::TIME_OUT;
        return got;
    }
    return got;
}

std::string pattern(size_t size, int seed) {
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; i++) bytes[i] = (char)(i * 131 + i / 7919 + seed);
    return bytes;
}

class SendQueueTest : public NetTest {
protected:
    void TearDown() override {
        for (int fd : fds_) close(fd);
        netSetSendLimits(0, 0);
        NetTest::TearDown();
    }

    // An outgoing connection with a small send buffer to a listener of the
    // test whose end has a small receive buffer and is not read yet.
    NET_HANDLE* slowConnection(const char* ip, int* peer) {
        int server = plainListener(ip, 0, 8);
        fds_.push_back(server);
        setsockopt(server, SOL_SOCKET, SO_RCVBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
        NET_ADDRESS where = ipAddress(ip, boundPort(server));
        NET_HANDLE* handle = netConnect(&where);
        if (!handle) return nullptr;
        setsockopt(handle->sock, SOL_SOCKET, SO_SNDBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
        *peer = accept(server, nullptr, nullptr);
        fds_.push_back(*peer);
        return handle;
    }

    std::vector<int> fds_;
};

TEST_F(SendQueueTest, QueuedBytesAndFilesGoOutInOrderAndTheCloseWaitsForThem) {
    int peer = -1;
    NET_HANDLE* handle = slowConnection("127.0.20.1", &peer);
    ASSERT_NE(handle, nullptr) << netGetErrorText();
    std::string first = pattern(300 * 1024, 1), shared = pattern(200 * 1024, 2), last = pattern(100 * 1024, 3);
    int file = netMakeSendFile(shared.data(), (int32_t)shared.size());
    ASSERT_GE(file, 0);
    EXPECT_TRUE(netWrite(handle, first.data(), (int32_t)first.size(), true));
    EXPECT_TRUE(netSendFile(handle, file, (int32_t)shared.size(), true));
    netDropSendFile(file);  // the queue holds it until it is sent
    EXPECT_TRUE(netWrite(handle, last.data(), (int32_t)last.size(), true));
    EXPECT_GT(handle->send.bytes.load(), (int32_t)(shared.size() + last.size()));
    EXPECT_GT(netSendQueueMemory(), shared.size());
    // Closed at once for its owner; the socket stays until all is sent.
    EXPECT_TRUE(netClose(handle));
    RECEIVED got = readToEnd(peer);
    EXPECT_EQ(got.end, END::CLEAN);
    EXPECT_TRUE(got.bytes == first + shared + last) << "received " << got.bytes.size() << " bytes";
    EXPECT_TRUE(waitUntil([] { return netSendQueueMemory() == 0; }));
}

TEST_F(SendQueueTest, AQueuePastItsLimitTakesTheConnectionDownWithAReset) {
    struct CASE {
        const char* name;
        size_t perConnection;
        size_t total;
    };
    // A queue of its own past the first limit; two queues together past the second.
    const CASE cases[] = {{"per connection", 96 * 1024, 0}, {"all together", 0, 160 * 1024}};
    const char* ips[] = {"127.0.20.2", "127.0.20.3"};
    for (int c = 0; c < 2; c++) {
        SCOPED_TRACE(cases[c].name);
        netSetSendLimits(cases[c].perConnection, cases[c].total);
        int firstPeer = -1, secondPeer = -1;
        NET_HANDLE* first = slowConnection(ips[c], &firstPeer);
        NET_HANDLE* second = slowConnection(ips[c], &secondPeer);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        std::string bytes = pattern(120 * 1024, c);
        bool firstTaken = netWrite(first, bytes.data(), (int32_t)bytes.size(), true);
        bool secondTaken = netWrite(second, bytes.data(), (int32_t)bytes.size(), true);
        EXPECT_EQ(firstTaken, cases[c].total != 0);
        EXPECT_FALSE(secondTaken);
        EXPECT_STREQ(netGetErrorText(), "No more buffer space");
        EXPECT_TRUE(netIsClosed(second));
        EXPECT_EQ(second->send.bytes.load(), 0);
        // What the client got of a refused reply ends in a reset, never in
        // an orderly end that would pass it off as whole.
        EXPECT_TRUE(netClose(second));
        EXPECT_EQ(readToEnd(secondPeer).end, END::RESET);
        EXPECT_TRUE(netClose(first));
        EXPECT_EQ(readToEnd(firstPeer).end, firstTaken ? END::CLEAN : END::RESET);
        EXPECT_TRUE(waitUntil([] { return netSendQueueMemory() == 0; }));
    }
}

// A servernet link's queue has a budget of its own: clients that fill the
// shared one never fail a peer's full sync.
TEST_F(SendQueueTest, APeerLinkIsOutsideTheSharedBudget) {
    netSetSendLimits(0, 160 * 1024);
    int clientPeer = -1, linkPeer = -1;
    NET_HANDLE* client = slowConnection("127.0.20.6", &clientPeer);
    NET_HANDLE* link = slowConnection("127.0.20.6", &linkPeer);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(link, nullptr);
    netSetPeerLink(link);
    std::string fill = pattern(150 * 1024, 4), sync = pattern(600 * 1024, 5);
    EXPECT_TRUE(netWrite(client, fill.data(), (int32_t)fill.size(), true));
    EXPECT_TRUE(netWrite(link, sync.data(), (int32_t)sync.size(), true));
    EXPECT_FALSE(netIsClosed(link));
    EXPECT_TRUE(netClose(link));
    RECEIVED got = readToEnd(linkPeer);
    EXPECT_EQ(got.end, END::CLEAN);
    EXPECT_TRUE(got.bytes == sync);
    EXPECT_TRUE(netClose(client));
    EXPECT_EQ(readToEnd(clientPeer).end, END::CLEAN);
}

std::atomic<uint32_t> movableNow{0};
uint32_t movableClock() { return movableNow.load(); }

TEST_F(SendQueueTest, AClosedConnectionWhoseClientNeverReadsIsResetAtTheDeadline) {
    movableNow = 5000;
    setMonotonicSource(movableClock);
    int peer = -1;
    NET_HANDLE* handle = slowConnection("127.0.20.4", &peer);
    ASSERT_NE(handle, nullptr);
    std::string bytes = pattern(200 * 1024, 4);
    ASSERT_TRUE(netWrite(handle, bytes.data(), (int32_t)bytes.size(), true));
    ASSERT_TRUE(netClose(handle));
    movableNow += NET_LINGER_MS - 1;
    usleep(600 * 1000);  // longer than the event thread's look at its deadlines
    pollfd entry{peer, POLLRDHUP, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0) << "ended before its deadline";
    EXPECT_GT(netSendQueueMemory(), 0u);
    movableNow += 1;
    EXPECT_TRUE(waitUntil([] { return netSendQueueMemory() == 0; }, 3000));
    EXPECT_EQ(readToEnd(peer).end, END::RESET);
}

TEST_F(SendQueueTest, AClientThatResetsLosesItsQueueAndLeavesNoLogLine) {
    int peer = -1;
    NET_HANDLE* handle = slowConnection("127.0.20.5", &peer);
    ASSERT_NE(handle, nullptr);
    std::string bytes = pattern(200 * 1024, 5);
    ASSERT_TRUE(netWrite(handle, bytes.data(), (int32_t)bytes.size(), true));
    linger hard{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer);
    fds_.pop_back();
    ASSERT_TRUE(waitUntil([&] { return netIsClosed(handle); }));
    EXPECT_TRUE(waitUntil([] { return netSendQueueMemory() == 0; }));
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(netWrite(handle, "late", 4, true));
        EXPECT_STREQ(netGetErrorText(), "NET_HANDLE has closed");
    }
    EXPECT_TRUE(netClose(handle));
    EXPECT_EQ(logText().find("failed"), std::string::npos) << logText();
}

// The dump's handler on connections whose send buffer is as small as a
// stock kernel's would make it for a client that does not read.
bool smallBufferDump(NET_HANDLE* handle) {
    setsockopt(handle->sock, SOL_SOCKET, SO_SNDBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
    return onAsciiConnection(handle);
}

TEST_F(SendQueueTest, SlowDumpReadersDoNotHoldTheTick) {
    resetListService();
    for (uint32_t i = 0; i < MAX_SERVERS; i++)
        ASSERT_GE(addMirrored(ipv4(10, 1, i >> 8, i & 0xFF), (uint16_t)(7000 + i % 1000), "a game of forty characters, full length."), 0);
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.20.6", smallBufferDump, &port);
    ASSERT_NE(listener, nullptr);
    constexpr int READERS = 5;
    std::vector<int> readers;
    for (int i = 0; i < READERS; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(ipv4(127, 0, 20, 6));
        ASSERT_EQ(connect(fd, (sockaddr*)&to, sizeof to), 0);
        readers.push_back(fd);
        fds_.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([] {
        std::lock_guard<std::mutex> guard(netLock);
        int waiting = 0;
        for (NET_HANDLE* h = netFirstHandle(); h; h = h->next) waiting += h->state == NET_STATE_ACCEPTED;
        return waiting == READERS;
    }));
    // Each of them held the tick for two seconds when writes waited.
    auto start = std::chrono::steady_clock::now();
    netPollAccepts();
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(2000));
    EXPECT_GT(netSendQueueMemory(), 0u);
    // A reader that keeps up gets the same dump meanwhile.
    std::string whole;
    std::atomic<bool> fetched{false};
    std::thread fast([&] {
        whole = fetch("127.0.20.6", port);
        fetched = true;
    });
    EXPECT_TRUE(waitUntil([&] {
        netPollAccepts();
        return fetched.load();
    }));
    fast.join();
    ASSERT_GT(whole.size(), 500u * 1024);
    for (int fd : readers) {
        RECEIVED got = readToEnd(fd);
        EXPECT_EQ(got.end, END::CLEAN);
        EXPECT_TRUE(got.bytes == whole) << got.bytes.size() << " bytes of " << whole.size();
    }
    EXPECT_TRUE(waitUntil([] { return netSendQueueMemory() == 0; }));
    EXPECT_TRUE(netClose(listener));
    resetListService();
}

}  // namespace
