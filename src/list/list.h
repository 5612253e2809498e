// The list service's directory: the table of up to 8192 game servers
// (local and mirrored) with its index and the events of its entries, the
// registration protocol on port 10054, the cached binary list packet on
// 10053, the ASCII dump on 10057, and the bans of Banned.txt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "net/net.h"
#include "proto/proto.h"
#include "stats/stats.h"

// ---- server table ---------------------------------------------------------------

constexpr int SERVER_NAME_FIELD = 64;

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
// the index exact. resetServerSlots clears each field by name: a new field
// goes there too (the index tests compare it with a whole reset).
struct SERVER_TABLE {
    bool inUse[MAX_SERVERS];
    uint8_t players[MAX_SERVERS];
    uint8_t maxPlayers[MAX_SERVERS];
    int32_t origin[MAX_SERVERS];  // peer index, -1 for a local entry
    // Of a mirrored entry, the address of the peer that brought it: what
    // the entry belongs to, however the peers are numbered.
    uint32_t originIp[MAX_SERVERS];
    uint8_t flags[MAX_SERVERS];   // bit 0 private, bits 1-2 game type
    uint64_t joinTime[MAX_SERVERS];
    char name[MAX_SERVERS][SERVER_NAME_FIELD];
    uint32_t ip[MAX_SERVERS];
    uint16_t port[MAX_SERVERS];   // 0: not announced
    char version[MAX_SERVERS][4];
    NET_HANDLE* connection[MAX_SERVERS];
    // Of a registration connection, set when it takes its slot: the address
    // it comes from and when it was accepted (monotonicMs).
    uint32_t sourceIp[MAX_SERVERS];
    uint32_t acceptedMs[MAX_SERVERS];
    // Its first 42 bytes were read: only those are an announcement, even
    // one that announced port 0 and so stays out of the directory.
    bool announcementTaken[MAX_SERVERS];
    // Of a local slot whose server another local slot lists already (two
    // game servers behind one NAT on one port, listed under one address):
    // the port it announced. It waits with port 0 and its listed address
    // in ip, and is listed once the other goes. 0 for every other slot.
    uint16_t waitingPort[MAX_SERVERS];
    SERVER_INDEX index;
};

// The table as every module reads it; only the functions of this module
// write it (tests set entries up through list_testing.h).
extern const SERVER_TABLE& serverTable;
extern uint32_t listGeneration;
// Moves with every change to any slot (players included, unlike
// listGeneration): what the dump's cached text is keyed by.
extern uint32_t entryGeneration;

// A local entry is a game server registered here: it has an open
// connection. Every other slot in use is mirrored from a servernet peer.
inline bool isLocal(int slot) { return serverTable.connection[slot] != nullptr; }

// A local slot that announced a port other than 0: listed, or waiting
// behind another local slot that lists the same address and port.
inline bool hasAnnouncedServer(int slot) { return serverTable.port[slot] != 0 || serverTable.waitingPort[slot] != 0; }

// The lowest slot in use with this ip and port (local and mirrored alike,
// announced or not, port 0 included); -1 when there is none.
int findServer(uint32_t ip, uint16_t port);
// The next higher slot in use with the same ip and port as slot; -1 after
// the last.
int findNextServer(int slot);
// The lowest slot not in use; -1 when the table is full.
int findFreeServerSlot();
// Sets inUse of a slot; its ip and port as they stand become findable.
void markSlotUsed(int slot);
void markSlotFree(int slot);
// Stores a slot's ip and port, in use or not.
void setServerKey(int slot, uint32_t ip, uint16_t port);
// The service start: every slot free, without connection and name, no
// waiting copies; the other fields stay.
void clearServerTable();
// Slots 0 to count-1 back to free with every field zero (origin -1),
// closing nothing; the whole table when count is MAX_SERVERS. The slots
// after them must be free, so the index stays exact. Costs the slots
// reset, not the table.
void resetServerSlots(int count);
// Bits 1 and 2 of the flags: an index into GAME_TYPE_WORDS.
inline unsigned gameType(uint8_t flags) { return (flags >> 1) & 3; }
// Adds one to the game type counter of the flags.
void countGame(uint8_t flags);

