// Game server connections on port 10054: a slot per connection (so many at
// most per source address), the 42-byte announcement (closed when it is not
// there in time), the 2-byte updates that follow it, and the keep-alive
// byte. The game server's address is always taken from the connection,
// never from what it sends; no field it sends is checked.
#include <algorithm>

#include "list/list.h"

REGISTRATION_LIMITS registrationLimits = DEFAULT_REGISTRATION_LIMITS;

// A walk of one 32 KB array, a few microseconds: cheaper than keeping a
// count per address exact through every way a slot is freed. It stops at
// enough, so an address that floods the port costs a short walk, not one
// over the whole table per connection.
int slotsHeldBy(uint32_t ip, int enough) {
    int held = 0;
    for (int slot = 0; slot < MAX_SERVERS && held < enough; slot++)
        if (serverTable.sourceIp[slot] == ip && isLocal(slot)) held++;
    return held;
}

// An address that holds all the slots it may is refused as a full table
// is, so one host cannot fill the directory; a full table counts as such.
bool onServerConnection(NET_HANDLE* handle) {
    bool tableFull = findFreeServerSlot() < 0;
    int limit = static_cast<int>(registrationLimits.slotsPerAddress);
    bool addressFull = !tableFull && slotsHeldBy(netGetPeerAddress(handle)->ip, limit) >= limit;
    if (!tableFull && !addressFull && takeServerSlot(handle) >= 0) return false;
    countError(netWrite(handle, SERVER_FULL_REPLY, sizeof SERVER_FULL_REPLY, true));
    countError(netClose(handle));
    if (addressFull)
        serviceStats.addressLimitRefusals++;
    else
        serviceStats.droppedConnections++;
    serviceStats.bytesOut += sizeof SERVER_FULL_REPLY;
    return false;
}

// A slot without its announcement yet: takes it once all 42 bytes are
// here, or closes it once its deadline has passed without them.
static void readAnnouncement(int slot, uint32_t now) {
    NET_HANDLE* handle = serverTable.connection[slot];
    if (netBytesReady(handle) < SERVER_ANNOUNCEMENT_SIZE) {
        if (now - serverTable.acceptedMs[slot] < registrationLimits.announceDeadlineMs) return;
        serviceStats.announceTimeouts++;
        removeServer(slot);
        return;
    }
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

void pollServerSlot(int slot, uint32_t now) {
    NET_HANDLE* handle = serverTable.connection[slot];
    if (!handle) return;
    if (netIsClosed(handle))
        removeServer(slot);
    else if (serverTable.port[slot] == 0)
        readAnnouncement(slot, now);
    else
        readUpdates(slot);
}

void pollServers() {
    uint32_t now = monotonicMs();
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        prefetchHandle(slot + POLL_PREFETCH_DISTANCE);
        pollServerSlot(slot, now);
    }
}

void sendKeepAlives() {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!isLocal(slot)) continue;
        countError(netWrite(serverTable.connection[slot], &KEEPALIVE_BYTE, 1, true));
        serviceStats.bytesOut += 1;
    }
}
