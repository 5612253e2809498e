// The lingering close over real loopback sockets, with a handler that
// answers and closes as the reply ports do: the answer is sent in full, the
// write side shut, the client's input read and dropped, and the socket
// closed at the client's end, after a while without input or at the bound
// after netClose (on a clock the tests move); a short answer to a client
// that sent nothing is closed at once; and only so many drain at a time.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "net_fixture.h"
#include "support/qrtest.h"
#include "net/net_testing.h"

namespace {

const char* const IP = "127.0.82.1";
constexpr int SMALL_BUFFER = 4096;
const std::string REQUEST = "GET / HTTP/1.1\r\nHost: qrserve\r\n\r\n";

// What the handler answers, and the send buffer it sets first (0: none).
std::string answer;
int answerSendBuffer = 0;

bool answerAndClose(NET_HANDLE* handle) {
    if (answerSendBuffer)
        setsockopt(handle->sock, SOL_SOCKET, SO_SNDBUF, &answerSendBuffer, sizeof answerSendBuffer);
    netWrite(handle, answer.data(), (int32_t)answer.size(), true);
    netClose(handle);
    return false;
}

std::string pattern(size_t size) {
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; i++) bytes[i] = (char)(i * 131 + i / 7919);
    return bytes;
}

// The lingering handle of the connection whose client end is fd (netLock held).
NET_HANDLE* lingeringOf(int fd) {
    uint16_t port = boundPort(fd);
    for (NET_HANDLE* h = netFirstHandle(); h; h = h->next)
        if (h->state == NET_STATE_LINGER && h->peerAddress.port == port) return h;
    return nullptr;
}

bool lingers(int fd) {
    std::lock_guard<std::mutex> guard(netLock);
    return lingeringOf(fd) != nullptr;
}

// Its deadline, or 0 when it lingers no more.
uint32_t deadlineOf(int fd) {
    std::lock_guard<std::mutex> guard(netLock);
    NET_HANDLE* handle = lingeringOf(fd);
    return handle ? handle->linger.untilMs : 0;
}

// The event thread has read what the client sent to its lingering handle.
bool inputRead(int fd) {
    std::lock_guard<std::mutex> guard(netLock);
    NET_HANDLE* handle = lingeringOf(fd);
    int waiting = 0;
    return handle && ioctl(handle->sock, FIONREAD, &waiting) == 0 && waiting == 0;
}

int lingering() {
    std::lock_guard<std::mutex> guard(netLock);
    int count = 0;
    for (NET_HANDLE* h = netFirstHandle(); h; h = h->next) count += h->state == NET_STATE_LINGER;
    return count;
}

// An accepted connection with at least count bytes waiting in the kernel.
bool acceptedWith(size_t count) {
    std::lock_guard<std::mutex> guard(netLock);
    for (NET_HANDLE* h = netFirstHandle(); h; h = h->next) {
        int waiting = 0;
        if (h->state == NET_STATE_ACCEPTED && ioctl(h->sock, FIONREAD, &waiting) == 0 && (size_t)waiting >= count)
            return true;
    }
    return false;
}

int socketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

std::atomic<uint32_t> clockNow{0};
uint32_t movableClock() { return clockNow.load(); }

// Longer than the event thread's look at its deadlines.
void letDeadlinesBeSeen() { usleep(600 * 1000); }

class LingerTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        listener = listenAnywhere(IP, answerAndClose, &port);
        ASSERT_NE(listener, nullptr) << netGetErrorText();
        answer = "a short answer\r\n";
        answerSendBuffer = 0;
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
        netSetDrainingMax(0);
        NetTest::TearDown();
    }
    // A client that sent first and was answered and closed by the handler.
    int answered(const std::string& first, int receiveBuffer = 0) {
        int fd = connectWithin("", IP, port, 3000, receiveBuffer);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        EXPECT_TRUE(sendAll(fd, first));
        EXPECT_TRUE(waitUntil([&] { return acceptedWith(first.size()); }));
        netPollAccepts();
        return fd;
    }

    NET_HANDLE* listener = nullptr;
    uint16_t port = 0;
    std::vector<int> fds;
};

