// The servernet: the peer list servers read from Servers.txt, the
// connections to and from them on port 10056, and the messages that mirror
// each list server's own game servers to the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "list/list.h"
#include "net/net.h"
#include "proto/proto.h"

constexpr int MAX_PEERS = 8;
constexpr int PEER_HOST_MAX = 64;
constexpr const char* SERVERS_FILE_NAME = "Servers.txt";

struct PEER_ENTRY {
    char host[PEER_HOST_MAX + 1];
    bool isSelf;
    bool syncDue;
    uint64_t connectedSince;
    uint8_t rxLength;
    uint8_t rxType;
    NET_ADDRESS address;
    NET_HANDLE* connection;
    // What runs without the tick waiting for it: the look-up of host (0:
    // none) and the connect to address (null: none). Never both, never
    // beside a connection.
    uint32_t lookup;
    NET_HANDLE* connecting;
    bool openedHere;        // the connection is the one this side made
    bool heardFrom;         // a byte came over the connection
    // While down: the next try (monotonicMs) once retryArmed, and the
    // failed tries since the link was last up, which space them out.
    bool retryArmed;
    uint32_t retryAtMs;
    uint8_t retries;
    uint32_t upAtMs;        // monotonicMs when the link came up
    bool everUp;
    uint64_t reconnects;    // ups after the first
};

extern PEER_ENTRY peerTable[MAX_PEERS];
extern int32_t peerCount;
// Connections on the servernet port from addresses that are no peer.
extern uint64_t strangersRefused;

// One read of Servers.txt: at most 511 characters, a longer line comes in
// pieces that each count as a line.
constexpr int SERVERS_LINE_BUFFER = 512;

// The host names of Servers.txt as read, nothing resolved.
struct SERVERS_LIST {
    int count;
    char hosts[MAX_PEERS][PEER_HOST_MAX + 1];
    unsigned badLine;  // of the fault, when reading failed
};

// Why a peer's link went down, for the log.
enum PEER_DOWN_REASON : uint8_t {
    PEER_CLOSED,
    PEER_RESET,
    PEER_TIMED_OUT,
    PEER_REFUSED_AS_STRANGER,
    PEER_LOOKUP_FAILED,
    PEER_CONNECT_FAILED,
    PEER_REPLACED,
    PEER_STOPPED,
    PEER_REMOVED,  // no longer in Servers.txt at a reload
};

// A failed, refused or lost link is tried again after about 2.5 s, then
// twice as long each time up to 20 s, each wait cut by a random part of up
// to 40% so that two list servers do not fall into step.
constexpr uint32_t PEER_RETRY_FIRST_MS = 2500;
constexpr uint32_t PEER_RETRY_MAX_MS = 20000;
// Only a link that held this long starts the waits from the first again:
// one that a peer takes up and drops at once (a refusal, its own link
// kept instead) is tried ever more slowly, not every 2.5 s.
constexpr uint32_t PEER_STEADY_MS = 60000;

// Where this list server itself is: its host name's address, and the
// listen address when one is set (0: every address of the machine). A peer
// at either, at an address of the machine's interfaces, or (listening on
// all) at any loopback address is this list server (isSelf): never
// connected, never taken up from, never counted.
struct SERVERNET_SELF {
    uint32_t hostIp;
    bool listenSet;
    uint32_t listenIp;
};
// Also re-judges the resolved peers: one that is now this list server is
// taken down, one that no longer is gets tried.
void setServernetSelf(const SERVERNET_SELF& self);

// Resolves name (fatal when it does not), reads Servers.txt (fatal for a
// bad line) and starts every peer.
void startServernet(const char* name, bool listenSet = false, uint32_t listenIp = 0);
// The table anew from a list already read, with self already known (no
// look-up of this list server's name, nothing fatal).
void startPeers(const SERVERNET_SELF& self, const SERVERS_LIST& list);
// Starts the connect (an attempt is counted); finishPeerStarts brings the
// peer up once it is made.
void connectPeer(int peer);
// Takes up what has finished since the last look: a peer whose look-up
// answered gets its address and its connect started, a connect that was
// made brings its peer up (a success is counted). Never waits; pollPeers
// runs it first.
void finishPeerStarts();
void finishPeerStart(int peer);
void peerUp(int peer, NET_HANDLE* handle, bool openedHere = false);
// Also ends a look-up or connect under way, uncounted. Every entry that
// came over the link goes with it, and the link is tried again later.
void peerDown(int peer, PEER_DOWN_REASON reason = PEER_STOPPED);
// A second connection from a peer: the one opened by the list server with
// the lower address is kept, so two that connect to each other at once
// keep the same one; any other is replaced, as the peer has evidently
// given it up (a restart, a lost link it saw first).
bool onPeerConnection(NET_HANDLE* handle);
// Connects a peer that is down, or looks its name up again first when it
// did not resolve; nothing while a try is under way.
void tryPeer(int peer);
// The tries due now of the peers that are down.
void retryPeers();
// Every tick: the tries due, the player counts, each peer's start finished,
// a lost link taken down, and each peer's turn (exchangePeerMessages).
void pollPeers();
// Every ping interval: a peer that is down is tried, every other gets a
// ping and a full sync.
void pingPeers();

