// The server table: 8192 slots of game servers, local (registered here,
// with an open connection) or mirrored from a servernet peer, and the shared
// operations on it. The first free or matching slot is always the
// lowest-numbered one; the index answers both without walking the table:
// a bitmap of the slots in use, and a hash of (ip, port) to the ascending
// chain of the slots in use that hold it. Every write to an entry is made
// here, so the counters move and the subscribers hear of it in one place.
// A peer's copy of a server that is listed already waits beside the table,
// so every server is listed once (see list.h); a copy of a banned address
// is neither listed nor kept waiting. Main thread only.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "list/list.h"
#include "list/list_testing.h"

SERVER_TABLE writableServerTable;
const SERVER_TABLE& serverTable = writableServerTable;
uint32_t listGeneration;
uint32_t entryGeneration;

// Local slots that wait (waitingPort set): none almost always, so a
// removal looks for one only when there is one.
static int waitingLocals;

static void setWaitingPort(int slot, uint16_t port) {
    waitingLocals += (port != 0) - (writableServerTable.waitingPort[slot] != 0);
    writableServerTable.waitingPort[slot] = port;
}

static_assert(sizeof(SERVER_INDEX) <= 128 * 1024, "the index stays small beside the table");

constexpr uint32_t BUCKET_MASK = SERVER_INDEX_BUCKETS - 1;
constexpr int BUCKET_BITS = __builtin_ctz(SERVER_INDEX_BUCKETS);

static uint32_t homeBucket(uint32_t ip, uint16_t port) {
    uint64_t key = static_cast<uint64_t>(ip) << 16 | port;
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - BUCKET_BITS));
}

static bool slotHasKey(int slot, uint32_t ip, uint16_t port) {
    return writableServerTable.ip[slot] == ip && writableServerTable.port[slot] == port;
}

