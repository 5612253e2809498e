// The server table's index against plain scans of the table's own fields:
// long random sequences of the operations that take, announce, mirror and
// free slots, and the cases where the lowest slot is easy to get wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <unordered_map>
#include <vector>

#include "support/list_fixture.h"
#include "support/qrtest.h"
#include "servernet/servernet.h"
#include "service/service.h"
#include "service/service_testing.h"
#include "net/net_testing.h"

namespace {

int scanFind(uint32_t ip, uint16_t port) {
    for (int slot = 0; slot < MAX_SERVERS; slot++)
        if (serverTable.inUse[slot] && serverTable.ip[slot] == ip && serverTable.port[slot] == port)
            return slot;
    return -1;
}

int scanFree() {
    for (int slot = 0; slot < MAX_SERVERS; slot++)
        if (!serverTable.inUse[slot]) return slot;
    return -1;
}

uint64_t keyOf(uint32_t ip, uint16_t port) { return static_cast<uint64_t>(ip) << 16 | port; }

// Every key of every slot in use, and the free slot, against one scan.
void expectIndexMatchesTable() {
    std::unordered_map<uint64_t, int> lowest;
    for (int slot = 0; slot < MAX_SERVERS; slot++)
        if (serverTable.inUse[slot]) lowest.emplace(keyOf(serverTable.ip[slot], serverTable.port[slot]), slot);
    for (const auto& [key, slot] : lowest)
        ASSERT_EQ(findServer(static_cast<uint32_t>(key >> 16), static_cast<uint16_t>(key)), slot)
            << "key " << std::hex << key;
    ASSERT_EQ(findFreeServerSlot(), scanFree());
}

// An add message as a peer sends it, with a one-character name.
void applyAdd(uint32_t ip, uint16_t port) {
    uint8_t body[PEER_SERVER_MIN + 1] = {};
    for (int i = 0; i < 4; i++) body[i] = static_cast<uint8_t>(ip >> (8 * i));
    body[4] = static_cast<uint8_t>(port);
    body[5] = static_cast<uint8_t>(port >> 8);
    body[PEER_SERVER_FIXED] = 'm';
    applyPeerMessage(0, PEER_MSG_SERVER, body, sizeof body);
}

void applyRemove(uint32_t ip, uint16_t port) {
    uint8_t body[PEER_REMOVE_SIZE] = {};
    for (int i = 0; i < 4; i++) body[i] = static_cast<uint8_t>(ip >> (8 * i));
    body[4] = static_cast<uint8_t>(port);
    body[5] = static_cast<uint8_t>(port >> 8);
    applyPeerMessage(0, PEER_MSG_REMOVE, body, sizeof body);
}

void announce(int slot, uint16_t port) {
    feed(slot, makeAnnouncement(port, "g", 1, 8, 0, "21"));
    pollServers();
}

void closeLocalConnections() {
    for (int slot = 0; slot < MAX_SERVERS; slot++)
        if (serverTable.connection[slot]) removeServer(slot);
}

class ServerIndex : public ::testing::Test {
protected:
    void SetUp() override { resetListService(); }
    void TearDown() override { resetListService(); }
};

// Random operations drawn from a pool of keys; a few keys with few ports
// make duplicates and port-0 slots common, many keys fill the hash.
struct RANDOM_RUN {
    const char* name;
    int ips;
    int ports;        // port i is 7000 + i, except i = 0: port 0
    int prefill;      // slots filled with mirrored entries first
    int operations;
    // How often each operation of the switch below is drawn.
    int weights[7];
};

void PrintTo(const RANDOM_RUN& run, std::ostream* out) { *out << run.name; }

class ServerIndexRandom : public ServerIndex, public ::testing::WithParamInterface<RANDOM_RUN> {};

TEST_P(ServerIndexRandom, AnswersLikeAScanAfterEveryOperation) {
    const RANDOM_RUN& run = GetParam();
    std::mt19937 random(20261218);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto randomIp = [&] {
        uint32_t n = static_cast<uint32_t>(pick(run.ips));
        return ipv4(10, 0, n >> 8, n & 255);
    };
    auto randomPort = [&] {
        int i = pick(run.ports);
        return static_cast<uint16_t>(i == 0 ? 0 : 7000 + i);
    };
    auto randomUsedSlot = [&] {
        int start = pick(MAX_SERVERS);
        for (int i = 0; i < MAX_SERVERS; i++) {
            int slot = (start + i) % MAX_SERVERS;
            if (serverTable.inUse[slot]) return slot;
        }
        return -1;
    };
    std::discrete_distribution<int> operation(std::begin(run.weights), std::end(run.weights));
    auto slotsInUse = [] {
        int count = 0;
        for (int slot = 0; slot < MAX_SERVERS; slot++) count += serverTable.inUse[slot];
        return count;
    };
    while (slotsInUse() < run.prefill) applyAdd(randomIp(), randomPort());
    ASSERT_NO_FATAL_FAILURE(expectIndexMatchesTable());

    for (int step = 0; step < run.operations; step++) {
        uint32_t ip = randomIp();
        uint16_t port = randomPort();
        int slot = randomUsedSlot();
        switch (operation(random)) {
        case 0: addConnection(ip); break;
        case 1:  // an announcement, again for a slot that announced port 0
            if (slot >= 0 && serverTable.connection[slot] && serverTable.port[slot] == 0) announce(slot, port);
            break;
        case 2: applyAdd(ip, port); break;
        case 3:  // an add for a key already held: updated in place
            if (slot >= 0) applyAdd(serverTable.ip[slot], serverTable.port[slot]);
            break;
        case 4: applyRemove(ip, port); break;
        case 5:
            if (slot >= 0) removeServer(slot);
            break;
        case 6: removeServer(pick(MAX_SERVERS)); break;
        }
        SCOPED_TRACE(testing::Message() << "step " << step);
        ASSERT_EQ(findServer(ip, port), scanFind(ip, port));
        ASSERT_EQ(findFreeServerSlot(), scanFree());
        if (slot >= 0) {
            ASSERT_EQ(findServer(serverTable.ip[slot], serverTable.port[slot]),
                      scanFind(serverTable.ip[slot], serverTable.port[slot]));
        }
        if (step % 256 == 0) {
            ASSERT_NO_FATAL_FAILURE(expectIndexMatchesTable());
        }
    }
    ASSERT_NO_FATAL_FAILURE(expectIndexMatchesTable());
    closeLocalConnections();
    ASSERT_NO_FATAL_FAILURE(expectIndexMatchesTable());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ServerIndexRandom,
    ::testing::Values(RANDOM_RUN{"FewKeysManyDuplicates", 3, 3, 0, 20000, {1, 1, 1, 1, 1, 1, 1}},
                      RANDOM_RUN{"ManyKeysNearlyFull", 4096, 4, 8150, 10000, {3, 1, 3, 1, 1, 1, 1}},
                      RANDOM_RUN{"ManyKeysChurn", 65536, 2, 3000, 10000, {1, 1, 1, 1, 1, 1, 1}}),
    [](const testing::TestParamInfo<RANDOM_RUN>& info) { return std::string(info.param.name); });

// Slots sharing a key: the lowest wins wherever it was inserted, and the
// next one is found as soon as it goes.
TEST_F(ServerIndex, SharedKeyKeepsTheLowestSlotFirst) {
    const uint32_t ip = ipv4(10, 3, 0, 1);
    for (int i = 0; i < 6; i++) addMirrored(ipv4(10, 3, 1, static_cast<uint32_t>(i)), 1, "filler");
    // Slots 1, 3 and 5 take the shared key, out of order.
    struct { int slot; int expectedFirst; } steps[] = {{3, 3}, {5, 3}, {1, 1}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.slot);
        setServerKey(s.slot, ip, 7000);
        EXPECT_EQ(findServer(ip, 7000), s.expectedFirst);
    }
    removeServer(3);  // the middle one
    EXPECT_EQ(findServer(ip, 7000), 1);
    removeServer(1);
    EXPECT_EQ(findServer(ip, 7000), 5);
    setServerKey(5, ip, 7001);  // moved to another key
    EXPECT_EQ(findServer(ip, 7000), -1);
    EXPECT_EQ(findServer(ip, 7001), 5);
    EXPECT_EQ(findFreeServerSlot(), 1);
}

