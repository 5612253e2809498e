// The layer's start and the completion wait: datagram sockets, the clock's
// wrap, completions of another kind and completions carrying an error.
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "net/net_testing.h"
#include "net_fixture.h"
#include "shell/shell.h"
#include "support/qrtest.h"

// Checks what a started layer has open and how netWaitCompletion ends. The first test inspects the
// running layer, sends it a datagram, then shuts it down and starts it again. The others clear the
// completion slot with netResetCompletion, then wait on it while the clock is replaced or another
// thread stores completions.
TEST_F(NetTest, StartsWithTheIpDatagramSocketOnly) {
    EXPECT_EQ(netDatagramHandles[NET_FAMILY_IPX], nullptr);
    NET_HANDLE* datagram = netDatagramHandles[NET_FAMILY_IP];
    ASSERT_NE(datagram, nullptr);
    EXPECT_EQ(datagram->state, NET_STATE_DATAGRAM);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(datagram->sock, (sockaddr*)&bound, &length), 0);
    // A port other than 0 shows that the socket has really been bound.
    EXPECT_NE(bound.sin_port, 0);
    std::string log = logText();
    // Searching backwards from position 0 can match only at the start, so this must be the first
    // text in the log.
    EXPECT_EQ(log.rfind("NET: WinSock v1.1 \"POSIX sockets\", Status: Running, Host: ", 0), 0u)
        << log;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    EXPECT_EQ(files.rlim_cur, files.rlim_max);

    // A datagram that arrives is taken and thrown away, not left to spin on.
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = bound;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender, "ping", 4, 0, (sockaddr*)&to, sizeof to), 4);
    EXPECT_TRUE(waitUntil([&] {
        // Starts at -1 so that a failing ioctl is not taken for an empty queue.
        int queued = -1;
        ioctl(datagram->sock, FIONREAD, &queued);
        return queued == 0;
    }));
    close(sender);

    netShutdown();
    EXPECT_NE(logText().find("NET: Closing network system\r\n"), std::string::npos);
    EXPECT_EQ(netFirstHandle(), nullptr);
    netInit();
}

static uint32_t wrapOffset = 0;
static uint32_t clockNearWrap() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(now).count() +
           wrapOffset;
}

TEST_F(NetTest, WaitSpanningTheClockWrapWaitsItsFullTime) {
    wrapOffset = 0;
    // The offset must be 0 while the clock is read here. With a real reading of 1000 it becomes
    // 4294966195, so the clock shows 4294967195 and reaches 0 after 101 ms.
    wrapOffset = 0xFFFFFFFFu - 100 - clockNearWrap();  // wraps 100 ms in
    setMonotonicSource(clockNearWrap);
    netResetCompletion();
    auto start = std::chrono::steady_clock::now();
    // From 4294967195, a deadline 400 ms on wraps to 299, so a plain comparison of now with the
    // deadline would end the wait at once.
    EXPECT_FALSE(netWaitCompletion(NET_DONE_CONNECT, 400, 0));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(390));
    setMonotonicSource(nullptr);
    // The wait leaves its time-out as the platform error, and this turns it into code and text.
    netSetSocketError(nullptr);
    EXPECT_STREQ(netGetErrorText(), "Time out");
}

TEST_F(NetTest, OnlyTheAwaitedCompletionEndsTheWait) {
    netResetCompletion();
    std::thread notifier([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        netStoreCompletion(NET_MSG_ADDR_LOOKUP, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        netStoreCompletion(NET_DONE_CONNECT, 10061);
    });
    auto start = std::chrono::steady_clock::now();
    // False stands for a time-out as well as for a completion with an error, so the elapsed time
    // and the platform number below tell them apart.
    EXPECT_FALSE(netWaitCompletion(NET_DONE_CONNECT, 5000, 0));
    auto waited = std::chrono::steady_clock::now() - start;
    notifier.join();
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_EQ(netGetPlatformError(), 10061);
    // Already there: no wait at all.
    netStoreCompletion(NET_MSG_NAME_LOOKUP, 0);
    EXPECT_TRUE(netWaitCompletion(NET_MSG_NAME_LOOKUP, 0, 0));
}
