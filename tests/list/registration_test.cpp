// Registration connections: the announcement, the updates after it, the
// full table and the keep-alive, on detached connections fed by hand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/list_fixture.h"
#include "stats/stats.h"
#include "support/qrtest.h"
#include "net/net_testing.h"

namespace {

// The table, the counters and the generations are global and outlive a test, so they are reset on
// both sides of each one. Most tests then feed bytes to a connection and call pollServers by hand,
// one call being one tick.
class Registration : public ::testing::Test {
protected:
    void SetUp() override { resetListService(); }
    void TearDown() override { resetListService(); }
};

const uint32_t GAME_IP = ipv4(192, 168, 1, 2);

// An update is two bytes, a type and a value; type 0 carries the player count. The braces build
// the string from two characters, so a value of 0 is kept as a byte.
std::string update(uint8_t type, uint8_t value) { return std::string{char(type), char(value)}; }

TEST_F(Registration, AnnouncementIsTakenOnceAll42BytesAreThere) {
    int slot = addConnection(GAME_IP);
    std::string announcement = makeAnnouncement(10052, "abc", 3, 8, 0x03, "21");
    setServerKey(slot, 0, 0);  // must come from the connection, not from a previous occupant
    // One byte short of an announcement. The poll must leave the bytes in the connection, neither
    // using nor counting them, until the last one is there.
    feed(slot, announcement.substr(0, 41));
    pollServers();
    EXPECT_EQ(serverTable.port[slot], 0);
    EXPECT_EQ(listGeneration, 0u);
    EXPECT_EQ(serviceStats.bytesIn, 0u);
    feed(slot, announcement.substr(41));
    pollServers();
    EXPECT_EQ(serverTable.port[slot], 10052);
    EXPECT_EQ(serverTable.ip[slot], GAME_IP);
    EXPECT_STREQ(serverTable.name[slot], "abc");
    EXPECT_EQ(serverTable.players[slot], 3);
    EXPECT_EQ(serverTable.maxPlayers[slot], 8);
    EXPECT_EQ(serverTable.flags[slot], 0x03);
    // The version is a field of 4 bytes padded with zeros, so all four are compared and not just
    // the text.
    EXPECT_EQ(memcmp(serverTable.version[slot], "21\0\0", 4), 0);
    EXPECT_EQ(serviceStats.bytesIn, 42u);
    EXPECT_EQ(serviceStats.gamesBattle, 1u);
    EXPECT_EQ(periodStats.periodJoins, 3u) << "players counted from 0 at accept";
    EXPECT_EQ(listGeneration, 1u);
    EXPECT_EQ(serviceStats.totalErrors, 0u);
    buildListPacket();
    EXPECT_EQ(hexBytes(builtListBody()),
              "0A 02 01 A8 C0 44 27 61 62 63");
}

TEST_F(Registration, UpdatesAfterTheAnnouncement) {
    int slot = addConnection(GAME_IP);
    // Announcement and one update in one burst: the update waits a tick.
    feed(slot, makeAnnouncement(7000, "x", 2, 8, 0, "1") + update(0, 5));
    pollServers();
    EXPECT_EQ(serverTable.players[slot], 2);
    pollServers();
    EXPECT_EQ(serverTable.players[slot], 5);
    // 42 bytes of announcement and 2 of update.
    EXPECT_EQ(serviceStats.bytesIn, 44u);

    struct CASE {
        const char* what;
        std::string bytes;
        uint8_t players;
        uint64_t bytesIn;
    } cases[] = {
        {"type 7 changes nothing", update(7, 9), 5, 2},
        {"player count down", update(0, 1), 1, 2},
        {"several at once, last wins", update(0, 6) + update(3, 0) + update(0, 4), 4, 6},
        {"an odd byte waits", std::string(1, '\0'), 4, 0},
        {"its partner completes it", std::string(1, '\x0C'), 12, 2},
    };
    // The cases run in order on one connection, each starting from the count the one before it
    // left: 5, 5, 1, 4, 4, 12. The odd byte of the fourth case is still unread when the fifth
    // sends its partner, and only then are both counted.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t bytesIn = serviceStats.bytesIn;
        uint32_t generation = listGeneration;
        feed(slot, c.bytes);
        pollServers();
        EXPECT_EQ(serverTable.players[slot], c.players);
        EXPECT_EQ(serviceStats.bytesIn - bytesIn, c.bytesIn);
        EXPECT_EQ(listGeneration, generation) << "player counts are not in the list packet";
    }
    // Joins are 2 at the announcement, then 2 to 5, 1 to 6 and 4 to 12. Leaves are 5 to 1 and 6 to
    // 4. The step through 6 shows that each count in a small burst is applied in turn, not just
    // the last.
    EXPECT_EQ(periodStats.periodJoins, 2u + 3u + 5u + 8u);
    EXPECT_EQ(periodStats.periodLeaves, 4u + 2u);
}

