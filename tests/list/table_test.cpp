// The server table's operations and the counters they move.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "service/service.h"
#include "stats/stats.h"
#include "support/list_fixture.h"
#include "support/qrtest.h"
#include "list/list_testing.h"

namespace {

// The tests write to the table directly as well as through its operations, so a reset on both
// sides keeps such made-up states from reaching the next test.
class ServerTable : public ::testing::Test {
protected:
    void SetUp() override { resetListService(); }
    void TearDown() override { resetListService(); }
};

TEST_F(ServerTable, FindServerReturnsLowestMatchingSlotInUse) {
    int first = addMirrored(ipv4(10, 0, 0, 1), 7000, "a");
    int second = addMirrored(ipv4(10, 0, 0, 1), 7000, "b");
    addMirrored(ipv4(10, 0, 0, 2), 7000, "c");
    ASSERT_LT(first, second);
    EXPECT_EQ(findServer(ipv4(10, 0, 0, 1), 7000), first);
    // The address is in the table, but with another port. Both must match.
    EXPECT_EQ(findServer(ipv4(10, 0, 0, 2), 7001), -1);
    removeServer(first);
    EXPECT_EQ(findServer(ipv4(10, 0, 0, 1), 7000), second);
    // A connected slot that has not announced matches port 0 with the ip it holds.
    int connected = addConnection(ipv4(10, 0, 0, 9));
    // Taking a slot does not store the connection's address in the table; the announcement does
    // that. The test sets it by hand to have something to find.
    setServerKey(connected, ipv4(10, 0, 0, 9), 0);
    EXPECT_EQ(findServer(ipv4(10, 0, 0, 9), 0), connected);
}

TEST_F(ServerTable, SetPlayerCountCountsJoinsAndLeaves) {
    // The cases cover a rise, a fall, no change and both ends of the 8-bit range. The difference
    // is counted on one side only: 255 to 0 is 255 leaves and no joins.
    struct CASE {
        uint8_t from, to;
        uint32_t joins, leaves;
    } cases[] = {{3, 7, 4, 0}, {7, 2, 0, 5}, {5, 5, 0, 0}, {0, 255, 255, 0}, {255, 0, 0, 255}};
    int slot = addMirrored(ipv4(1, 2, 3, 4), 1, "x");
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from) << " -> " << int(c.to));
        // Written directly, so that reaching the starting count moves no counter. The period
        // counters are cleared after it for each case.
        writableServerTable.players[slot] = c.from;
        periodStats = PERIOD_STATS{};
        uint32_t generation = listGeneration;
        setPlayerCount(slot, c.to, false);
        EXPECT_EQ(serverTable.players[slot], c.to);
        EXPECT_EQ(periodStats.periodJoins, c.joins);
        EXPECT_EQ(periodStats.periodLeaves, c.leaves);
        // Player counts are not part of the list packet, so changing one must not make it be built
        // again.
        EXPECT_EQ(listGeneration, generation);
    }
}

// Each kind of slot, removed: which counters move and what is left behind.
TEST_F(ServerTable, RemoveServerMovesTheCountersOfEachKindOfSlot) {
    struct CASE {
        const char* kind;
        bool local;
        uint16_t port;  // 0: never announced
        int openDelta, mirroredDelta, generationDelta;
    } cases[] = {
        {"local announced", true, 7000, -1, 0, 1},
        {"local not announced", true, 0, -1, 0, 0},
        {"mirrored", false, 7000, 0, -1, 1},
        {"mirrored with port 0", false, 0, 0, -1, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.kind);
        // Every case needs a fresh service, since the period counters are compared with fixed
        // values and not with a copy taken before.
        resetListService();
        int slot = c.local ? addConnection(ipv4(10, 1, 1, 1)) : addMirrored(ipv4(10, 1, 1, 1), c.port, "m", 3);
        // The port is set directly, so a slot can be given any kind without an announcement. A
        // local slot with a port counts as announced, and a mirrored one can be given port 0.
        setServerKey(slot, ipv4(10, 1, 1, 1), c.port);
        writableServerTable.players[slot] = 4;
        writableServerTable.maxPlayers[slot] = 8;
        writableServerTable.flags[slot] = 5;
        memcpy(writableServerTable.version[slot], "21\0\0", 4);
        strcpy(writableServerTable.name[slot], "gone");
        // Both copies are taken after the slot is prepared, so the differences below come from
        // removeServer alone.
        SERVICE_STATS before = serviceStats;
        uint32_t generation = listGeneration;
        removeServer(slot);
        // The counters are unsigned, so a drop from 1 to 0 first gives a very large number; the
        // conversion to int turns it into the -1 of the table.
        EXPECT_EQ(int(serviceStats.openConnections - before.openConnections), c.openDelta);
        EXPECT_EQ(int(serviceStats.mirroredServers - before.mirroredServers), c.mirroredDelta);
        // The generation moves only for an entry with a port. One with port 0 was not in the list
        // packet, so removing it leaves the cached packet right.
        EXPECT_EQ(int(listGeneration - generation), c.generationDelta);
        EXPECT_EQ(periodStats.periodServerLeaves, 1u);
        EXPECT_EQ(periodStats.periodLeaves, 0u) << "a removed server's players are not counted as leaving";
        EXPECT_FALSE(serverTable.inUse[slot]);
        EXPECT_EQ(serverTable.connection[slot], nullptr);
        EXPECT_EQ(serverTable.origin[slot], -1);
        // Port and name are cleared at once, which takes the slot out of whatever goes by them.
        // Code that reads the other fields must check inUse first, as they still show the old
        // server.
        EXPECT_EQ(serverTable.port[slot], 0);
        EXPECT_EQ(serverTable.name[slot][0], '\0');
        // The rest stays until the slot is reused.
        EXPECT_EQ(serverTable.players[slot], 4);
        EXPECT_EQ(serverTable.maxPlayers[slot], 8);
        EXPECT_EQ(serverTable.flags[slot], 5);
        EXPECT_EQ(serverTable.ip[slot], ipv4(10, 1, 1, 1));
        EXPECT_EQ(serverTable.joinTime[slot], TEST_NOW);
        EXPECT_EQ(memcmp(serverTable.version[slot], "21", 2), 0);
        EXPECT_EQ(serviceStats.totalErrors, 0u) << "closing the connection must succeed";
    }
}