// The bucket of the key, or the empty bucket where it would go.
static uint32_t findBucket(uint32_t ip, uint16_t port, bool* found) {
    const SERVER_INDEX& index = writableServerTable.index;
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
    SERVER_INDEX& index = writableServerTable.index;
    for (uint32_t at = (hole + 1) & BUCKET_MASK; index.firstSlot[at] != 0; at = (at + 1) & BUCKET_MASK) {
        int slot = index.firstSlot[at] - 1;
        uint32_t home = homeBucket(writableServerTable.ip[slot], writableServerTable.port[slot]);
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
    SERVER_INDEX& index = writableServerTable.index;
    const uint16_t self = static_cast<uint16_t>(slot + 1);
    bool found = false;
    uint32_t bucket = findBucket(writableServerTable.ip[slot], writableServerTable.port[slot], &found);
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
    SERVER_INDEX& index = writableServerTable.index;
    bool found = false;
    uint32_t bucket = findBucket(writableServerTable.ip[slot], writableServerTable.port[slot], &found);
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
    return found ? writableServerTable.index.firstSlot[bucket] - 1 : -1;
}

int findNextServer(int slot) { return writableServerTable.index.nextSlot[slot] - 1; }

int findFreeServerSlot() {
    for (int word = 0; word < SERVER_SLOT_WORDS; word++) {
        uint64_t free = ~writableServerTable.index.usedSlots[word];
        if (free) return word * 64 + __builtin_ctzll(free);
    }
    return -1;
}

void markSlotUsed(int slot) {
    if (writableServerTable.inUse[slot]) return;
    entryGeneration++;
    writableServerTable.inUse[slot] = true;
    writableServerTable.index.usedSlots[slot / 64] |= 1ull << (slot % 64);
    linkSlot(slot);
}

void markSlotFree(int slot) {
    if (!writableServerTable.inUse[slot]) return;
    entryGeneration++;
    unlinkSlot(slot);
    writableServerTable.index.usedSlots[slot / 64] &= ~(1ull << (slot % 64));
    writableServerTable.inUse[slot] = false;
}

void setServerKey(int slot, uint32_t ip, uint16_t port) {
    if (slotHasKey(slot, ip, port)) return;
    entryGeneration++;
    bool used = writableServerTable.inUse[slot];
    if (used) unlinkSlot(slot);
    writableServerTable.ip[slot] = ip;
    writableServerTable.port[slot] = port;
    if (used) linkSlot(slot);
}

static void clearWaitingCopies();

void clearServerTable() {
    entryGeneration++;
    memset(writableServerTable.inUse, 0, sizeof writableServerTable.inUse);
    memset(static_cast<void*>(writableServerTable.connection), 0, sizeof writableServerTable.connection);
    memset(writableServerTable.name, 0, sizeof writableServerTable.name);
    memset(writableServerTable.waitingPort, 0, sizeof writableServerTable.waitingPort);
    waitingLocals = 0;
    memset(&writableServerTable.index, 0, sizeof writableServerTable.index);
    clearWaitingCopies();
}

// ---- entry events ------------------------------------------------------------------

static ENTRY_LISTENER entryListeners[MAX_ENTRY_LISTENERS];
static int entryListenerCount;

void resetServerSlots(int count) {
    clearWaitingCopies();
    if (count >= MAX_SERVERS) {
        memset(static_cast<void*>(&writableServerTable), 0, sizeof writableServerTable);
        waitingLocals = 0;
        for (int slot = 0; slot < MAX_SERVERS; slot++) writableServerTable.origin[slot] = -1;
        return;
    }
    for (int slot = 0; slot < count; slot++) {
        markSlotFree(slot);
        setServerKey(slot, 0, 0);
        writableServerTable.players[slot] = 0;
        writableServerTable.maxPlayers[slot] = 0;
        writableServerTable.origin[slot] = -1;
        writableServerTable.originIp[slot] = 0;
        writableServerTable.flags[slot] = 0;
        writableServerTable.joinTime[slot] = 0;
        memset(writableServerTable.name[slot], 0, SERVER_NAME_FIELD);
        memset(writableServerTable.version[slot], 0, sizeof writableServerTable.version[slot]);
        writableServerTable.connection[slot] = nullptr;
        writableServerTable.sourceIp[slot] = 0;
        writableServerTable.acceptedMs[slot] = 0;
        writableServerTable.announcementTaken[slot] = false;
        setWaitingPort(slot, 0);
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
    int difference = static_cast<int>(count) - writableServerTable.players[slot];
    writableServerTable.players[slot] = count;
    if (difference > 0)
        periodStats.periodJoins += static_cast<uint32_t>(difference);
    else
        periodStats.periodLeaves += static_cast<uint32_t>(-difference);
}

static void storeName(int slot, const char* name) {
    memset(writableServerTable.name[slot], 0, SERVER_NAME_FIELD);
    memcpy(writableServerTable.name[slot], name, strnlen(name, SERVER_NAME_MAX));
}

void setPlayerCount(int slot, uint8_t count, bool fromPeer) {
    storePlayerCount(slot, count);
    if (writableServerTable.waitingPort[slot] != 0) return;  // out of the list: nobody to tell
    tellListeners(slot, ENTRY_CHANGED, ENTRY_PLAYERS, isLocal(slot), fromPeer);
}

static bool listWaitingLocal(int slot);

// The listed address is the address map's for the source; the slot first
// waits under it, and is listed at once unless another local slot lists
// the same address and port.
void announceServer(int slot, const ANNOUNCEMENT& announcement) {
    writableServerTable.announcementTaken[slot] = true;
    if (announcement.port == 0) return;
    memcpy(writableServerTable.version[slot], announcement.version, 4);
    setServerKey(slot, listedAddressOf(writableServerTable.sourceIp[slot]), 0);
    setWaitingPort(slot, announcement.port);
    writableServerTable.flags[slot] = announcement.flags;
    writableServerTable.maxPlayers[slot] = announcement.maxPlayers;
    storeName(slot, announcement.name);
    storePlayerCount(slot, announcement.players);
    countGame(writableServerTable.flags[slot]);
    listWaitingLocal(slot);
}

// What storing the server in an existing slot would change.
static uint8_t mirroredChanges(int slot, const PEER_SERVER& server, uint64_t joinTime) {
    uint8_t changed = 0;
    if (writableServerTable.players[slot] != server.players) changed |= ENTRY_PLAYERS;
    if (strncmp(writableServerTable.name[slot], server.name, SERVER_NAME_FIELD) != 0) changed |= ENTRY_NAME;
    if (memcmp(writableServerTable.version[slot], server.version, 4) != 0 ||
        writableServerTable.flags[slot] != server.flags || writableServerTable.maxPlayers[slot] != server.maxPlayers ||
        writableServerTable.joinTime[slot] != joinTime)
        changed |= ENTRY_DETAILS;
    return changed;
}

// Writes a peer's copy into a slot that is free (isNew) or already holds
// this peer's copy of the server.
static void placeMirroredEntry(int slot, bool isNew, int peer, uint32_t peerIp, const PEER_SERVER& server,
                               uint64_t joinTime) {
    uint8_t changed = isNew ? 0 : mirroredChanges(slot, server, joinTime);
    setServerKey(slot, server.ip, server.port);
    memcpy(writableServerTable.version[slot], server.version, 4);
    writableServerTable.flags[slot] = server.flags;
    writableServerTable.maxPlayers[slot] = server.maxPlayers;
    writableServerTable.joinTime[slot] = joinTime;
    markSlotUsed(slot);
    writableServerTable.origin[slot] = peer;
    writableServerTable.originIp[slot] = peerIp;
    storeName(slot, server.name);
    storePlayerCount(slot, server.players);
    if (isNew) {
        serviceStats.mirroredServers++;
        countGame(server.flags);
        periodStats.periodServerJoins++;
        tellListeners(slot, ENTRY_ADDED, 0, false, true);
    } else if (changed) {
        tellListeners(slot, ENTRY_CHANGED, changed, false, true);
    }
    listGeneration++;
}

static int findPeerCopy(uint32_t peerIp, uint32_t ip, uint16_t port) {
    for (int slot = findServer(ip, port); slot >= 0; slot = findNextServer(slot))
        if (!isLocal(slot) && writableServerTable.originIp[slot] == peerIp) return slot;
    return -1;
}

// ---- copies that wait --------------------------------------------------------------

// One peer's copy of a server that is listed from elsewhere. At most one
// per peer and server, and only of servers in the table, so they stay few.
struct WAITING_COPY {
    int32_t peer;
    uint32_t peerIp;
    uint64_t joinTime;
    PEER_SERVER server;
};
// By ip and port, in the order the copies came: the first is listed next.
static std::unordered_map<uint64_t, std::vector<WAITING_COPY>> waitingCopies;

static uint64_t serverKey(uint32_t ip, uint16_t port) { return uint64_t{ip} << 16 | port; }

static void clearWaitingCopies() { waitingCopies.clear(); }

// True when the peer had a copy of it waiting, which is gone now.
static bool dropWaitingCopy(uint32_t peerIp, uint32_t ip, uint16_t port) {
    auto found = waitingCopies.find(serverKey(ip, port));
    if (found == waitingCopies.end()) return false;
    std::vector<WAITING_COPY>& copies = found->second;
    for (size_t i = 0; i < copies.size(); i++) {
        if (copies[i].peerIp != peerIp) continue;
        copies.erase(copies.begin() + static_cast<long>(i));
        if (copies.empty()) waitingCopies.erase(found);
        return true;
    }
    return false;
}

static void keepWaitingCopy(int peer, uint32_t peerIp, const PEER_SERVER& server, uint64_t joinTime) {
    std::vector<WAITING_COPY>& copies = waitingCopies[serverKey(server.ip, server.port)];
    for (WAITING_COPY& copy : copies) {
        if (copy.peerIp != peerIp) continue;
        copy.peer = peer;
        copy.joinTime = joinTime;
        copy.server = server;
        return;
    }
    copies.push_back(WAITING_COPY{peer, peerIp, joinTime, server});
}

// Once nothing lists the server any more, the copy that waited longest
// takes a slot; with the table full it goes on waiting.
static void listWaitingCopy(uint32_t ip, uint16_t port) {
    if (port == 0 || findServer(ip, port) >= 0) return;
    auto found = waitingCopies.find(serverKey(ip, port));
    if (found == waitingCopies.end()) return;
    if (netAddressBanned(ip)) {
        waitingCopies.erase(found);
        return;
    }
    int slot = findFreeServerSlot();
    if (slot < 0) return;
    WAITING_COPY copy = found->second.front();
    found->second.erase(found->second.begin());
    if (found->second.empty()) waitingCopies.erase(found);
    placeMirroredEntry(slot, true, copy.peer, copy.peerIp, copy.server, copy.joinTime);
}

void describeEntry(int slot, uint64_t now, PEER_SERVER* server) {
    server->ip = writableServerTable.ip[slot];
    server->port = writableServerTable.port[slot];
    server->flags = writableServerTable.flags[slot];
    memcpy(server->version, writableServerTable.version[slot], 4);
    server->age = static_cast<uint32_t>(now - writableServerTable.joinTime[slot]);
    server->players = writableServerTable.players[slot];
    server->maxPlayers = writableServerTable.maxPlayers[slot];
    size_t length = strnlen(writableServerTable.name[slot], SERVER_NAME_MAX);
    memcpy(server->name, writableServerTable.name[slot], length);
    server->name[length] = '\0';
}

// A local announcement of a server that a peer's copy lists: the local
// entry is listed, the copy waits.
static void waitBehindLocal(int slot) {
    uint32_t ip = writableServerTable.ip[slot];
    uint16_t port = writableServerTable.port[slot];
    for (int other = findServer(ip, port); other >= 0;) {
        int next = findNextServer(other);
        if (!isLocal(other)) {
            PEER_SERVER server;
            describeEntry(other, nowSeconds(), &server);
            keepWaitingCopy(writableServerTable.origin[other], writableServerTable.originIp[other], server,
                            writableServerTable.joinTime[other]);
            removeServer(other);
        }
        other = next;
    }
}

// ---- local servers that wait ---------------------------------------------------------

// Two game servers behind one NAT on one port are one server to the
// players and to the peers, which know a server by its address and port:
// the first is listed, the second waits in its slot, connected and
// counted, and is listed when the first goes.
static int localListing(uint32_t ip, uint16_t port) {
    for (int slot = findServer(ip, port); slot >= 0; slot = findNextServer(slot))
        if (isLocal(slot)) return slot;
    return -1;
}

// A server listed at the address it comes from is the one players reach
// there: one that the map moves onto that address and port gives way to it.
static bool mappedOntoItsAddress(int slot) { return writableServerTable.sourceIp[slot] != writableServerTable.ip[slot]; }

static void setListedLocalAside(int slot) {
    uint16_t port = writableServerTable.port[slot];
    tellListeners(slot, ENTRY_REMOVED, 0, true, false);
    listGeneration++;
    setWaitingPort(slot, port);
    setServerKey(slot, writableServerTable.ip[slot], 0);
}

static bool listWaitingLocal(int slot) {
    uint32_t ip = writableServerTable.ip[slot];
    uint16_t port = writableServerTable.waitingPort[slot];
    int listed = localListing(ip, port);
    if (listed >= 0) {
        if (mappedOntoItsAddress(slot) || !mappedOntoItsAddress(listed)) return false;
        setListedLocalAside(listed);
    }
    setWaitingPort(slot, 0);
    setServerKey(slot, ip, port);
    waitBehindLocal(slot);
    tellListeners(slot, ENTRY_ADDED, 0, true, false);
    listGeneration++;
    return true;
}

// The lowest local slot that waits for this server, listed now; one that
// comes from the address itself goes before the mapped ones.
static bool listNextWaitingLocal(uint32_t ip, uint16_t port) {
    if (waitingLocals == 0) return false;
    int next = -1;
    for (int slot = findServer(ip, 0); slot >= 0; slot = findNextServer(slot)) {
        if (!isLocal(slot) || writableServerTable.waitingPort[slot] != port) continue;
        if (!mappedOntoItsAddress(slot)) return listWaitingLocal(slot);
        if (next < 0) next = slot;
    }
    return next >= 0 && listWaitingLocal(next);
}

// Two passes, so that servers trading addresses do not wait behind each
// other: every server that moves leaves the list first, then each that
// waits is listed where it can be, then the peers' copies that waited
// behind the addresses left.
void relistLocalServers() {
    std::vector<uint64_t> keysLeft;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!isLocal(slot) || !hasAnnouncedServer(slot)) continue;
        uint32_t oldIp = writableServerTable.ip[slot];
        uint32_t newIp = listedAddressOf(writableServerTable.sourceIp[slot]);
        if (newIp == oldIp) continue;
        uint16_t port = writableServerTable.port[slot];
        if (port != 0) {
            tellListeners(slot, ENTRY_REMOVED, 0, true, false);
            listGeneration++;
            setWaitingPort(slot, port);
            keysLeft.push_back(serverKey(oldIp, port));
        }
        setServerKey(slot, newIp, 0);
    }
    for (int slot = 0; slot < MAX_SERVERS && waitingLocals > 0; slot++)
        if (isLocal(slot) && writableServerTable.waitingPort[slot] != 0) listWaitingLocal(slot);
    for (uint64_t key : keysLeft) listWaitingCopy(static_cast<uint32_t>(key >> 16), static_cast<uint16_t>(key));
}

