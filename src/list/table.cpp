// The server table: 8192 slots of game servers, local (registered here,
// with an open connection) or mirrored from a servernet peer, and the shared
// operations on it. The first free or matching slot is always the
// lowest-numbered one; the index answers both without walking the table:
// a bitmap of the slots in use, and a hash of (ip, port) to the ascending
// chain of the slots in use that hold it. Every write to an entry is made
// here, so the counters move and the subscribers hear of it in one place.
#include <cstring>

#include "list/list.h"

SERVER_TABLE serverTable;
uint32_t listGeneration;
uint32_t entryGeneration;

static_assert(sizeof(SERVER_INDEX) <= 128 * 1024, "the index stays small beside the table");

constexpr uint32_t BUCKET_MASK = SERVER_INDEX_BUCKETS - 1;
constexpr int BUCKET_BITS = __builtin_ctz(SERVER_INDEX_BUCKETS);

static uint32_t homeBucket(uint32_t ip, uint16_t port) {
    uint64_t key = static_cast<uint64_t>(ip) << 16 | port;
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - BUCKET_BITS));
}

static bool slotHasKey(int slot, uint32_t ip, uint16_t port) {
    return serverTable.ip[slot] == ip && serverTable.port[slot] == port;
}

// The bucket of the key, or the empty bucket where it would go.
static uint32_t findBucket(uint32_t ip, uint16_t port, bool* found) {
    const SERVER_INDEX& index = serverTable.index;
    uint32_t bucket = homeBucket(ip, port);
    while (index.firstSlot[bucket] != 0) {
        if (slotHasKey(index.firstSlot[bucket] - 1, ip, port)) {
            *found = true;
            return bucket;
        }
        bucket = (bucket + 1) & BUCKET_MASK;
    }
    *found = false;
    return bucket;
}

// Empties a bucket and moves later buckets of its probe run back into the
// hole, so that no look-up ever stops short of its key.
static void freeBucket(uint32_t hole) {
    SERVER_INDEX& index = serverTable.index;
    for (uint32_t at = (hole + 1) & BUCKET_MASK; index.firstSlot[at] != 0; at = (at + 1) & BUCKET_MASK) {
        int slot = index.firstSlot[at] - 1;
        uint32_t home = homeBucket(serverTable.ip[slot], serverTable.port[slot]);
        if (((at - home) & BUCKET_MASK) < ((at - hole) & BUCKET_MASK)) continue;
        index.firstSlot[hole] = index.firstSlot[at];
        index.lastSlot[hole] = index.lastSlot[at];
        hole = at;
    }
    index.firstSlot[hole] = 0;
    index.lastSlot[hole] = 0;
}

// Puts an in-use slot into its key's chain, keeping the chain ascending.
// Appending and starting a key cost nothing; an insert in the middle walks
// the chain, never more than the slots that share the key.
static void linkSlot(int slot) {
    SERVER_INDEX& index = serverTable.index;
    const uint16_t self = static_cast<uint16_t>(slot + 1);
    bool found = false;
    uint32_t bucket = findBucket(serverTable.ip[slot], serverTable.port[slot], &found);
    if (!found) {
        index.firstSlot[bucket] = index.lastSlot[bucket] = self;
        index.nextSlot[slot] = index.previousSlot[slot] = 0;
        return;
    }
    int after = index.lastSlot[bucket] - 1;
    if (slot > after) {
        index.previousSlot[slot] = static_cast<uint16_t>(after + 1);
        index.nextSlot[slot] = 0;
        index.nextSlot[after] = self;
        index.lastSlot[bucket] = self;
        return;
    }
    int before = index.firstSlot[bucket] - 1;
    while (before < slot) before = index.nextSlot[before] - 1;
    uint16_t previous = index.previousSlot[before];
    index.previousSlot[slot] = previous;
    index.nextSlot[slot] = static_cast<uint16_t>(before + 1);
    index.previousSlot[before] = self;
    if (previous != 0)
        index.nextSlot[previous - 1] = self;
    else
        index.firstSlot[bucket] = self;
}

static void unlinkSlot(int slot) {
    SERVER_INDEX& index = serverTable.index;
    bool found = false;
    uint32_t bucket = findBucket(serverTable.ip[slot], serverTable.port[slot], &found);
    if (!found) return;
    uint16_t previous = index.previousSlot[slot];
    uint16_t next = index.nextSlot[slot];
    if (previous != 0)
        index.nextSlot[previous - 1] = next;
    else
        index.firstSlot[bucket] = next;
    if (next != 0)
        index.previousSlot[next - 1] = previous;
    else
        index.lastSlot[bucket] = previous;
    index.nextSlot[slot] = index.previousSlot[slot] = 0;
    if (index.firstSlot[bucket] == 0) freeBucket(bucket);
}

