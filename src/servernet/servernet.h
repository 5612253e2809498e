// The servernet: the peer list servers read from Servers.txt, the
// connections to and from them on port 10056, and the messages that mirror
// each list server's own game servers to the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
};

extern PEER_ENTRY peerTable[MAX_PEERS];
extern int32_t peerCount;

void startServernet(const char* name);
void connectPeer(int peer);
void peerUp(int peer, NET_HANDLE* handle);
void peerDown(int peer);
bool onPeerConnection(NET_HANDLE* handle);

// One read of Servers.txt: at most 511 characters, a longer line comes in
// pieces that each count as a line.
constexpr int SERVERS_LINE_BUFFER = 512;

// Zeroes every entry and peerCount. Closes nothing.
void clearPeers();
// Reads the lines of an open Servers.txt into the peer table from entry
// peerCount on. With self (this list server's resolved address), each peer
// is resolved and connected as soon as its line is read; with null nothing
// is resolved and every entry is left Unresolved. False, with the fatal
// message in error, for a bad line or a ninth name; the entries read so far
// stay.
bool readServersFile(FILE* file, const NET_ADDRESS* self, char* error, size_t errorSize);

// peer -1: every connected peer.
void sendPeerMessage(int slot, uint8_t type, int peer);
void pollPeers();
void pingPeers();
// The table's entry events: changes made here to local entries go out to
// every peer (removals of local entries whoever made them, never a peer's
// own other changes back).
void servernetOnEntryEvent(const ENTRY_EVENT& event);

// Builds the header and body of a message about a slot into out (at least
// PEER_MESSAGE_MAX bytes); returns the whole length, header included.
int buildPeerMessage(int slot, uint8_t type, uint8_t* out);
// Applies one complete body received from a peer, by type.
void applyPeerMessage(int peer, uint8_t type, const uint8_t* body, int length);
