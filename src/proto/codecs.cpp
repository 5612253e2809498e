// The codecs of the announcement, the list packet and the servernet
// messages. Nothing here keeps state between calls: any thread (qrquery
// uses them too).
#include <cstring>

#include "proto/proto.h"

// Byte offsets into the 42-byte announcement. A field ends where the next begins, so the port
// takes bytes 0-1, the name 2-34, the three single bytes 35-37 and the version 38-41.
constexpr int ANNOUNCE_PORT = 0;
constexpr int ANNOUNCE_NAME = 2;
constexpr int ANNOUNCE_PLAYERS = 35;
constexpr int ANNOUNCE_MAX_PLAYERS = 36;
constexpr int ANNOUNCE_FLAGS = 37;
constexpr int ANNOUNCE_VERSION = 38;
constexpr int ANNOUNCE_NAME_FIELD = ANNOUNCE_PLAYERS - ANNOUNCE_NAME;  // 33
static_assert(ANNOUNCE_VERSION + 4 == SERVER_ANNOUNCEMENT_SIZE);
static_assert(ANNOUNCE_NAME_MAX + 1 == ANNOUNCE_NAME_FIELD);
// A name without a zero runs on into the fields after it, up to 40 bytes,
// which still ends inside the announcement.
static_assert(ANNOUNCE_NAME + SERVER_NAME_MAX <= SERVER_ANNOUNCEMENT_SIZE);

void decodeAnnouncement(const uint8_t in[SERVER_ANNOUNCEMENT_SIZE], ANNOUNCEMENT* out) {
    *out = ANNOUNCEMENT{};
    out->port = getU16(in + ANNOUNCE_PORT);
    out->players = in[ANNOUNCE_PLAYERS];
    out->maxPlayers = in[ANNOUNCE_MAX_PLAYERS];
    out->flags = in[ANNOUNCE_FLAGS];
    memcpy(out->version, in + ANNOUNCE_VERSION, 4);
    const char* name = reinterpret_cast<const char*>(in + ANNOUNCE_NAME);
    // The copy takes at most 40 of the 41 bytes in out->name, so the zero left by the clearing
    // above still ends the string.
    memcpy(out->name, name, strnlen(name, SERVER_NAME_MAX));
}

void encodeAnnouncement(uint8_t out[SERVER_ANNOUNCEMENT_SIZE], uint16_t port, const char* name,
                        uint8_t players, uint8_t maxPlayers, uint8_t flags, const char* version) {
    memset(out, 0, SERVER_ANNOUNCEMENT_SIZE);
    putU16(out + ANNOUNCE_PORT, port);
    // A name of 33 bytes or more fills its field and leaves no zero there. With 5 players,
    // decodeAnnouncement would then read the byte 5 as the name's 34th character.
    memcpy(out + ANNOUNCE_NAME, name, strnlen(name, ANNOUNCE_NAME_FIELD));
    out[ANNOUNCE_PLAYERS] = players;
    out[ANNOUNCE_MAX_PLAYERS] = maxPlayers;
    out[ANNOUNCE_FLAGS] = flags;
    memcpy(out + ANNOUNCE_VERSION, version, strnlen(version, 4));
}

// ---- list packet ----------------------------------------------------------------------

int encodeListRecord(uint8_t* out, uint32_t ip, uint16_t port, const char* name) {
    size_t nameLength = strnlen(name, SERVER_NAME_MAX);
    // The length byte counts the whole record, itself included: the name "abc" gives 7 + 3 = 10.
    // The 40-byte cut keeps it at 47 or less.
    out[0] = static_cast<uint8_t>(LIST_RECORD_MIN + nameLength);
    putU32(out + 1, ip);
    putU16(out + 5, port);
    memcpy(out + LIST_RECORD_MIN, name, nameLength);
    return out[0];
}