int storeMirroredEntry(int peer, uint32_t peerIp, const PEER_SERVER& server) {
    // Neither listed nor waiting; a copy the peer had is gone too.
    if (netAddressBanned(server.ip)) {
        removeMirroredEntry(peerIp, server.ip, server.port);
        return -1;
    }
    uint64_t joinTime = nowSeconds() - server.age;
    int slot = findPeerCopy(peerIp, server.ip, server.port);
    if (slot >= 0) {
        placeMirroredEntry(slot, false, peer, peerIp, server, joinTime);
        return slot;
    }
    if (server.port != 0 && findServer(server.ip, server.port) >= 0) {
        keepWaitingCopy(peer, peerIp, server, joinTime);
        return -1;
    }
    slot = findFreeServerSlot();
    if (slot < 0) return -1;
    dropWaitingCopy(peerIp, server.ip, server.port);
    placeMirroredEntry(slot, true, peer, peerIp, server, joinTime);
    return slot;
}

void removeMirroredEntry(uint32_t peerIp, uint32_t ip, uint16_t port) {
    int slot = findPeerCopy(peerIp, ip, port);
    if (slot >= 0)
        removeServer(slot);
    else
        dropWaitingCopy(peerIp, ip, port);
}

void setMirroredPlayers(uint32_t peerIp, uint32_t ip, uint16_t port, uint8_t players) {
    int slot = findPeerCopy(peerIp, ip, port);
    if (slot >= 0) {
        if (writableServerTable.players[slot] != players) setPlayerCount(slot, players, true);
        return;
    }
    auto found = waitingCopies.find(serverKey(ip, port));
    if (found == waitingCopies.end()) return;
    for (WAITING_COPY& copy : found->second)
        if (copy.peerIp == peerIp) copy.server.players = players;
}