// ---- entry events -----------------------------------------------------------------

// Every change to an entry goes through the functions below, which keep
// the counters and then tell the subscribers, in the order they
// subscribed. A listener may read the table but must not change it.
enum ENTRY_EVENT_KIND : uint8_t {
    ENTRY_ADDED,    // announced here, or first mirrored from a peer
    ENTRY_CHANGED,  // fields of an entry in the list were written
    // A slot in use is freed, announced or not; or a local entry leaves the
    // list under its address and port to come back under another
    // (ENTRY_ADDED follows), its connection kept.
    ENTRY_REMOVED,
};

// What an ENTRY_CHANGED wrote.
constexpr uint8_t ENTRY_PLAYERS = 1;
constexpr uint8_t ENTRY_NAME = 2;
constexpr uint8_t ENTRY_DETAILS = 4;  // version, game flags, maximum players, join time

struct ENTRY_EVENT {
    int slot;  // for ENTRY_REMOVED its fields still hold the entry, connection aside
    ENTRY_EVENT_KIND kind;
    uint8_t changed;  // ENTRY_CHANGED: ENTRY_PLAYERS | ENTRY_NAME | ENTRY_DETAILS
    bool local;       // isLocal(slot), before a removal
    bool fromPeer;    // made by a servernet peer's message
};

typedef void (*ENTRY_LISTENER)(const ENTRY_EVENT& event);
constexpr int MAX_ENTRY_LISTENERS = 4;
// A listener already subscribed is not added twice. False when full.
bool subscribeEntryEvents(ENTRY_LISTENER listener);
void unsubscribeEntryEvents(ENTRY_LISTENER listener);

// Takes the lowest free slot for a new registration connection; -1 when the
// table is full. Moves the counters of a new connection; no event until
// the announcement.
int takeServerSlot(NET_HANDLE* handle);
// Stores a local slot's announcement, listed under the address the
// address map gives the connection's. One that announces port 0 stays out
// of the directory: no game counted, no event. A peer's copy of the same
// server that was listed waits from now on (see below); so does the
// announcement when another local slot lists the same address and port.
void announceServer(int slot, const ANNOUNCEMENT& announcement);
// Of a local slot that waits, the count is kept without an event.
void setPlayerCount(int slot, uint8_t count, bool fromPeer);
void removeServer(int slot);
// After the address map changed: a local server whose listed address is
// another now leaves the list under the old one and comes in under the
// new one, with the events of each (the peers hear a remove, then an add).
void relistLocalServers();

// A servernet peer's entries. A peer's message applies only to the copy
// that this same peer brought, identified by the peer's address; a local
// registration is never touched. A server is listed once: while a local
// entry or another peer's copy lists it, a peer's copy of the same address
// and port waits outside the table, and comes in when the listed one goes.
//
// The slot of the peer's copy (new, or updated in place), or -1 when it
// waits or the table is full (the message is then dropped).
int storeMirroredEntry(int peer, uint32_t peerIp, const PEER_SERVER& server);
void removeMirroredEntry(uint32_t peerIp, uint32_t ip, uint16_t port);
void setMirroredPlayers(uint32_t peerIp, uint32_t ip, uint16_t port, uint8_t players);
// A slot's entry as an add message carries it, its age counted to now.
void describeEntry(int slot, uint64_t now, PEER_SERVER* server);
// Every entry the peer brought, listed or waiting, as its connection ends.
void dropPeerEntries(uint32_t peerIp);
// The peer that brought them has a new index in the peer table (a reload
// of Servers.txt moved it); nothing else changes.
void renumberPeerEntries(uint32_t peerIp, int peer);
// The entries the peer brought, listed or waiting.
int countPeerEntries(uint32_t peerIp);
// Copies that wait, of every peer.
int countWaitingCopies();

