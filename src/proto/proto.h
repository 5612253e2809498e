// The wire formats of the list service, as pure codecs without state: the
// fixed ports and replies, the game server's announcement and updates, the
// list packet and its records, and the servernet messages. Every number on
// the wire is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/base.h"

// ---- ports and limits ---------------------------------------------------------------

constexpr uint16_t PORT_LIST = 10053;
constexpr uint16_t PORT_REGISTER = 10054;
constexpr uint16_t PORT_STATUS = 10055;
constexpr uint16_t PORT_SERVERNET = 10056;
constexpr uint16_t PORT_ASCII = 10057;

// The generation of these formats, the one that the settings key also
// names; list servers of one generation understand each other.
constexpr const char* PROTOCOL_VERSION = "0.5b";

// A directory, and so a list packet, holds at most this many servers.
constexpr int MAX_SERVERS = 8192;
constexpr int SERVER_NAME_MAX = 40;

// ---- game server registration ---------------------------------------------------------

constexpr uint8_t KEEPALIVE_BYTE = 0xEE;
constexpr int SERVER_ANNOUNCEMENT_SIZE = 42;
constexpr int SERVER_UPDATE_SIZE = 2;
constexpr uint8_t UPDATE_PLAYERS = 0;

// The game types (bits 1-2 of the flags) as the ASCII dump names them.
constexpr const char* GAME_TYPE_WORDS[4] = {"unknown", "battle", "treasure", "ctf"};

// The 12 bytes a registration connection gets when the table is full.
constexpr char SERVER_FULL_REPLY[12] = "Server full";
static_assert(sizeof SERVER_FULL_REPLY == 12);

// An announcement as read: the name is cut at its zero or at 40 bytes (a
// name without a zero runs on into the fields after it).
struct ANNOUNCEMENT {
    uint16_t port;
    uint8_t players;
    uint8_t maxPlayers;
    uint8_t flags;
    char version[4];  // as sent, not zero-terminated
    char name[SERVER_NAME_MAX + 1];
};

// The longest name an announcement carries whole: its field holds 33
// bytes, and a name without its zero there runs on into the counts.
constexpr int ANNOUNCE_NAME_MAX = 32;

void decodeAnnouncement(const uint8_t in[SERVER_ANNOUNCEMENT_SIZE], ANNOUNCEMENT* out);
// The announcement a game server sends first. The name takes at most 33
// bytes; version at most 4 characters (shorter ones are zero-padded).
void encodeAnnouncement(uint8_t out[SERVER_ANNOUNCEMENT_SIZE], uint16_t port, const char* name,
                        uint8_t players, uint8_t maxPlayers, uint8_t flags, const char* version);

// ---- list packet ------------------------------------------------------------------------

constexpr int LIST_HEADER_SIZE = 7;
constexpr uint8_t LIST_HEADER_BYTES[LIST_HEADER_SIZE] = {7, 'L', 'I', 'S', 'T', 1, 1};
constexpr int LIST_RECORD_MIN = 7;
constexpr int LIST_RECORD_MAX = LIST_RECORD_MIN + SERVER_NAME_MAX;

// Writes one list record (length, ip and port least significant byte
// first, the name without its zero); returns its length, 7 to 47.
int encodeListRecord(uint8_t* out, uint32_t ip, uint16_t port, const char* name);

// One record of a list packet as a client reads it.
struct LIST_RECORD {
    uint32_t ip;  // host byte order
    uint16_t port;
    char name[SERVER_NAME_MAX + 1];
};

// Walks a whole list packet by its length bytes. Returns the number of
// records, of which the first maxRecords are stored, or -1 when the header
// is not 07 "LIST" 01 01 or a record's length is outside 7..47 or runs past
// the end.
int decodeListPacket(const uint8_t* packet, size_t size, LIST_RECORD* records, int maxRecords);

// ---- the largest answers ------------------------------------------------------------

// No list server sends more than these, so a client may stop reading past
// them. The list packet: every server with a name of 40 bytes (385,031).
constexpr size_t LIST_PACKET_MAX = LIST_HEADER_SIZE + size_t{MAX_SERVERS} * LIST_RECORD_MAX;
// A dump line at its widest, "255.255.255.255:65535 mirror private treasure
// 1.vvvv 4294967295 [255/255] " and a name of 40 bytes, then CR LF.
constexpr size_t ASCII_LINE_MAX = 21 + 7 + 8 + 9 + 7 + 11 + 10 + 1 + SERVER_NAME_MAX + 2;
constexpr size_t ASCII_DUMP_MAX = size_t{MAX_SERVERS} * ASCII_LINE_MAX;
// The status page goes in two parts, its figures and its peers, each cut
// at this many bytes.
constexpr size_t STATUS_PART_MAX = 4000;
constexpr size_t STATUS_PAGE_MAX = 2 * STATUS_PART_MAX;

// ---- servernet messages ------------------------------------------------------------------

constexpr uint8_t PEER_MSG_SERVER = 0;
constexpr uint8_t PEER_MSG_REMOVE = 1;
constexpr uint8_t PEER_MSG_PLAYERS = 2;
constexpr uint8_t PEER_MSG_PING = 128;

constexpr int PEER_HEADER_SIZE = 2;    // body length, type
constexpr int PEER_SERVER_FIXED = 17;  // add body before the name
constexpr int PEER_SERVER_MIN = 18;    // shorter add bodies are discarded
constexpr int PEER_REMOVE_SIZE = 6;
constexpr int PEER_PLAYERS_SIZE = 7;
constexpr int PEER_MESSAGE_MAX = PEER_HEADER_SIZE + 255;

// What a list server that is not a peer gets before the connection closes.
constexpr char PEER_REFUSAL_TEXT[] = "Mommy told me never to talk to strangers.";
static_assert(sizeof PEER_REFUSAL_TEXT - 1 == 41);

// The body of an add message: one server as its list server has it.
struct PEER_SERVER {
    uint32_t ip;
    uint16_t port;
    uint8_t flags;
    char version[4];
    uint32_t age;  // seconds since it joined
    uint8_t players;
    uint8_t maxPlayers;
    char name[SERVER_NAME_MAX + 1];
};

// Each writes the header and body into out (at least PEER_MESSAGE_MAX
// bytes) and returns the whole length, header included.
int encodePeerServer(const PEER_SERVER* server, uint8_t* out);
int encodePeerRemove(uint32_t ip, uint16_t port, uint8_t* out);
int encodePeerPlayers(uint32_t ip, uint16_t port, uint8_t players, uint8_t* out);

// An add body of length bytes, at least PEER_SERVER_MIN; a name without its
// zero ends at the body's end.
void decodePeerServer(const uint8_t* body, int length, PEER_SERVER* out);