void dropPeerEntries(uint32_t peerIp) {
    for (auto at = waitingCopies.begin(); at != waitingCopies.end();) {
        std::vector<WAITING_COPY>& copies = at->second;
        std::erase_if(copies, [peerIp](const WAITING_COPY& copy) { return copy.peerIp == peerIp; });
        at = copies.empty() ? waitingCopies.erase(at) : std::next(at);
    }
    for (int slot = 0; slot < MAX_SERVERS; slot++)
        if (writableServerTable.inUse[slot] && !isLocal(slot) && writableServerTable.originIp[slot] == peerIp) removeServer(slot);
}

int dropBannedMirrors() {
    int dropped = 0;
    for (auto at = waitingCopies.begin(); at != waitingCopies.end();) {
        std::vector<WAITING_COPY>& copies = at->second;
        dropped += static_cast<int>(std::erase_if(copies, [](const WAITING_COPY& copy) { return netAddressBanned(copy.server.ip); }));
        at = copies.empty() ? waitingCopies.erase(at) : std::next(at);
    }
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!writableServerTable.inUse[slot] || isLocal(slot) || !netAddressBanned(writableServerTable.ip[slot])) continue;
        removeServer(slot);
        dropped++;
    }
    return dropped;
}

void renumberPeerEntries(uint32_t peerIp, int peer) {
    for (auto& [key, copies] : waitingCopies)
        for (WAITING_COPY& copy : copies)
            if (copy.peerIp == peerIp) copy.peer = peer;
    bool moved = false;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!writableServerTable.inUse[slot] || isLocal(slot) || writableServerTable.originIp[slot] != peerIp ||
            writableServerTable.origin[slot] == peer)
            continue;
        writableServerTable.origin[slot] = peer;
        moved = true;
    }
    if (moved) entryGeneration++;  // what shows the peer's name is made anew
}