// One slot as a successor program takes it over: every field of the table
// beside the connection and the index.
struct SLOT_STATE {
    uint16_t slot;
    bool announcementTaken;
    uint8_t players;
    uint8_t maxPlayers;
    uint8_t flags;
    uint64_t joinTime;
    char name[SERVER_NAME_FIELD];
    uint32_t ip;
    uint16_t port;
    uint16_t waitingPort;
    char version[4];
    uint32_t originIp;  // a mirrored entry's peer
    uint32_t sourceIp;  // a local entry's connection's
    uint32_t acceptedMs;
};
void exportSlot(int slot, SLOT_STATE* out);
// A peer's copy that waits outside the table behind the entry that lists
// its server; each server's copies in the order they came.
struct WAITING_STATE {
    uint32_t peerIp;
    uint64_t joinTime;
    PEER_SERVER server;
};
std::vector<WAITING_STATE> exportWaitingCopies();
// Waits again, after those restored before it, as the peer's copy.
void restoreWaitingCopy(int peer, const WAITING_STATE& copy);
// Puts the slot back as it was, with its connection (local) or its peer's
// index (mirrored); no counter moves and nobody is told, since the peers
// and the counters have it already. False when the slot or its address
// and port are taken.
bool restoreSlot(const SLOT_STATE& state, NET_HANDLE* connection, int origin);

// The figures of one usage sample: every slot in use counts, local,
// mirrored, and connected but not yet announced (those have 0 players).
USAGE_SAMPLE sampleTable();

// ---- address map ------------------------------------------------------------------

// The key of the settings whose values map a source address or range to
// the address its game servers are listed under: "a.b.c.d"="w.x.y.z" or
// "a.b.c.d/n"="w.x.y.z".
constexpr const char* ADDRESS_MAP_KEY = "Address Map";

struct ADDRESS_MAP_ENTRY {
    uint32_t network;  // the range's first address: no bits set past the prefix
    uint32_t prefixBits;
    uint32_t listedIp;
};
// Longest prefix first: the first entry that holds an address is its own.
struct ADDRESS_MAP {
    std::vector<ADDRESS_MAP_ENTRY> entries;
};

// Reads and checks the key of the settings store; changes nothing. False
// with a one-line problem naming the file, the key and the value.
bool readAddressMap(ADDRESS_MAP* out, std::string* problem);
// Puts the map in force; the local servers already listed move to the
// address it gives them. Again with the same map, nothing happens. True
// when the map was another.
bool applyAddressMap(const ADDRESS_MAP& map);
// The address a game server registering from source is listed under: its
// narrowest range's, or source itself.
uint32_t mappedAddress(const ADDRESS_MAP& map, uint32_t source);
// The same under the map in force.
uint32_t listedAddressOf(uint32_t source);

// ---- game server connections ----------------------------------------------------

// What a registration connection may take, from the settings.
struct REGISTRATION_LIMITS {
    // Not announced (port 0) by then, a connection is closed and its slot
    // freed.
    uint32_t announceDeadlineMs;
    // Connections one source address may hold; the next gets "Server full".
    uint32_t slotsPerAddress;
    // The same for the addresses of one network: those that share their
    // first networkPrefix bits.
    uint32_t slotsPerNetwork;
    uint32_t networkPrefix;
};
constexpr REGISTRATION_LIMITS DEFAULT_REGISTRATION_LIMITS = {30 * 1000, 64, 256, 24};
extern REGISTRATION_LIMITS registrationLimits;

// Registration connections from this address that hold a slot now; the
// count stops once it reaches enough.
int slotsHeldBy(uint32_t ip, int enough = MAX_SERVERS);
// The same for every address whose first prefixBits bits are ip's.
int slotsHeldByNetwork(uint32_t ip, uint32_t prefixBits, int enough = MAX_SERVERS);

