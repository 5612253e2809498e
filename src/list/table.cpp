// The server table: 8192 slots of game servers, local (registered here,
// with an open connection) or mirrored from a servernet peer, and the shared
// operations on it. Every scan runs in ascending slot order, so the first
// free or matching slot is always the lowest-numbered one.
#include <cstring>

#include "list/list.h"
#include "servernet/servernet.h"
#include "stats/stats.h"
#include "ui/ui.h"

SERVER_TABLE serverTable;
uint32_t listGeneration;

int findServer(uint32_t ip, uint16_t port) {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (serverTable.inUse[slot] && serverTable.ip[slot] == ip && serverTable.port[slot] == port)
            return slot;
    }
    return -1;
}

void setPlayerCount(int slot, uint8_t count) {
    int difference = static_cast<int>(count) - serverTable.players[slot];
    serverTable.players[slot] = count;
    if (difference > 0)
        periodStats.periodJoins += static_cast<uint32_t>(difference);
    else
        periodStats.periodLeaves += static_cast<uint32_t>(-difference);
}

void removeServer(int slot) {
    if (!serverTable.inUse[slot]) return;
    if (serverTable.connection[slot]) {
        countError(netClose(serverTable.connection[slot]));
        serverTable.connection[slot] = nullptr;
        sendPeerMessage(slot, PEER_MSG_REMOVE, -1);
        serviceStats.openConnections--;
    } else {
        serviceStats.mirroredServers--;
    }
    periodStats.periodServerLeaves++;
    if (serverTable.port[slot] != 0) listGeneration++;
    memset(serverTable.name[slot], 0, SERVER_NAME_FIELD);
    serverTable.inUse[slot] = false;
    serverTable.origin[slot] = -1;
    serverTable.port[slot] = 0;
    notifyRowDeleted(slot);
}

void countGame(uint8_t flags) {
    uint32_t* const counters[4] = {&serviceStats.gamesUnknown, &serviceStats.gamesBattle,
                                   &serviceStats.gamesTreasure, &serviceStats.gamesCtf};
    (*counters[gameType(flags)])++;
}

int takeServerSlot(NET_HANDLE* handle) {
    int slot = 0;
    while (slot < MAX_SERVERS && serverTable.inUse[slot]) slot++;
    if (slot == MAX_SERVERS) return -1;
    // ip, flags and version keep the previous occupant's values until the
    // announcement overwrites them.
    serverTable.connection[slot] = handle;
    serverTable.joinTime[slot] = nowSeconds();
    serverTable.inUse[slot] = true;
    serverTable.origin[slot] = -1;
    serverTable.port[slot] = 0;
    serverTable.players[slot] = 0;
    serverTable.maxPlayers[slot] = 0;
    memset(serverTable.name[slot], 0, SERVER_NAME_FIELD);
    serviceStats.openConnections++;
    serviceStats.dynamicConnections++;
    periodStats.periodServerJoins++;
    return slot;
}
