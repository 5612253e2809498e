// Game server connections on port 10054: a slot per connection (so many at
// most per source address), the 42-byte announcement (closed when it is not
// there in time), the 2-byte updates that follow it, and the keep-alive
// byte. The game server's address is always taken from the connection,
// never from what it sends (the address map may list it under another);
// no field it sends is checked. The limits count the address it really
// comes from. Main thread.
#include <algorithm>

#include "list/list.h"

REGISTRATION_LIMITS registrationLimits = DEFAULT_REGISTRATION_LIMITS;

// A walk of one 32 KB array, a few microseconds: cheaper than keeping a
// count per address exact through every way a slot is freed. It stops at
// enough, so an address that floods the port costs a short walk, not one
// over the whole table per connection.
static int slotsHeldWithin(uint32_t ip, uint32_t mask, int enough) {
    int held = 0;
    for (int slot = 0; slot < MAX_SERVERS && held < enough; slot++)
        if ((serverTable.sourceIp[slot] & mask) == (ip & mask) && isLocal(slot)) held++;
    return held;
}

int slotsHeldBy(uint32_t ip, int enough) { return slotsHeldWithin(ip, 0xFFFFFFFFu, enough); }

static uint32_t networkMask(uint32_t prefixBits) {
    return prefixBits == 0 ? 0 : 0xFFFFFFFFu << (32 - std::min(prefixBits, 32u));
}

int slotsHeldByNetwork(uint32_t ip, uint32_t prefixBits, int enough) {
    return slotsHeldWithin(ip, networkMask(prefixBits), enough);
}

enum REFUSAL : uint8_t { REFUSED_NOT, REFUSED_TABLE_FULL, REFUSED_ADDRESS, REFUSED_NETWORK };
// The reasons as the metrics and the journal name them.
static const char* const REFUSAL_NAMES[] = {"", "table_full", "address_limit", "network_limit"};

static REFUSAL refusalFor(uint32_t ip) {
    if (findFreeServerSlot() < 0) return REFUSED_TABLE_FULL;
    const REGISTRATION_LIMITS& limits = registrationLimits;
    int perAddress = static_cast<int>(limits.slotsPerAddress);
    if (slotsHeldBy(ip, perAddress) >= perAddress) return REFUSED_ADDRESS;
    int perNetwork = static_cast<int>(limits.slotsPerNetwork);
    if (slotsHeldByNetwork(ip, limits.networkPrefix, perNetwork) >= perNetwork) return REFUSED_NETWORK;
    return REFUSED_NOT;
}

// A refusal for the network limit names the network, which a flood from
// many of its addresses has in common.
static void tellRefusal(REFUSAL refusal, uint32_t ip) {
    if (refusal != REFUSED_NETWORK) {
        logEvent(EVENT_WARNING, "registration-refused", "reason=%s address=%s", REFUSAL_NAMES[refusal],
                 dottedIp(ip).text);
        return;
    }
    uint32_t bits = std::min(registrationLimits.networkPrefix, 32u);
    logEvent(EVENT_WARNING, "registration-refused", "reason=%s address=%s network=%s/%u", REFUSAL_NAMES[refusal],
             dottedIp(ip).text, dottedIp(ip & networkMask(bits)).text, bits);
}

// An address, or a network, that holds all the slots it may is refused as
// a full table is, so neither one host nor the bots of one network can fill
// the directory; a full table counts as such.
bool onServerConnection(NET_HANDLE* handle) {
    uint32_t ip = netGetPeerAddress(handle)->ip;
    REFUSAL refusal = refusalFor(ip);
    if (refusal == REFUSED_NOT) {
        int slot = takeServerSlot(handle);
        if (slot >= 0) {
            watchServerSlot(slot);
            return false;
        }
        refusal = REFUSED_TABLE_FULL;
    }
    countNetOutcome(netWrite(handle, SERVER_FULL_REPLY, sizeof SERVER_FULL_REPLY, true));
    countNetOutcome(netClose(handle));
    if (refusal == REFUSED_ADDRESS)
        serviceStats.addressLimitRefusals++;
    else if (refusal == REFUSED_NETWORK)
        serviceStats.networkLimitRefusals++;
    else
        serviceStats.droppedConnections++;
    serviceStats.bytesOut += sizeof SERVER_FULL_REPLY;
    tellRefusal(refusal, ip);
    return false;
}

// Past its deadline without a listed announcement, a slot is closed.
static bool deadlinePassed(int slot, uint32_t now) {
    if (now - serverTable.acceptedMs[slot] < registrationLimits.announceDeadlineMs) return false;
    serviceStats.announceTimeouts++;
    logEvent(EVENT_NOTICE, "announcement-timeout", "address=%s", dottedIp(serverTable.sourceIp[slot]).text);
    removeServer(slot);
    return true;
}

// A slot without its announcement yet: takes it once all 42 bytes are
// here, or closes it once its deadline has passed without them.
static void readAnnouncement(int slot, uint32_t now) {
    NET_HANDLE* handle = serverTable.connection[slot];
    if (netBytesReady(handle) < SERVER_ANNOUNCEMENT_SIZE) {
        deadlinePassed(slot, now);
        return;
    }
    uint8_t bytes[SERVER_ANNOUNCEMENT_SIZE] = {};
    int32_t got = netRead(handle, bytes, SERVER_ANNOUNCEMENT_SIZE);
    countNetOutcome(got > 0);
    ANNOUNCEMENT announcement;
    decodeAnnouncement(bytes, &announcement);
    serviceStats.bytesIn += SERVER_ANNOUNCEMENT_SIZE;
    // Only its latest count matters: a backlog of updates can never hide its end.
    netKeepLatest(handle, SERVER_UPDATE_SIZE);
    announceServer(slot, announcement);
}

