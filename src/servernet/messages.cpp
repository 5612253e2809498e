// The servernet messages: a 2-byte header (body length, type) and a body
// about one server, little-endian. Local changes go out to the peers; each
// tick every peer's arrived messages are applied to the server table as
// mirrored entries, a lost peer's entries are dropped, and a peer that needs
// it is sent every local entry.
#include <algorithm>
#include <cstring>

#include "servernet/servernet.h"

static const uint8_t PING_MESSAGE[PEER_HEADER_SIZE] = {0, PEER_MSG_PING};

// The body being applied; shared by all peers, never holds a partial message.
static uint8_t messageBuffer[255];

// ---- sending ---------------------------------------------------------------------

// Every field is written: a full sync describes 8192 entries in one tick.
static void describeServer(int slot, PEER_SERVER* server) {
    server->ip = serverTable.ip[slot];
    server->port = serverTable.port[slot];
    server->flags = serverTable.flags[slot];
    memcpy(server->version, serverTable.version[slot], 4);
    server->age = static_cast<uint32_t>(nowSeconds() - serverTable.joinTime[slot]);
    server->players = serverTable.players[slot];
    server->maxPlayers = serverTable.maxPlayers[slot];
    size_t nameLength = strnlen(serverTable.name[slot], SERVER_NAME_MAX);
    memcpy(server->name, serverTable.name[slot], nameLength);
    server->name[nameLength] = '\0';
}

int buildPeerMessage(int slot, uint8_t type, uint8_t* out) {
    if (type == PEER_MSG_SERVER) {
        PEER_SERVER server;
        describeServer(slot, &server);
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

void applyPeerMessage(int peer, uint8_t type, const uint8_t* body, int length) {
    if (type == PEER_MSG_SERVER) {
        if (length < PEER_SERVER_MIN) return;
        PEER_SERVER server;
        decodePeerServer(body, length, &server);
        storeMirroredEntry(peer, server);
        return;
    }
    if (type == PEER_MSG_REMOVE && length >= PEER_REMOVE_SIZE) {
        int slot = findServer(getU32(body), getU16(body + 4));
        if (slot >= 0) removeServer(slot);
        return;
    }
    if (type == PEER_MSG_PLAYERS && length >= PEER_PLAYERS_SIZE) {
        int slot = findServer(getU32(body), getU16(body + 4));
        if (slot >= 0) setPlayerCount(slot, body[6], true);
    }
    // Anything else, a ping with a body among it, is discarded.
}

// ---- polling -----------------------------------------------------------------------

static void dropLostPeer(int peer) {
    for (int slot = 0; slot < MAX_SERVERS; slot++)
        if (serverTable.inUse[slot] && serverTable.origin[slot] == peer) removeServer(slot);
    peerDown(peer);
}

// The sync goes out in blocks of whole add messages: two writes for each
// of 8192 entries would be 16384 system calls, most of a tick.
constexpr int SYNC_BLOCK_SIZE = 16384;
static_assert(SYNC_BLOCK_SIZE >= PEER_MESSAGE_MAX);

static void sendFullSync(int peer) {
    static uint8_t block[SYNC_BLOCK_SIZE];
    peerTable[peer].syncDue = false;
    int filled = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!isLocal(slot)) continue;
        if (filled + PEER_MESSAGE_MAX > SYNC_BLOCK_SIZE) {
            sendBlockToPeer(peer, block, filled);
            filled = 0;
        }
        filled += buildPeerMessage(slot, PEER_MSG_SERVER, block + filled);
    }
    sendBlockToPeer(peer, block, filled);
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

void pollPeers() {
    for (int i = 0; i < peerCount; i++) {
        finishPeerStart(i);
        if (!peerTable[i].connection) continue;
        if (netIsClosed(peerTable[i].connection)) {
            dropLostPeer(i);
            continue;
        }
        if (peerTable[i].syncDue) sendFullSync(i);
        receiveMessages(i);
    }
}

void pingPeers() {
    for (int i = 0; i < peerCount; i++) {
        finishPeerStart(i);
        NET_HANDLE* connection = peerTable[i].connection;
        if (!connection) {
            // One attempt at a time: a look-up or connect under way goes on.
            if (!peerTable[i].lookup && !peerTable[i].connecting) connectPeer(i);
            continue;
        }
        peerTable[i].syncDue = true;
        netWrite(connection, PING_MESSAGE, PEER_HEADER_SIZE, true);
        serviceStats.bytesOut += PEER_HEADER_SIZE;
        serviceStats.pingsSent++;
    }
}

void servernetOnEntryEvent(const ENTRY_EVENT& event) {
    if (!event.local) return;
    if (event.kind == ENTRY_REMOVED)
        sendPeerMessage(event.slot, PEER_MSG_REMOVE, -1);
    else if (event.fromPeer)
        return;
    else if (event.kind == ENTRY_ADDED)
        sendPeerMessage(event.slot, PEER_MSG_SERVER, -1);
    else if (event.changed & ENTRY_PLAYERS)
        sendPeerMessage(event.slot, PEER_MSG_PLAYERS, -1);
}