TEST_F(LingerTest, TheAnswerIsWholeAndTheSocketClosedOnlyAtTheClientsEnd) {
    struct CASE {
        const char* what;
        std::string first;
        size_t answerSize;
        bool smallBuffers;  // the socket cannot take the answer at once: it is queued
        bool lingers;
    };
    const CASE cases[] = {
        {"nothing sent, a short answer", "", 2000, false, false},
        {"a request line, a short answer", REQUEST, 2000, false, true},
        {"nothing sent, an answer past the first flight", "", 200 * 1024, false, true},
        {"a request line, an answer left queued", REQUEST, 300 * 1024, true, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        answer = pattern(c.answerSize);
        answerSendBuffer = c.smallBuffers ? SMALL_BUFFER : 0;
        int fd = answered(c.first, c.smallBuffers ? SMALL_BUFFER : 0);
        EXPECT_EQ(lingers(fd), c.lingers);
        if (c.smallBuffers) {
            EXPECT_GT(netSendQueueMemory(), 0u);
        }
        STREAM_READ got = readToTheEnd(fd);
        EXPECT_TRUE(got.clean) << got.end;
        EXPECT_TRUE(got.bytes == answer) << got.bytes.size() << " bytes of " << answer.size();
        if (!c.lingers) continue;
        // Its write side is shut; what the client sends still is read and dropped.
        EXPECT_TRUE(lingers(fd));
        EXPECT_TRUE(sendAll(fd, pattern(100 * 1024)));
        usleep(100 * 1000);
        EXPECT_TRUE(lingers(fd));
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(waitUntil([&] { return !lingers(fd); }));
        usleep(50 * 1000);
        EXPECT_EQ(socketError(fd), 0) << "reset";
    }
    EXPECT_EQ(lingering(), 0);
    EXPECT_EQ(netSendQueueMemory(), 0u);
}

TEST_F(LingerTest, AClientThatSendsItsEndFirstIsClosedOnceItsAnswerIsOut) {
    answer = pattern(150 * 1024);
    int fd = connectTo(IP, port);
    fds.push_back(fd);
    ASSERT_TRUE(sendAll(fd, REQUEST));
    shutdown(fd, SHUT_WR);
    ASSERT_TRUE(waitUntil([&] { return acceptedWith(REQUEST.size()); }));
    netPollAccepts();
    STREAM_READ got = readToTheEnd(fd);
    EXPECT_TRUE(got.clean) << got.end;
    EXPECT_TRUE(got.bytes == answer);
    EXPECT_TRUE(waitUntil([&] { return !lingers(fd); }));
}

TEST_F(LingerTest, ASilentClientIsClosedAfterTheIdleTime) {
    clockNow = 5000;
    setMonotonicSource(movableClock);
    int fd = answered(REQUEST);
    STREAM_READ got = readToTheEnd(fd);
    EXPECT_TRUE(got.clean) << got.end;
    EXPECT_EQ(got.bytes, answer);
    ASSERT_TRUE(waitUntil([&] { return inputRead(fd); }));
    EXPECT_EQ(deadlineOf(fd), 5000 + NET_DRAIN_IDLE_MS);
    clockNow += NET_DRAIN_IDLE_MS - 1;
    letDeadlinesBeSeen();
    EXPECT_TRUE(lingers(fd));
    clockNow += 1;
    EXPECT_TRUE(waitUntil([&] { return !lingers(fd); }, 3000));
}

TEST_F(LingerTest, InputMovesTheDeadlineButNeverPastTheBound) {
    clockNow = 5000;
    setMonotonicSource(movableClock);
    int fd = answered(REQUEST);
    ASSERT_TRUE(waitUntil([&] { return inputRead(fd); }));
    const uint32_t bound = 5000 + NET_LINGER_MS;
    uint32_t deadline = 5000 + NET_DRAIN_IDLE_MS;
    // Every 4 s a byte: each moves the deadline on, up to the bound.
    const uint32_t step = NET_DRAIN_IDLE_MS - 1000;
    while (clockNow + step + NET_DRAIN_IDLE_MS <= bound) {
        clockNow += step;
        ASSERT_TRUE(sendAll(fd, "x", 1));
        deadline = clockNow + NET_DRAIN_IDLE_MS;
        ASSERT_TRUE(waitUntil([&] { return deadlineOf(fd) == deadline; })) << "at " << clockNow;
    }
    // Within its last seconds, input no longer moves it.
    clockNow += step;
    ASSERT_TRUE(sendAll(fd, "x", 1));
    ASSERT_TRUE(waitUntil([&] { return inputRead(fd); }));
    letDeadlinesBeSeen();
    EXPECT_EQ(deadlineOf(fd), deadline);
    clockNow = deadline;
    EXPECT_TRUE(waitUntil([&] { return !lingers(fd); }, 3000));
    EXPECT_LE(deadline, bound);
}

TEST_F(LingerTest, AnAnswerSentInItsLastSecondsDrainsOnlyUpToTheBound) {
    clockNow = 5000;
    setMonotonicSource(movableClock);
    answer = pattern(300 * 1024);
    answerSendBuffer = SMALL_BUFFER;
    int fd = answered(REQUEST, SMALL_BUFFER);
    const uint32_t bound = 5000 + NET_LINGER_MS;
    EXPECT_GT(netSendQueueMemory(), 0u);
    clockNow = bound - 2000;
    STREAM_READ got = readToTheEnd(fd);
    EXPECT_TRUE(got.clean) << got.end;
    EXPECT_TRUE(got.bytes == answer);
    EXPECT_EQ(deadlineOf(fd), bound);
    clockNow = bound - 1;
    letDeadlinesBeSeen();
    EXPECT_TRUE(lingers(fd));
    clockNow = bound;
    EXPECT_TRUE(waitUntil([&] { return !lingers(fd); }, 3000));
}

TEST_F(LingerTest, TheOneIdleLongestMakesRoomBeyondTheBoundInNumber) {
    netSetDrainingMax(2);
    // Each one's request read, so the order is that of their last input.
    auto drained = [&](int fd) {
        EXPECT_TRUE(waitUntil([&] { return inputRead(fd); }));
        return fd;
    };
    int first = drained(answered(REQUEST));
    int second = drained(answered(REQUEST));
    EXPECT_TRUE(lingers(first));
    int third = drained(answered(REQUEST));
    EXPECT_FALSE(lingers(first));
    EXPECT_TRUE(lingers(second));
    EXPECT_TRUE(lingers(third));
    EXPECT_EQ(lingering(), 2);
    // Input is what keeps one from being the one idle longest.
    ASSERT_TRUE(sendAll(second, "x", 1));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> guard(netLock);
        NET_HANDLE* handle = lingeringOf(second);
        return handle && !handle->linger.next;
    }));
    drained(answered(REQUEST));
    EXPECT_FALSE(lingers(third));
    EXPECT_TRUE(lingers(second));
}

}  // namespace
