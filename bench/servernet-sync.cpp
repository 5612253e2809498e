// Benchmark: a full sync of 8192 servers between two list servers, driven in
// process. Receiving: 8192 add messages queued on a detached peer handle and
// applied by pollPeers, each call timed as one tick, into an empty table and
// again into a table that already holds them (the re-sync after a ping).
// Then the tick that drops a lost peer's 8192 entries. Sending: one
// pollPeers that writes the sync of 8192 local entries to a peer over a
// real loopback connection on 127.0.9.40. Prints figures; the target is the
// whole sync within 2 ticks and no tick over 100 ms.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "list/list.h"
#include "net/net.h"
#include "servernet/servernet.h"
#include "service/service.h"
#include "service/service_testing.h"
#include "stats/stats.h"
#include "net/net_testing.h"
#include "list/list_testing.h"

static uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Slot i as a local entry with a 20-character name.
static void fillLocal(int slot, NET_HANDLE* connection) {
    setServerKey(slot, 0x0A000000u + static_cast<uint32_t>(slot / 100),
                 static_cast<uint16_t>(20000 + slot % 100));
    markSlotUsed(slot);
    writableServerTable.flags[slot] = 0x02;
    memcpy(writableServerTable.version[slot], "0.5b", 4);
    writableServerTable.joinTime[slot] = nowSeconds() - 60;
    writableServerTable.players[slot] = 4;
    writableServerTable.maxPlayers[slot] = 16;
    snprintf(writableServerTable.name[slot], SERVER_NAME_MAX + 1, "Game server %08d", slot);
    writableServerTable.connection[slot] = connection;
}

// The bytes of a full sync of 8192 servers.
static int buildSync(uint8_t* out) {
    resetServiceState();
    int length = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        fillLocal(slot, nullptr);
        length += buildPeerMessage(slot, PEER_MSG_SERVER, out + length);
    }
    return length;
}

static int countMirrored() {
    int count = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) count += serverTable.inUse[slot];
    return count;
}

// Queues the sync on a fresh peer handle and polls until it is all applied.
static void timeReceive(const char* what, const uint8_t* sync, int length, bool tableFull) {
    if (!tableFull) resetServiceState();
    NET_ADDRESS address{NET_FAMILY_IP, PORT_SERVERNET, 0x7F000928, {}, {}, 0};
    clearPeers();
    peerCount = 1;
    peerTable[0].address = address;
    NET_HANDLE* handle = netMakeDetachedHandle(&address);
    peerUp(0, handle);
    peerTable[0].syncDue = false;
    netQueueBytes(handle, sync, length);
    uint32_t generation = listGeneration;
    int ticks = 0;
    uint64_t longest = 0, total = 0;
    while (netBytesReady(handle) > 0 && ticks < 100) {
        uint64_t start = monotonicNs();
        pollPeers();
        uint64_t took = monotonicNs() - start;
        total += took;
        if (took > longest) longest = took;
        ticks++;
    }
    printf("%-34s %d ticks, longest %.1f ms, total %.1f ms, %d entries, %u applied\n", what, ticks,
           longest / 1e6, total / 1e6, countMirrored(), listGeneration - generation);
    peerDown(0);
}

// The tick that finds the peer of 8192 mirrored entries lost and removes
// them all. Leaves the table empty.
static void timeLostPeer(const uint8_t* sync, int length) {
    timeReceive("receive before the loss", sync, length, false);
    NET_ADDRESS address{NET_FAMILY_IP, PORT_SERVERNET, 0x7F000928, {}, {}, 0};
    NET_HANDLE* handle = netMakeDetachedHandle(&address);
    peerUp(0, handle);
    peerTable[0].syncDue = false;
    handle->closed = true;  // as the event thread marks it
    uint64_t start = monotonicNs();
    pollPeers();
    uint64_t took = monotonicNs() - start;
    printf("%-34s 1 tick, %.1f ms, %d entries left\n", "lost peer: its entries removed", took / 1e6,
           countMirrored());
}

// The share of the table look-ups in applying an add for a new server: the
// search for its address and port on the full table the sync left, then
// taking the lowest free slot 8192 times from an empty table. Leaves the
// table empty.
static void timeLookups() {
    uint64_t start = monotonicNs();
    int found = 0;
    for (int i = 0; i < MAX_SERVERS; i++)
        found += findServer(0x0B000000u + static_cast<uint32_t>(i), 1) >= 0;
    uint64_t searchNs = monotonicNs() - start;
    resetServiceState();
    start = monotonicNs();
    for (int i = 0; i < MAX_SERVERS; i++) markSlotUsed(findFreeServerSlot());
    uint64_t freeNs = monotonicNs() - start;
    printf("%-34s %.2f ms for 8192 address searches that miss (%d found), %.2f ms for 8192 "
           "lowest free slots taken\n",
           "  of which table look-ups", searchNs / 1e6, found, freeNs / 1e6);
    resetServiceState();
}

static NET_HANDLE* acceptedPeer = nullptr;
static bool keepPeer(NET_HANDLE* handle) {
    acceptedPeer = handle;
    return false;
}

// One pollPeers that writes a full sync of 8192 local entries to a peer
// whose end is a real loopback connection.
static void timeSend() {
    resetServiceState();
    NET_ADDRESS address{NET_FAMILY_IP, 10956, 0x7F000928, {}, {}, 0};  // 127.0.9.40
    NET_HANDLE* listener = netListenStream(&address, keepPeer);
    if (!listener) {
        printf("send: cannot listen on 127.0.9.40 (%s)\n", netGetErrorText());
        return;
    }
    clearPeers();
    peerCount = 1;
    peerTable[0].address = address;
    connectPeer(0);
    for (int wait = 0; (!acceptedPeer || !peerTable[0].connection) && wait < 2000; wait++) {
        netPollAccepts();
        finishPeerStarts();  // the connect is made in the background
        timespec pause{0, 1000000L};
        nanosleep(&pause, nullptr);
    }
    if (!peerTable[0].connection || !acceptedPeer) {
        printf("send: no loopback connection (%s)\n", netGetErrorText());
        return;
    }
    NET_ADDRESS game{NET_FAMILY_IP, 0, 0x7F000929, {}, {}, 0};
    NET_HANDLE* gameConnection = netMakeDetachedHandle(&game);
    for (int slot = 0; slot < MAX_SERVERS; slot++) fillLocal(slot, gameConnection);
    uint64_t start = monotonicNs();
    pollPeers();
    uint64_t took = monotonicNs() - start;
    printf("%-34s 1 tick, %.1f ms, %llu bytes written\n", "send sync of 8192 local entries",
           took / 1e6, static_cast<unsigned long long>(serviceStats.bytesOut));
    for (int slot = 0; slot < MAX_SERVERS; slot++) writableServerTable.connection[slot] = nullptr;
    netClose(gameConnection);
    peerDown(0);
    netClose(acceptedPeer);
    netClose(listener);
}

int main() {
    netInit();
    static uint8_t sync[MAX_SERVERS * PEER_MESSAGE_MAX];
    int length = buildSync(sync);
    printf("full sync: 8192 add messages, %d bytes\n", length);
    timeReceive("receive into an empty table", sync, length, false);
    timeReceive("receive into a table holding them", sync, length, true);
    timeLookups();
    timeLostPeer(sync, length);
    timeSend();
    netShutdown();
    return 0;
}
