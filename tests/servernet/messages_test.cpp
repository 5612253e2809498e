// The servernet messages between list servers: the bytes sent for a local
// entry, the receive state machine, and how add, remove and player-count
// messages change the server table. Each test's fake peers sit on its own
// 127.0.4.x address.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/peer_fixture.h"
#include "shell/shell.h"
#include "support/qrtest.h"
#include "net/net_testing.h"
#include "list/list_testing.h"

namespace {

constexpr uint32_t IP_1_2_3_4 = 0x01020304;

// A local entry: 1.2.3.4 port 7000, private treasure game, joined 600 s ago.
void fillSampleEntry(int slot, uint64_t now) {
    setServerKey(slot, IP_1_2_3_4, 7000);
    markSlotUsed(slot);
    writableServerTable.flags[slot] = 0x05;
    memcpy(writableServerTable.version[slot], "v1.1", 4);
    writableServerTable.joinTime[slot] = now - 600;
    writableServerTable.players[slot] = 3;
    writableServerTable.maxPlayers[slot] = 8;
    strcpy(writableServerTable.name[slot], "Arena");
}

}  // namespace

class Messages : public PeerLink {};

TEST_F(Messages, BytesOfEachMessage) {
    int fd = connectFakePeer(0, "127.0.4.10", PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    fillSampleEntry(3, clockNow);
    struct MESSAGE_CASE {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> bytes;
    };
    const std::vector<MESSAGE_CASE> cases = {
        {"add",
         PEER_MSG_SERVER,
         {
             0x17, 0x00,                     // body length 18 + 5, type 0
             0x04, 0x03, 0x02, 0x01,         // 1.2.3.4
             0x58, 0x1B,                     // port 7000
             0x05,                           // flags as stored
             'v', '1', '.', '1',             // version
             0x58, 0x02, 0x00, 0x00,         // age 600 s
             0x03, 0x08,                     // players, maximum
             'A', 'r', 'e', 'n', 'a', 0x00,  // name and its zero
         }},
        {"remove", PEER_MSG_REMOVE, {0x06, 0x01, 0x04, 0x03, 0x02, 0x01, 0x58, 0x1B}},
        {"players", PEER_MSG_PLAYERS, {0x07, 0x02, 0x04, 0x03, 0x02, 0x01, 0x58, 0x1B, 0x03}},
    };
    for (const MESSAGE_CASE& row : cases) {
        SCOPED_TRACE(row.what);
        uint64_t before = serviceStats.bytesOut;
        sendPeerMessage(3, row.type, 0);
        EXPECT_EQ(readExactly(fd, row.bytes.size(), 2000), bytesOf(row.bytes));
        EXPECT_EQ(serviceStats.bytesOut - before, row.bytes.size());
    }
    EXPECT_EQ(takeReceived(0), "");
}

TEST_F(Messages, AddBodyLengthFollowsTheName) {
    int fd = connectFakePeer(0, "127.0.4.10", PORT_SERVERNET + 1);
    ASSERT_GE(fd, 0);
    for (size_t length : {size_t{0}, size_t{1}, size_t{40}}) {
        SCOPED_TRACE(length);
        fillSampleEntry(0, clockNow);
        memset(writableServerTable.name[0], 0, SERVER_NAME_FIELD);
        memset(writableServerTable.name[0], 'n', length);
        sendPeerMessage(0, PEER_MSG_SERVER, 0);
        std::string got = readExactly(fd, 2 + 18 + length, 2000);
        ASSERT_EQ(got.size(), 2 + 18 + length);
        EXPECT_EQ(static_cast<uint8_t>(got[0]), 18 + length);
        EXPECT_EQ(got.substr(2 + 17), std::string(length, 'n') + std::string(1, '\0'));
    }
}

TEST_F(Messages, PingsSentAndReceived) {
    int fd = connectFakePeer(0, "127.0.4.11", PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    pollPeers();  // the first sync, of nothing
    pingPeers();
    EXPECT_EQ(readExactly(fd, 2, 2000), bytesOf({0x00, 0x80}));
    EXPECT_TRUE(peerTable[0].syncDue);
    EXPECT_EQ(serviceStats.pingsSent, 1u);
    EXPECT_EQ(serviceStats.bytesOut, 2u);

    // A bare ping, a ping with a body (discarded), then an add that applies.
    sendFromPeer(0, bytesOf({0x00, 0x80}));
    sendFromPeer(0, bytesOf({0x03, 0x80, 0xAA, 0xBB, 0xCC}));
    std::string add = addMessage(IP_1_2_3_4, 7000, 0, "v1.1", 0, 1, 8, "After");
    sendFromPeer(0, add);
    pollPeers();
    EXPECT_EQ(serviceStats.pingsReceived, 2u);
    EXPECT_EQ(serviceStats.bytesIn, 2u + 5u + add.size());
    EXPECT_EQ(findServer(IP_1_2_3_4, 7000), 0);
    EXPECT_EQ(takeReceived(0), "");  // pings are never answered
}

TEST_F(Messages, HeaderSplitOverTwoArrivals) {
    int fd = connectFakePeer(0, "127.0.4.12", PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    std::string first = addMessage(IP_1_2_3_4, 7000, 0, "v1.1", 0, 1, 8, "First");
    std::string second = addMessage(IP_1_2_3_4, 7001, 0, "v1.1", 0, 1, 8, "Second");
    sendFromPeer(0, first + second.substr(0, 1));
    pollPeers();
    EXPECT_EQ(findServer(IP_1_2_3_4, 7000), 0);
    EXPECT_EQ(peerTable[0].rxLength, 0);
    EXPECT_EQ(serviceStats.bytesIn, first.size());
    EXPECT_EQ(netBytesReady(peerTable[0].connection), 1);

    sendFromPeer(0, second.substr(1));
    pollPeers();
    EXPECT_EQ(findServer(IP_1_2_3_4, 7001), 1);
    EXPECT_EQ(serviceStats.bytesIn, first.size() + second.size());
}

TEST_F(Messages, BodiesThatAreDiscarded) {
    ASSERT_GE(connectFakePeer(0, "127.0.4.13", PORT_SERVERNET), 0);
    fillSlot(0, IP_1_2_3_4, 7000, "Kept", nullptr, 0);
    writableServerTable.players[0] = 5;
    struct DISCARD_CASE {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const std::vector<DISCARD_CASE> cases = {
        {"add, no body", {0x00, 0x00}},
        {"remove, no body", {0x00, 0x01}},
        {"players, no body", {0x00, 0x02}},
        {"unknown type", {0x06, 0x07, 0x04, 0x03, 0x02, 0x01, 0x58, 0x1B}},
        {"add of 17 bytes", {0x11, 0x00, 0x04, 0x03, 0x02, 0x01, 0x59, 0x1B, 0, 'v', '1', '.',
                             '1', 0, 0, 0, 0, 1, 8}},
        {"remove of 5 bytes", {0x05, 0x01, 0x04, 0x03, 0x02, 0x01, 0x58}},
        {"players of 6 bytes", {0x06, 0x02, 0x04, 0x03, 0x02, 0x01, 0x58, 0x1B}},
    };
    for (const DISCARD_CASE& row : cases) {
        SCOPED_TRACE(row.what);
        uint64_t before = serviceStats.bytesIn;
        uint32_t generation = listGeneration;
        sendFromPeer(0, bytesOf(row.bytes));
        pollPeers();
        EXPECT_EQ(serviceStats.bytesIn - before, row.bytes.size());
        EXPECT_EQ(netBytesReady(peerTable[0].connection), 0);
        EXPECT_EQ(peerTable[0].rxLength, 0);
        EXPECT_EQ(listGeneration, generation);
        EXPECT_EQ(findServer(IP_1_2_3_4, 7000), 0);
        EXPECT_EQ(findServer(IP_1_2_3_4, 7001), -1);
        EXPECT_EQ(serverTable.players[0], 5);
        EXPECT_EQ(serviceStats.mirroredServers, 1u);
    }
    // The stream is still in step: a player count after them applies.
    sendFromPeer(0, bytesOf({0x07, 0x02, 0x04, 0x03, 0x02, 0x01, 0x58, 0x1B, 0x09}));
    pollPeers();
    EXPECT_EQ(serverTable.players[0], 9);
}

TEST_F(Messages, AddForNewAndKnownServer) {
    ASSERT_GE(connectFakePeer(2, "127.0.4.14", PORT_SERVERNET), 0);
    fillSlot(0, ipOf("10.0.0.1"), 5000, "Other", nullptr, 1);
    uint32_t mirrored = serviceStats.mirroredServers;
    // Treasure game (flags 0x05), 600 s old, 4 of 8 players.
    sendFromPeer(2, addMessage(IP_1_2_3_4, 7000, 0x05, "v1.1", 600, 4, 8, "Arena"));
    pollPeers();
    int slot = findServer(IP_1_2_3_4, 7000);
    ASSERT_EQ(slot, 1);  // the lowest free slot
    EXPECT_EQ(serverTable.origin[slot], 2);
    EXPECT_EQ(serverTable.connection[slot], nullptr);
    EXPECT_EQ(serverTable.joinTime[slot], clockNow - 600);
    EXPECT_EQ(serverTable.flags[slot], 0x05);
    EXPECT_EQ(memcmp(serverTable.version[slot], "v1.1", 4), 0);
    EXPECT_EQ(serverTable.players[slot], 4);
    EXPECT_EQ(serverTable.maxPlayers[slot], 8);
    EXPECT_STREQ(serverTable.name[slot], "Arena");
    EXPECT_EQ(serviceStats.mirroredServers, mirrored + 1);
    EXPECT_EQ(serviceStats.gamesTreasure, 1u);
    EXPECT_EQ(periodStats.periodServerJoins, 1u);
    EXPECT_EQ(periodStats.periodJoins, 4u);
    EXPECT_EQ(listGeneration, 1u);

    // The same address and port again: updated in place.
    sendFromPeer(2, addMessage(IP_1_2_3_4, 7000, 0x07, "v1.2", 10, 1, 16, "Renamed"));
    pollPeers();
    EXPECT_EQ(findServer(IP_1_2_3_4, 7000), slot);
    EXPECT_FALSE(serverTable.inUse[2]);
    EXPECT_STREQ(serverTable.name[slot], "Renamed");
    EXPECT_EQ(serverTable.maxPlayers[slot], 16);
    EXPECT_EQ(serverTable.joinTime[slot], clockNow - 10);
    EXPECT_EQ(periodStats.periodLeaves, 3u);
    EXPECT_EQ(listGeneration, 2u);
    EXPECT_EQ(serviceStats.mirroredServers, mirrored + 1);
    EXPECT_EQ(serviceStats.gamesTreasure, 1u);
    EXPECT_EQ(serviceStats.gamesCtf, 0u);
    EXPECT_EQ(periodStats.periodServerJoins, 1u);
}

TEST_F(Messages, AddMessageNamesAndPortZero) {
    ASSERT_GE(connectFakePeer(0, "127.0.4.15", PORT_SERVERNET), 0);
    const std::string name45(45, 'q');
    sendFromPeer(0, addMessage(IP_1_2_3_4, 7000, 0x02, "v1.1", 0, 0, 8, name45));
    pollPeers();
    int slot = findServer(IP_1_2_3_4, 7000);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(std::string(serverTable.name[slot]), name45.substr(0, 40));
    for (int i = 40; i < SERVER_NAME_FIELD; i++) EXPECT_EQ(serverTable.name[slot][i], 0) << i;

    // A name without its zero ends at the end of the body.
    std::string unterminated = addMessage(IP_1_2_3_4, 7001, 0x02, "v1.1", 0, 0, 8, "Open");
    unterminated.pop_back();
    unterminated[0] = static_cast<char>(unterminated.size() - 2);
    sendFromPeer(0, unterminated);
    pollPeers();
    slot = findServer(IP_1_2_3_4, 7001);
    ASSERT_GE(slot, 0);
    EXPECT_STREQ(serverTable.name[slot], "Open");

    // Port 0 is kept and counted like any other.
    sendFromPeer(0, addMessage(IP_1_2_3_4, 0, 0x06, "v1.1", 0, 0, 8, "Hidden"));
    pollPeers();
    slot = findServer(IP_1_2_3_4, 0);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(serverTable.origin[slot], 0);
    EXPECT_EQ(serviceStats.mirroredServers, 3u);
    EXPECT_EQ(serviceStats.gamesBattle, 2u);
    EXPECT_EQ(serviceStats.gamesCtf, 1u);
}

TEST_F(Messages, FullTableDropsAnAdd) {
    ASSERT_GE(connectFakePeer(0, "127.0.4.16", PORT_SERVERNET), 0);
    for (int slot = 0; slot < MAX_SERVERS; slot++)
        fillSlot(slot, 0x0A000000u + static_cast<uint32_t>(slot), 5000, "Full", nullptr, 0);
    SERVICE_STATS stats = serviceStats;
    sendFromPeer(0, addMessage(IP_1_2_3_4, 7000, 0x02, "v1.1", 0, 3, 8, "Late"));
    pollPeers();
    EXPECT_EQ(findServer(IP_1_2_3_4, 7000), -1);
    EXPECT_EQ(listGeneration, 0u);
    EXPECT_EQ(serviceStats.mirroredServers, stats.mirroredServers);
    EXPECT_EQ(serviceStats.gamesBattle, 0u);
    EXPECT_EQ(periodStats.periodServerJoins, 0u);
    EXPECT_EQ(periodStats.periodJoins, 0u);
    // A known server still updates.
    sendFromPeer(0, addMessage(0x0A000005u, 5000, 0x02, "v1.1", 0, 3, 8, "Known"));
    pollPeers();
    EXPECT_STREQ(serverTable.name[5], "Known");
}

TEST_F(Messages, TwoPeersGetTheSameAdd) {
    int first = connectFakePeer(0, "127.0.4.20", PORT_SERVERNET);
    int second = connectFakePeer(1, "127.0.4.20", PORT_SERVERNET + 1);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    fillSampleEntry(0, clockNow);
    sendPeerMessage(0, PEER_MSG_SERVER, -1);
    std::string one = readExactly(first, 25, 2000);
    EXPECT_EQ(one.size(), 25u);
    EXPECT_EQ(readExactly(second, 25, 2000), one);
    EXPECT_EQ(serviceStats.bytesOut, 2u * 23u + 4u);
}

TEST_F(Messages, FullSyncWalksEveryLocalEntry) {
    NET_ADDRESS game{NET_FAMILY_IP, 0, ipOf("127.0.4.19"), {}, {}, 0};
    fillSlot(0, ipOf("10.0.0.1"), 5000, "Local A", netMakeDetachedHandle(&game), -1);
    fillSlot(1, ipOf("10.0.0.2"), 5000, "Mirrored", nullptr, 3);
    fillSlot(4, ipOf("10.0.0.3"), 0, "", netMakeDetachedHandle(&game), -1);  // not announced
    fillSlot(6, ipOf("10.0.0.4"), 5001, "Local B", netMakeDetachedHandle(&game), -1);
    int fd = connectFakePeer(0, "127.0.4.19", PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(peerTable[0].syncDue);
    pollPeers();
    EXPECT_FALSE(peerTable[0].syncDue);
    std::string expected;
    uint8_t message[PEER_MESSAGE_MAX];
    for (int slot : {0, 6}) {  // the one not announced is no one's business
        int length = buildPeerMessage(slot, PEER_MSG_SERVER, message);
        expected.append(reinterpret_cast<char*>(message), static_cast<size_t>(length));
    }
    EXPECT_EQ(readExactly(fd, expected.size(), 2000), expected);
    EXPECT_EQ(serviceStats.bytesOut, expected.size());
    pollPeers();  // no second sync until it is due again
    EXPECT_EQ(takeReceived(0), "");
}

// A full table's sync goes out in blocks: every message whole and in slot
// order across the block edges, and every byte counted.
TEST_F(Messages, FullSyncOfAFullTableArrivesWhole) {
    NET_ADDRESS game{NET_FAMILY_IP, 0, ipOf("127.0.4.24"), {}, {}, 0};
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        std::string name(static_cast<size_t>(slot % (SERVER_NAME_MAX + 1)), 'n');
        fillSlot(slot, ipOf("10.0.0.1") + static_cast<uint32_t>(slot), 5000, name.c_str(),
                 netMakeDetachedHandle(&game), -1);
    }
    std::string expected;
    uint8_t message[PEER_MESSAGE_MAX];
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        int length = buildPeerMessage(slot, PEER_MSG_SERVER, message);
        expected.append(reinterpret_cast<char*>(message), static_cast<size_t>(length));
    }
    int fd = connectFakePeer(0, "127.0.4.24", PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    std::string received;
    std::thread reader([&] { received = readExactly(fd, expected.size(), 5000); });
    pollPeers();
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(serviceStats.bytesOut, expected.size());
    EXPECT_EQ(takeReceived(0), "");
}

namespace {
NET_HANDLE* acceptedGameServer = nullptr;
bool keepGameServer(NET_HANDLE* handle) {
    acceptedGameServer = handle;
    return false;
}
}  // namespace

// A peer's messages apply only to what that peer brought: a remove or a
// player count for a local registration's address and port leaves it be.
TEST_F(Messages, PeerMessagesNeverTouchALocalEntry) {
    const std::string ip = "127.0.4.17";
    NET_ADDRESS listenAddress{NET_FAMILY_IP, 7000, ipOf(ip), {}, {}, 0};
    NET_HANDLE* listener = netListenStream(&listenAddress, keepGameServer);
    ASSERT_NE(listener, nullptr);
    int gameFd = connectTo(ip, 7000);
    ASSERT_GE(gameFd, 0);
    ASSERT_TRUE(acceptUntil([] { return acceptedGameServer != nullptr; }));
    fillSlot(0, ipOf(ip), 7000, "Local", acceptedGameServer, -1);
    writableServerTable.players[0] = 3;
    int first = connectFakePeer(0, ip, PORT_SERVERNET);
    int second = connectFakePeer(1, "127.0.44.17", PORT_SERVERNET);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    pollPeers();  // each peer gets the one local entry
    ASSERT_EQ(readExactly(first, 2 + 23, 2000).size(), 25u);
    ASSERT_EQ(readExactly(second, 2 + 23, 2000).size(), 25u);

    const std::vector<uint8_t> players = {0x07, 0x02, 0x11, 0x04, 0x00, 0x7F, 0x58, 0x1B, 0x09};
    const std::vector<uint8_t> remove = {0x06, 0x01, 0x11, 0x04, 0x00, 0x7F, 0x58, 0x1B};
    // Nor does anything about a connection that has not announced.
    NET_ADDRESS quiet{NET_FAMILY_IP, 0, ipOf("10.9.5.1"), {}, {}, 0};
    int unannounced = takeServerSlot(netMakeDetachedHandle(&quiet));
    setServerKey(unannounced, ipOf("10.9.5.1"), 0);
    sendFromPeer(1, bytesOf(players) + bytesOf(remove) + removeMessage(ipOf("10.9.5.1"), 0) +
                        addMessage(ipOf("10.9.5.1"), 0, 0, "v1.1", 0, 1, 8, "Taken over"));
    pollPeers();
    EXPECT_TRUE(isLocal(unannounced));
    EXPECT_STREQ(serverTable.name[unannounced], "");
    EXPECT_TRUE(serverTable.inUse[0]);
    EXPECT_EQ(serverTable.connection[0], acceptedGameServer);
    EXPECT_EQ(serverTable.players[0], 3);
    EXPECT_EQ(serviceStats.openConnections, 2u);
    EXPECT_EQ(listGeneration, 1u);  // the port-0 add is the peer's own, out of the directory
    EXPECT_EQ(takeReceived(0), "");
    EXPECT_EQ(takeReceived(1), "");
    close(gameFd);
    netClose(listener);
}

TEST_F(Messages, LostPeerEntriesGoBeforeTheNextPeer) {
    const std::string ip = "127.0.4.18";
    ASSERT_GE(connectFakePeer(0, ip, PORT_SERVERNET), 0);
    ASSERT_GE(connectFakePeer(1, "127.0.44.18", PORT_SERVERNET), 0);
    sendFromPeer(0, addMessage(IP_1_2_3_4, 7000, 0, "v1.1", 0, 1, 8, "A") +
                        addMessage(IP_1_2_3_4, 7001, 0, "v1.1", 0, 1, 8, "B"));
    sendFromPeer(1, addMessage(IP_1_2_3_4, 7002, 0, "v1.1", 0, 1, 8, "C"));
    pollPeers();
    ASSERT_EQ(findServer(IP_1_2_3_4, 7000), 0);
    ASSERT_EQ(findServer(IP_1_2_3_4, 7001), 1);
    ASSERT_EQ(findServer(IP_1_2_3_4, 7002), 2);
    uint64_t bytesIn = serviceStats.bytesIn;

    // Peer 0 leaves with one more message unread; peer 1 then announces A.
    sendFromPeer(0, addMessage(IP_1_2_3_4, 7003, 0, "v1.1", 0, 1, 8, "D"));
    close(peerFds_[0]);
    peerFds_[0] = -1;
    ASSERT_TRUE(waitClosed(0));
    std::string fromSecond = addMessage(IP_1_2_3_4, 7000, 0, "v1.1", 0, 1, 8, "A from 1");
    sendFromPeer(1, fromSecond);
    clockNow += 75;
    pollPeers();

    EXPECT_EQ(peerTable[0].connection, nullptr);
    EXPECT_EQ(serviceStats.peerLost, 1u);
    EXPECT_EQ(serviceStats.peerUptimeTotal, 75u);
    EXPECT_EQ(findServer(IP_1_2_3_4, 7001), -1);
    EXPECT_EQ(findServer(IP_1_2_3_4, 7003), -1);  // discarded unread
    // A was removed before peer 1 was polled, so peer 1's A is a new entry.
    int slot = findServer(IP_1_2_3_4, 7000);
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(serverTable.origin[slot], 1);
    EXPECT_STREQ(serverTable.name[slot], "A from 1");
    EXPECT_EQ(periodStats.periodServerLeaves, 2u);
    EXPECT_EQ(periodStats.periodServerJoins, 4u);
    EXPECT_EQ(serviceStats.mirroredServers, 2u);
    EXPECT_EQ(serviceStats.bytesIn, bytesIn + fromSecond.size());
}

// A game server registered here and on a peer is listed once: the local
// entry, with the peer's copy waiting behind it; once the local one ends
// the copy is listed, and it goes with its peer.
TEST_F(Messages, AddForALocalEntryWaitsBehindIt) {
    const std::string ip = "127.0.4.21";
    NET_ADDRESS game{NET_FAMILY_IP, 7000, IP_1_2_3_4, {}, {}, 0};
    NET_HANDLE* connection = netMakeDetachedHandle(&game);
    fillSlot(2, IP_1_2_3_4, 7000, "Mine", connection, -1);
    ASSERT_GE(connectFakePeer(0, ip, PORT_SERVERNET), 0);
    pollPeers();  // the sync of the local entry
    sendFromPeer(0, addMessage(IP_1_2_3_4, 7000, 0x02, "v1.1", 30, 2, 8, "Theirs") +
                        playersMessage(IP_1_2_3_4, 7000, 6));
    pollPeers();
    EXPECT_EQ(findServer(IP_1_2_3_4, 7000), 2);
    EXPECT_EQ(findNextServer(2), -1);
    EXPECT_EQ(serverTable.origin[2], -1);
    EXPECT_EQ(serverTable.connection[2], connection);
    EXPECT_STREQ(serverTable.name[2], "Mine");
    EXPECT_EQ(serviceStats.mirroredServers, 0u);
    EXPECT_EQ(countWaitingCopies(), 1);
    EXPECT_EQ(countPeerEntries(ipOf(ip)), 1);
    EXPECT_EQ(listGeneration, 0u);

    removeServer(2);
    int slot = findServer(IP_1_2_3_4, 7000);
    ASSERT_GE(slot, 0);
    EXPECT_FALSE(isLocal(slot));
    EXPECT_EQ(serverTable.origin[slot], 0);
    EXPECT_STREQ(serverTable.name[slot], "Theirs");
    EXPECT_EQ(serverTable.players[slot], 6);
    EXPECT_EQ(serviceStats.mirroredServers, 1u);
    EXPECT_EQ(countWaitingCopies(), 0);

    close(peerFds_[0]);
    peerFds_[0] = -1;
    ASSERT_TRUE(waitClosed(0));
    pollPeers();
    EXPECT_EQ(findServer(IP_1_2_3_4, 7000), -1);
    EXPECT_EQ(serviceStats.mirroredServers, 0u);
    EXPECT_EQ(countPeerEntries(ipOf(ip)), 0);
}

TEST_F(Messages, PingReconnectsADownPeerAndSyncsIt) {
    const std::string ip = "127.0.4.22";
    NET_ADDRESS game{NET_FAMILY_IP, 7000, IP_1_2_3_4, {}, {}, 0};
    fillSlot(0, IP_1_2_3_4, 7000, "Local", netMakeDetachedHandle(&game), -1);
    peerCount = 1;
    strcpy(peerTable[0].host, ip.c_str());
    peerTable[0].address = NET_ADDRESS{NET_FAMILY_IP, PORT_SERVERNET, ipOf(ip), {}, {}, 0};
    pingPeers();  // nobody listens yet
    EXPECT_EQ(peerTable[0].connection, nullptr);
    EXPECT_EQ(serviceStats.peerAttempts, 1u);
    EXPECT_EQ(serviceStats.pingsSent, 0u);

    // The fake peer comes up; the next ping starts a connect, and the poll
    // that finds it made brings the peer up and syncs it.
    ASSERT_TRUE(listenAsPeer(0, ip, PORT_SERVERNET));
    pingPeers();
    EXPECT_EQ(peerTable[0].connection, nullptr);
    EXPECT_NE(peerTable[0].connecting, nullptr);
    EXPECT_EQ(serviceStats.peerAttempts, 2u);
    EXPECT_EQ(serviceStats.peerSuccesses, 0u);
    EXPECT_EQ(serviceStats.pingsSent, 0u);
    int fd = acceptAsPeer(0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitUntil([] {
        pollPeers();
        return peerTable[0].connection != nullptr;
    }));
    EXPECT_EQ(serviceStats.peerSuccesses, 1u);
    EXPECT_FALSE(peerTable[0].syncDue);
    std::string sync = readExactly(fd, 2 + 18 + 5, 2000);
    ASSERT_EQ(sync.size(), 25u);
    EXPECT_EQ(sync.substr(2 + 17), std::string("Local", 6));

    // Connected now, the next ping is a ping and schedules a sync again.
    pingPeers();
    EXPECT_EQ(readExactly(fd, 2, 2000), bytesOf({0x00, 0x80}));
    EXPECT_EQ(serviceStats.peerAttempts, 2u);
    EXPECT_TRUE(peerTable[0].syncDue);
}

TEST_F(Messages, NothingIsWrittenToAPeerFoundClosed) {
    NET_ADDRESS game{NET_FAMILY_IP, 0, ipOf("127.0.4.23"), {}, {}, 0};
    for (int slot = 0; slot < 3; slot++)
        fillSlot(slot, ipOf("10.0.0.1"), static_cast<uint16_t>(5000 + slot), "Local",
                 netMakeDetachedHandle(&game), -1);
    int fd = connectFakePeer(0, "127.0.4.23", PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    close(fd);
    peerFds_[0] = -1;
    ASSERT_TRUE(waitClosed(0));

    // A sync to a peer that has gone must not log one failed write per entry.
    FILE* log = tmpfile();
    ASSERT_NE(log, nullptr);
    FILE* savedLog = logStream();
    setLogStream(log);
    serviceStats.bytesOut = 0;
    for (int slot = 0; slot < 3; slot++) sendPeerMessage(slot, PEER_MSG_SERVER, -1);
    setLogStream(savedLog);
    EXPECT_EQ(ftell(log), 0L);
    fclose(log);
    EXPECT_EQ(serviceStats.bytesOut, 3u * (2 + 18 + 5));  // still counted
}

// A game server registered here from ip that announced port and name.
static int announceLocal(uint32_t ip, uint16_t port, const char* name) {
    NET_ADDRESS from{NET_FAMILY_IP, port, ip, {}, {}, 0};
    int slot = takeServerSlot(netMakeDetachedHandle(&from));
    if (slot < 0) return -1;
    ANNOUNCEMENT announcement{};
    announcement.port = port;
    snprintf(announcement.name, sizeof announcement.name, "%s", name);
    announceServer(slot, announcement);
    return slot;
}

// A game server registered on two list servers reaches a third from both:
// it is listed once, stays listed while either copy lives, and goes with
// the last one.
TEST_F(Messages, TwoPeersCopiesOfOneServerAreListedOnce) {
    ASSERT_GE(connectFakePeer(0, "127.0.45.11", PORT_SERVERNET), 0);
    ASSERT_GE(connectFakePeer(1, "127.0.45.12", PORT_SERVERNET), 0);
    const uint32_t game = ipOf("10.9.1.1");
    sendFromPeer(0, addMessage(game, 7000, 0, "v1.1", 0, 1, 8, "From A"));
    sendFromPeer(1, addMessage(game, 7000, 0, "v1.1", 0, 2, 8, "From B"));
    pollPeers();
    int slot = findServer(game, 7000);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(findNextServer(slot), -1);
    EXPECT_STREQ(serverTable.name[slot], "From A");
    EXPECT_EQ(countWaitingCopies(), 1);
    EXPECT_EQ(serviceStats.mirroredServers, 1u);
    // The waiting copy follows its peer's player counts.
    sendFromPeer(1, playersMessage(game, 7000, 5));
    pollPeers();
    EXPECT_EQ(serverTable.players[slot], 1);

    close(peerFds_[0]);
    peerFds_[0] = -1;
    ASSERT_TRUE(waitClosed(0));
    pollPeers();
    slot = findServer(game, 7000);
    ASSERT_GE(slot, 0);
    EXPECT_STREQ(serverTable.name[slot], "From B");
    EXPECT_EQ(serverTable.players[slot], 5);
    EXPECT_EQ(serverTable.origin[slot], 1);

    sendFromPeer(1, removeMessage(game, 7000));
    pollPeers();
    EXPECT_EQ(findServer(game, 7000), -1);
    EXPECT_EQ(countWaitingCopies(), 0);
    EXPECT_EQ(serviceStats.mirroredServers, 0u);
}

// A game server that moved here from a peer: the peer's late copy waits
// behind the local registration, and its delayed remove takes only the copy.
TEST_F(Messages, MovedServerKeepsItsLocalEntryWhenTheOldRemoveComesLate) {
    ASSERT_GE(connectFakePeer(0, "127.0.45.13", PORT_SERVERNET), 0);
    const uint32_t game = ipOf("10.9.2.1");
    sendFromPeer(0, addMessage(game, 7000, 0, "v1.1", 0, 1, 8, "Moving"));
    pollPeers();
    ASSERT_GE(findServer(game, 7000), 0);
    int local = announceLocal(game, 7000, "Moving");
    ASSERT_GE(local, 0);
    EXPECT_EQ(findServer(game, 7000), local);
    EXPECT_EQ(findNextServer(local), -1);
    EXPECT_EQ(serviceStats.mirroredServers, 0u);
    EXPECT_EQ(countWaitingCopies(), 1);

    sendFromPeer(0, removeMessage(game, 7000));
    pollPeers();
    EXPECT_EQ(findServer(game, 7000), local);
    EXPECT_TRUE(isLocal(local));
    EXPECT_EQ(countWaitingCopies(), 0);
    removeServer(local);
    EXPECT_EQ(findServer(game, 7000), -1);
}

// A flood of player updates from one game server goes out as one
// player-count message a tick, with the latest count.
TEST_F(Messages, PlayerCountsGoOutOnceATickWithTheLatest) {
    int slot = announceLocal(ipOf("10.9.3.1"), 7000, "Busy");
    ASSERT_GE(slot, 0);
    int fd = connectFakePeer(0, "127.0.45.14", PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    pollPeers();  // the sync
    uint8_t add[PEER_MESSAGE_MAX];
    size_t addLength = static_cast<size_t>(buildPeerMessage(slot, PEER_MSG_SERVER, add));
    ASSERT_EQ(readExactly(fd, addLength, 2000).size(), addLength);
    for (int tick = 0; tick < 3; tick++) {
        for (int update = 0; update < 500; update++) setPlayerCount(slot, static_cast<uint8_t>(update % 200), false);
        setPlayerCount(slot, static_cast<uint8_t>(10 + tick), false);
        pollPeers();
        EXPECT_EQ(readExactly(fd, 9, 2000), playersMessage(ipOf("10.9.3.1"), 7000, static_cast<uint8_t>(10 + tick)));
    }
    pollPeers();
    EXPECT_EQ(takeReceived(0), "");
    // A slot that goes within the tick sends its remove, not a stale count.
    setPlayerCount(slot, 3, false);
    removeServer(slot);
    pollPeers();
    EXPECT_EQ(readExactly(fd, 8, 2000), removeMessage(ipOf("10.9.3.1"), 7000));
    EXPECT_EQ(takeReceived(0), "");
}

// A stop tells the peers that the local entries are gone before the links
// close, and takes every peer's entries with the links.
TEST_F(Messages, StopTellsPeersFirstAndDropsTheirEntries) {
    int slot = announceLocal(ipOf("10.9.4.1"), 7000, "Here");
    ASSERT_GE(slot, 0);
    int fd = connectFakePeer(0, "127.0.45.15", PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    sendFromPeer(0, addMessage(ipOf("10.9.4.2"), 7000, 0, "v1.1", 0, 1, 8, "There"));
    pollPeers();
    ASSERT_GE(findServer(ipOf("10.9.4.2"), 7000), 0);
    uint8_t add[PEER_MESSAGE_MAX];
    size_t addLength = static_cast<size_t>(buildPeerMessage(slot, PEER_MSG_SERVER, add));
    ASSERT_EQ(readExactly(fd, addLength, 2000).size(), addLength);
    closeAll();
    EXPECT_EQ(readAll(fd, 2000), removeMessage(ipOf("10.9.4.1"), 7000));
    EXPECT_EQ(findServer(ipOf("10.9.4.1"), 7000), -1);
    EXPECT_EQ(findServer(ipOf("10.9.4.2"), 7000), -1);
    EXPECT_EQ(serviceStats.mirroredServers, 0u);
}
