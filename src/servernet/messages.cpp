// The servernet messages: a 2-byte header (body length, type) and a body
// about one server, little-endian. Local changes go out to the peers; each
// tick every peer's arrived messages are applied to the server table as
// mirrored entries, a lost peer's entries are dropped, and a peer that needs
// it is sent every local entry. Only announced entries are ever told, and
// player counts at most once a tick per slot. Main thread.
#include <algorithm>
#include <cstring>

#include "servernet/servernet.h"

static const uint8_t PING_MESSAGE[PEER_HEADER_SIZE] = {0, PEER_MSG_PING};

// The body being applied; shared by all peers, never holds a partial message.
static uint8_t messageBuffer[255];

// ---- sending ---------------------------------------------------------------------

int buildPeerMessage(int slot, uint8_t type, uint8_t* out) {
    if (type == PEER_MSG_SERVER) {
        PEER_SERVER server;
        describeEntry(slot, nowSeconds(), &server);
        return encodePeerServer(&server, out);
    }
    if (type == PEER_MSG_PLAYERS)
        return encodePeerPlayers(serverTable.ip[slot], serverTable.port[slot], serverTable.players[slot], out);
    return encodePeerRemove(serverTable.ip[slot], serverTable.port[slot], out);
}

// A failed write leaves the connection closed; the next poll sees it.
// Once closed, further writes would only log a failure each: a full sync to
// a peer that died midway would write thousands of lines.
static void sendToPeer(int peer, const uint8_t* message, int length) {
    NET_HANDLE* connection = peerTable[peer].connection;
    if (!connection) return;
    if (!netIsClosed(connection)) {
        netWrite(connection, message, PEER_HEADER_SIZE, true);
        netWrite(connection, message + PEER_HEADER_SIZE, length - PEER_HEADER_SIZE, true);
    }
    serviceStats.bytesOut += static_cast<uint64_t>(length);
}

// Whole messages at once, the same bytes as sendToPeer writes for each.
static void sendBlockToPeer(int peer, const uint8_t* messages, int length) {
    NET_HANDLE* connection = peerTable[peer].connection;
    if (!connection || length == 0) return;
    if (!netIsClosed(connection)) netWrite(connection, messages, length, true);
    serviceStats.bytesOut += static_cast<uint64_t>(length);
}

void sendPeerMessage(int slot, uint8_t type, int peer) {
    uint8_t message[PEER_MESSAGE_MAX];
    int length = buildPeerMessage(slot, type, message);
    if (peer >= 0) {
        sendToPeer(peer, message, length);
        return;
    }
    for (int i = 0; i < peerCount; i++) sendToPeer(i, message, length);
}

// ---- applying ----------------------------------------------------------------------

// A message applies only to what this same peer brought.
void applyPeerMessage(int peer, uint8_t type, const uint8_t* body, int length) {
    uint32_t peerIp = peerTable[peer].address.ip;
    if (type == PEER_MSG_SERVER) {
        if (length < PEER_SERVER_MIN) return;
        PEER_SERVER server;
        decodePeerServer(body, length, &server);
        storeMirroredEntry(peer, peerIp, server);
        return;
    }
    if (type == PEER_MSG_REMOVE && length >= PEER_REMOVE_SIZE) {
        removeMirroredEntry(peerIp, getU32(body), getU16(body + 4));
        return;
    }
    if (type == PEER_MSG_PLAYERS && length >= PEER_PLAYERS_SIZE)
        setMirroredPlayers(peerIp, getU32(body), getU16(body + 4), body[6]);
    // Anything else, a ping with a body among it, is discarded.
}

// ---- polling -----------------------------------------------------------------------

// The sync goes out in blocks of whole add messages: two writes for each
// of 8192 entries would be 16384 system calls, most of a tick.
constexpr int SYNC_BLOCK_SIZE = 16384;
static_assert(SYNC_BLOCK_SIZE >= PEER_MESSAGE_MAX);

static void sendFullSync(int peer) {
    static uint8_t block[SYNC_BLOCK_SIZE];
    peerTable[peer].syncDue = false;
    int filled = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!isLocal(slot) || serverTable.port[slot] == 0) continue;
        if (filled + PEER_MESSAGE_MAX > SYNC_BLOCK_SIZE) {
            sendBlockToPeer(peer, block, filled);
            filled = 0;
        }
        filled += buildPeerMessage(slot, PEER_MSG_SERVER, block + filled);
    }
    sendBlockToPeer(peer, block, filled);
}