// Connected slots that have not announced are found under port 0 with the
// ip they hold; announcing moves a slot to its key and the next one is
// found under port 0.
TEST_F(ServerIndex, PortZeroMatchesUnannouncedSlotsUntilTheyAnnounce) {
    const uint32_t ip = ipv4(10, 3, 0, 2);
    int first = addConnection(ip);
    int second = addConnection(ip);
    setServerKey(first, ip, 0);
    setServerKey(second, ip, 0);
    EXPECT_EQ(findServer(ip, 0), first);
    announce(first, 7000);
    EXPECT_EQ(findServer(ip, 7000), first);
    EXPECT_EQ(findServer(ip, 0), second);
    announce(second, 0);  // announcing port 0 keeps it unannounced
    EXPECT_EQ(findServer(ip, 0), second);
    // A local slot that announces the key another lists waits under port 0
    // until that one goes.
    int third = addConnection(ip);
    setServerKey(third, ip, 0);
    announce(third, 7000);
    EXPECT_EQ(findServer(ip, 7000), first);
    EXPECT_EQ(findNextServer(first), -1);
    EXPECT_EQ(findServer(ip, 0), second);
    EXPECT_EQ(findNextServer(second), third);
    removeServer(second);
    EXPECT_EQ(findServer(ip, 0), third);
    removeServer(first);
    EXPECT_EQ(findServer(ip, 7000), third);
    EXPECT_EQ(findServer(ip, 0), -1);
    // A mirrored entry with port 0 is found like any other.
    int mirrored = addMirrored(ip, 0, "m");
    EXPECT_EQ(findServer(ip, 0), mirrored);
}