int countPeerEntries(uint32_t peerIp) {
    int count = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++)
        if (writableServerTable.inUse[slot] && !isLocal(slot) && writableServerTable.originIp[slot] == peerIp) count++;
    for (const auto& [key, copies] : waitingCopies)
        for (const WAITING_COPY& copy : copies) count += copy.peerIp == peerIp;
    return count;
}

int countWaitingCopies() {
    int count = 0;
    for (const auto& [key, copies] : waitingCopies) count += static_cast<int>(copies.size());
    return count;
}

// Only an announced entry was ever told to the peers (see servernet), and
// only its end makes room for a copy that waits.
void removeServer(int slot) {
    if (!writableServerTable.inUse[slot]) return;
    bool local = isLocal(slot);
    if (local) {
        countNetOutcome(netClose(writableServerTable.connection[slot]));
        writableServerTable.connection[slot] = nullptr;
    }
    if (local)
        serviceStats.openConnections--;
    else
        serviceStats.mirroredServers--;
    periodStats.periodServerLeaves++;
    uint16_t port = writableServerTable.port[slot];
    if (port != 0) listGeneration++;
    // The counters already count it out: the server list's line says so.
    tellListeners(slot, ENTRY_REMOVED, 0, local, false);
    memset(writableServerTable.name[slot], 0, SERVER_NAME_FIELD);
    markSlotFree(slot);
    writableServerTable.origin[slot] = -1;
    writableServerTable.originIp[slot] = 0;
    writableServerTable.announcementTaken[slot] = false;
    setWaitingPort(slot, 0);
    setServerKey(slot, writableServerTable.ip[slot], 0);
    if (port != 0 && !listNextWaitingLocal(writableServerTable.ip[slot], port))
        listWaitingCopy(writableServerTable.ip[slot], port);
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
    writableServerTable.connection[slot] = handle;
    writableServerTable.sourceIp[slot] = netGetPeerAddress(handle)->ip;
    writableServerTable.acceptedMs[slot] = monotonicMs();
    writableServerTable.joinTime[slot] = nowSeconds();
    setServerKey(slot, writableServerTable.ip[slot], 0);
    markSlotUsed(slot);
    writableServerTable.origin[slot] = -1;
    writableServerTable.originIp[slot] = 0;
    writableServerTable.announcementTaken[slot] = false;
    setWaitingPort(slot, 0);
    writableServerTable.players[slot] = 0;
    writableServerTable.maxPlayers[slot] = 0;
    memset(writableServerTable.name[slot], 0, SERVER_NAME_FIELD);
    serviceStats.openConnections++;
    serviceStats.dynamicConnections++;
    periodStats.periodServerJoins++;
    return slot;
}