// Reads the lines of an open Servers.txt into list. False with the fatal
// message in error (and list->badLine) for a bad line or a ninth name.
bool parseServersFile(FILE* file, SERVERS_LIST* list, char* error, size_t errorSize);
// The file at path (a missing one is no peers). False with the problem,
// which names the file and the line.
bool readServersList(const char* path, SERVERS_LIST* list, std::string* problem);
// Makes list the peers while the service runs, matching by host name: a
// peer that stays keeps its link and the entries it brought, one that is
// gone is taken down with its entries, a new one is looked up and
// connected. True when the peers differ from those before.
bool applyServersList(const SERVERS_LIST& list);

// Zeroes every entry and peerCount. Closes nothing.
void clearPeers();
// The peers' addresses as resolved now, which no ban range refuses (only a
// ban of the exact address does), told to the network layer when they
// changed. pollPeers runs it every tick, so any change to the table is
// followed within one.
void exemptPeersFromBans();
// Reads the lines of an open Servers.txt into the peer table from entry
// peerCount on. With self (this list server's resolved address), each
// peer's look-up and connect are started as soon as its line is read (a
// dotted address needs no look-up); with null nothing is resolved and every
// entry is left Unresolved. False, with the fatal
// message in error, for a bad line or a ninth name; the entries read so far
// stay.
bool readServersFile(FILE* file, const NET_ADDRESS* self, char* error, size_t errorSize);

// The most a peer's messages may take of one tick, headers and bodies: a
// full sync of 8192 entries (about 400 KB) is applied in a few ticks, a
// flood of empty messages costs a tick a few milliseconds.
constexpr int32_t PEER_TICK_BYTES = 64 * 1024;
static_assert(PEER_TICK_BYTES >= PEER_HEADER_SIZE + 255, "a whole message always fits");

// peer -1: every connected peer.
void sendPeerMessage(int slot, uint8_t type, int peer);
// Player counts go out once a tick at most per slot, with the latest
// count: the local slots whose count changed since the last call.
void sendPlayerCounts();
// A peer's turn in the tick: a full sync when one is due, then the
// messages that have arrived.
void exchangePeerMessages(int peer);
// A ping to one connected peer now.
void sendPeerPing(int peer);
// The table's entry events: changes made here to local entries go out to
// every peer (removals of local entries whoever made them, never a peer's
// own other changes back).
void servernetOnEntryEvent(const ENTRY_EVENT& event);

// Builds the header and body of a message about a slot into out (at least
// PEER_MESSAGE_MAX bytes); returns the whole length, header included.
int buildPeerMessage(int slot, uint8_t type, uint8_t* out);
// Applies one complete body received from a peer, by type.
void applyPeerMessage(int peer, uint8_t type, const uint8_t* body, int length);

// ---- links handed to a successor program (adopt.cpp) --------------------------

// A connected peer's link as a successor program takes it over.
struct PEER_LINK_STATE {
    char host[PEER_HOST_MAX + 1];
    uint32_t ip;
    uint16_t port;
    bool openedHere;
    bool heardFrom;
    bool everUp;
    uint8_t rxLength;  // of a message whose header was read
    uint8_t rxType;
    uint64_t connectedSince;
    uint64_t reconnects;
};
void exportPeerLink(int peer, PEER_LINK_STATE* out);
// While held, a peer read from Servers.txt under one of these names is
// neither looked up nor connected: its link is coming over whole. The
// release starts those that no adoption took.
void holdPeerStarts(const char (*hosts)[PEER_HOST_MAX + 1], int count);
bool peerStartHeld(const char* host);
void releasePeerStarts();
// The link as the peer of that name's connection, without a sign to
// anyone: no full sync, no log line. The peer's index, or -1 when no peer
// has that name (or it is connected already).
int adoptPeerLink(const PEER_LINK_STATE& link, NET_HANDLE* handle);
// The peer's index by its address, -1 for none (a mirrored entry's owner).
int peerByAddress(uint32_t ip);
