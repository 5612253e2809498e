// Placeholder until the servernet lands: no peers.
#include "servernet/servernet.h"
// Closes each incoming servernet connection at once and returns false; the other functions here do
// nothing, leaving peerCount at 0.
PEER_ENTRY peerTable[MAX_PEERS];
int32_t peerCount;
void startServernet(const char*) {}
void connectPeer(int) {}
void peerUp(int, NET_HANDLE*) {}
void peerDown(int) {}
bool onPeerConnection(NET_HANDLE* h) { netClose(h); return false; }
void sendPeerMessage(int, uint8_t, int) {}
void pollPeers() {}
void pingPeers() {}
