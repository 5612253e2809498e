// Addresses: socket address bytes, text forms, and both look-ups (dotted
// addresses, /etc/hosts names, a name refused before any query, a failed
// reverse look-up inside a network namespace, and a look-up whose late
// result must be dropped).
#include <netinet/in.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "net_fixture.h"
#include "shell/shell.h"
#include "support/qrtest.h"
#include "net/net_testing.h"

TEST(NetAddresses, IpToSocketAddressBytes) {
    NET_ADDRESS address = ipAddress("192.168.1.2", 10054);
    uint8_t bytes[16];
    memset(bytes, 0xEE, sizeof bytes);
    netAddrToSockAddr(&address, bytes);
    const uint8_t expected[16] = {
        0x02, 0x00,              // AF_INET
        0x27, 0x46,              // port 10054, network order
        0xC0, 0xA8, 0x01, 0x02,  // 192.168.1.2
        0, 0, 0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ(memcmp(bytes, expected, 16), 0);

    NET_ADDRESS back{};
    netSockAddrToAddr(bytes, &back);
    EXPECT_EQ(back.family, NET_FAMILY_IP);
    EXPECT_EQ(back.port, 10054);
    EXPECT_EQ(back.ip, 0xC0A80102u);
}

TEST(NetAddresses, OtherFamiliesLeaveTheTargetUnchanged) {
    NET_ADDRESS ipx{};
    ipx.family = NET_FAMILY_IPX;
    const uint8_t node[6] = {0x00, 0xA0, 0x24, 0x12, 0x34, 0x56};
    memcpy(ipx.ipxNode, node, 6);
    ipx.ipxSocket = 0x4000;
    uint8_t ipxBytes[16];
    netAddrToSockAddr(&ipx, ipxBytes);

    NET_ADDRESS target = ipAddress("10.1.2.3", 77);
    NET_ADDRESS before = target;
    netSockAddrToAddr(ipxBytes, &target);
    EXPECT_EQ(memcmp(&target, &before, sizeof target), 0);

    NET_ADDRESS unknown{};
    unknown.family = 2;
    uint8_t bytes[16];
    memset(bytes, 0xEE, sizeof bytes);
    netAddrToSockAddr(&unknown, bytes);
    for (uint8_t b : bytes) EXPECT_EQ(b, 0xEE);
}

TEST(NetAddresses, TextForms) {
    NET_ADDRESS ip = ipAddress("192.168.0.1", 10057);
    NET_ADDRESS ipx{};
    const uint8_t net[4] = {0x00, 0x00, 0x00, 0x01};
    const uint8_t node[6] = {0x00, 0xA0, 0x24, 0x12, 0x34, 0x56};
    memcpy(ipx.ipxNet, net, 4);
    memcpy(ipx.ipxNode, node, 6);
    ipx.ipxSocket = 0x4000;
    NET_ADDRESS unknown{};
    unknown.family = 2;
    NET_ADDRESS widest = ipAddress("255.255.255.255", 65535);
    struct ROW {
        const NET_ADDRESS* address;
        bool withPort;
        const char* text;
    } rows[] = {
        {&ip, true, "192.168.0.1 port 10057"},
        {&ip, false, "192.168.0.1"},
        {&ipx, true, "00000001:00A024123456 socket 4000h"},
        {&ipx, false, "00000001:00A024123456"},
        {&unknown, true, "Unknown network address"},
        {&unknown, false, "Unknown network address"},
        {&widest, true, "255.255.255.255 port 65535"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_STREQ(netAddrToText(row.address, row.withPort), row.text);
    }
}

TEST_F(NetTest, DottedAddressNeedsNoLookUp) {
    netResetCompletion();
    NET_ADDRESS* first = netGetHostAddr("127.0.0.1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->family, NET_FAMILY_IP);
    EXPECT_EQ(first->port, 0);
    EXPECT_EQ(first->ip, 0x7F000001u);
    // No request was made: the completion slot is untouched.
    EXPECT_EQ(netCompletionId.load(), 0);
    NET_ADDRESS* second = netGetHostAddr("10.20.30.40");
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->ip, 0x0A141E28u);
}

TEST_F(NetTest, NamesAreLookedUp) {
    NET_ADDRESS* found = netGetHostAddr("localhost");
    ASSERT_NE(found, nullptr) << netGetErrorText();
    EXPECT_EQ(found->ip, 0x7F000001u);
    EXPECT_EQ(found->port, 0);
    EXPECT_EQ(netCompletionId.load(), NET_MSG_NAME_LOOKUP);

    EXPECT_EQ(netGetHostAddr(unresolvableName().c_str()), nullptr);
    EXPECT_EQ(netCompletionId.load(), NET_MSG_NAME_LOOKUP);
    EXPECT_TRUE(netErrorCode == 13 || netErrorCode == 16) << netGetErrorText();
}

TEST_F(NetTest, AllOnesIsLookedUpLikeAName) {
    // inet_addr cannot tell it from a failure, so it goes to the resolver,
    // which reads it from the name as dotted text again.
    netResetCompletion();
    NET_ADDRESS* found = netGetHostAddr("255.255.255.255");
    EXPECT_EQ(netCompletionId.load(), NET_MSG_NAME_LOOKUP);
    ASSERT_NE(found, nullptr) << netGetErrorText();
    EXPECT_EQ(found->ip, 0xFFFFFFFFu);
}

TEST_F(NetTest, ReverseLookUpOfLoopback) {
    NET_ADDRESS loopback = ipAddress("127.0.0.1", 10053);
    const char* name = netGetHostName(&loopback);
    ASSERT_NE(name, nullptr) << netGetErrorText();
    EXPECT_STREQ(name, "localhost");
    EXPECT_EQ(netGetHostName(nullptr), nullptr);
    NET_ADDRESS ipx{};
    EXPECT_EQ(netGetHostName(&ipx), nullptr);
    EXPECT_STREQ(netGetErrorText(), "Address family not supported");
}

// Each call after the first is a minute later, so every wait times out at
// its first test.
static uint32_t minutesPass() {
    static uint32_t now = 5;
    uint32_t value = now;
    now += 60000;
    return value;
}

TEST_F(NetTest, TimedOutLookUpDropsItsLateResult) {
    NET_ADDRESS loopback = ipAddress("127.0.0.1", 0);
    const char* name = netGetHostName(&loopback);
    ASSERT_STREQ(name, "localhost");
    char* reply = const_cast<char*>(name);
    strcpy(reply, "untouched");

    // The answers come after the waits have timed out, however fast the
    // resolver.
    netSetLookupDelay(100);
    setMonotonicSource(minutesPass);
    EXPECT_EQ(netGetHostName(&loopback), nullptr);
    EXPECT_STREQ(netGetErrorText(), "Time out");
    EXPECT_EQ(netGetHostAddr("localhost"), nullptr);
    EXPECT_EQ(netErrorCode, 2);
    setMonotonicSource(nullptr);
    // Give both look-ups time to end; neither may store anything.
    usleep(300000);
    netSetLookupDelay(0);
    EXPECT_EQ(netCompletionId.load(), 0);
    EXPECT_STREQ(reply, "untouched");
}

TEST_F(NetTest, LookUpsNeedTheLayer) {
    netShutdown();
    EXPECT_EQ(netGetHostAddr("localhost"), nullptr);
    EXPECT_STREQ(netGetErrorText(), "WSAStartup() not called");
    // Dotted addresses need nothing.
    EXPECT_NE(netGetHostAddr("127.0.0.1"), nullptr);
    netInit();
}

TEST(NetAddresses, FailedReverseLookUpReportsTheResolverError) {
    // Only inside a network namespace of our own, with no interface up, so
    // the resolver's query cannot leave the machine.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        logFile = nullptr;
        netInit();
        NET_ADDRESS unlisted = ipAddress("10.1.2.3", 0);
        const char* name = netGetHostName(&unlisted);
        int result = name ? 1 : netErrorCode == 14 || netErrorCode == 13 ? 0 : 2;
        netShutdown();
        _exit(result);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a name was found, 2: wrong error";
}

// The whole loopback network answers on this machine, when it is asked
// for; addresses of no interface, and the unspecified one, are not its own.
TEST(NetAddresses, LocalAddresses) {
    const struct {
        const char* ip;
        bool loopback;
        bool local;
    } rows[] = {
        {"127.0.0.1", true, true},  {"127.45.6.7", true, true}, {"127.0.0.1", false, false},
        {"0.0.0.0", true, false},   {"192.0.2.1", true, false}, {"255.255.255.255", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.ip) + (row.loopback ? " with loopback" : ""));
        EXPECT_EQ(netIsLocalAddress(ipAddress(row.ip, 0).ip, row.loopback), row.local);
    }
}
