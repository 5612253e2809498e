// Start, restart and stop of the list service: the host name, the five
// listeners bound to the host name's address, and closeAll, which takes
// down listeners, peer connections and local entries (mirrored entries
// stay).
#include <cstring>

#include "service/service.h"
#include "settings/settings.h"

char hostName[256];
NET_ADDRESS hostAddress;
NET_HANDLE* listeners[LISTENER_COUNT];

struct SERVICE_PORT {
    uint16_t port;
    NET_HANDLER handler;
};

// Opened and closed in this order; the index is the one of listeners.
static constexpr SERVICE_PORT servicePorts[] = {
    {PORT_LIST, onListConnection},     {PORT_REGISTER, onServerConnection},
    {PORT_STATUS, onStatusConnection}, {PORT_SERVERNET, onPeerConnection},
    {PORT_ASCII, onAsciiConnection},
};
static_assert(sizeof servicePorts / sizeof servicePorts[0] == LISTENER_COUNT);

static const char* currentErrorText() {
    const char* text = netGetErrorText();
    return text ? text : "No error";
}

static void copyHostName(char* out, const char* name) {
    size_t length = strnlen(name, sizeof hostName - 1);
    memmove(out, name, length);
    out[length] = '\0';
}

void startService() {
    char name[sizeof hostName];
    const char* stored = regReadString("Server", "Host Name");
    copyHostName(name, stored ? stored : "localhost");
    writeListHeader();
    clearServerTable();
    closeAll();
    startServernet(name);
    startListeners(name);
}

void startListeners(const char* name) {
    copyHostName(hostName, name);
    NET_ADDRESS* resolved = netGetHostAddr(hostName);
    if (!resolved) fatalError("Cannot resolve host name for \"%s\"\nError: %s", hostName, currentErrorText());
    hostAddress = *resolved;
    bool allOpen = true;
    for (int i = 0; i < LISTENER_COUNT; i++) {
        hostAddress.port = servicePorts[i].port;
        listeners[i] = netListenStream(&hostAddress, servicePorts[i].handler);
        if (!listeners[i]) allOpen = false;
    }
    if (!allOpen) fatalError("Can't start listening for TCP connections\nError: %s", currentErrorText());
}

void closeAll() {
    for (NET_HANDLE*& listener : listeners) {
        if (!listener) continue;
        netClose(listener);
        listener = nullptr;
    }
    for (int peer = 0; peer < peerCount; peer++) {
        if (peerTable[peer].connection) peerDown(peer);
    }
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (isLocal(slot)) removeServer(slot);
    }
}

void restartService(const char* name) {
    closeAll();
    startServernet(name);
    startListeners(name);
}

bool saveHostName() { return regWriteString("Server", "Host Name", hostName); }

void resetServiceState() {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (serverTable.connection[slot]) netClose(serverTable.connection[slot]);
    }
    memset(static_cast<void*>(&serverTable), 0, sizeof serverTable);
    entryGeneration++;
    for (int slot = 0; slot < MAX_SERVERS; slot++) serverTable.origin[slot] = -1;
    resetStats();
    listGeneration = 0;
    listPacketGeneration = 0xFFFFFFFFu;
    listBodyLength = 0;
    writeListHeader();
    clearPeers();
    memset(hostName, 0, sizeof hostName);
    hostAddress = NET_ADDRESS{};
    subscribeEntryEvents(servernetOnEntryEvent);
}