// A connection that announced port 0 is not listed: its updates are read
// and change nothing. One that waits behind another of its address and
// port keeps its count for when it is listed.
static void applyUpdate(int slot, const uint8_t* message) {
    serviceStats.bytesIn += SERVER_UPDATE_SIZE;
    if (message[0] == UPDATE_PLAYERS && hasAnnouncedServer(slot)) setPlayerCount(slot, message[1], false);
}

// Updates one connection may have read in a tick, and all of them: the
// rest waits for the next tick, in order, so a crowd of senders costs a
// tick a bounded time whatever they send.
constexpr int32_t UPDATE_BYTES_PER_CONNECTION = 1024;
constexpr int32_t UPDATE_BYTES_PER_TICK = 16 * 1024;
static int32_t updateBytesThisTick;

// An announced slot: applies the latest of the complete updates waiting
// now (older ones are skipped unread: each would only be overwritten).
// Bytes that arrive meanwhile wait for the next tick, so a sender that
// keeps the queue full cannot hold the tick.
static void readUpdates(int slot) {
    NET_HANDLE* handle = serverTable.connection[slot];
    serviceStats.bytesIn += (uint32_t)netSkipTo(handle, UPDATE_BYTES_PER_CONNECTION);
    int32_t waiting = std::min(netBytesReady(handle), UPDATE_BYTES_PER_CONNECTION) & ~1;
    updateBytesThisTick += waiting;
    uint8_t block[4096];
    while (waiting >= SERVER_UPDATE_SIZE) {
        int32_t got = netRead(handle, block, std::min<int32_t>(waiting, sizeof block));
        countNetOutcome(got > 0);
        if (got <= 0) return;
        for (int32_t at = 0; at + SERVER_UPDATE_SIZE <= got; at += SERVER_UPDATE_SIZE)
            applyUpdate(slot, block + at);
        waiting -= got;
    }
}

void pollServerSlot(int slot, uint32_t now) {
    NET_HANDLE* handle = serverTable.connection[slot];
    if (!handle) return;
    if (netIsClosed(handle))
        removeServer(slot);
    else if (!serverTable.announcementTaken[slot])
        readAnnouncement(slot, now);
    else if (hasAnnouncedServer(slot) || !deadlinePassed(slot, now))
        readUpdates(slot);
}

// An idle tick looks at the notices and the few slots still waiting to
// announce, never at all 8192 connections of a full table. Visiting a slot
// with nothing to do is harmless, so a stale notice (its connection closed
// and the slot reused since) costs one look.
constexpr int SLOT_WORDS = MAX_SERVERS / 64;
static_assert(MAX_SERVERS % 64 == 0);
// Slots visited at every tick until they have announced (for their
// deadline), and in the next tick when bytes were left for it: an
// announcement's reader leaves the updates that came with it.
static uint64_t slotsToRevisit[SLOT_WORDS];

void watchServerSlot(int slot) {
    netWatchNotices(serverTable.connection[slot], slot);
    slotsToRevisit[slot / 64] |= uint64_t{1} << (slot % 64);
}

static void markNoticedSlots(uint64_t* due) {
    static int32_t tags[MAX_SERVERS];
    int count = netTakeNotices(tags, MAX_SERVERS);
    for (int i = 0; i < count; i++)
        if (tags[i] >= 0 && tags[i] < MAX_SERVERS) due[tags[i] / 64] |= uint64_t{1} << (tags[i] % 64);
}

// Announced (or gone) and with nothing left to read, a slot waits for its
// notices alone.
static void settleRevisit(int slot) {
    NET_HANDLE* handle = serverTable.connection[slot];
    uint64_t bit = uint64_t{1} << (slot % 64);
    if (handle && (!hasAnnouncedServer(slot) || netBytesReady(handle) >= SERVER_UPDATE_SIZE))
        slotsToRevisit[slot / 64] |= bit;  // updates left over its share
    else
        slotsToRevisit[slot / 64] &= ~bit;
}

// Announcements, deadlines and ends are never held back by the update
// budget: a new game server is listed however busy the others are.
static bool hasOnlyUpdates(int slot) {
    NET_HANDLE* handle = serverTable.connection[slot];
    return handle && serverTable.announcementTaken[slot] && hasAnnouncedServer(slot) && !netIsClosed(handle);
}

// Where the last tick's update budget ran out: the next one starts there,
// so the slots after it are not the last to be read tick after tick.
static int firstWordNextTick;

void pollServers() {
    uint32_t now = monotonicMs();
    if (netDescriptorsShort()) shedIdleRegistrations(now);
    uint64_t due[SLOT_WORDS];
    for (int word = 0; word < SLOT_WORDS; word++) due[word] = slotsToRevisit[word];
    markNoticedSlots(due);
    updateBytesThisTick = 0;
    int start = firstWordNextTick;
    firstWordNextTick = 0;
    for (int step = 0; step < SLOT_WORDS; step++) {
        int word = (start + step) % SLOT_WORDS;
        for (uint64_t bits = due[word]; bits; bits &= bits - 1) {
            int slot = word * 64 + __builtin_ctzll(bits);
            if (updateBytesThisTick >= UPDATE_BYTES_PER_TICK && hasOnlyUpdates(slot)) {
                // Visited first in the next tick.
                slotsToRevisit[word] |= uint64_t{1} << (slot % 64);
                if (firstWordNextTick == 0) firstWordNextTick = word;
                continue;
            }
            pollServerSlot(slot, now);
            settleRevisit(slot);
        }
    }
}

void sendKeepAlives() {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!isLocal(slot)) continue;
        countNetOutcome(netWrite(serverTable.connection[slot], &KEEPALIVE_BYTE, 1, true));
        serviceStats.bytesOut += 1;
    }
}
