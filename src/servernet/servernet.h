// The servernet: the peer list servers read from Servers.txt, the
// connections to and from them on port 10056, and the messages that mirror
// each list server's own game servers to the others.
#pragma once

#include <cstdint>

#include "net/net.h"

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

constexpr uint8_t PEER_MSG_SERVER = 0;
constexpr uint8_t PEER_MSG_REMOVE = 1;
constexpr uint8_t PEER_MSG_PLAYERS = 2;
constexpr uint8_t PEER_MSG_PING = 128;

// peer -1: every connected peer.
void sendPeerMessage(int slot, uint8_t type, int peer);
void pollPeers();
void pingPeers();