int findServer(uint32_t ip, uint16_t port) {
    bool found = false;
    uint32_t bucket = findBucket(ip, port, &found);
    return found ? serverTable.index.firstSlot[bucket] - 1 : -1;
}

int findFreeServerSlot() {
    for (int word = 0; word < SERVER_SLOT_WORDS; word++) {
        uint64_t free = ~serverTable.index.usedSlots[word];
        if (free) return word * 64 + __builtin_ctzll(free);
    }
    return -1;
}

void markSlotUsed(int slot) {
    if (serverTable.inUse[slot]) return;
    entryGeneration++;
    serverTable.inUse[slot] = true;
    serverTable.index.usedSlots[slot / 64] |= 1ull << (slot % 64);
    linkSlot(slot);
}

void markSlotFree(int slot) {
    if (!serverTable.inUse[slot]) return;
    entryGeneration++;
    unlinkSlot(slot);
    serverTable.index.usedSlots[slot / 64] &= ~(1ull << (slot % 64));
    serverTable.inUse[slot] = false;
}

void setServerKey(int slot, uint32_t ip, uint16_t port) {
    if (slotHasKey(slot, ip, port)) return;
    entryGeneration++;
    bool used = serverTable.inUse[slot];
    if (used) unlinkSlot(slot);
    serverTable.ip[slot] = ip;
    serverTable.port[slot] = port;
    if (used) linkSlot(slot);
}

void clearServerTable() {
    entryGeneration++;
    memset(serverTable.inUse, 0, sizeof serverTable.inUse);
    memset(static_cast<void*>(serverTable.connection), 0, sizeof serverTable.connection);
    memset(serverTable.name, 0, sizeof serverTable.name);
    memset(&serverTable.index, 0, sizeof serverTable.index);
}

// ---- entry events ------------------------------------------------------------------

static ENTRY_LISTENER entryListeners[MAX_ENTRY_LISTENERS];
static int entryListenerCount;

void resetServerSlots(int count) {
    if (count >= MAX_SERVERS) {
        memset(static_cast<void*>(&serverTable), 0, sizeof serverTable);
        for (int slot = 0; slot < MAX_SERVERS; slot++) serverTable.origin[slot] = -1;
        return;
    }
    for (int slot = 0; slot < count; slot++) {
        markSlotFree(slot);
        setServerKey(slot, 0, 0);
        serverTable.players[slot] = 0;
        serverTable.maxPlayers[slot] = 0;
        serverTable.origin[slot] = -1;
        serverTable.flags[slot] = 0;
        serverTable.joinTime[slot] = 0;
        memset(serverTable.name[slot], 0, SERVER_NAME_FIELD);
        memset(serverTable.version[slot], 0, sizeof serverTable.version[slot]);
        serverTable.connection[slot] = nullptr;
        serverTable.sourceIp[slot] = 0;
        serverTable.acceptedMs[slot] = 0;
    }
}

bool subscribeEntryEvents(ENTRY_LISTENER listener) {
    for (int i = 0; i < entryListenerCount; i++)
        if (entryListeners[i] == listener) return true;
    if (entryListenerCount >= MAX_ENTRY_LISTENERS) return false;
    entryListeners[entryListenerCount++] = listener;
    return true;
}

void unsubscribeEntryEvents(ENTRY_LISTENER listener) {
    int kept = 0;
    for (int i = 0; i < entryListenerCount; i++)
        if (entryListeners[i] != listener) entryListeners[kept++] = entryListeners[i];
    entryListenerCount = kept;
}

static void tellListeners(int slot, ENTRY_EVENT_KIND kind, uint8_t changed, bool local, bool fromPeer) {
    ENTRY_EVENT event{slot, kind, changed, local, fromPeer};
    entryGeneration++;
    for (int i = 0; i < entryListenerCount; i++) entryListeners[i](event);
}

// ---- writing entries ------------------------------------------------------------------

static void storePlayerCount(int slot, uint8_t count) {
    int difference = static_cast<int>(count) - serverTable.players[slot];
    serverTable.players[slot] = count;
    if (difference > 0)
        periodStats.periodJoins += static_cast<uint32_t>(difference);
    else
        periodStats.periodLeaves += static_cast<uint32_t>(-difference);
}

static void storeName(int slot, const char* name) {
    memset(serverTable.name[slot], 0, SERVER_NAME_FIELD);
    memcpy(serverTable.name[slot], name, strnlen(name, SERVER_NAME_MAX));
}

void setPlayerCount(int slot, uint8_t count, bool fromPeer) {
    storePlayerCount(slot, count);
    tellListeners(slot, ENTRY_CHANGED, ENTRY_PLAYERS, isLocal(slot), fromPeer);
}

