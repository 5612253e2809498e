// The server list window's rows: filled from the table on opening, sorted
// by name, keyed by slot through adds, updates and deletes, the six cells,
// the status line, and host name cells filled off the main thread.
#include "support/ui_fixture.h"

#include "support/qrtest.h"
#include "list/list_testing.h"

using ServerListRows = ConsoleState;

TEST_F(ServerListRows, OpeningShowsAnnouncedEntriesSortedByNameThenSlot) {
    fillSlot(5, "beta", 5005, 0, 8, 0, "abcd");
    fillSlot(9, "Alpha", 5009, 0, 8, 0, "abcd");
    fillSlot(2, "alpha", 5002, 0, 8, 0, "abcd");
    fillSlot(7, "ALPHA", 5007, 0, 8, 0, "abcd");
    fillSlot(3, "aardvark", 5003, 0, 8, 0, "abcd");  // mirrored: no connection, listed too
    fillSlot(4, "connected, not announced", 0, 0, 0, 0, "");
    markSlotFree(6);
    notifyRowAdded(1);  // window closed: no effect, remembered nowhere
    openServerList();
    EXPECT_EQ(rowSlots(), "3,2,7,9,5");
    serviceStats.openConnections = 4;
    notifyRowDeleted(4);  // never had a row: rows stay, status line rewritten
    EXPECT_EQ(rowSlots(), "3,2,7,9,5");
    EXPECT_STREQ(serverListStatusLine(), " 4 Servers in list");
    closeServerList();
    EXPECT_EQ(serverListRowCount(), 0);
    EXPECT_EQ(serverListCell(3, 0), nullptr);
}

TEST_F(ServerListRows, CellsOfARow) {
    struct CASE {
        uint8_t flags;
        const char* version;
        const char* game;
        const char* versionCell;
    };
    const CASE cases[] = {
        {0, "abcd", "Unknown", "1.abcd"}, {2, "12", "Battle", "1.12"},
        {4 | 1, "x", "Treasure", "1.x"},  {6, "", "CTF", "1."},
        {0xFF, "wxyz", "CTF", "1.wxyz"},
    };
    openServerList();
    serviceStats.openConnections = 1;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.game);
        fillSlot(11, "Quill Arena", 10052, 3, 16, c.flags, c.version, 0xC0A80001);
        notifyRowAdded(11);
        EXPECT_EQ(cell(11, 0), "Quill Arena");
        EXPECT_EQ(cell(11, 1), "192.168.0.1 port 10052");
        EXPECT_EQ(cell(11, 2), ROW_RESOLVING);
        EXPECT_EQ(cell(11, 3), c.versionCell);
        EXPECT_EQ(cell(11, 4), c.game);
        EXPECT_EQ(cell(11, 5), "[3/16]");
        EXPECT_EQ(serverListRowCount(), 1);  // a second add replaces the row
    }
    EXPECT_STREQ(serverListStatusLine(), " 1 Servers in list");
    notifyRowDeleted(11);  // before its look-up ran: no address is ever asked for
}

TEST_F(ServerListRows, RowsKeepTheirOwnCellsWhateverTheirPosition) {
    // Names sort against slot order.
    fillSlot(1, "zulu", 6001, 2, 10, 2, "aaaa");
    fillSlot(2, "mike", 6002, 4, 12, 4, "bbbb");
    fillSlot(3, "alfa", 6003, 6, 14, 6, "cccc");
    openServerList();
    ASSERT_EQ(rowSlots(), "3,2,1");
    writableServerTable.players[1] = 9;
    notifyRowUpdated(1);
    EXPECT_EQ(cell(1, 5), "[9/10]");
    EXPECT_EQ(cell(1, 4), "Battle");
    EXPECT_EQ(cell(3, 5), "[6/14]");
    notifyRowDeleted(2);
    EXPECT_EQ(rowSlots(), "3,1");
    EXPECT_EQ(cell(1, 1), "127.0.0.1 port 6001");
    EXPECT_EQ(cell(3, 1), "127.0.0.1 port 6003");
    EXPECT_EQ(cell(3, 3), "1.cccc");
    notifyRowUpdated(2);  // deleted: stays deleted
    EXPECT_EQ(cell(2, 0), "<no row>");
    // The same slot announcing a new name moves its row.
    fillSlot(1, "bravo", 6001, 0, 10, 0, "dddd");
    notifyRowAdded(1);
    EXPECT_EQ(rowSlots(), "3,1");
    fillSlot(1, "aaa", 6001, 0, 10, 0, "dddd");
    notifyRowAdded(1);
    EXPECT_EQ(rowSlots(), "1,3");
    EXPECT_EQ(cell(1, 0), "aaa");
}

TEST_F(ServerListRows, UpdateRewritesOnlyThePlayersCell) {
    fillSlot(4, "arena", 7004, 3, 16, 2, "abcd");
    openServerList();
    serviceStats.openConnections = 7;
    notifyRowDeleted(100);
    std::string statusLine = serverListStatusLine();
    writableServerTable.players[4] = 4;
    writableServerTable.flags[4] = 6;  // not re-read by an update
    serviceStats.openConnections = 8;
    notifyRowUpdated(4);
    EXPECT_EQ(cell(4, 5), "[4/16]");
    EXPECT_EQ(cell(4, 4), "Battle");
    EXPECT_EQ(serverListStatusLine(), statusLine);
}

