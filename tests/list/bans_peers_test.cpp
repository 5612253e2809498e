// Bans while the service runs, with fake peers and game servers on real
// sockets: putting a list in force closes the registrations of a banned
// source (told to the peers as gone) and drops the mirrored entries of a
// banned address, later ones are not stored, new connections from a banned
// address are closed at accept without a byte, and a peer inside a banned
// range keeps its link and may link anew.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/peer_fixture.h"
#include "support/qrtest.h"

namespace {

class Bans : public PeerLink {
protected:
    void SetUp() override {
        PeerLink::SetUp();
        netSetBans({}, {});
    }
    void TearDown() override {
        for (NET_HANDLE* listener : listeners_)
            if (listener) netClose(listener);
        for (int fd : games_) close(fd);
        netSetBans({}, {});
        PeerLink::TearDown();
        netSetBanExempt(nullptr, 0);
    }
    NET_HANDLE* listen(const std::string& ip, uint16_t port, NET_HANDLER handler) {
        NET_ADDRESS address{NET_FAMILY_IP, port, ipOf(ip), {}, {}, 0};
        NET_HANDLE* listener = netListenStream(&address, handler);
        EXPECT_NE(listener, nullptr);
        listeners_.push_back(listener);
        return listener;
    }
    // A game server from source, announced and in the table.
    int announce(const std::string& source, uint16_t port, const char* name) {
        int fd = connectFrom(source, HERE, REGISTER_PORT);
        EXPECT_GE(fd, 0);
        games_.push_back(fd);
        EXPECT_TRUE(sendAll(fd, makeAnnouncement(port, name, 1, 8, 0x02, "21")));
        EXPECT_TRUE(acceptUntil([&] {
            pollServers();
            return findServer(ipOf(source), port) >= 0;
        }));
        return fd;
    }
    static BAN_LIST bansOf(const char* text) {
        BAN_LIST bans;
        std::string problem;
        FILE* file = fmemopen(const_cast<char*>(text), strlen(text), "r");
        EXPECT_TRUE(readBannedStream(file, "Banned.txt", &bans, &problem)) << problem;
        fclose(file);
        return bans;
    }
    // Ends without a byte: the orderly end of stream, nothing before it.
    static void expectClosedWithoutAByte(int fd) {
        ASSERT_GE(fd, 0);
        STREAM_READ read = readToTheEnd(fd, 5000);
        EXPECT_TRUE(read.clean) << read.end;
        EXPECT_EQ(read.bytes, "");
    }

    // Each test listens on an address of its own.
    std::string HERE;
    static constexpr uint16_t REGISTER_PORT = 20054;
    static constexpr uint16_t PEERS_PORT = 20056;
    std::vector<NET_HANDLE*> listeners_;
    std::vector<int> games_;
};

}  // namespace

TEST_F(Bans, ApplyingClosesRegistrationsAndDropsMirroredEntries) {
    HERE = "127.0.33.1";
    listen(HERE, REGISTER_PORT, onServerConnection);
    int peer = connectFakePeer(0, "127.0.33.40", PORT_SERVERNET);
    ASSERT_GE(peer, 0);
    int doomed = announce("127.0.33.81", 7000, "Fake");
    int kept = announce("127.0.34.82", 7000, "Real");
    sendFromPeer(0, addMessage(ipOf("203.0.113.5"), 7100, 0x02, "21\0\0", 0, 1, 8, "Fake mirror") +
                        addMessage(ipOf("192.0.2.5"), 7100, 0x02, "21\0\0", 0, 1, 8, "Real mirror"));
    pollPeers();
    ASSERT_GE(findServer(ipOf("203.0.113.5"), 7100), 0);
    ASSERT_GE(findServer(ipOf("192.0.2.5"), 7100), 0);
    takeReceived(0);

    // The peer's own address lies in the range too.
    applyBans(bansOf("127.0.33.0/24\n203.0.113.5 ; fakes\n"));
    expectClosedWithoutAByte(doomed);
    EXPECT_EQ(findServer(ipOf("127.0.33.81"), 7000), -1);
    EXPECT_GE(findServer(ipOf("127.0.34.82"), 7000), 0);
    EXPECT_EQ(findServer(ipOf("203.0.113.5"), 7100), -1);
    EXPECT_GE(findServer(ipOf("192.0.2.5"), 7100), 0);
    std::string told;
    EXPECT_TRUE(waitUntil([&] {
        pollPeers();
        told += takeReceived(0);
        return told.find(removeMessage(ipOf("127.0.33.81"), 7000)) != std::string::npos;
    })) << "the peers hear that the banned game server is gone";
    ASSERT_NE(peerTable[0].connection, nullptr);
    EXPECT_FALSE(netIsClosed(peerTable[0].connection));

    // The peer's next full sync brings the banned one again: not stored.
    sendFromPeer(0, addMessage(ipOf("203.0.113.5"), 7100, 0x02, "21\0\0", 0, 1, 8, "Fake mirror"));
    pollPeers();
    EXPECT_EQ(findServer(ipOf("203.0.113.5"), 7100), -1);
    EXPECT_EQ(countPeerEntries(ipOf("127.0.33.40")), 1);

    // It comes back, and its registrations are refused at accept.
    int again = connectFrom("127.0.33.81", HERE, REGISTER_PORT);
    expectClosedWithoutAByte(again);
    close(again);
    for (int i = 0; i < 5; i++) {
        netPollAccepts();
        pollServers();
    }
    EXPECT_EQ(findServer(ipOf("127.0.33.81"), 7000), -1);
    EXPECT_EQ(serviceStats.openConnections, 1u);
    char bytes;
    EXPECT_EQ(recv(kept, &bytes, 1, MSG_DONTWAIT), -1) << "the other game server is still connected";
}