// A list server that does not know us answers the connection we made with
// its refusal text before it closes; its first two bytes make no header a
// list server sends.
static bool refusedUs(int peer, const uint8_t* header) {
    PEER_ENTRY* entry = &peerTable[peer];
    bool first = !entry->heardFrom;
    entry->heardFrom = true;
    if (!first || !entry->openedHere) return false;
    if (header[0] != static_cast<uint8_t>(PEER_REFUSAL_TEXT[0]) ||
        header[1] != static_cast<uint8_t>(PEER_REFUSAL_TEXT[1]))
        return false;
    if (serviceStats.peerSuccesses > 0) serviceStats.peerSuccesses--;
    peerDown(peer, PEER_REFUSED_AS_STRANGER);
    return true;
}

// Reads and applies the complete messages among the bytes that were
// waiting when the peer's turn came, up to PEER_TICK_BYTES: bytes that
// arrive meanwhile, and the rest of a flood, wait for the next tick.
static void receiveMessages(int peer) {
    PEER_ENTRY* entry = &peerTable[peer];
    NET_HANDLE* connection = entry->connection;
    int32_t budget = std::min(netBytesReady(connection), PEER_TICK_BYTES);
    for (;;) {
        if (budget <= 0) return;
        if (entry->rxLength == 0) {
            if (budget < PEER_HEADER_SIZE) return;
            uint8_t header[PEER_HEADER_SIZE];
            if (netRead(connection, header, PEER_HEADER_SIZE) != PEER_HEADER_SIZE) return;
            budget -= PEER_HEADER_SIZE;
            if (refusedUs(peer, header)) return;
            entry->rxLength = header[0];
            entry->rxType = header[1];
            serviceStats.bytesIn += PEER_HEADER_SIZE;
            if (entry->rxType == PEER_MSG_PING) serviceStats.pingsReceived++;
            continue;
        }
        int length = entry->rxLength;
        if (budget < length) return;
        if (netRead(connection, messageBuffer, length) != length) return;
        budget -= length;
        serviceStats.bytesIn += static_cast<uint64_t>(length);
        entry->rxLength = 0;
        applyPeerMessage(peer, entry->rxType, messageBuffer, length);
    }
}

void exchangePeerMessages(int peer) {
    if (peerTable[peer].syncDue) sendFullSync(peer);
    receiveMessages(peer);
}

void sendPeerPing(int peer) {
    NET_HANDLE* connection = peerTable[peer].connection;
    if (!connection) return;
    netWrite(connection, PING_MESSAGE, PEER_HEADER_SIZE, true);
    serviceStats.bytesOut += PEER_HEADER_SIZE;
    serviceStats.pingsSent++;
}

// Local slots whose player count changed since the last sendPlayerCounts.
static uint64_t playersChanged[MAX_SERVERS / 64];

void sendPlayerCounts() {
    for (int word = 0; word < MAX_SERVERS / 64; word++) {
        uint64_t bits = playersChanged[word];
        playersChanged[word] = 0;
        for (; bits; bits &= bits - 1) {
            int slot = word * 64 + __builtin_ctzll(bits);
            if (isLocal(slot) && serverTable.port[slot] != 0) sendPeerMessage(slot, PEER_MSG_PLAYERS, -1);
        }
    }
}

// A removal is told at once, and a count still waiting for it is dropped:
// the slot may hold another server by the next tick.
void servernetOnEntryEvent(const ENTRY_EVENT& event) {
    if (!event.local || serverTable.port[event.slot] == 0) return;
    uint64_t bit = uint64_t{1} << (event.slot % 64);
    if (event.kind == ENTRY_REMOVED) {
        playersChanged[event.slot / 64] &= ~bit;
        sendPeerMessage(event.slot, PEER_MSG_REMOVE, -1);
    } else if (event.fromPeer) {
        return;
    } else if (event.kind == ENTRY_ADDED) {
        playersChanged[event.slot / 64] &= ~bit;
        sendPeerMessage(event.slot, PEER_MSG_SERVER, -1);
    } else if (event.changed & ENTRY_PLAYERS) {
        playersChanged[event.slot / 64] |= bit;
    }
}