TEST_F(ServerListRows, StatusLineEmptyUntilTheFirstAddOrDelete) {
    openServerList();
    EXPECT_STREQ(serverListStatusLine(), "");
    serviceStats.openConnections = 2;
    notifyRowDeleted(0);
    EXPECT_STREQ(serverListStatusLine(), " 2 Servers in list");
    closeServerList();
    openServerList();
    EXPECT_STREQ(serverListStatusLine(), "");
}

TEST_F(ServerListRows, FullTableFillsInOrder) {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        char name[16];
        snprintf(name, sizeof name, "s%05d", (MAX_SERVERS - slot) * 7 % 10007);
        fillSlot(slot, name, static_cast<uint16_t>(1000 + slot), 0, 16, 0, "v");
    }
    openServerList();
    ASSERT_EQ(serverListRowCount(), MAX_SERVERS);
    for (int index = 1; index < MAX_SERVERS; index++)
        ASSERT_LT(strcmp(cell(serverListRowSlot(index - 1), 0).c_str(),
                         cell(serverListRowSlot(index), 0).c_str()), 0);
    for (int slot = 0; slot < MAX_SERVERS; slot += 2) notifyRowDeleted(slot);
    EXPECT_EQ(serverListRowCount(), MAX_SERVERS / 2);
    closeServerList();
}

TEST_F(ServerListRows, HostNameCellsFollowTheirLookUps) {
    // More rows than the look-up queue holds at once.
    constexpr int ROWS = 100;
    for (int slot = 0; slot < ROWS; slot++) {
        char name[16];
        snprintf(name, sizeof name, "game %03d", slot);
        fillSlot(slot, name, static_cast<uint16_t>(8000 + slot), 0, 8, 0, "a");
    }
    openServerList();
    EXPECT_EQ(cell(20, 2), ROW_RESOLVING);
    // Look-ups start; a row is replaced and another deleted while theirs run.
    serviceRowLookups();
    fillSlot(0, "game 000 again", 8000, 0, 8, 0, "a");
    notifyRowAdded(0);
    notifyRowDeleted(1);
    auto allDone = [] {
        for (int index = 0; index < serverListRowCount(); index++)
            if (cell(serverListRowSlot(index), 2) == ROW_RESOLVING) return false;
        return true;
    };
    ASSERT_TRUE(waitUntil([&] {
        serviceRowLookups();
        return allDone();
    }, 8000));
    EXPECT_EQ(serverListRowCount(), ROWS - 1);
    for (int index = 0; index < serverListRowCount(); index++)
        EXPECT_EQ(cell(serverListRowSlot(index), 2), "localhost");
    EXPECT_EQ(cell(0, 0), "game 000 again");
    EXPECT_EQ(cell(1, 2), "<no row>");
    closeServerList();
    stopLookups();
}

// What a peer sends about a mirrored entry reaches its row: a player
// count, and a second add with a new name (the row moves to its place),
// version and count. The host name cell keeps its look-up.
TEST_F(ServerListRows, FollowAPeersChangesToAMirroredEntry) {
    fillSlot(0, "Bravo", 5000, 1, 8, 0, "abcd");
    openServerList();
    PEER_SERVER server{LOOPBACK_IP, 6000, 2, {'a', 'b', 'c', 'd'}, 60, 2, 16, "Charlie"};
    uint8_t message[PEER_MESSAGE_MAX];
    int length = encodePeerServer(&server, message);
    applyPeerMessage(0, PEER_MSG_SERVER, message + PEER_HEADER_SIZE, length - PEER_HEADER_SIZE);
    int slot = findServer(LOOPBACK_IP, 6000);
    ASSERT_EQ(slot, 1);
    EXPECT_EQ(rowSlots(), "0,1");
    EXPECT_EQ(cell(slot, 5), "[2/16]");

    length = encodePeerPlayers(LOOPBACK_IP, 6000, 7, message);
    applyPeerMessage(0, PEER_MSG_PLAYERS, message + PEER_HEADER_SIZE, length - PEER_HEADER_SIZE);
    EXPECT_EQ(cell(slot, 5), "[7/16]");

    server.players = 5;
    memcpy(server.version, "wxyz", 4);
    strcpy(server.name, "Alpha");
    length = encodePeerServer(&server, message);
    applyPeerMessage(0, PEER_MSG_SERVER, message + PEER_HEADER_SIZE, length - PEER_HEADER_SIZE);
    EXPECT_EQ(rowSlots(), "1,0");
    EXPECT_EQ(cell(slot, 0), "Alpha");
    EXPECT_EQ(cell(slot, 3), "1.wxyz");
    EXPECT_EQ(cell(slot, 5), "[5/16]");
    EXPECT_EQ(cell(slot, 2), ROW_RESOLVING);
    EXPECT_EQ(serverListRowCount(), 2);
}