// Only the latest count matters: a burst far larger than a tick's share is
// skipped to its last kilobyte in one tick, whose last count is shown, and
// every byte of it is counted as read.
TEST_F(Registration, ABurstOfUpdatesIsSkippedToItsLatestCountInOneTick) {
    int slot = addConnection(GAME_IP);
    feed(slot, makeAnnouncement(7000, "x", 0, 8, 0, "1"));
    pollServers();
    std::string burst;
    for (int i = 0; i < 10000; i++) burst += update(0, static_cast<uint8_t>(i));
    feed(slot, burst);
    pollServers();
    // The count is one byte, so 9999 is stored as 9999 - 39 * 256 = 15.
    EXPECT_EQ(serverTable.players[slot], static_cast<uint8_t>(9999));
    EXPECT_EQ(netBytesReady(serverTable.connection[slot]), 0);
    // 10000 updates of 2 bytes, counted as read even though most of them were skipped, after the
    // 42 of the announcement.
    EXPECT_EQ(serviceStats.bytesIn, 42u + 20000u);
}

// All connections together read at most 16 KiB of updates a tick; those
// left over are read first in the next tick, so none waits for good, and
// an announcement is never held back by them.
TEST_F(Registration, UpdatesOfAllConnectionsShareABudgetATick) {
    constexpr int CONNECTIONS = 100;
    std::vector<int> slots;
    for (int i = 0; i < CONNECTIONS; i++) {
        int slot = addConnection(GAME_IP + static_cast<uint32_t>(i));
        feed(slot, makeAnnouncement(static_cast<uint16_t>(7000 + i), "x", 0, 8, 0, "1"));
        slots.push_back(slot);
    }
    pollServers();
    std::string burst;
    // 512 updates are 1024 bytes, so a tick's 16 KiB serves 16 connections.
    for (int i = 0; i < 512; i++) burst += update(0, 7);  // one connection's share
    for (int slot : slots) feed(slot, burst);
    pollServers();
    int read = 0;
    // Each announcement gave 0 players, so a count of 7 marks a connection whose updates have been
    // read.
    for (int slot : slots) read += serverTable.players[slot] == 7;
    EXPECT_EQ(read, 16);
    int newcomer = addConnection(GAME_IP + 1000);
    feed(newcomer, makeAnnouncement(9000, "newcomer", 0, 8, 0, "1"));
    // The second tick since the bursts. The newcomer is announced in it although most of the
    // connections before it still wait for their share.
    pollServers();
    EXPECT_EQ(serverTable.port[newcomer], 9000);
    // Five more ticks make seven: 100 connections at 16 a tick need six full ticks and one for the
    // last 4.
    for (int tick = 2; tick < 7; tick++) pollServers();
    for (int slot : slots) EXPECT_EQ(serverTable.players[slot], 7) << slot;
}

