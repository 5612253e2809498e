// The address map as the peers see it: local game servers go out under
// their mapped address, and a map put in force while they are listed moves
// them, a remove of the old address and port, then an add of the new. Fake
// peers on 127.0.46.x.
#include <unistd.h>

#include <string>

#include "support/peer_fixture.h"
#include "net/net_testing.h"
#include "support/qrtest.h"

namespace {

ADDRESS_MAP mapOf(std::initializer_list<ADDRESS_MAP_ENTRY> entries) {
    ADDRESS_MAP map;
    map.entries = entries;
    return map;
}

class AddressMapPeers : public PeerLink {
protected:
    // A game server registered here from source that announced port and name.
    int announceFrom(uint32_t source, uint16_t port, const char* name) {
        NET_ADDRESS from{NET_FAMILY_IP, 40000, source, {}, {}, 0};
        int slot = takeServerSlot(netMakeDetachedHandle(&from));
        if (slot < 0) return -1;
        ANNOUNCEMENT announcement{};
        announcement.port = port;
        announcement.maxPlayers = 8;
        snprintf(announcement.name, sizeof announcement.name, "%s", name);
        announceServer(slot, announcement);
        return slot;
    }
    std::string addOf(int slot) {
        uint8_t message[PEER_MESSAGE_MAX];
        int length = buildPeerMessage(slot, PEER_MSG_SERVER, message);
        return std::string(reinterpret_cast<char*>(message), static_cast<size_t>(length));
    }
};

const uint32_t LAN_GAME = ipOf("10.2.0.5");
const uint32_t PUBLIC = ipOf("198.51.100.9");

TEST_F(AddressMapPeers, ANewMapMovesAListedServerAndThePeersHearIt) {
    int fd = connectFakePeer(0, "127.0.46.1", PORT_SERVERNET);
    ASSERT_GE(fd, 0);
    pollPeers();  // the sync, empty
    int slot = announceFrom(LAN_GAME, 7000, "Lan");
    ASSERT_GE(slot, 0);
    std::string added = addOf(slot);
    EXPECT_EQ(added.substr(2, 6), removeMessage(LAN_GAME, 7000).substr(2, 6));
    EXPECT_EQ(readExactly(fd, added.size(), 2000), added);
    uint32_t generation = listGeneration;
    SERVICE_STATS before = serviceStats;

    applyAddressMap(mapOf({{ipOf("10.2.0.0"), 16, PUBLIC}}));
    EXPECT_EQ(findServer(PUBLIC, 7000), slot);
    EXPECT_EQ(findServer(LAN_GAME, 7000), -1);
    EXPECT_TRUE(isLocal(slot));
    EXPECT_EQ(serverTable.sourceIp[slot], LAN_GAME);
    EXPECT_EQ(listGeneration, generation + 2);
    EXPECT_EQ(serviceStats.openConnections, before.openConnections);
    EXPECT_EQ(periodStats.periodServerLeaves, 0u);
    std::string moved = removeMessage(LAN_GAME, 7000) + addOf(slot);
    EXPECT_EQ(addOf(slot).substr(2, 4), std::string("\x09\x64\x33\xC6", 4));
    EXPECT_EQ(readExactly(fd, moved.size(), 2000), moved);

    // The same map again moves nothing; the empty one moves it back.
    applyAddressMap(mapOf({{ipOf("10.2.0.0"), 16, PUBLIC}}));
    EXPECT_EQ(listGeneration, generation + 2);
    applyAddressMap(ADDRESS_MAP{});
    EXPECT_EQ(findServer(LAN_GAME, 7000), slot);
    moved = removeMessage(PUBLIC, 7000) + addOf(slot);
    EXPECT_EQ(readExactly(fd, moved.size(), 2000), moved);
    pollPeers();
    EXPECT_EQ(takeReceived(0), "");

    // A game server that announces under a map goes out mapped at once.
    applyAddressMap(mapOf({{ipOf("10.2.0.0"), 16, PUBLIC}}));
    readExactly(fd, moved.size(), 2000);
    int second = announceFrom(ipOf("10.2.0.6"), 7001, "Second");
    ASSERT_EQ(serverTable.ip[second], PUBLIC);
    EXPECT_EQ(readExactly(fd, addOf(second).size(), 2000), addOf(second));
}

// Servers that trade addresses both stay listed; a peer's copy that waited
// behind the address a server left is listed; one that is in the way of
// the new address waits behind the local server.
TEST_F(AddressMapPeers, MovingServersTradeAddressesAndTheCopiesBehindThemFollow) {
    const uint32_t x = ipOf("198.51.100.1");
    const uint32_t y = ipOf("198.51.100.2");
    const uint32_t z = ipOf("198.51.100.3");
    applyAddressMap(mapOf({{ipOf("10.3.0.1"), 32, x}, {ipOf("10.3.0.2"), 32, y}}));
    int a = announceFrom(ipOf("10.3.0.1"), 7000, "A");
    int b = announceFrom(ipOf("10.3.0.2"), 7000, "B");
    ASSERT_GE(connectFakePeer(0, "127.0.46.2", PORT_SERVERNET), 0);
    sendFromPeer(0, addMessage(x, 7000, 0, "v1.1", 0, 1, 8, "copy of X") +
                        addMessage(z, 7000, 0, "v1.1", 0, 1, 8, "copy of Z"));
    pollPeers();
    EXPECT_EQ(countWaitingCopies(), 1);
    int copyOfZ = findServer(z, 7000);
    ASSERT_GE(copyOfZ, 0);
    EXPECT_FALSE(isLocal(copyOfZ));

    applyAddressMap(mapOf({{ipOf("10.3.0.1"), 32, y}, {ipOf("10.3.0.2"), 32, z}}));
    EXPECT_EQ(findServer(y, 7000), a);
    EXPECT_EQ(findNextServer(a), -1);
    EXPECT_EQ(findServer(z, 7000), b);
    EXPECT_EQ(findNextServer(b), -1);
    int copyOfX = findServer(x, 7000);
    ASSERT_GE(copyOfX, 0);
    EXPECT_STREQ(serverTable.name[copyOfX], "copy of X");
    EXPECT_EQ(countWaitingCopies(), 1) << "the copy of Z waits behind B";
    EXPECT_EQ(serverTable.waitingPort[a], 0);
    EXPECT_EQ(serverTable.waitingPort[b], 0);

    // Both onto one address: the lower slot is listed, the other waits.
    applyAddressMap(mapOf({{ipOf("10.3.0.0"), 24, x}}));
    EXPECT_EQ(findServer(x, 7000), a);
    EXPECT_EQ(findNextServer(a), -1);
    EXPECT_EQ(serverTable.waitingPort[b], 7000);
    EXPECT_EQ(countWaitingCopies(), 1) << "the copy of X waits behind A; Z's is listed";
    EXPECT_GE(findServer(z, 7000), 0);
    EXPECT_FALSE(isLocal(findServer(z, 7000)));
    removeServer(a);
    EXPECT_EQ(findServer(x, 7000), b);
    EXPECT_TRUE(isLocal(b));
}

}  // namespace
