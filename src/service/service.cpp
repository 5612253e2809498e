// Start, restart and stop of the list service: the host name, the five
// listeners bound to the host name's address, and closeAll, which takes
// down listeners, local entries and peer connections (and with them the
// entries mirrored from the peers).
#include <algorithm>
#include <cstring>

#include "service/service.h"
#include "settings/settings.h"

char hostName[256];
NET_ADDRESS hostAddress;
NET_HANDLE* listeners[LISTENER_COUNT];

struct SERVICE_PORT {
    uint16_t port;
    NET_HANDLER handler;
    bool replies;  // one answer a connection, fair by address; else long-lived
};

// Opened and closed in this order; the index is the one of listeners.
static constexpr SERVICE_PORT servicePorts[] = {
    {PORT_LIST, onListConnection, true},     {PORT_REGISTER, onServerConnection, false},
    {PORT_STATUS, onStatusConnection, true}, {PORT_SERVERNET, onPeerConnection, false},
    {PORT_ASCII, onAsciiConnection, true},
};
static_assert(sizeof servicePorts / sizeof servicePorts[0] == LISTENER_COUNT);

static const char* currentErrorText() {
    const char* text = netGetErrorText();
    return text ? text : "No error";
}

// The web side listens beside the five ports: on the host name's address,
// or where Web\Listen says; an empty value turns it off.
static void startWebListener() {
    uint32_t ip = hostAddress.ip;
    uint16_t port = PORT_WEB;
    const char* setting = regReadString("Web", "Listen");
    if (!setting && regValueExists("Web", "Listen"))
        fatalError("Bad web listen address in Web\\Listen: not a text of at most 254 characters\n"
                   "(a.b.c.d:port, or empty to turn the web side off)");
    if (setting && !*setting) return;
    if (setting && !parseWebListen(setting, &ip, &port))
        fatalError("Bad web listen address \"%s\" in Web\\Listen\n(a.b.c.d:port, or empty to turn the web side off)",
                   setting);
    char error[128];
    if (!startWebServer(ip, port, error, sizeof error))
        fatalError("Can't start listening for HTTP connections on %s:%u%s\nError: %s", dottedIp(ip).text, port,
                   setting ? " (Web\\Listen)" : "", error);
}

static void copyHostName(char* out, const char* name) {
    size_t length = strnlen(name, sizeof hostName - 1);
    memmove(out, name, length);
    out[length] = '\0';
}

// A number of the "Limits" key: its value name, what it sets, the range it
// must be in and the unit the operator gives it in.
struct LIMIT_SETTING {
    const char* name;
    uint32_t* target;
    uint32_t scale;  // target = value * scale
    uint32_t lowest;
    uint32_t highest;
    const char* unit;
};

constexpr const char* LIMITS_KEY = "Limits";

void loadRegistrationLimits() {
    registrationLimits = DEFAULT_REGISTRATION_LIMITS;
    const LIMIT_SETTING settings[] = {
        {"Announcement Deadline", &registrationLimits.announceDeadlineMs, 1000, 1, 86400, "seconds"},
        {"Servers Per Address", &registrationLimits.slotsPerAddress, 1, 1, MAX_SERVERS, "servers"},
        {"Servers Per Network", &registrationLimits.slotsPerNetwork, 1, 1, MAX_SERVERS, "servers"},
        {"Network Prefix", &registrationLimits.networkPrefix, 1, 0, 32, "bits"},
    };
    for (const LIMIT_SETTING& setting : settings) {
        uint32_t value = *setting.target / setting.scale;
        if (!regReadDword(LIMITS_KEY, setting.name, &value) || value < setting.lowest ||
            value > setting.highest)
            fatalError("Cannot use setting \"%s\" of key \"%s\" in %s\nIt must be a dword: from %u to %u (%s)",
                       setting.name, LIMITS_KEY, REG_FILE_NAME, setting.lowest, setting.highest,
                       setting.unit);
        *setting.target = value * setting.scale;
    }
}

void startService() {
    loadRegistrationLimits();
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
        const SERVICE_PORT& port = servicePorts[i];
        listeners[i] = port.replies ? netListenReplies(&hostAddress, port.handler)
                                    : netListenStream(&hostAddress, port.handler);
        if (!listeners[i]) allOpen = false;
    }
    if (!allOpen) fatalError("Can't start listening for TCP connections\nError: %s", currentErrorText());
    startWebListener();
}

bool listenersOpen() {
    for (NET_HANDLE* listener : listeners)
        if (!listener || netIsClosed(listener)) return false;
    return true;
}

WEB_SERVICE webServiceState() { return WEB_SERVICE{hostName, hostAddress.ip, listenersOpen()}; }

void closeAll() {
    stopWebServer();
    for (NET_HANDLE*& listener : listeners) {
        if (!listener) continue;
        netClose(listener);
        listener = nullptr;
    }
    // The local entries first, so the peers hear that they are gone.
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (isLocal(slot)) removeServer(slot);
    }
    // Every peer: a look-up or connect under way is ended too.
    for (int peer = 0; peer < peerCount; peer++) peerDown(peer, PEER_STOPPED);
}

static uint64_t nextFiguresRefresh = 0;

void refreshServiceFigures() {
    uint64_t now = nowSeconds();
    // A clock set back must not stop the refresh until it catches up.
    if (now < nextFiguresRefresh && now + 1 >= nextFiguresRefresh) return;
    nextFiguresRefresh = now + 1;
    buildListPacket();
    serviceStats.upTime = now > serviceStats.startTime ? now - serviceStats.startTime : 0;
}

void restartService(const char* name) {
    closeAll();
    startServernet(name);
    startListeners(name);
}

void storeHostName() { regSetString("Server", "Host Name", hostName); }

bool saveHostName() {
    storeHostName();
    return regSaveNow();
}

void resetServiceState(int slotsUsed) {
    slotsUsed = std::min(slotsUsed, MAX_SERVERS);
    for (int slot = 0; slot < slotsUsed; slot++) {
        if (serverTable.connection[slot]) netClose(serverTable.connection[slot]);
    }
    resetServerSlots(slotsUsed);
    entryGeneration++;
    resetStats();
    nextFiguresRefresh = 0;
    listGeneration = 0;
    listPacketGeneration = 0xFFFFFFFFu;
    listBodyLength = 0;
    writeListHeader();
    clearPeers();
    memset(hostName, 0, sizeof hostName);
    hostAddress = NET_ADDRESS{};
    subscribeEntryEvents(servernetOnEntryEvent);
}