TEST_F(Registration, NameOf33BytesRunsOnIntoTheFollowingFields) {
    int slot = addConnection(GAME_IP);
    std::string announcement = makeAnnouncement(7000, std::string(33, 'N'), 'P', 'Q', 'R', "ab");
    feed(slot, announcement);
    pollServers();
    // A name of 33 characters leaves no zero at its end, so reading goes on through the player
    // count, the maximum, the flags and the version, and stops at the zero that pads "ab".
    EXPECT_EQ(std::string(serverTable.name[slot]), std::string(33, 'N') + "PQRab");
    // Without any zero the name stops at 40 characters.
    int full = addConnection(GAME_IP);
    std::string noZero(42, 'A');
    // The first two bytes are the port, which leaves 42 - 2 = 40 bytes for the name to run
    // through.
    noZero[0] = 1;
    feed(full, noZero);
    pollServers();
    EXPECT_EQ(std::string(serverTable.name[full]), std::string(40, 'A'));
    char record[LIST_RECORD_MAX];
    // Even this name fits a record: 7 + 40 = 47 bytes. The limit of 40 is what keeps the encoder
    // within its buffer.
    EXPECT_EQ(encodeListRecord(reinterpret_cast<uint8_t*>(record), 0, 1, serverTable.name[full]), 47);
}

// Only the first 42 bytes are an announcement: one of port 0 leaves the
// connection out of the directory for good, counts no game and tells no
// one; what it sends next changes nothing, and its deadline still ends it.
TEST_F(Registration, PortZeroAnnouncementStaysOutOfTheDirectoryForGood) {
    int slot = addConnection(GAME_IP);
    uint32_t generation = entryGeneration;
    // The second announcement and the update arrive in the same burst, so the poll meets them
    // right behind the one of port 0.
    feed(slot, makeAnnouncement(0, "zero", 1, 8, 0, "1") + makeAnnouncement(9, "nine", 1, 8, 2, "1") +
                   std::string("\x00\x05", 2));
    for (int tick = 0; tick < 3; tick++) pollServers();
    EXPECT_EQ(serverTable.port[slot], 0);
    EXPECT_EQ(serverTable.players[slot], 0);
    EXPECT_EQ(serviceStats.gamesUnknown + serviceStats.gamesBattle, 0u);
    EXPECT_EQ(listGeneration, 0u);
    EXPECT_EQ(entryGeneration, generation);
    // Everything was read, two announcements of 42 bytes and an update of 2, though none of it
    // shows in the table.
    EXPECT_EQ(serviceStats.bytesIn, 86u);
    buildListPacket();
    EXPECT_EQ(serviceStats.serversInList, 0u);
    // The slot is polled with a time of its own, exactly at the deadline, so the test need not
    // wait for the clock. Reaching the deadline is enough; it need not be passed.
    pollServerSlot(slot, serverTable.acceptedMs[slot] + registrationLimits.announceDeadlineMs);
    EXPECT_FALSE(serverTable.inUse[slot]);
    EXPECT_EQ(serviceStats.announceTimeouts, 1u);
}

TEST_F(Registration, ClosedConnectionIsRemovedWithItsUnreadBytes) {
    int announced = addConnection(GAME_IP);
    feed(announced, makeAnnouncement(7000, "x", 0, 8, 0, "1"));
    pollServers();
    int silent = addConnection(GAME_IP);
    // A complete announcement, but no poll comes before the close. The poll must notice the close
    // first, or a server already gone would enter the directory and move the generation once more.
    feed(silent, makeAnnouncement(7001, "closing", 0, 8, 0, "1"));
    netMarkClosed(serverTable.connection[announced]);
    netMarkClosed(serverTable.connection[silent]);
    uint32_t generation = listGeneration;
    pollServers();
    EXPECT_FALSE(serverTable.inUse[announced]);
    EXPECT_FALSE(serverTable.inUse[silent]);
    EXPECT_EQ(listGeneration, generation + 1) << "only the announced one was in the directory";
    EXPECT_EQ(serviceStats.openConnections, 0u);
    // Just the first announcement; the bytes of the closed connection are dropped uncounted.
    EXPECT_EQ(serviceStats.bytesIn, 42u);
}