TEST_F(ServerTable, RemoveServerOnAFreeSlotChangesNothing) {
    SERVICE_STATS before = serviceStats;
    // In a table just reset every slot is free. The whole statistics block is compared, so no
    // counter may move, and a second removal of the same slot does no harm.
    removeServer(17);
    EXPECT_EQ(memcmp(&before, &serviceStats, sizeof before), 0);
    EXPECT_EQ(periodStats.periodServerLeaves, 0u);
    EXPECT_EQ(listGeneration, 0u);
}

TEST_F(ServerTable, TakeSlotResetsTheSlotButKeepsPreviousAddressFlagsAndVersion) {
    int slot = addMirrored(ipv4(9, 9, 9, 9), 9, "previous");
    // The old values differ from those of a new slot, so the test can tell a field that was reset
    // (players, joinTime) from one that was left alone (flags).
    writableServerTable.flags[slot] = 6;
    writableServerTable.players[slot] = 3;
    writableServerTable.joinTime[slot] = 5;
    memcpy(writableServerTable.version[slot], "99\0\0", 4);
    removeServer(slot);
    SERVICE_STATS before = serviceStats;
    int taken = addConnection(ipv4(1, 1, 1, 1));
    ASSERT_EQ(taken, slot) << "the lowest free slot is taken";
    EXPECT_TRUE(serverTable.inUse[taken]);
    EXPECT_NE(serverTable.connection[taken], nullptr);
    EXPECT_EQ(serverTable.joinTime[taken], TEST_NOW);
    EXPECT_EQ(serverTable.origin[taken], -1);
    EXPECT_EQ(serverTable.port[taken], 0);
    EXPECT_EQ(serverTable.players[taken], 0);
    EXPECT_EQ(serverTable.ip[taken], ipv4(9, 9, 9, 9));
    EXPECT_EQ(serverTable.flags[taken], 6);
    EXPECT_EQ(serviceStats.openConnections, before.openConnections + 1);
    EXPECT_EQ(serviceStats.dynamicConnections, before.dynamicConnections + 1);
    EXPECT_EQ(periodStats.periodServerJoins, 1u);
    // One step for adding the mirrored entry and one for removing it.
    EXPECT_EQ(listGeneration, 2u) << "a connection alone does not change the directory";
}

TEST_F(ServerTable, CountGameByTypeBits) {
    struct CASE {
        uint8_t flags;
        // A pointer to member, so each case names the counter it expects and one loop can check
        // them all.
        uint32_t SERVICE_STATS::*counter;
    } cases[] = {{0x00, &SERVICE_STATS::gamesUnknown}, {0x03, &SERVICE_STATS::gamesBattle},
                 {0x04, &SERVICE_STATS::gamesTreasure}, {0xFE, &SERVICE_STATS::gamesCtf}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(int(c.flags));
        serviceStats = SERVICE_STATS{};
        countGame(c.flags);
        EXPECT_EQ(serviceStats.*c.counter, 1u);
        // The sum proves that no second counter moved, even for flags such as 0xFE with many bits
        // set.
        EXPECT_EQ(serviceStats.gamesUnknown + serviceStats.gamesBattle + serviceStats.gamesTreasure +
                      serviceStats.gamesCtf,
                  1u);
    }
}