USAGE_SAMPLE sampleTable() {
    USAGE_SAMPLE sample{};
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!writableServerTable.inUse[slot]) continue;
        sample.servers++;
        sample.players += writableServerTable.players[slot];
    }
    return sample;
}

// ---- handing the table on ---------------------------------------------------------

void exportSlot(int slot, SLOT_STATE* out) {
    const SERVER_TABLE& table = writableServerTable;
    *out = SLOT_STATE{};
    out->slot = static_cast<uint16_t>(slot);
    out->announcementTaken = table.announcementTaken[slot];
    out->players = table.players[slot];
    out->maxPlayers = table.maxPlayers[slot];
    out->flags = table.flags[slot];
    out->joinTime = table.joinTime[slot];
    memcpy(out->name, table.name[slot], SERVER_NAME_FIELD);
    out->ip = table.ip[slot];
    out->port = table.port[slot];
    out->waitingPort = table.waitingPort[slot];
    memcpy(out->version, table.version[slot], 4);
    out->originIp = table.originIp[slot];
    out->sourceIp = table.sourceIp[slot];
    out->acceptedMs = table.acceptedMs[slot];
}

// Two listed entries under one address and port would be one server twice.
static bool keyListedElsewhere(const SLOT_STATE& state) {
    return state.port != 0 && findServer(state.ip, state.port) >= 0;
}

bool restoreSlot(const SLOT_STATE& state, NET_HANDLE* connection, int origin) {
    int slot = state.slot;
    if (slot >= MAX_SERVERS || writableServerTable.inUse[slot] || keyListedElsewhere(state)) return false;
    SERVER_TABLE& table = writableServerTable;
    table.connection[slot] = connection;
    table.origin[slot] = connection ? -1 : origin;
    table.originIp[slot] = connection ? 0 : state.originIp;
    table.sourceIp[slot] = state.sourceIp;
    table.acceptedMs[slot] = state.acceptedMs;
    table.announcementTaken[slot] = state.announcementTaken;
    table.players[slot] = state.players;
    table.maxPlayers[slot] = state.maxPlayers;
    table.flags[slot] = state.flags;
    table.joinTime[slot] = state.joinTime;
    memcpy(table.name[slot], state.name, SERVER_NAME_FIELD);
    table.name[slot][SERVER_NAME_FIELD - 1] = 0;
    memcpy(table.version[slot], state.version, 4);
    setServerKey(slot, state.ip, state.port);
    setWaitingPort(slot, state.waitingPort);
    markSlotUsed(slot);
    listGeneration++;
    entryGeneration++;
    return true;
}

std::vector<WAITING_STATE> exportWaitingCopies() {
    std::vector<WAITING_STATE> out;
    for (const auto& [key, copies] : waitingCopies)
        for (const WAITING_COPY& copy : copies) out.push_back(WAITING_STATE{copy.peerIp, copy.joinTime, copy.server});
    return out;
}

void restoreWaitingCopy(int peer, const WAITING_STATE& copy) {
    keepWaitingCopy(peer, copy.peerIp, copy.server, copy.joinTime);
}
