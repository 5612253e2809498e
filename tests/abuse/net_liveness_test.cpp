// A host that vanishes without a word: every connection, accepted or
// outgoing, asks the kernel for keep-alive probes and a user time-out that
// end it within three minutes of silence, while a live host that only
// answers the probes keeps it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "support/net_fixture.h"
#include "support/qrtest.h"
#include "net/net_testing.h"

namespace {

std::vector<NET_HANDLE*> kept;

bool keep(NET_HANDLE* handle) {
    kept.push_back(handle);
    return false;
}

int option(int sock, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(sock, level, name, &value, &length) != 0) return -1;
    return value;
}

void expectNoticedWithinThreeMinutes(int sock) {
    EXPECT_EQ(option(sock, SOL_SOCKET, SO_KEEPALIVE), 1);
    int idle = option(sock, IPPROTO_TCP, TCP_KEEPIDLE);
    int interval = option(sock, IPPROTO_TCP, TCP_KEEPINTVL);
    int probes = option(sock, IPPROTO_TCP, TCP_KEEPCNT);
    int userTimeoutMs = option(sock, IPPROTO_TCP, TCP_USER_TIMEOUT);
    EXPECT_GT(idle, 0);
    EXPECT_GT(interval, 0);
    EXPECT_GT(probes, 0);
    // Silence is noticed by the probes; data left unanswered by the time-out.
    EXPECT_LE(idle + interval * probes, 180);
    EXPECT_GT(userTimeoutMs, 0);
    EXPECT_LE(userTimeoutMs, 180 * 1000);
    // Probes answered in time never trip the time-out.
    EXPECT_GE(userTimeoutMs, (idle + interval) * 1000);
}

using LivenessTest = NetTest;

TEST_F(LivenessTest, AcceptedAndOutgoingConnectionsNoticeAVanishedHost) {
    kept.clear();
    uint16_t port = 0;
    NET_HANDLE* listener = listenAnywhere("127.0.20.10", keep, &port);
    ASSERT_NE(listener, nullptr);
    NET_ADDRESS where = ipAddress("127.0.20.10", port);
    NET_HANDLE* outgoing = netConnect(&where);
    ASSERT_NE(outgoing, nullptr) << netGetErrorText();
    ASSERT_TRUE(waitUntil([] {
        netPollAccepts();
        return kept.size() == 1;
    }));
    {
        SCOPED_TRACE("accepted");
        expectNoticedWithinThreeMinutes(kept[0]->sock);
    }
    {
        SCOPED_TRACE("outgoing");
        expectNoticedWithinThreeMinutes(outgoing->sock);
    }
    EXPECT_TRUE(netClose(kept[0]));
    EXPECT_TRUE(netClose(outgoing));
    EXPECT_TRUE(netClose(listener));
}

}  // namespace