bool onServerConnection(NET_HANDLE* handle);
// From now on the slot's connection is visited when it has something to
// say, and at every tick until it has announced (for its deadline).
// onServerConnection does it for the slot it takes.
void watchServerSlot(int slot);
// Visits, in ascending slot order, the slots whose connection received
// bytes or ended since the last call and those not yet announced: the
// slots for which there is work.
void pollServers();
// The work of pollServers for one slot at monotonicMs() now: a closed
// connection removed, an announcement (or its deadline) or the waiting
// updates read.
void pollServerSlot(int slot, uint32_t now);
void sendKeepAlives();
// While descriptors are short (netDescriptorsShort): closes the 16 oldest
// registration connections that have not announced within a second, so
// the idle ones let go of theirs first; how many (shedding.cpp).
int shedIdleRegistrations(uint32_t now);

// ---- list packet ----------------------------------------------------------------

constexpr int LIST_BODY_SIZE = MAX_SERVERS * 47;

// Writes 07 "LIST" 01 01 into the packet's header (the service start does).
void writeListHeader();
void buildListPacket();
bool onListConnection(NET_HANDLE* handle);

// ---- ASCII dump ---------------------------------------------------------------

bool onAsciiConnection(NET_HANDLE* handle);
int compareDumpEntries(const void* a, const void* b);
// Formats one dump line for a slot; returns its length.
int formatDumpLine(char* buffer, size_t size, int slot, uint64_t now);


// ---- bans ---------------------------------------------------------------------

constexpr const char* BANNED_FILE_NAME = "Banned.txt";
// Longer lines are a problem: no address or range needs that many.
constexpr size_t BANNED_LINE_MAX = 255;

// What Banned.txt bans: one dotted address or a.b.c.d/n range a line.
// Each entry is held once: a look-up asks exact first, so the ranges
// need not hold the single addresses again.
struct BAN_LIST {
    std::vector<ADDRESS_RANGE> ranges;  // the entries of more than one address, sorted and merged
    // The entries of one address (bare or /32): these ban a servernet peer
    // too, whose address no range bans.
    std::vector<ADDRESS_RANGE> exact;
    size_t entries;  // lines that held one
};

// The bans applied last (none before the first applyBans).
extern BAN_LIST bansInForce;

// One line of the file, its comment and surrounding blanks included:
// 1 with its range in *range (*single: one address), 0 for a line without
// an entry, -1 with the reason in *why. Host bits set beyond the prefix
// are a problem, not rounded off: 10.1.2.3/8 is more likely a slip than a
// wish to ban ten million addresses.
int parseBanLine(const char* line, size_t length, ADDRESS_RANGE* range, bool* single, std::string* why);
// Reads and checks, changing nothing: a missing file is no bans; false
// with a one-line problem naming the file (and the line) otherwise.
bool readBannedFile(const char* path, BAN_LIST* out, std::string* problem);
// The same from an open file; name is what the problem calls it.
bool readBannedStream(FILE* file, const char* name, BAN_LIST* out, std::string* problem);
bool sameBans(const BAN_LIST& a, const BAN_LIST& b);

// A file of a million lines takes a few hundred milliseconds to read and
// sort, too long for a tick: a reload reads it on a thread of its own.
// False when no thread could start (a read is running already, or the
// system refused one); the main thread then reads it itself.
bool startBannedRead(const char* path);
bool bannedReadRunning();
// Once the read has ended: true with its outcome, as readBannedFile's
// (*read, and *bans or *problem); false while it runs or when none was
// started.
bool takeBannedRead(bool* read, BAN_LIST* bans, std::string* problem);
// Puts the bans in force, in place of the ones before: new connections
// from a banned address are closed at accept, the registrations held by
// one are closed now, and mirrored entries of a banned game server
// address are dropped now and never stored later. Lifting a ban lets new
// connections in; a peer's entries it had dropped come back with the
// peer's next full sync.
void applyBans(BAN_LIST bans);
// Mirrored entries, listed and waiting, whose game server address is
// banned now are dropped; how many (table.cpp).
int dropBannedMirrors();
// Tells the journal of the connections refused since the last call (the
// main loop calls it every tick; the network layer logs nothing itself).
void logBanHits();
