// The servernet peers: the table read from Servers.txt, the outgoing
// connection to a peer, taking a connection up and down, and the handler of
// connections that peers open to this list server.
#include <cstring>

#include "servernet/servernet.h"

PEER_ENTRY peerTable[MAX_PEERS];
int32_t peerCount = 0;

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

// Resolves a new entry and connects it; an entry whose name does not resolve
// stays Unresolved.
static void resolvePeer(int index, const NET_ADDRESS* self) {
    PEER_ENTRY* peer = &peerTable[index];
    NET_ADDRESS* resolved = netGetHostAddr(peer->host);
    if (!resolved) return;
    peer->isSelf = resolved->ip == self->ip;
    peer->address = *resolved;
    peer->address.port = PORT_SERVERNET;
    connectPeer(index);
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
    if (self) resolvePeer(index, self);
    return true;
}

bool readServersFile(FILE* file, const NET_ADDRESS* self, char* error, size_t errorSize) {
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
    entry->connection = netConnect(&entry->address);
    serviceStats.peerAttempts++;
    if (entry->connection) {
        peerUp(peer, entry->connection);
        serviceStats.peerSuccesses++;
    }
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
    if (peerTable[peer].connection) peerDown(peer);
    peerUp(peer, handle);
    return false;
}
