// The gate in front of the HTTP library, over real loopback sockets: heads
// it refuses itself, one request a connection, the request head deadline
// that a byte now and then does not stretch, a slowloris from eight
// addresses that leaves room for everyone else, the replies of one address
// served in turn, and accepting when descriptors run out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "support/qrtest.h"
#include "web/web.h"
#include "support/web_fixture.h"
#include "web/web_internal.h"

static const std::string GATE_IP = "127.0.7.1";

class WebGate : public ::testing::Test {
protected:
    void SetUp() override {
        auto snapshot = makeSnapshot();
        addEntry(snapshot.get(), "Arena");
        publishWebSnapshot(snapshot);
        noteWebTick(monotonicMs());
        start();
    }
    void TearDown() override {
        stopWebServer();
        webSetHeadDeadlineMs(0);
        publishWebSnapshot(nullptr);
        for (int fd : held) close(fd);
    }
    void start() {
        char error[128] = "";
        ASSERT_TRUE(startWebServer(0x7F000701, 0, error, sizeof error)) << error;
        port = webServerPort();
    }
    // A connection from source that has sent bytes.
    int open(const std::string& source, const std::string& bytes, int receiveBuffer = 0) {
        int fd = connectWithin(source, GATE_IP, port, 5000, receiveBuffer);
        if (fd >= 0) {
            sendAll(fd, bytes);
            held.push_back(fd);
        }
        return fd;
    }
    // Closes with the answer unread, which the server sees as a reset.
    void drop(int fd) {
        close(fd);
        held.erase(std::find(held.begin(), held.end(), fd));
    }
    uint16_t port = 0;
    std::vector<int> held;
};

static bool readable(int fd, int waitMs) {
    pollfd waiter{fd, POLLIN, 0};
    return poll(&waiter, 1, waitMs) == 1;
}