// Mirrored entries and a connection share the same slots, so the table is filled with both kinds
// before one more connection arrives.
TEST_F(Registration, FullTableTurnsTheConnectionAway) {
    for (int i = 0; i < MAX_SERVERS - 1; i++) ASSERT_GE(addMirrored(static_cast<uint32_t>(i), 1, "m"), 0);
    ASSERT_GE(addConnection(GAME_IP), 0);
    SERVICE_STATS before = serviceStats;
    int peer = -1;
    onServerConnection(socketPairHandle(&peer));
    // The closing zero is sent too: 11 letters and the zero are the 12 bytes counted below, which
    // is why the string is built with its length.
    EXPECT_EQ(drain(peer), std::string("Server full\0", 12));
    EXPECT_EQ(serviceStats.droppedConnections, before.droppedConnections + 1);
    EXPECT_EQ(serviceStats.bytesOut, before.bytesOut + 12);
    EXPECT_EQ(serviceStats.openConnections, before.openConnections);
    EXPECT_EQ(serviceStats.dynamicConnections, before.dynamicConnections);
    // The one connection that got a slot. Neither the mirrored entries nor the one turned away
    // count as joins.
    EXPECT_EQ(periodStats.periodServerJoins, 1u);
    EXPECT_EQ(serviceStats.totalErrors, 0u);
}

TEST_F(Registration, KeepAliveGoesToEveryConnectionAnnouncedOrNot) {
    int peers[2];
    int slots[2];
    for (int i = 0; i < 2; i++) {
        slots[i] = takeServerSlot(socketPairHandle(&peers[i]));
        watchServerSlot(slots[i]);
        // An announcement takes its address from the connection, so the test gives the socket pair
        // one by hand.
        serverTable.connection[slots[i]]->peerAddress.ip = GAME_IP;
    }
    addMirrored(ipv4(1, 1, 1, 1), 1, "mirrored: no connection");
    feed(slots[0], makeAnnouncement(7000, "x", 0, 8, 0, "1"));
    pollServers();
    sendKeepAlives();
    // One byte, EE, for each of the two connections; the mirrored entry has no connection to write
    // to.
    EXPECT_EQ(serviceStats.bytesOut, 2u);
    EXPECT_EQ(serviceStats.totalErrors, 0u);
    for (int i = 0; i < 2; i++) {
        // Removal closes the service's end. The byte already written can still be read from the
        // other end.
        removeServer(slots[i]);
        EXPECT_EQ(hexBytes(drain(peers[i])), "EE");
    }
}

TEST_F(Registration, AConnectionWhoseKeepAliveFailsIsRemovedInTheNextTick) {
    int peer = -1;
    int slot = takeServerSlot(socketPairHandle(&peer));
    watchServerSlot(slot);
    serverTable.connection[slot]->peerAddress.ip = GAME_IP;
    feed(slot, makeAnnouncement(7000, "x", 0, 8, 0, "1"));
    pollServers();
    ASSERT_EQ(serverTable.port[slot], 7000);
    // With the far end closed the write in sendKeepAlives fails. The slot is not freed there but
    // by the poll that follows, which finds the connection ended.
    close(peer);
    sendKeepAlives();  // nobody reads: the write ends the connection
    pollServers();
    EXPECT_FALSE(serverTable.inUse[slot]);
    EXPECT_EQ(serviceStats.openConnections, 0u);
}

// What one run saw after each tick: every slot's entry and unread bytes,
// and the counters the poll moves.
std::string observeTable() {
    std::string seen;
    char line[160];
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!serverTable.inUse[slot]) continue;
        NET_HANDLE* handle = serverTable.connection[slot];
        // A mirrored entry has no handle and shows -1 for its unread bytes. Unread bytes are part
        // of the picture so that a poll reading too much or too little is noticed even when the
        // entry looks the same.
        snprintf(line, sizeof line, "%d:%u:%u:%u:%.32s:%d;", slot, serverTable.port[slot], serverTable.players[slot],
                 serverTable.maxPlayers[slot], serverTable.name[slot], handle ? netBytesReady(handle) : -1);
        seen += line;
    }
    // One line break for each call, which lets the comparison turn a position in the trace into a
    // tick.
    snprintf(line, sizeof line, "|%llu %llu %llu %llu %llu\n", (unsigned long long)serviceStats.bytesIn,
             (unsigned long long)serviceStats.openConnections, (unsigned long long)serviceStats.announceTimeouts,
             (unsigned long long)listGeneration, (unsigned long long)periodStats.periodJoins);
    return seen + line;
}

// Time for the scenario moves only when runScenario moves it, so both runs meet each deadline in
// the same tick.
uint32_t scenarioMs = 0;
uint32_t scenarioClock() { return scenarioMs; }