TEST_F(Bans, LiftingLetsNewConnectionsAndEntriesIn) {
    HERE = "127.0.33.2";
    listen(HERE, REGISTER_PORT, onServerConnection);
    applyBans(bansOf("127.0.33.81\n"));
    expectClosedWithoutAByte(connectFrom("127.0.33.81", HERE, REGISTER_PORT));
    applyBans(bansOf("; lifted\n"));
    announce("127.0.33.81", 7000, "Back");
    EXPECT_GE(findServer(ipOf("127.0.33.81"), 7000), 0);
}

TEST_F(Bans, APeerInsideABannedRangeMayLinkAStrangerThereMayNot) {
    HERE = "127.0.33.3";
    listen(HERE, PEERS_PORT, onPeerConnection);
    peerCount = 2;
    strcpy(peerTable[0].host, HERE.c_str());
    peerTable[0].address = NET_ADDRESS{NET_FAMILY_IP, PORT_SERVERNET, ipOf(HERE), {}, {}, 0};
    peerTable[0].isSelf = true;
    strcpy(peerTable[1].host, "127.0.33.42");
    peerTable[1].address = NET_ADDRESS{NET_FAMILY_IP, PORT_SERVERNET, ipOf("127.0.33.42"), {}, {}, 0};
    applyBans(bansOf("127.0.33.0/24\n"));
    pollPeers();  // tells the layer who the peers are

    int stranger = connectFrom("127.0.33.43", HERE, PEERS_PORT);
    int linked = connectFrom("127.0.33.42", HERE, PEERS_PORT);
    ASSERT_GE(linked, 0);
    ASSERT_TRUE(acceptUntil([&] { return peerTable[1].connection != nullptr; }));
    expectClosedWithoutAByte(stranger);  // not even the stranger's text
    close(stranger);
    ASSERT_TRUE(sendAll(linked, addMessage(ipOf("192.0.2.7"), 7000, 0x02, "21\0\0", 0, 1, 8, "Via the peer")));
    ASSERT_TRUE(waitUntil([&] {
        pollPeers();
        return findServer(ipOf("192.0.2.7"), 7000) >= 0;
    }));
    EXPECT_EQ(strangersRefused, 0u);

    // Named by its exact address it is banned all the same.
    applyBans(bansOf("127.0.33.0/24\n127.0.33.42/32\n"));
    int refused = connectFrom("127.0.33.42", HERE, PEERS_PORT);
    expectClosedWithoutAByte(refused);
    close(refused);
    close(linked);
}

TEST_F(Bans, RefusalsAreCountedByPortAndKeptForTheLog) {
    HERE = "127.0.33.4";
    NET_HANDLE* listener = listen(HERE, REGISTER_PORT, onServerConnection);
    ASSERT_NE(listener, nullptr);
    NET_BAN_HIT hits[NET_BAN_HITS_KEPT];
    uint64_t missed = 0;
    netTakeBanHits(hits, NET_BAN_HITS_KEPT, &missed);
    auto countOn = [](uint16_t port) {
        NET_BAN_COUNT counts[64];
        int count = netBanCounts(counts, 64);
        for (int i = 0; i < count; i++)
            if (counts[i].port == port) return static_cast<int64_t>(counts[i].refused);
        return int64_t{-1};
    };
    int64_t before = countOn(REGISTER_PORT);
    EXPECT_GE(before, 0) << "the port is counted from its listen on";
    applyBans(bansOf("127.0.33.90/31\n"));
    for (const char* source : {"127.0.33.90", "127.0.33.91", "127.0.33.92"}) {
        int fd = connectFrom(source, HERE, REGISTER_PORT);
        ASSERT_GE(fd, 0);
        games_.push_back(fd);
    }
    expectClosedWithoutAByte(games_[0]);
    expectClosedWithoutAByte(games_[1]);
    EXPECT_EQ(countOn(REGISTER_PORT), before + 2);
    int taken = netTakeBanHits(hits, NET_BAN_HITS_KEPT, &missed);
    ASSERT_EQ(taken, 2);
    EXPECT_EQ(missed, 0u);
    EXPECT_EQ(hits[0].port, REGISTER_PORT);
    EXPECT_EQ(hits[0].ip, ipOf("127.0.33.90"));
    EXPECT_EQ(hits[1].ip, ipOf("127.0.33.91"));
    EXPECT_EQ(netTakeBanHits(hits, NET_BAN_HITS_KEPT, &missed), 0);
    EXPECT_TRUE(acceptUntil([] { return serviceStats.openConnections == 1; })) << "the third is served";
}
