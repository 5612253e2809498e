// Start, restart and stop of the list service: the host name, the bans, the
// five listeners bound to the listen address (the host name's unless set),
// and closeAll, which takes down listeners, local entries and peer
// connections (and with them the entries mirrored from the peers).
// Main thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/service.h"
#include "service/service_testing.h"
#include "settings/settings.h"

char hostName[256];
NET_ADDRESS hostAddress;
NET_HANDLE* listeners[LISTENER_COUNT];
uint32_t listenIp;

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

// The web side listens beside the five ports: on the listen address, or
// where Web\Listen says; an empty value turns it off.
bool holdWebStart = false;

void startWebListener() {
    if (holdWebStart) return;
    const SERVICE_SETTINGS& settings = serviceSettings;
    if (settings.webOff) return;
    uint32_t ip = settings.webSet ? settings.webIp : listenIp;
    uint16_t port = settings.webSet ? settings.webPort : PORT_WEB;
    std::string problem;
    if (!startWebAt(ip, port, settings.webSet, &problem)) fatalError("%s", problem.c_str());
}

static void copyHostName(char* out, const char* name) {
    size_t length = strnlen(name, sizeof hostName - 1);
    memmove(out, name, length);
    out[length] = '\0';
}

void loadRegistrationLimits() {
    std::string problem;
    if (!readRegistrationLimits(&serviceSettings.limits, &problem)) fatalError("%s", problem.c_str());
    applyRegistrationLimits(serviceSettings.limits);
}

void startService() {
    std::string problem;
    if (!readServiceSettings(&serviceSettings, &problem)) fatalError("%s", problem.c_str());
    reportUnknownSettings();
    applyRegistrationLimits(serviceSettings.limits);
    ADDRESS_MAP addressMap;
    if (!readAddressMap(&addressMap, &problem)) fatalError("%s", problem.c_str());
    applyAddressMap(addressMap);
    BAN_LIST bans;
    if (!readBannedFile(BANNED_FILE_NAME, &bans, &problem)) fatalError("%s", problem.c_str());
    char name[sizeof hostName];
    copyHostName(name, serviceSettings.hostName);
    writeListHeader();
    clearServerTable();
    closeAll();
    // In force before the first port opens.
    applyBans(bans);
    startServernet(name, serviceSettings.listenSet, serviceSettings.listenIp);
    startListeners(name);
}

void closeListenerSet(NET_HANDLE** set) {
    for (int i = 0; i < LISTENER_COUNT; i++) {
        if (!set[i]) continue;
        netClose(set[i]);
        set[i] = nullptr;
    }
}

void closeListeners() { closeListenerSet(listeners); }

static bool openListenerSet(NET_HANDLE** set, uint32_t ip, std::string* problem) {
    NET_ADDRESS address = hostAddress;
    address.family = NET_FAMILY_IP;
    address.ip = ip;
    bool allOpen = true;
    uint16_t failedPort = 0;
    for (int i = 0; i < LISTENER_COUNT; i++) {
        address.port = servicePorts[i].port;
        const SERVICE_PORT& port = servicePorts[i];
        set[i] = port.replies ? netListenReplies(&address, port.handler) : netListenStream(&address, port.handler);
        if (!set[i]) {
            allOpen = false;
            failedPort = port.port;
        }
    }
    if (allOpen) return true;
    // The error text is the last failure's, and so is the port named.
    char message[256];
    snprintf(message, sizeof message, "Can't start listening for TCP connections on %s:%u\nError: %s",
             dottedIp(ip).text, failedPort, currentErrorText());
    *problem = message;
    closeListenerSet(set);
    return false;
}

bool openListeners(uint32_t ip, std::string* problem) {
    if (!openListenerSet(listeners, ip, problem)) return false;
    listenIp = ip;
    return true;
}

static void shareListenerSet(NET_HANDLE** set, bool on) {
    for (int i = 0; i < LISTENER_COUNT; i++)
        if (set[i]) netShareListener(set[i], on);
}

bool openListenersBeside(uint32_t ip, NET_HANDLE** set, std::string* problem) {
    // 0.0.0.0 and one address overlap: the kernel refuses the second bind
    // unless both share the port, for as long as the move takes.
    bool overlap = (ip == 0) != (listenIp == 0);
    if (overlap) {
        shareListenerSet(listeners, true);
        netShareNewListeners(true);
    }
    bool open = openListenerSet(set, ip, problem);
    if (overlap) {
        netShareNewListeners(false);
        shareListenerSet(listeners, false);
        shareListenerSet(set, false);
    }
    return open;
}

void takeListeners(NET_HANDLE** set, uint32_t ip) {
    closeListeners();
    for (int i = 0; i < LISTENER_COUNT; i++) {
        listeners[i] = set[i];
        set[i] = nullptr;
    }
    listenIp = ip;
}

void startListeners(const char* name) {
    copyHostName(hostName, name);
    NET_ADDRESS* resolved = netGetHostAddr(hostName);
    if (!resolved) fatalError("Cannot resolve host name for \"%s\"\nError: %s", hostName, currentErrorText());
    hostAddress = *resolved;
    uint32_t ip = serviceSettings.listenSet ? serviceSettings.listenIp : hostAddress.ip;
    std::string problem;
    // The host's address is shown with the last listener's port.
    hostAddress.port = servicePorts[LISTENER_COUNT - 1].port;
    if (!openListeners(ip, &problem)) fatalError("%s", problem.c_str());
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
    closeListeners();
    closeConnections();
}

void closeConnections() {
    // The local entries first, so the peers hear that they are gone; those
    // out of the list before those in it, so that none waiting behind
    // another is listed on the way out.
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (isLocal(slot) && serverTable.port[slot] == 0) removeServer(slot);
    }
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (isLocal(slot)) removeServer(slot);
    }
    // Every peer: a look-up or connect under way is ended too.
    for (int peer = 0; peer < peerCount; peer++) peerDown(peer, PEER_STOPPED);
}

static uint64_t nextFiguresRefresh = 0;

void refreshServiceFiguresAtOnce() { nextFiguresRefresh = 0; }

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
    startServernet(name, serviceSettings.listenSet, serviceSettings.listenIp);
    startListeners(name);
}

void restartServiceUnder(const char* name, const NET_ADDRESS& address, const SERVERS_LIST& servers) {
    closeConnections();
    copyHostName(hostName, name);
    hostAddress = address;
    hostAddress.port = servicePorts[LISTENER_COUNT - 1].port;
    startPeers(SERVERNET_SELF{address.ip, serviceSettings.listenSet, serviceSettings.listenIp}, servers);
}

void storeHostName() { regSetString("Server", "Host Name", hostName); }

bool saveHostName() {
    storeHostName();
    return regSaveNow();
}
