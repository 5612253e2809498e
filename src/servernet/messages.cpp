// The servernet messages: a 2-byte header (body length, type) and a body
// about one server, little-endian. Local changes go out to the peers; each
// tick every peer's arrived messages are applied to the server table as
// mirrored entries, a lost peer's entries are dropped, and a peer that needs
// it is sent every local entry.
#include <cstring>

#include "list/list.h"
#include "servernet/servernet.h"
#include "stats/stats.h"
#include "ui/ui.h"

static const uint8_t PING_MESSAGE[PEER_HEADER_SIZE] = {0, PEER_MSG_PING};

// The body being applied; shared by all peers, never holds a partial message.
static uint8_t messageBuffer[255];

static void putU16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

static void putU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

static uint16_t getU16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

static uint32_t getU32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// ---- sending ---------------------------------------------------------------------

static int buildServerBody(int slot, uint8_t* body) {
    memset(body, 0, 255);
    putU32(body, serverTable.ip[slot]);
    putU16(body + 4, serverTable.port[slot]);
    body[6] = serverTable.flags[slot];
    memcpy(body + 7, serverTable.version[slot], 4);
    putU32(body + 11, static_cast<uint32_t>(nowSeconds() - serverTable.joinTime[slot]));
    body[15] = serverTable.players[slot];
    body[16] = serverTable.maxPlayers[slot];
    size_t nameLength = strnlen(serverTable.name[slot], SERVER_NAME_MAX);
    memcpy(body + PEER_SERVER_FIXED, serverTable.name[slot], nameLength);
    return PEER_SERVER_MIN + static_cast<int>(nameLength);
}

int buildPeerMessage(int slot, uint8_t type, uint8_t* out) {
    uint8_t* body = out + PEER_HEADER_SIZE;
    int length = 0;
    if (type == PEER_MSG_SERVER) {
        length = buildServerBody(slot, body);
    } else {
        putU32(body, serverTable.ip[slot]);
        putU16(body + 4, serverTable.port[slot]);
        length = PEER_REMOVE_SIZE;
        if (type == PEER_MSG_PLAYERS) {
            body[6] = serverTable.players[slot];
            length = PEER_PLAYERS_SIZE;
        }
    }
    out[0] = static_cast<uint8_t>(length);
    out[1] = type;
    return PEER_HEADER_SIZE + length;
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

static void applyServer(int peer, const uint8_t* body, int length) {
    uint32_t ip = getU32(body);
    uint16_t port = getU16(body + 4);
    int slot = findServer(ip, port);
    bool isNew = slot < 0;
    if (isNew) slot = findFreeServerSlot();
    if (slot < 0) return;  // table full: dropped
    setServerKey(slot, ip, port);
    memcpy(serverTable.version[slot], body + 7, 4);
    serverTable.flags[slot] = body[6];
    serverTable.maxPlayers[slot] = body[16];
    serverTable.joinTime[slot] = nowSeconds() - getU32(body + 11);
    markSlotUsed(slot);
    serverTable.origin[slot] = peer;
    // A name without its zero ends at the body's end.
    size_t room = static_cast<size_t>(length - PEER_SERVER_FIXED);
    size_t nameLength = strnlen(reinterpret_cast<const char*>(body + PEER_SERVER_FIXED),
                                room < SERVER_NAME_MAX ? room : SERVER_NAME_MAX);
    memset(serverTable.name[slot], 0, SERVER_NAME_FIELD);
    memcpy(serverTable.name[slot], body + PEER_SERVER_FIXED, nameLength);
    setPlayerCount(slot, body[15]);
    if (isNew) {
        serviceStats.mirroredServers++;
        countGame(body[6]);
        periodStats.periodServerJoins++;
        notifyRowAdded(slot);
    }
    listGeneration++;
}

void applyPeerMessage(int peer, uint8_t type, const uint8_t* body, int length) {
    if (type == PEER_MSG_SERVER) {
        if (length >= PEER_SERVER_MIN) applyServer(peer, body, length);
        return;
    }
    if (type == PEER_MSG_REMOVE && length >= PEER_REMOVE_SIZE) {
        int slot = findServer(getU32(body), getU16(body + 4));
        if (slot >= 0) removeServer(slot);
        return;
    }
    if (type == PEER_MSG_PLAYERS && length >= PEER_PLAYERS_SIZE) {
        int slot = findServer(getU32(body), getU16(body + 4));
        if (slot >= 0) setPlayerCount(slot, body[6]);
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
        if (!serverTable.inUse[slot] || !serverTable.connection[slot]) continue;
        if (filled + PEER_MESSAGE_MAX > SYNC_BLOCK_SIZE) {
            sendBlockToPeer(peer, block, filled);
            filled = 0;
        }
        filled += buildPeerMessage(slot, PEER_MSG_SERVER, block + filled);
    }
    sendBlockToPeer(peer, block, filled);
}

// Reads and applies every complete message waiting on the peer's connection.
static void receiveMessages(int peer) {
    PEER_ENTRY* entry = &peerTable[peer];
    NET_HANDLE* connection = entry->connection;
    for (;;) {
        int32_t ready = netBytesReady(connection);
        if (ready <= 0) return;
        if (entry->rxLength == 0) {
            if (ready < PEER_HEADER_SIZE) return;
            uint8_t header[PEER_HEADER_SIZE];
            if (netRead(connection, header, PEER_HEADER_SIZE) != PEER_HEADER_SIZE) return;
            entry->rxLength = header[0];
            entry->rxType = header[1];
            serviceStats.bytesIn += PEER_HEADER_SIZE;
            if (entry->rxType == PEER_MSG_PING) serviceStats.pingsReceived++;
            continue;
        }
        int length = entry->rxLength;
        if (ready < length) return;
        if (netRead(connection, messageBuffer, length) != length) return;
        serviceStats.bytesIn += static_cast<uint64_t>(length);
        entry->rxLength = 0;
        applyPeerMessage(peer, entry->rxType, messageBuffer, length);
    }
}

void pollPeers() {
    for (int i = 0; i < peerCount; i++) {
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
        NET_HANDLE* connection = peerTable[i].connection;
        if (!connection) {
            connectPeer(i);
            continue;
        }
        peerTable[i].syncDue = true;
        netWrite(connection, PING_MESSAGE, PEER_HEADER_SIZE, true);
        serviceStats.bytesOut += PEER_HEADER_SIZE;
        serviceStats.pingsSent++;
    }
}