// A restart: local entries go with their counters, mirrored entries stay.
TEST_F(ServerTable, CloseAllRemovesLocalEntriesAndKeepsMirrored) {
    int local = addConnection(ipv4(10, 0, 0, 1));
    setServerKey(local, ipv4(10, 0, 0, 1), 7000);
    int unannounced = addConnection(ipv4(10, 0, 0, 2));
    int mirrored = addMirrored(ipv4(10, 0, 0, 3), 7001, "mirror");
    uint32_t generation = listGeneration;
    closeAll();
    EXPECT_FALSE(serverTable.inUse[local]);
    EXPECT_FALSE(serverTable.inUse[unannounced]);
    EXPECT_TRUE(serverTable.inUse[mirrored]);
    EXPECT_EQ(serviceStats.openConnections, 0u);
    EXPECT_EQ(serviceStats.mirroredServers, 1u);
    EXPECT_EQ(periodStats.periodServerLeaves, 2u);
    // One step for two removals: only the local entry with a port was in the directory.
    EXPECT_EQ(listGeneration, generation + 1);
    // Already stopped: nothing more happens.
    closeAll();
    // The second call finds no local entry, so it counts no departure twice.
    EXPECT_EQ(periodStats.periodServerLeaves, 2u);
    EXPECT_TRUE(serverTable.inUse[mirrored]);
}

// The entry events, as a subscriber sees them: what happened, what changed,
// whether the entry is local, who made the change, and a removal told with
// the entry's fields still in place and its counters already moved.
struct SEEN_EVENT {
    int slot;
    ENTRY_EVENT_KIND kind;
    uint8_t changed;
    bool local;
    bool fromPeer;
    uint16_t port;
    uint32_t openConnections;
    // Compares all fields in order, so a field added to the struct becomes part of the comparison
    // by itself.
    bool operator==(const SEEN_EVENT&) const = default;
};
// The subscriber is a plain function with no place for data of its own, so what it records goes
// here. It is cleared before use because it outlives a test.
static std::vector<SEEN_EVENT> seenEvents;

static void recordEvent(const ENTRY_EVENT& event) {
    // Port and connection count are read during the call and not afterwards. For a removal this
    // catches the moment at which the port is still set and the count has already dropped.
    seenEvents.push_back({event.slot, event.kind, event.changed, event.local, event.fromPeer,
                          serverTable.port[event.slot], serviceStats.openConnections});
}

TEST_F(ServerTable, EntryEventsTellWhatHappenedToWhichEntry) {
    unsubscribeEntryEvents(servernetOnEntryEvent);  // no peers: only the recorder listens
    ASSERT_TRUE(subscribeEntryEvents(recordEvent));
    seenEvents.clear();
    int local = addConnection(ipv4(10, 0, 0, 1));
    EXPECT_TRUE(seenEvents.empty());  // connected, not announced yet
    feed(local, makeAnnouncement(7000, "Local", 1, 8, 0, "abcd"));
    // The first poll takes the announcement and the second the update, which keeps them apart as
    // an addition and a change.
    pollServers();
    feed(local, std::string("\x00\x03", 2));
    pollServers();
    PEER_SERVER server{ipv4(10, 0, 0, 2), 7001, 0, {'a', 'b', 'c', 'd'}, 5, 2, 8, "Mirror"};
    int mirrored = storeMirroredEntry(0, 0x0A000001, server);
    storeMirroredEntry(0, 0x0A000001, server);  // nothing new: no event
    // Two fields change before one store, so a single event must carry both bits. The entry is
    // found again by its address and port and keeps its slot.
    server.players = 4;
    strcpy(server.name, "Mirror two");
    storeMirroredEntry(0, 0x0A000001, server);
    // The last argument says that a peer made the change, and it arrives in the event as fromPeer.
    setPlayerCount(mirrored, 6, true);
    removeServer(local);
    // Removed by a direct call and not by a peer, so fromPeer is false although the entry is
    // mirrored. The connection count stays at 0, since a mirrored entry never held one.
    removeServer(mirrored);
    unsubscribeEntryEvents(recordEvent);
    const std::vector<SEEN_EVENT> expected = {
        {local, ENTRY_ADDED, 0, true, false, 7000, 1},
        {local, ENTRY_CHANGED, ENTRY_PLAYERS, true, false, 7000, 1},
        {mirrored, ENTRY_ADDED, 0, false, true, 7001, 1},
        {mirrored, ENTRY_CHANGED, ENTRY_PLAYERS | ENTRY_NAME, false, true, 7001, 1},
        {mirrored, ENTRY_CHANGED, ENTRY_PLAYERS, false, true, 7001, 1},
        {local, ENTRY_REMOVED, 0, true, false, 7000, 0},
        {mirrored, ENTRY_REMOVED, 0, false, false, 7001, 0},
    };
    // Stops here on a missing or extra event, before the loop uses the same index on both lists.
    ASSERT_EQ(seenEvents.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seenEvents[i] == expected[i]);
    }
}

}  // namespace
