// Game server connections on port 10054: a slot per connection, the 42-byte
// announcement, the 2-byte updates that follow it, and the keep-alive byte.
// The game server's address is always taken from the connection, never
// from what it sends; no field it sends is checked.
#include <algorithm>

#include "list/list.h"

bool onServerConnection(NET_HANDLE* handle) {
    if (takeServerSlot(handle) >= 0) return false;
    countError(netWrite(handle, SERVER_FULL_REPLY, sizeof SERVER_FULL_REPLY, true));
    countError(netClose(handle));
    serviceStats.droppedConnections++;
    serviceStats.bytesOut += sizeof SERVER_FULL_REPLY;
    return false;
}

// A slot without its announcement yet: takes it once all 42 bytes are here.
static void readAnnouncement(int slot) {
    NET_HANDLE* handle = serverTable.connection[slot];
    if (netBytesReady(handle) < SERVER_ANNOUNCEMENT_SIZE) return;
    uint8_t bytes[SERVER_ANNOUNCEMENT_SIZE] = {};
    int32_t got = netRead(handle, bytes, SERVER_ANNOUNCEMENT_SIZE);
    countError(got > 0);
    ANNOUNCEMENT announcement;
    decodeAnnouncement(bytes, &announcement);
    serviceStats.bytesIn += SERVER_ANNOUNCEMENT_SIZE;
    announceServer(slot, announcement);
}

static void applyUpdate(int slot, const uint8_t* message) {
    serviceStats.bytesIn += SERVER_UPDATE_SIZE;
    if (message[0] == UPDATE_PLAYERS) setPlayerCount(slot, message[1], false);
}

// An announced slot: applies the complete updates that are waiting now.
// Bytes that arrive meanwhile wait for the next tick, so a sender that
// keeps the queue full cannot hold the tick.
static void readUpdates(int slot) {
    NET_HANDLE* handle = serverTable.connection[slot];
    int32_t waiting = netBytesReady(handle) & ~1;
    uint8_t block[4096];
    while (waiting >= SERVER_UPDATE_SIZE) {
        int32_t got = netRead(handle, block, std::min<int32_t>(waiting, sizeof block));
        countError(got > 0);
        if (got <= 0) return;
        for (int32_t at = 0; at + SERVER_UPDATE_SIZE <= got; at += SERVER_UPDATE_SIZE)
            applyUpdate(slot, block + at);
        waiting -= got;
    }
}

// How far ahead pollServers fetches handles: with a full table, waiting for
// each handle's memory in turn is most of the cost of an idle tick.
constexpr int POLL_PREFETCH_DISTANCE = 16;

static void prefetchHandle(int slot) {
    if (slot >= MAX_SERVERS || !serverTable.connection[slot]) return;
    __builtin_prefetch(&serverTable.connection[slot]->closed);
    __builtin_prefetch(&serverTable.connection[slot]->bytesReady);
}

void pollServers() {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        prefetchHandle(slot + POLL_PREFETCH_DISTANCE);
        NET_HANDLE* handle = serverTable.connection[slot];
        if (!handle) continue;
        if (netIsClosed(handle))
            removeServer(slot);
        else if (serverTable.port[slot] == 0)
            readAnnouncement(slot);
        else
            readUpdates(slot);
    }
}

void sendKeepAlives() {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!isLocal(slot)) continue;
        countError(netWrite(serverTable.connection[slot], &KEEPALIVE_BYTE, 1, true));
        serviceStats.bytesOut += 1;
    }
}
