// The list service: the directory of up to 8192 game servers (local and
// mirrored), the registration protocol on port 10054, the cached binary list
// packet on 10053, the status page on 10055, the ASCII dump on 10057, and
// the start, restart and stop of the five listeners.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net.h"

// ---- server table ---------------------------------------------------------------

constexpr int MAX_SERVERS = 8192;
constexpr int SERVER_NAME_FIELD = 64;
constexpr int SERVER_NAME_MAX = 40;

constexpr int SERVER_SLOT_WORDS = MAX_SERVERS / 64;
constexpr int SERVER_INDEX_BUCKETS = 2 * MAX_SERVERS;  // a power of two; at most half are used
static_assert(MAX_SERVERS % 64 == 0 && MAX_SERVERS < 65535);
static_assert((SERVER_INDEX_BUCKETS & (SERVER_INDEX_BUCKETS - 1)) == 0);

// The look-up index of the slots in use, about 100 KB. Slot numbers are
// stored plus one, so that the all-zero index is the one of an all-free
// table and clearing the whole table with memset keeps it exact. Only the
// operations below change it.
struct SERVER_INDEX {
    uint64_t usedSlots[SERVER_SLOT_WORDS];  // bit set: the slot is in use
    // Open addressing with linear probing, one bucket per distinct (ip, port)
    // of the slots in use: that key's lowest and highest slot.
    uint16_t firstSlot[SERVER_INDEX_BUCKETS];
    uint16_t lastSlot[SERVER_INDEX_BUCKETS];
    // The slots of one key, chained in ascending order.
    uint16_t nextSlot[MAX_SERVERS];
    uint16_t previousSlot[MAX_SERVERS];
};

// One slot (SERVER_ENTRY) is the same index in each of these parallel arrays.
// inUse, ip and port are read directly but written only through
// markSlotUsed, markSlotFree, setServerKey and clearServerTable, which keep
// the index exact.
struct SERVER_TABLE {
    bool inUse[MAX_SERVERS];
    uint8_t players[MAX_SERVERS];
    uint8_t maxPlayers[MAX_SERVERS];
    int32_t origin[MAX_SERVERS];  // peer index, -1 for a local entry
    uint8_t flags[MAX_SERVERS];   // bit 0 private, bits 1-2 game type
    uint64_t joinTime[MAX_SERVERS];
    char name[MAX_SERVERS][SERVER_NAME_FIELD];
    uint32_t ip[MAX_SERVERS];
    uint16_t port[MAX_SERVERS];   // 0: not announced
    char version[MAX_SERVERS][4];
    NET_HANDLE* connection[MAX_SERVERS];
    SERVER_INDEX index;
};

extern SERVER_TABLE serverTable;
extern uint32_t listGeneration;

// The lowest slot in use with this ip and port (local and mirrored alike,
// announced or not, port 0 included); -1 when there is none.
int findServer(uint32_t ip, uint16_t port);
// The lowest slot not in use; -1 when the table is full.
int findFreeServerSlot();
// Sets inUse of a slot; its ip and port as they stand become findable.
void markSlotUsed(int slot);
void markSlotFree(int slot);
// Stores a slot's ip and port, in use or not.
void setServerKey(int slot, uint32_t ip, uint16_t port);
// The service start: every slot free, without connection and name; the
// other fields stay.
void clearServerTable();
void setPlayerCount(int slot, uint8_t count);
void removeServer(int slot);
// (flags >> 1) & 3
inline unsigned gameType(uint8_t flags) { return (flags >> 1) & 3; }
// Adds one to the game type counter of the flags.
void countGame(uint8_t flags);
// Takes the lowest free slot for a new registration connection; -1 when the
// table is full. Moves the counters of a new connection.
int takeServerSlot(NET_HANDLE* handle);

// ---- game server connections ----------------------------------------------------

constexpr uint8_t KEEPALIVE_BYTE = 0xEE;
constexpr int SERVER_ANNOUNCEMENT_SIZE = 42;
constexpr int SERVER_UPDATE_SIZE = 2;

// The 12 bytes a registration connection gets when the table is full.
constexpr char SERVER_FULL_REPLY[12] = "Server full";
static_assert(sizeof SERVER_FULL_REPLY == 12);

bool onServerConnection(NET_HANDLE* handle);
void pollServers();
void sendKeepAlives();

// The announcement a game server sends first. The name takes at most 33
// bytes; version at most 4 characters (shorter ones are zero-padded).
void encodeAnnouncement(uint8_t out[SERVER_ANNOUNCEMENT_SIZE], uint16_t port, const char* name,
                        uint8_t players, uint8_t maxPlayers, uint8_t flags, const char* version);

// ---- list packet ----------------------------------------------------------------

constexpr int LIST_HEADER_SIZE = 7;
constexpr int LIST_BODY_SIZE = MAX_SERVERS * 47;

// The packet as it goes on the wire, header then body, so one write sends
// it. listHeader and listBody name its two parts.
struct LIST_PACKET {
    uint8_t header[LIST_HEADER_SIZE];
    uint8_t body[LIST_BODY_SIZE];
};
static_assert(sizeof(LIST_PACKET) == LIST_HEADER_SIZE + LIST_BODY_SIZE);
extern LIST_PACKET listPacket;
extern uint8_t (&listHeader)[LIST_HEADER_SIZE];
extern uint8_t (&listBody)[LIST_BODY_SIZE];
extern uint32_t listBodyLength;
extern uint32_t listPacketGeneration;

constexpr int LIST_RECORD_MIN = 7;
constexpr int LIST_RECORD_MAX = LIST_RECORD_MIN + SERVER_NAME_MAX;

// Writes 07 "LIST" 01 01 into listHeader (the service start does).
void writeListHeader();
void buildListPacket();
bool onListConnection(NET_HANDLE* handle);
void countError(bool success);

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

// ---- service start, restart and stop ---------------------------------------------

constexpr uint16_t PORT_LIST = 10053;
constexpr uint16_t PORT_REGISTER = 10054;
constexpr uint16_t PORT_STATUS = 10055;
constexpr uint16_t PORT_SERVERNET = 10056;
constexpr uint16_t PORT_ASCII = 10057;
constexpr int LISTENER_COUNT = 5;

extern char hostName[256];
extern NET_ADDRESS hostAddress;
extern NET_HANDLE* listeners[LISTENER_COUNT];

void startService();
void startListeners(const char* name);
void closeAll();

// ---- ASCII dump and status page ---------------------------------------------------

bool onAsciiConnection(NET_HANDLE* handle);
int compareDumpEntries(const void* a, const void* b);
// Formats one dump line for a slot; returns its length.
int formatDumpLine(char* buffer, size_t size, int slot, uint64_t now);

bool onStatusConnection(NET_HANDLE* handle);
// The two texts of the status page (main text, then peer section); each
// returns its length. The status page handler does the counting.
int formatStatusMain(char* buffer, size_t size);
int formatStatusPeers(char* buffer, size_t size, uint64_t now);
// "%u Days, %u:%02u:%02u"
int formatDuration(char* buffer, size_t size, uint64_t seconds);