// A full table: no free slot for a registration nor for a new mirrored
// entry, while an add for a key it holds still updates in place. Freed
// slots at word edges come back lowest first.
TEST_F(ServerIndex, FullTableAndFreedSlotsAtWordEdges) {
    for (int slot = 0; slot < MAX_SERVERS; slot++)
        applyAdd(ipv4(10, 4, static_cast<uint32_t>(slot >> 8), static_cast<uint32_t>(slot & 255)), 7000);
    EXPECT_EQ(findFreeServerSlot(), -1);
    EXPECT_EQ(addConnection(ipv4(10, 4, 255, 255)), -1);
    uint32_t generation = listGeneration;
    applyAdd(ipv4(10, 5, 0, 0), 7000);
    EXPECT_EQ(findServer(ipv4(10, 5, 0, 0), 7000), -1);
    EXPECT_EQ(listGeneration, generation) << "dropped";
    applyAdd(ipv4(10, 4, 0, 9), 7000);
    EXPECT_EQ(listGeneration, generation + 1) << "updated in place";
    EXPECT_EQ(findServer(ipv4(10, 4, 0, 9), 7000), 9);

    for (int slot : {MAX_SERVERS - 1, 64, 63}) {
        SCOPED_TRACE(slot);
        removeServer(slot);
        EXPECT_EQ(findFreeServerSlot(), slot);
        EXPECT_EQ(findServer(ipv4(10, 4, static_cast<uint32_t>(slot >> 8), static_cast<uint32_t>(slot & 255)), 7000), -1);
    }
    EXPECT_EQ(addConnection(ipv4(10, 4, 255, 255)), 63);
    EXPECT_EQ(addConnection(ipv4(10, 4, 255, 255)), 64);
    EXPECT_EQ(addConnection(ipv4(10, 4, 255, 255)), MAX_SERVERS - 1);
    EXPECT_EQ(addConnection(ipv4(10, 4, 255, 255)), -1);
    ASSERT_NO_FATAL_FAILURE(expectIndexMatchesTable());
}

// The service start frees every slot, and the index with it, keeping ip
// and port where they stand.
TEST_F(ServerIndex, ClearingTheTableEmptiesTheIndex) {
    addMirrored(ipv4(10, 6, 0, 1), 7000, "a");
    addMirrored(ipv4(10, 6, 0, 2), 7000, "b");
    closeLocalConnections();
    clearServerTable();
    EXPECT_EQ(findServer(ipv4(10, 6, 0, 1), 7000), -1);
    EXPECT_EQ(findFreeServerSlot(), 0);
    EXPECT_EQ(serverTable.port[1], 7000);
    markSlotUsed(1);
    EXPECT_EQ(findServer(ipv4(10, 6, 0, 2), 7000), 1);
    EXPECT_EQ(findFreeServerSlot(), 0);
}

// Resetting only the slots used since the last reset, as a fuzz target
// does after each input, leaves the table byte for byte as a whole reset
// does: keys and chains of shared keys, holes that keep their address, and
// local connections, which it closes.
TEST_F(ServerIndex, ResettingTheUsedSlotsEqualsAWholeReset) {
    static SERVER_TABLE clean;
    resetServiceState();
    memcpy(static_cast<void*>(&clean), &serverTable, sizeof clean);
    addConnection(ipv4(10, 7, 0, 1));
    addMirrored(ipv4(10, 7, 0, 2), 7000, "a");
    addMirrored(ipv4(10, 7, 0, 2), 7000, "b");
    int hole = addMirrored(ipv4(10, 7, 0, 3), 7001, "c");
    int local = addConnection(ipv4(10, 7, 0, 4));
    setServerKey(local, ipv4(10, 7, 0, 4), 27910);
    removeServer(hole);
    ASSERT_EQ(findFreeServerSlot(), hole);
    resetServiceState(local + 1);
    EXPECT_EQ(memcmp(&clean, &serverTable, sizeof clean), 0);
    EXPECT_EQ(netFirstHandle(), nullptr);
    EXPECT_EQ(findServer(ipv4(10, 7, 0, 2), 7000), -1);
    EXPECT_EQ(addMirrored(ipv4(10, 7, 0, 2), 7000, "a"), 0);
}

}  // namespace
