// Game server connections on port 10054: a slot per connection, the 42-byte
// announcement, the 2-byte updates that follow it, and the keep-alive byte.
// The game server's address is always taken from the connection, never
// from what it sends; no field it sends is checked.
#include <algorithm>
#include <cstring>

#include "list/list.h"
#include "servernet/servernet.h"
#include "stats/stats.h"
#include "ui/ui.h"

constexpr int ANNOUNCE_PORT = 0;
constexpr int ANNOUNCE_NAME = 2;
constexpr int ANNOUNCE_PLAYERS = 35;
constexpr int ANNOUNCE_MAX_PLAYERS = 36;
constexpr int ANNOUNCE_FLAGS = 37;
constexpr int ANNOUNCE_VERSION = 38;
constexpr int ANNOUNCE_NAME_FIELD = ANNOUNCE_PLAYERS - ANNOUNCE_NAME;  // 33
static_assert(ANNOUNCE_VERSION + 4 == SERVER_ANNOUNCEMENT_SIZE);
// A name without a zero runs on into the fields after it, up to 40 bytes,
// which still ends inside the announcement.
static_assert(ANNOUNCE_NAME + SERVER_NAME_MAX <= SERVER_ANNOUNCEMENT_SIZE);

constexpr uint8_t UPDATE_PLAYERS = 0;

bool onServerConnection(NET_HANDLE* handle) {
    if (takeServerSlot(handle) >= 0) return false;
    countError(netWrite(handle, SERVER_FULL_REPLY, sizeof SERVER_FULL_REPLY, true));
    countError(netClose(handle));
    serviceStats.droppedConnections++;
    serviceStats.bytesOut += sizeof SERVER_FULL_REPLY;
    return false;
}

static void storeAnnouncement(int slot, const uint8_t* bytes) {
    memcpy(serverTable.version[slot], bytes + ANNOUNCE_VERSION, 4);
    serverTable.ip[slot] = netGetPeerAddress(serverTable.connection[slot])->ip;
    serverTable.port[slot] = static_cast<uint16_t>(bytes[ANNOUNCE_PORT] | bytes[ANNOUNCE_PORT + 1] << 8);
    serverTable.flags[slot] = bytes[ANNOUNCE_FLAGS];
    serverTable.maxPlayers[slot] = bytes[ANNOUNCE_MAX_PLAYERS];
    const char* name = reinterpret_cast<const char*>(bytes + ANNOUNCE_NAME);
    memset(serverTable.name[slot], 0, SERVER_NAME_FIELD);
    memcpy(serverTable.name[slot], name, strnlen(name, SERVER_NAME_MAX));
    setPlayerCount(slot, bytes[ANNOUNCE_PLAYERS]);
}

// A slot without its announcement yet: takes it once all 42 bytes are here.
static void readAnnouncement(int slot) {
    NET_HANDLE* handle = serverTable.connection[slot];
    if (netBytesReady(handle) < SERVER_ANNOUNCEMENT_SIZE) return;
    uint8_t bytes[SERVER_ANNOUNCEMENT_SIZE] = {};
    int32_t got = netRead(handle, bytes, SERVER_ANNOUNCEMENT_SIZE);
    countError(got > 0);
    storeAnnouncement(slot, bytes);
    serviceStats.bytesIn += SERVER_ANNOUNCEMENT_SIZE;
    countGame(serverTable.flags[slot]);
    notifyRowAdded(slot);
    sendPeerMessage(slot, PEER_MSG_SERVER, -1);
    listGeneration++;
}

static void applyUpdate(int slot, const uint8_t* message) {
    serviceStats.bytesIn += SERVER_UPDATE_SIZE;
    if (message[0] == UPDATE_PLAYERS) {
        setPlayerCount(slot, message[1]);
        sendPeerMessage(slot, PEER_MSG_PLAYERS, -1);
    }
    notifyRowUpdated(slot);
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
        if (!serverTable.connection[slot]) continue;
        countError(netWrite(serverTable.connection[slot], &KEEPALIVE_BYTE, 1, true));
        serviceStats.bytesOut += 1;
    }
}

void encodeAnnouncement(uint8_t out[SERVER_ANNOUNCEMENT_SIZE], uint16_t port, const char* name,
                        uint8_t players, uint8_t maxPlayers, uint8_t flags, const char* version) {
    memset(out, 0, SERVER_ANNOUNCEMENT_SIZE);
    out[ANNOUNCE_PORT] = static_cast<uint8_t>(port & 0xFF);
    out[ANNOUNCE_PORT + 1] = static_cast<uint8_t>(port >> 8);
    memcpy(out + ANNOUNCE_NAME, name, strnlen(name, ANNOUNCE_NAME_FIELD));
    out[ANNOUNCE_PLAYERS] = players;
    out[ANNOUNCE_MAX_PLAYERS] = maxPlayers;
    out[ANNOUNCE_FLAGS] = flags;
    memcpy(out + ANNOUNCE_VERSION, version, strnlen(version, 4));
}
