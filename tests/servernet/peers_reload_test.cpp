// A new Servers.txt put in force while the service runs: peers matched by
// name keep their connection and their entries (listed and waiting) under
// their new numbers, peers that went are taken down with theirs, and new
// ones are started. Fake peers on 127.0.4.7x.
#include <cstring>

#include "support/peer_fixture.h"
#include "support/qrtest.h"

namespace {

SERVERS_LIST listOf(const std::vector<std::string>& hosts) {
    SERVERS_LIST list{};
    for (const std::string& host : hosts) snprintf(list.hosts[list.count++], sizeof list.hosts[0], "%s", host.c_str());
    return list;
}

PEER_SERVER gameAt(const std::string& ip, uint16_t port, const char* name) {
    PEER_SERVER server{};
    server.ip = ipOf(ip);
    server.port = port;
    server.maxPlayers = 8;
    snprintf(server.name, sizeof server.name, "%s", name);
    return server;
}

}  // namespace

class PeersReload : public PeerLink {};

TEST_F(PeersReload, KeptPeersMoveWithTheirLinksAndEntries) {
    const std::string a = "127.0.4.70", gone = "127.0.4.71", c = "127.0.4.72";
    ASSERT_GE(connectFakePeer(0, a, PORT_SERVERNET), 0);
    ASSERT_GE(connectFakePeer(1, gone, PORT_SERVERNET), 0);
    ASSERT_GE(connectFakePeer(2, c, PORT_SERVERNET), 0);
    NET_HANDLE* linkA = peerTable[0].connection;
    NET_HANDLE* linkC = peerTable[2].connection;
    int fromA = storeMirroredEntry(0, ipOf(a), gameAt("127.0.4.80", 7000, "ListedFromA"));
    ASSERT_GE(fromA, 0);
    // C's copy of the same game server waits behind A's.
    EXPECT_EQ(storeMirroredEntry(2, ipOf(c), gameAt("127.0.4.80", 7000, "CopyFromC")), -1);
    int fromGone = storeMirroredEntry(1, ipOf(gone), gameAt("127.0.4.81", 7001, "FromGone"));
    ASSERT_GE(fromGone, 0);
    uint64_t attempts = serviceStats.peerAttempts;

    EXPECT_TRUE(applyServersList(listOf({c, "127.0.4.73", a})));
    ASSERT_EQ(peerCount, 3);
    EXPECT_STREQ(peerTable[0].host, c.c_str());
    EXPECT_EQ(peerTable[0].connection, linkC);
    EXPECT_STREQ(peerTable[1].host, "127.0.4.73");
    EXPECT_EQ(peerTable[1].connection, nullptr);
    EXPECT_STREQ(peerTable[2].host, a.c_str());
    EXPECT_EQ(peerTable[2].connection, linkA);
    EXPECT_EQ(serviceStats.peerAttempts, attempts + 1) << "only the new peer is connected";
    EXPECT_EQ(serviceStats.peerLost, 1u) << "only the peer that went is down";
    EXPECT_FALSE(serverTable.inUse[fromGone]);
    EXPECT_TRUE(serverTable.inUse[fromA]);
    EXPECT_EQ(serverTable.origin[fromA], 2);
    // When A's entry goes, C's waiting copy comes in under C's new number.
    removeMirroredEntry(ipOf(a), ipOf("127.0.4.80"), 7000);
    int copy = findServer(ipOf("127.0.4.80"), 7000);
    ASSERT_GE(copy, 0);
    EXPECT_STREQ(serverTable.name[copy], "CopyFromC");
    EXPECT_EQ(serverTable.origin[copy], 0);
}

TEST_F(PeersReload, SameNamesChangeNothingAndTwinsAreMatchedOneToOne) {
    const std::string a = "127.0.4.74";
    ASSERT_TRUE(listenAsPeer(0, a, PORT_SERVERNET));
    ASSERT_TRUE(listenAsPeer(1, "127.0.4.75", PORT_SERVERNET));
    strcpy(peerTable[1].host, a.c_str());  // the same name on two lines
    connectPeer(0);
    ASSERT_TRUE(settlePeers());
    NET_HANDLE* link = peerTable[0].connection;
    ASSERT_NE(link, nullptr);
    uint64_t attempts = serviceStats.peerAttempts;
    EXPECT_FALSE(applyServersList(listOf({a, a})));
    EXPECT_EQ(peerCount, 2);
    EXPECT_EQ(peerTable[0].connection, link);
    EXPECT_EQ(peerTable[1].address.ip, ipOf("127.0.4.75"));
    EXPECT_EQ(serviceStats.peerAttempts, attempts);

    EXPECT_TRUE(applyServersList(listOf({a})));
    EXPECT_EQ(peerCount, 1);
    EXPECT_EQ(peerTable[0].connection, link);
    EXPECT_TRUE(applyServersList(listOf({})));
    EXPECT_EQ(peerCount, 0);
    EXPECT_EQ(serviceStats.peerLost, 1u);
}
