// The servernet peers: the table read from Servers.txt, the outgoing
// connection to a peer, taking a connection up and down, and the handler of
// connections that peers open to this list server. Look-ups of peer names
// and connects to peers are started and then looked at once a tick, so an
// unreachable peer never holds the main loop.
#include <cstring>

#include "servernet/servernet.h"

PEER_ENTRY peerTable[MAX_PEERS];
int32_t peerCount = 0;
// This list server's own address, for the peers whose look-up answers later.
static uint32_t selfIp;

void clearPeers() {
    memset(static_cast<void*>(peerTable), 0, sizeof peerTable);
    peerCount = 0;
}

// ---- Servers.txt ---------------------------------------------------------------

// Lower case, comment cut at the first ';', trailing line breaks, tabs and
// blanks removed; leading blanks stay part of the name.
static void cleanServersLine(char* text) {
    for (char* at = text; *at; at++)
        if (*at >= 'A' && *at <= 'Z') *at = static_cast<char>(*at - 'A' + 'a');
    if (char* comment = strchr(text, ';')) *comment = '\0';
    size_t length = strlen(text);
    while (length > 0 && strchr("\r\n\t ", text[length - 1])) text[--length] = '\0';
}

static void takePeerAddress(int index, const NET_ADDRESS* resolved) {
    PEER_ENTRY* peer = &peerTable[index];
    peer->isSelf = resolved->ip == selfIp;
    peer->address = *resolved;
    peer->address.port = PORT_SERVERNET;
    connectPeer(index);
}

// Starts the look-up of a new entry; a dotted address is taken at once. An
// entry whose name does not resolve stays Unresolved.
static void resolvePeer(int index) {
    PEER_ENTRY* peer = &peerTable[index];
    NET_ADDRESS resolved{};
    if (netStartHostAddr(peer->host, &resolved, &peer->lookup) == 1) takePeerAddress(index, &resolved);
}

// One piece of the file: false with the fatal message for a bad one.
static bool takeServersLine(char* text, unsigned lineNumber, const NET_ADDRESS* self,
                            char* error, size_t errorSize) {
    cleanServersLine(text);
    if (strlen(text) > PEER_HOST_MAX) {
        snprintf(error, errorSize, "Hostname of server \"%s\" too long", text);
        return false;
    }
    if (text[0] == '\0') {
        snprintf(error, errorSize, "No hostname found on line %u", lineNumber);
        return false;
    }
    if (peerCount >= MAX_PEERS) {
        snprintf(error, errorSize, "Too many servers in %s (at most %d)", SERVERS_FILE_NAME,
                 MAX_PEERS);
        return false;
    }
    int index = peerCount++;
    memset(static_cast<void*>(&peerTable[index]), 0, sizeof peerTable[index]);
    memcpy(peerTable[index].host, text, strlen(text) + 1);
    if (self) resolvePeer(index);
    return true;
}

bool readServersFile(FILE* file, const NET_ADDRESS* self, char* error, size_t errorSize) {
    if (self) selfIp = self->ip;
    unsigned lineNumber = 0;
    char text[SERVERS_LINE_BUFFER];
    while (!feof(file)) {
        lineNumber++;
        if (!fgets(text, sizeof text, file)) {
            if (ferror(file)) break;  // a read error ends the file
            continue;
        }
        if (text[0] == '\0') continue;
        if (!takeServersLine(text, lineNumber, self, error, errorSize)) return false;
    }
    return true;
}

void startServernet(const char* name) {
    clearPeers();
    NET_ADDRESS* resolved = netGetHostAddr(name);
    if (!resolved) fatalError("Cannot resolve host name for \"%s\"\nError: %s", name, netGetErrorText());
    // The layer's result address is overwritten by each peer's look-up.
    NET_ADDRESS self = *resolved;
    FILE* file = fopen(SERVERS_FILE_NAME, "r");
    if (!file) return;
    char error[512];
    bool read = readServersFile(file, &self, error, sizeof error);
    fclose(file);
    if (!read) fatalError("%s", error);
}

// ---- connections -----------------------------------------------------------------

void connectPeer(int peer) {
    PEER_ENTRY* entry = &peerTable[peer];
    if (entry->isSelf) return;
    entry->connecting = netConnectStart(&entry->address);
    serviceStats.peerAttempts++;
}

void finishPeerStart(int peer) {
    PEER_ENTRY* entry = &peerTable[peer];
    if (entry->lookup) {
        NET_ADDRESS resolved{};
        int found = netPollHostAddr(entry->lookup, &resolved);
        if (found != 0) entry->lookup = 0;
        if (found == 1) takePeerAddress(peer, &resolved);
    }
    if (!entry->connecting) return;
    int made = netConnectPoll(entry->connecting);
    if (made == 0) return;
    NET_HANDLE* handle = entry->connecting;
    entry->connecting = nullptr;
    if (made < 0) return;  // closed by the poll; the next ping tries again
    peerUp(peer, handle);
    serviceStats.peerSuccesses++;
}

void finishPeerStarts() {
    for (int i = 0; i < peerCount; i++) finishPeerStart(i);
}

void peerUp(int peer, NET_HANDLE* handle) {
    PEER_ENTRY* entry = &peerTable[peer];
    entry->connection = handle;
    entry->connectedSince = nowSeconds();
    entry->syncDue = true;
    entry->rxLength = 0;
}

void peerDown(int peer) {
    PEER_ENTRY* entry = &peerTable[peer];
    if (entry->lookup) netCancelLookup(entry->lookup);
    if (entry->connecting) netClose(entry->connecting);
    entry->lookup = 0;
    entry->connecting = nullptr;
    if (!entry->connection) return;
    netClose(entry->connection);
    serviceStats.peerUptimeTotal += nowSeconds() - entry->connectedSince;
    serviceStats.peerUptimeCount++;
    serviceStats.peerLost++;
    entry->connectedSince = 0;
    entry->connection = nullptr;
    entry->syncDue = false;
    entry->rxLength = 0;
}

static int findPeerByAddress(uint32_t ip) {
    for (int i = 0; i < peerCount; i++)
        if (peerTable[i].address.ip == ip) return i;
    return -1;
}

bool onPeerConnection(NET_HANDLE* handle) {
    const NET_ADDRESS* remote = netGetPeerAddress(handle);
    int peer = remote ? findPeerByAddress(remote->ip) : -1;
    if (peer < 0) {
        netWrite(handle, PEER_REFUSAL_TEXT, sizeof PEER_REFUSAL_TEXT - 1, true);
        netClose(handle);
        return false;
    }
    // The peer's connection supersedes one of ours still being made; one
    // already made is taken up first, and then replaced, as ever.
    finishPeerStart(peer);
    peerDown(peer);
    peerUp(peer, handle);
    return false;
}