// The same traffic, tick by tick, with a poll of its own each tick: the
// clients connect, send their announcement and updates in odd pieces, go
// quiet past the deadline or close.
std::string runScenario(void (*poll)()) {
    // Both runs must start alike: an empty table, the same clock and the same seed. Anything left
    // over from the first would look like a difference between the polls.
    resetListService();
    scenarioMs = 1000;
    setMonotonicSource(scenarioClock);
    uint32_t random = 12345;
    auto next = [&](uint32_t below) {
        // A fixed generator, so that the traffic repeats exactly. The product wraps at 32 bits,
        // which unsigned arithmetic defines, and the low 8 bits are dropped because they repeat
        // after few steps.
        random = random * 1103515245u + 12345u;
        return (random >> 8) % below;
    };
    constexpr int CLIENTS = 300;
    int slots[CLIENTS];
    std::string pending[CLIENTS];
    for (int& slot : slots) slot = -1;
    std::string trace;
    for (int tick = 0; tick < 400; tick++) {
        for (int op = 0; op < 40; op++) {
            int client = static_cast<int>(next(CLIENTS));
            int& slot = slots[client];
            // The client then connects anew below. That path draws no further number, so a poll
            // that removes a slot in another tick also shifts all later traffic, and the traces
            // part clearly.
            if (slot >= 0 && !serverTable.inUse[slot]) slot = -1;  // removed by the poll
            if (slot < 0) {
                // 300 clients share 50 addresses, so several connections come from one address and
                // differ by port.
                slot = addConnection(ipv4(10, 0, 0, 1 + client % 50));
                pending[client] = makeAnnouncement(static_cast<uint16_t>(2000 + client), "n", 1, 8, 0, "1") +
                                  update(0, 2) + update(0, 3);
                continue;
            }
            // Of eight draws one closes, one stays quiet, two send an update or half of one, and
            // the other four send the next piece of what is pending.
            switch (next(8)) {
            case 0: netMarkClosed(serverTable.connection[slot]); break;
            case 1: break;  // quiet
            case 2: feed(slot, update(0, static_cast<uint8_t>(next(9)))); break;
            case 3: feed(slot, std::string(1, char(next(9)))); break;  // half an update
            default: {
                // Pieces of 1 to 30 bytes, so no single piece can hold the 42 of an announcement.
                // Once nothing is pending, the piece is empty.
                size_t piece = std::min<size_t>(pending[client].size(), 1 + next(30));
                feed(slot, pending[client].substr(0, piece));
                pending[client].erase(0, piece);
            }
            }
        }
        // About one tick in four jumps 7 seconds, which takes quiet connections to their deadline;
        // the others pass in small steps.
        scenarioMs += next(4) == 0 ? 7000 : 50;
        poll();
        trace += observeTable();
    }
    // Takes the scenario's clock away again, so that later tests do not run on a time that stands
    // still.
    setMonotonicSource(nullptr);
    return trace;
}

// The plain form that pollServers is measured against: every slot is looked at, used or not, with
// one time for the whole tick.
void pollEverySlot() {
    uint32_t now = monotonicMs();
    for (int slot = 0; slot < MAX_SERVERS; slot++) pollServerSlot(slot, now);
}

TEST_F(Registration, PollActsAsAWalkOverEverySlotWould) {
    // The walk runs first because each run resets the counters: the statistics checked next are
    // then those of pollServers.
    std::string walked = runScenario(pollEverySlot);
    std::string polled = runScenario(pollServers);
    EXPECT_GT(serviceStats.announceTimeouts, 0u) << "the scenario reaches the deadline";
    // Equal lengths are required before the loop below, which checks only the length of walked
    // while reading both strings.
    ASSERT_EQ(polled.size(), walked.size());
    size_t tick = 0;
    // Counts the line breaks before the first difference, so the message names the tick, counted
    // from 0, instead of leaving two long traces to search.
    for (size_t at = 0; at < walked.size() && walked[at] == polled[at]; at++) tick += walked[at] == '\n';
    EXPECT_EQ(polled, walked) << "the runs part after tick " << tick;
}

}  // namespace
