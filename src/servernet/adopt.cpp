// Peer links carried over to a successor program: what one link's state is,
// the names whose start is held while their links come over, and taking a
// link up as it was. The main thread runs all of it, at the start.
#include <cstring>

#include "servernet/servernet.h"

// Takes a snapshot and leaves the table entry as it is. syncDue is not part of it; adoptPeerLink
// sets that itself.
void exportPeerLink(int peer, PEER_LINK_STATE* out) {
    const PEER_ENTRY& entry = peerTable[peer];
    *out = PEER_LINK_STATE{};
    memcpy(out->host, entry.host, sizeof out->host);
    out->ip = entry.address.ip;
    out->port = entry.address.port;
    out->openedHere = entry.openedHere;
    out->heardFrom = entry.heardFrom;
    out->everUp = entry.everUp;
    // A nonzero rxLength means that the header was already read and its body is still to come.
    // Without these two fields the successor would take body bytes for a header.
    out->rxLength = entry.rxLength;
    out->rxType = entry.rxType;
    out->connectedSince = entry.connectedSince;
    out->reconnects = entry.reconnects;
}

static char heldHosts[MAX_PEERS][PEER_HOST_MAX + 1];
static int heldCount;

// Replaces any earlier set of names; those past MAX_PEERS are ignored.
void holdPeerStarts(const char (*hosts)[PEER_HOST_MAX + 1], int count) {
    heldCount = count < MAX_PEERS ? count : MAX_PEERS;
    for (int i = 0; i < heldCount; i++) memcpy(heldHosts[i], hosts[i], sizeof heldHosts[i]);
}

bool peerStartHeld(const char* host) {
    for (int i = 0; i < heldCount; i++)
        if (strcmp(heldHosts[i], host) == 0) return true;
    return false;
}

void releasePeerStarts() {
    // Cleared before the loop, so peerStartHeld no longer reports any host as held when tryPeer
    // runs. Peers whose links were adopted have a connection and are passed over.
    heldCount = 0;
    for (int i = 0; i < peerCount; i++)
        if (!peerTable[i].connection) tryPeer(i);
}

static int peerByHost(const char* host) {
    for (int i = 0; i < peerCount; i++)
        if (strcmp(peerTable[i].host, host) == 0) return i;
    return -1;
}

// Returns the peer's index, or -1 with the table and the handle untouched when the host is not
// listed, already has a connection or is this server itself.
int adoptPeerLink(const PEER_LINK_STATE& link, NET_HANDLE* handle) {
    int peer = peerByHost(link.host);
    if (peer < 0 || peerTable[peer].connection || peerTable[peer].isSelf) return -1;
    PEER_ENTRY* entry = &peerTable[peer];
    netSetPeerLink(handle);
    entry->address = NET_ADDRESS{};
    entry->address.family = NET_FAMILY_IP;
    entry->address.ip = link.ip;
    entry->address.port = link.port;
    entry->connection = handle;
    entry->connectedSince = link.connectedSince;
    // The link goes on as it was, so exchangePeerMessages need not send every local entry again.
    entry->syncDue = false;
    entry->rxLength = link.rxLength;
    entry->rxType = link.rxType;
    entry->openedHere = link.openedHere;
    entry->heardFrom = link.heardFrom;
    entry->everUp = link.everUp;
    entry->reconnects = link.reconnects;
    exemptPeersFromBans();
    return peer;
}

// Matches connected peers only, since an entry without a connection may still hold an old address.
// The port is not compared, and the first match wins.
int peerByAddress(uint32_t ip) {
    for (int i = 0; i < peerCount; i++)
        if (peerTable[i].connection && peerTable[i].address.ip == ip) return i;
    return -1;
}