// True while the other side has neither closed nor sent anything.
static bool stillOpen(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

static std::string bigRequest() { return "GET /servers.json HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST_F(WebGate, RefusedHeadsAreAnsweredHereAndEveryAnswerEndsItsConnection) {
    struct REFUSED_CASE {
        const char* what;
        std::string request;
        int status;
    };
    const REFUSED_CASE cases[] = {
        {"differing Content-Length",
         "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"a space before the colon", "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
         400},
        {"a folded line", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n", 400},
        {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
        {"a coding it cannot frame", "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"HTTP/2.0", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"a query of too many arguments",
         "GET /healthz?" + std::string(WEB_MAX_HEAD_FIELDS * 2, '&') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"a head too large", "GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(WEB_HEAD_BYTES, 'a') + "\r\n\r\n",
         431},
    };
    for (const REFUSED_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        HTTP_REPLY reply = httpExchange(GATE_IP, port, c.request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(headerValue(reply, "x-content-type-options"), "nosniff");
        EXPECT_EQ(headerValue(reply, "content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(headerValue(reply, "connection"), "close");
        EXPECT_EQ(headerValue(reply, "content-length"), std::to_string(reply.body.size()));
    }
    // The same forms written as they should be are served, and so is the
    // largest head let through: the library has room for all of it.
    EXPECT_EQ(httpExchange(GATE_IP, port, "GET /healthz HTTP/1.0\r\n\r\n").status, 200);
    // Its fields: 20 query arguments, Host, the header lines, the Cookie
    // line and 30 cookies, the last of them long.
    std::string largest = "GET /healthz?a0=1";
    for (int i = 1; i < 20; i++) largest += "&a" + std::to_string(i) + "=1";
    largest += " HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < WEB_MAX_HEAD_FIELDS - 20 - 1 - 1 - 30; i++) largest += "X-" + std::to_string(i) + ": v\r\n";
    largest += "Cookie: c0=1";
    for (int i = 1; i < 29; i++) largest += "; c" + std::to_string(i) + "=1";
    largest += "; c29=" + std::string(WEB_HEAD_BYTES - largest.size() - 10, 'c') + "\r\n\r\n";
    ASSERT_EQ(largest.size(), WEB_HEAD_BYTES);
    ASSERT_EQ(checkRequestHead(largest.data(), largest.size()), 0);
    HTTP_REPLY served = httpExchange(GATE_IP, port, largest);
    EXPECT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(httpExchange(GATE_IP, port, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: b c\r\n\r\n").status, 200);

    // Two requests at once on one connection: the first is answered, then
    // the connection ends, so the second never skips the gate.
    int fd = open("127.0.7.2", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    STREAM_READ got = readToTheEnd(fd, 5000);
    EXPECT_TRUE(got.clean || got.end == "Connection reset by peer") << got.end;
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(got.bytes.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(WebGate, HeadMustBeInSoonAfterTheConnectHoweverItsBytesCome) {
    stopWebServer();
    webSetHeadDeadlineMs(800);
    start();
    auto began = std::chrono::steady_clock::now();
    int dribble = open("127.0.7.2", "GET /healthz HTTP/1.1\r\n");
    // A byte every 100 ms would keep any idle time-out from running out.
    const std::string rest = "Host: x\r\nX-Filler: " + std::string(60, 'a') + "\r\n\r\n";
    for (size_t i = 0; i < rest.size() && !readable(dribble, 100); i++) send(dribble, &rest[i], 1, MSG_NOSIGNAL);
    STREAM_READ got = readToTheEnd(dribble, 5000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << got.bytes;
    EXPECT_NE(got.end, "no end in time");
    EXPECT_GE(seconds, 0.7);
    EXPECT_LT(seconds, 4.0);

    // A head that comes in pieces but whole in time is served.
    int pieces = open("127.0.7.3", "GET /healthz HTTP/1.1\r\n");
    for (const char* piece : {"Host: x\r\n", "Accept: */*\r\n", "\r\n"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sendAll(pieces, piece);
    }
    EXPECT_EQ(readAll(pieces).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(WebGate, SlowlorisFromEightAddressesLeavesRoomForOthers) {
    const int attackers = 8, each = 75;
    std::vector<int> slow[attackers];
    for (int a = 0; a < attackers; a++)
        for (int i = 0; i < each; i++) {
            int fd = open("127.0.7." + std::to_string(10 + a), "GET / HTTP/1.1\r\nX-a: ");
            ASSERT_GE(fd, 0);
            slow[a].push_back(fd);
        }
    // Each address keeps its share of connections; the gate closes the rest.
    for (int a = 0; a < attackers; a++) {
        SCOPED_TRACE(a);
        EXPECT_TRUE(waitUntil([&] {
            unsigned open = 0;
            for (int fd : slow[a]) open += stillOpen(fd);
            return open == WEB_MAX_PER_ADDRESS;
        }));
    }
    for (int round = 0; round < 3; round++) {
        for (int a = 0; a < attackers; a++)
            for (int fd : slow[a]) send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        HTTP_REPLY reply = httpGet(GATE_IP, port, "/healthz");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "ok: 1 servers in list\n");
    }
}

TEST_F(WebGate, RepliesOfOneAddressWaitTheirTurnInOrder) {
    auto big = makeSnapshot();
    for (int i = 0; i < MAX_SERVERS; i++) addEntry(big.get(), everyByteName(i), 0x01000000 + i, 7000);
    publishWebSnapshot(big);
    big.reset();
    // Readers that take a first part and then stop reading hold their
    // address's turns: their answers are far larger than the buffers.
    const int small = 64 * 1024;
    std::vector<int> stuck;
    for (unsigned i = 0; i < WEB_SERVING_PER_ADDRESS; i++) {
        int fd = open("127.0.7.2", bigRequest(), small);
        ASSERT_EQ(readExactly(fd, 1000).size(), 1000u);
        stuck.push_back(fd);
    }
    int third = open("127.0.7.2", bigRequest(), small);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int fourth = open("127.0.7.2", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(readable(third, 300));
    EXPECT_FALSE(readable(fourth, 10));
    // Another address is served at once all the while.
    EXPECT_EQ(httpGet(GATE_IP, port, "/healthz").status, 200);
    int other = open("127.0.7.3", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAll(other).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    // A turn that ends goes to the oldest waiting, then the next.
    drop(stuck[0]);
    ASSERT_TRUE(readable(third, 5000));
    EXPECT_EQ(readExactly(third, 15), "HTTP/1.1 200 OK");
    EXPECT_FALSE(readable(fourth, 300));
    drop(third);
    for (size_t i = 1; i < stuck.size(); i++) drop(stuck[i]);
    EXPECT_EQ(readAll(fourth).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(WebGate, AcceptingRestsWhileDescriptorsRunOut) {
    std::vector<int> waiting;
    for (int i = 0; i < 4; i++) waiting.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // The lowest free number: from there on, no new descriptor.
    int lowest = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    close(lowest);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, GATE_IP.c_str(), &server.sin_addr);
    for (int fd : waiting) connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    getrusage(RUSAGE_SELF, &after);
    setrlimit(RLIMIT_NOFILE, &saved);
    auto cpuMs = [](const rusage& use) {
        return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000.0 +
               (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000.0;
    };
    // Trying accept again and again would take a core.
    EXPECT_LT(cpuMs(after) - cpuMs(before), 300.0);
    for (int fd : waiting) {
        sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(readAll(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        close(fd);
    }
}