// Counting goes on past maxRecords, so the result can exceed what was stored, and a caller must
// clamp it before indexing records. On -1, records before the bad one may already have been
// written.
int decodeListPacket(const uint8_t* packet, size_t size, LIST_RECORD* records, int maxRecords) {
    if (size < LIST_HEADER_SIZE || memcmp(packet, LIST_HEADER_BYTES, LIST_HEADER_SIZE) != 0) return -1;
    int count = 0;
    size_t at = LIST_HEADER_SIZE;
    while (at < size) {
        size_t length = packet[at];
        // The minimum of 7 also guarantees that the walk moves forward, and the maximum keeps the
        // name within its 41-byte array. Since at < size here, size - at cannot wrap.
        if (length < LIST_RECORD_MIN || length > LIST_RECORD_MAX || length > size - at) return -1;
        if (count < maxRecords) {
            LIST_RECORD* record = &records[count];
            const uint8_t* bytes = packet + at;
            record->ip = getU32(bytes + 1);
            record->port = getU16(bytes + 5);
            memset(record->name, 0, sizeof record->name);
            memcpy(record->name, bytes + LIST_RECORD_MIN, length - LIST_RECORD_MIN);
        }
        count++;
        at += length;
    }
    return count;
}

// ---- servernet messages -----------------------------------------------------------------

static int finishPeerMessage(uint8_t* out, uint8_t type, int bodyLength) {
    // The length byte leaves out the header, while the returned length includes it: a remove
    // message stores 6 and returns 8.
    out[0] = static_cast<uint8_t>(bodyLength);
    out[1] = type;
    return PEER_HEADER_SIZE + bodyLength;
}

int encodePeerServer(const PEER_SERVER* server, uint8_t* out) {
    uint8_t* body = out + PEER_HEADER_SIZE;
    // This clears 255 bytes whatever the name's length, so out needs the full PEER_MESSAGE_MAX
    // even for a short message. It also supplies the zero after the name.
    memset(body, 0, 255);
    putU32(body, server->ip);
    putU16(body + 4, server->port);
    body[6] = server->flags;
    memcpy(body + 7, server->version, 4);
    putU32(body + 11, server->age);
    body[15] = server->players;
    body[16] = server->maxPlayers;
    size_t nameLength = strnlen(server->name, SERVER_NAME_MAX);
    memcpy(body + PEER_SERVER_FIXED, server->name, nameLength);
    // The name's zero is part of the body.
    return finishPeerMessage(out, PEER_MSG_SERVER, PEER_SERVER_MIN + static_cast<int>(nameLength));
}

int encodePeerRemove(uint32_t ip, uint16_t port, uint8_t* out) {
    putU32(out + PEER_HEADER_SIZE, ip);
    putU16(out + PEER_HEADER_SIZE + 4, port);
    return finishPeerMessage(out, PEER_MSG_REMOVE, PEER_REMOVE_SIZE);
}

// The address and port sit where encodePeerRemove puts them, and applyPeerMessage reads both kinds
// from the same offsets; the count follows at body[6].
int encodePeerPlayers(uint32_t ip, uint16_t port, uint8_t players, uint8_t* out) {
    putU32(out + PEER_HEADER_SIZE, ip);
    putU16(out + PEER_HEADER_SIZE + 4, port);
    out[PEER_HEADER_SIZE + 6] = players;
    return finishPeerMessage(out, PEER_MSG_PLAYERS, PEER_PLAYERS_SIZE);
}

void decodePeerServer(const uint8_t* body, int length, PEER_SERVER* out) {
    *out = PEER_SERVER{};
    out->ip = getU32(body);
    out->port = getU16(body + 4);
    out->flags = body[6];
    memcpy(out->version, body + 7, 4);
    out->age = getU32(body + 11);
    out->players = body[15];
    out->maxPlayers = body[16];
    // Needs the minimum length that applyPeerMessage checks first: below 17 the difference would
    // turn negative and become a huge size_t. A body of 21 leaves room for 4 bytes, "abc" and its
    // zero.
    size_t room = static_cast<size_t>(length - PEER_SERVER_FIXED);
    const char* name = reinterpret_cast<const char*>(body + PEER_SERVER_FIXED);
    memcpy(out->name, name, strnlen(name, room < SERVER_NAME_MAX ? room : SERVER_NAME_MAX));
}