void announceServer(int slot, const ANNOUNCEMENT& announcement) {
    memcpy(serverTable.version[slot], announcement.version, 4);
    setServerKey(slot, netGetPeerAddress(serverTable.connection[slot])->ip, announcement.port);
    serverTable.flags[slot] = announcement.flags;
    serverTable.maxPlayers[slot] = announcement.maxPlayers;
    storeName(slot, announcement.name);
    storePlayerCount(slot, announcement.players);
    countGame(serverTable.flags[slot]);
    tellListeners(slot, ENTRY_ADDED, 0, true, false);
    listGeneration++;
}

// What storing the server in an existing slot would change.
static uint8_t mirroredChanges(int slot, const PEER_SERVER& server, uint64_t joinTime) {
    uint8_t changed = 0;
    if (serverTable.players[slot] != server.players) changed |= ENTRY_PLAYERS;
    if (strncmp(serverTable.name[slot], server.name, SERVER_NAME_FIELD) != 0) changed |= ENTRY_NAME;
    if (memcmp(serverTable.version[slot], server.version, 4) != 0 ||
        serverTable.flags[slot] != server.flags || serverTable.maxPlayers[slot] != server.maxPlayers ||
        serverTable.joinTime[slot] != joinTime)
        changed |= ENTRY_DETAILS;
    return changed;
}

int storeMirroredEntry(int peer, const PEER_SERVER& server) {
    int slot = findServer(server.ip, server.port);
    bool isNew = slot < 0;
    if (isNew) slot = findFreeServerSlot();
    if (slot < 0) return -1;
    uint64_t joinTime = nowSeconds() - server.age;
    uint8_t changed = isNew ? 0 : mirroredChanges(slot, server, joinTime);
    setServerKey(slot, server.ip, server.port);
    memcpy(serverTable.version[slot], server.version, 4);
    serverTable.flags[slot] = server.flags;
    serverTable.maxPlayers[slot] = server.maxPlayers;
    serverTable.joinTime[slot] = joinTime;
    markSlotUsed(slot);
    // The key may be a local entry's: it takes the peer's values and origin
    // but keeps its connection, so it stays local (and is dropped with the
    // connection, or with that peer).
    serverTable.origin[slot] = peer;
    storeName(slot, server.name);
    storePlayerCount(slot, server.players);
    if (isNew) {
        serviceStats.mirroredServers++;
        countGame(server.flags);
        periodStats.periodServerJoins++;
        tellListeners(slot, ENTRY_ADDED, 0, false, true);
    } else if (changed) {
        tellListeners(slot, ENTRY_CHANGED, changed, isLocal(slot), true);
    }
    listGeneration++;
    return slot;
}

void removeServer(int slot) {
    if (!serverTable.inUse[slot]) return;
    bool local = isLocal(slot);
    if (local) {
        countError(netClose(serverTable.connection[slot]));
        serverTable.connection[slot] = nullptr;
    }
    if (local)
        serviceStats.openConnections--;
    else
        serviceStats.mirroredServers--;
    periodStats.periodServerLeaves++;
    if (serverTable.port[slot] != 0) listGeneration++;
    // The counters already count it out: the server list's line says so.
    tellListeners(slot, ENTRY_REMOVED, 0, local, false);
    memset(serverTable.name[slot], 0, SERVER_NAME_FIELD);
    markSlotFree(slot);
    serverTable.origin[slot] = -1;
    setServerKey(slot, serverTable.ip[slot], 0);
}
void countGame(uint8_t flags) {
    uint32_t* const counters[4] = {&serviceStats.gamesUnknown, &serviceStats.gamesBattle,
                                   &serviceStats.gamesTreasure, &serviceStats.gamesCtf};
    (*counters[gameType(flags)])++;
}

int takeServerSlot(NET_HANDLE* handle) {
    int slot = findFreeServerSlot();
    if (slot < 0) return -1;
    // ip, flags and version keep the previous occupant's values until the
    // announcement overwrites them.
    serverTable.connection[slot] = handle;
    serverTable.sourceIp[slot] = netGetPeerAddress(handle)->ip;
    serverTable.acceptedMs[slot] = monotonicMs();
    serverTable.joinTime[slot] = nowSeconds();
    setServerKey(slot, serverTable.ip[slot], 0);
    markSlotUsed(slot);
    serverTable.origin[slot] = -1;
    serverTable.players[slot] = 0;
    serverTable.maxPlayers[slot] = 0;
    memset(serverTable.name[slot], 0, SERVER_NAME_FIELD);
    serviceStats.openConnections++;
    serviceStats.dynamicConnections++;
    periodStats.periodServerJoins++;
    watchServerSlot(slot);
    return slot;
}

USAGE_SAMPLE sampleTable() {
    USAGE_SAMPLE sample{};
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!serverTable.inUse[slot]) continue;
        sample.servers++;
        sample.players += serverTable.players[slot];
    }
    return sample;
}
