// The servernet peers: the table read from Servers.txt, the outgoing
// connection to a peer, taking a connection up and down, and the handler of
// connections that peers open to this list server. Look-ups of peer names
// and connects to peers are started and then looked at once a tick, so an
// unreachable peer never holds the main loop. A link that fails or is lost
// is tried again with back-off; each link up and down is logged. The
// servernet's tick entry points, pollPeers and pingPeers, are here too.
// Main thread; the look-ups run on the network layer's resolver threads.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "servernet/servernet.h"

PEER_ENTRY peerTable[MAX_PEERS];
int32_t peerCount = 0;
uint64_t strangersRefused = 0;
// This list server's own addresses, for the peers whose look-up answers
// later; selfIp is the host name's.
static uint32_t selfIp;
static bool selfListenSet;
static uint32_t selfListenIp;

// Every address of the machine's own interfaces is this list server, but
// a loopback address only when it listens on all of them: list servers on
// one machine listen on loopback addresses of their own and see each other
// as 127.0.0.1.
static bool isOwnAddress(uint32_t ip) {
    if (ip == 0) return false;
    if (ip == selfIp || (selfListenSet && ip == selfListenIp)) return true;
    return netIsLocalAddress(ip, selfListenSet && selfListenIp == 0);
}

void clearPeers() {
    memset(static_cast<void*>(peerTable), 0, sizeof peerTable);
    peerCount = 0;
    exemptPeersFromBans();
}

void exemptPeersFromBans() {
    static uint32_t told[MAX_PEERS];
    static int toldCount = -1;  // nothing told yet
    uint32_t ips[MAX_PEERS];
    int count = 0;
    for (int i = 0; i < peerCount; i++)
        if (peerTable[i].address.family == NET_FAMILY_IP && peerTable[i].address.ip != 0) ips[count++] = peerTable[i].address.ip;
    if (count == toldCount && memcmp(ips, told, sizeof ips[0] * static_cast<size_t>(count)) == 0) return;
    netSetBanExempt(ips, count);
    memcpy(told, ips, sizeof ips[0] * static_cast<size_t>(count));
    toldCount = count;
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
    peer->isSelf = isOwnAddress(resolved->ip);
    peer->address = *resolved;
    peer->address.port = PORT_SERVERNET;
    exemptPeersFromBans();
    connectPeer(index);
}

// Starts the look-up of a new entry; a dotted address is taken at once. An
// entry whose name does not resolve stays Unresolved until a later try.
static void resolvePeer(int index) {
    PEER_ENTRY* peer = &peerTable[index];
    NET_ADDRESS resolved{};
    int started = netStartHostAddr(peer->host, &resolved, &peer->lookup);
    if (started == 1) takePeerAddress(index, &resolved);
    if (started < 0) peerDown(index, PEER_LOOKUP_FAILED);
}

// One piece of the file: false with the fatal message for a bad one.
static bool takeServersLine(char* text, unsigned lineNumber, SERVERS_LIST* list, char* error,
                            size_t errorSize) {
    cleanServersLine(text);
    if (strlen(text) > PEER_HOST_MAX) {
        snprintf(error, errorSize, "Hostname of server \"%s\" too long", text);
        return false;
    }
    if (text[0] == '\0') {
        snprintf(error, errorSize, "No hostname found on line %u", lineNumber);
        return false;
    }
    if (list->count >= MAX_PEERS) {
        snprintf(error, errorSize, "Too many servers in %s (at most %d)", SERVERS_FILE_NAME,
                 MAX_PEERS);
        return false;
    }
    memcpy(list->hosts[list->count++], text, strlen(text) + 1);
    return true;
}

bool parseServersFile(FILE* file, SERVERS_LIST* list, char* error, size_t errorSize) {
    list->count = 0;
    list->badLine = 0;
    unsigned lineNumber = 0;
    char text[SERVERS_LINE_BUFFER];
    while (!feof(file)) {
        lineNumber++;
        if (!fgets(text, sizeof text, file)) {
            if (ferror(file)) break;  // a read error ends the file
            continue;
        }
        if (text[0] == '\0') continue;
        if (!takeServersLine(text, lineNumber, list, error, errorSize)) {
            list->badLine = lineNumber;
            return false;
        }
    }
    return true;
}

static void addPeerEntry(const char* host, bool resolve) {
    int index = peerCount++;
    memset(static_cast<void*>(&peerTable[index]), 0, sizeof peerTable[index]);
    memcpy(peerTable[index].host, host, strlen(host) + 1);
    if (resolve && !peerStartHeld(host)) resolvePeer(index);
}

bool readServersFile(FILE* file, const NET_ADDRESS* self, char* error, size_t errorSize) {
    if (self) selfIp = self->ip;
    SERVERS_LIST list{};
    bool read = parseServersFile(file, &list, error, errorSize);
    for (int i = 0; i < list.count; i++) {
        if (peerCount >= MAX_PEERS) {
            snprintf(error, errorSize, "Too many servers in %s (at most %d)", SERVERS_FILE_NAME, MAX_PEERS);
            return false;
        }
        addPeerEntry(list.hosts[i], self != nullptr);
    }
    return read;
}

bool readServersList(const char* path, SERVERS_LIST* list, std::string* problem) {
    *list = SERVERS_LIST{};
    FILE* file = fopen(path, "r");
    if (!file) {
        if (errno == ENOENT) return true;
        *problem = std::string("Cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    char error[512];
    bool read = parseServersFile(file, list, error, sizeof error);
    fclose(file);
    if (!read) *problem = std::string(path) + " line " + std::to_string(list->badLine) + ": " + error;
    return read;
}

void startServernet(const char* name, bool listenSet, uint32_t listenIp) {
    clearPeers();
    NET_ADDRESS* resolved = netGetHostAddr(name);
    if (!resolved) fatalError("Cannot resolve host name for \"%s\"\nError: %s", name, netGetErrorText());
    // The layer's result address is overwritten by each peer's look-up.
    NET_ADDRESS self = *resolved;
    // Also without a Servers.txt: a reload may bring one.
    setServernetSelf(SERVERNET_SELF{self.ip, listenSet, listenIp});
    FILE* file = fopen(SERVERS_FILE_NAME, "r");
    if (!file) return;
    char error[512];
    bool read = readServersFile(file, &self, error, sizeof error);
    fclose(file);
    if (!read) fatalError("%s", error);
}

void startPeers(const SERVERNET_SELF& self, const SERVERS_LIST& list) {
    clearPeers();
    setServernetSelf(self);
    for (int i = 0; i < list.count && peerCount < MAX_PEERS; i++) addPeerEntry(list.hosts[i], true);
}

// ---- connections -----------------------------------------------------------------

static const char* const DOWN_REASON_TEXTS[] = {
    "closed", "reset", "timed out", "refused as a stranger", "look-up failed", "connect failed",
    "replaced", "stopped", "removed from Servers.txt",
};

static const char* peerName(int peer) { return peerTable[peer].host; }

// The journal's line of a link up, down or not reached; the address only
// once a look-up has given one.
static void tellPeerEvent(int peer, EVENT_PRIORITY priority, const char* event, const char* reason) {
    uint32_t ip = peerTable[peer].address.ip;
    if (ip)
        logStateEvent(priority, event, "peer=%s address=%s reason=%s", eventText(peerName(peer)).text,
                      dottedIp(ip).text, eventText(reason).text);
    else
        logStateEvent(priority, event, "peer=%s reason=%s", eventText(peerName(peer)).text, eventText(reason).text);
}

// A small generator of our own: the jitter only has to differ between
// list servers, which the seed's address and process make it do.
static uint32_t retryJitterState;

static uint32_t nextJitter() {
    if (retryJitterState == 0) retryJitterState = (selfIp ^ static_cast<uint32_t>(getpid()) * 2654435761u ^ monotonicMs()) | 1;
    retryJitterState ^= retryJitterState << 13;
    retryJitterState ^= retryJitterState >> 17;
    retryJitterState ^= retryJitterState << 5;
    return retryJitterState;
}

static void armRetry(int peer) {
    PEER_ENTRY* entry = &peerTable[peer];
    if (entry->isSelf) return;
    uint32_t wait = PEER_RETRY_FIRST_MS << std::min<int>(entry->retries, 4);
    if (wait > PEER_RETRY_MAX_MS) wait = PEER_RETRY_MAX_MS;
    wait -= static_cast<uint32_t>(static_cast<uint64_t>(wait) * 2 / 5 * (nextJitter() % 1001) / 1000);
    if (entry->retries < 255) entry->retries++;
    entry->retryArmed = true;
    entry->retryAtMs = monotonicMs() + wait;
}

void connectPeer(int peer) {
    PEER_ENTRY* entry = &peerTable[peer];
    if (entry->isSelf) return;
    entry->retryArmed = false;
    entry->connecting = netConnectStart(&entry->address);
    serviceStats.peerAttempts++;
    if (!entry->connecting) peerDown(peer, PEER_CONNECT_FAILED);
}

// A name that did not resolve is looked up again, which counts as the
// attempt: the name server may have been down for a moment.
void tryPeer(int peer) {
    PEER_ENTRY* entry = &peerTable[peer];
    if (entry->isSelf || entry->connection || entry->lookup || entry->connecting) return;
    if (entry->address.family == NET_FAMILY_IP && entry->address.ip != 0) {
        connectPeer(peer);
        return;
    }
    serviceStats.peerAttempts++;
    resolvePeer(peer);
}

void retryPeers() {
    uint32_t now = monotonicMs();
    for (int i = 0; i < peerCount; i++) {
        PEER_ENTRY* entry = &peerTable[i];
        if (!entry->retryArmed || static_cast<int32_t>(now - entry->retryAtMs) < 0) continue;
        entry->retryArmed = false;
        tryPeer(i);
    }
}

void finishPeerStart(int peer) {
    PEER_ENTRY* entry = &peerTable[peer];
    if (entry->lookup) {
        NET_ADDRESS resolved{};
        int found = netPollHostAddr(entry->lookup, &resolved);
        if (found != 0) entry->lookup = 0;
        if (found == 1) takePeerAddress(peer, &resolved);
        if (found < 0) peerDown(peer, PEER_LOOKUP_FAILED);
    }
    if (!entry->connecting) return;
    int made = netConnectPoll(entry->connecting);
    if (made == 0) return;
    NET_HANDLE* handle = entry->connecting;
    entry->connecting = nullptr;
    if (made < 0) {
        peerDown(peer, PEER_CONNECT_FAILED);
        return;
    }
    peerUp(peer, handle, true);
    serviceStats.peerSuccesses++;
}

void finishPeerStarts() {
    for (int i = 0; i < peerCount; i++) finishPeerStart(i);
}

void peerUp(int peer, NET_HANDLE* handle, bool openedHere) {
    PEER_ENTRY* entry = &peerTable[peer];
    netSetPeerLink(handle);
    entry->connection = handle;
    entry->connectedSince = nowSeconds();
    entry->syncDue = true;
    entry->rxLength = 0;
    entry->openedHere = openedHere;
    entry->heardFrom = false;
    entry->retryArmed = false;
    entry->upAtMs = monotonicMs();
    if (entry->everUp) entry->reconnects++;
    entry->everUp = true;
    const char* how = openedHere ? "connected to it" : "it connected";
    logStateChange("SNET: Peer %s up (%s)", peerName(peer), how);
    tellPeerEvent(peer, EVENT_NOTICE, "peer-up", how);
}

static PEER_DOWN_REASON reasonOfEnd(NET_HANDLE* handle) {
    int32_t error = netEndError(handle);
    if (error == NET_PLATFORM_RESET || error == NET_PLATFORM_ABORTED || error == NET_PLATFORM_NET_RESET)
        return PEER_RESET;
    if (error == NET_PLATFORM_TIMED_OUT) return PEER_TIMED_OUT;
    return PEER_CLOSED;
}

void peerDown(int peer, PEER_DOWN_REASON reason) {
    PEER_ENTRY* entry = &peerTable[peer];
    if (entry->lookup) netCancelLookup(entry->lookup);
    if (entry->connecting) netClose(entry->connecting);
    entry->lookup = 0;
    entry->connecting = nullptr;
    if (entry->connection) {
        if (reason == PEER_CLOSED && netIsClosed(entry->connection)) reason = reasonOfEnd(entry->connection);
        if (monotonicMs() - entry->upAtMs >= PEER_STEADY_MS) entry->retries = 0;
        dropPeerEntries(entry->address.ip);
        netClose(entry->connection);
        serviceStats.peerUptimeTotal += nowSeconds() - entry->connectedSince;
        serviceStats.peerUptimeCount++;
        serviceStats.peerLost++;
        entry->connectedSince = 0;
        entry->connection = nullptr;
        entry->syncDue = false;
        entry->rxLength = 0;
        logStateChange("SNET: Peer %s down (%s)", peerName(peer), DOWN_REASON_TEXTS[reason]);
        // A link given up on purpose (at shutdown, or for the peer's own
        // connection) is no cause for a warning.
        bool meant = reason == PEER_STOPPED || reason == PEER_REPLACED || reason == PEER_REMOVED;
        tellPeerEvent(peer, meant ? EVENT_NOTICE : EVENT_WARNING, "peer-down", DOWN_REASON_TEXTS[reason]);
    } else if (reason != PEER_STOPPED && reason != PEER_REPLACED && reason != PEER_REMOVED) {
        logStateChange("SNET: Peer %s not reached (%s)", peerName(peer), DOWN_REASON_TEXTS[reason]);
        tellPeerEvent(peer, EVENT_WARNING, "peer-not-reached", DOWN_REASON_TEXTS[reason]);
    }
    if (reason != PEER_STOPPED && reason != PEER_REPLACED && reason != PEER_REMOVED) armRetry(peer);
}

// This list server's own entries are no peer: a connection from its own
// address is a stranger's.
static int findPeerByAddress(uint32_t ip) {
    for (int i = 0; i < peerCount; i++)
        if (peerTable[i].address.ip == ip && !peerTable[i].isSelf) return i;
    return -1;
}

// Of two connections that cross, both sides keep the one that the lower
// address opened. A live one is not given up for a new one from the higher
// side: a ping on it shows soon enough whether the peer still has it.
static bool keepsItsLink(int peer) {
    PEER_ENTRY* entry = &peerTable[peer];
    if (entry->connection && netIsClosed(entry->connection)) return false;
    bool ours = (entry->connection && entry->openedHere) || entry->connecting;
    return ours && selfIp < entry->address.ip;
}

bool onPeerConnection(NET_HANDLE* handle) {
    const NET_ADDRESS* remote = netGetPeerAddress(handle);
    int peer = remote ? findPeerByAddress(remote->ip) : -1;
    if (peer < 0) {
        if (remote) {
            logMessage("SNET: Refused %s as a stranger", netAddrToText(remote, false));
            logEvent(EVENT_NOTICE, "stranger-refused", "address=%s", dottedIp(remote->ip).text);
        }
        netWrite(handle, PEER_REFUSAL_TEXT, sizeof PEER_REFUSAL_TEXT - 1, true);
        netClose(handle);
        strangersRefused++;
        return false;
    }
    // The peer's connection supersedes one of ours still being made; one
    // already made is taken up first.
    finishPeerStart(peer);
    if (keepsItsLink(peer)) {
        netClose(handle);
        if (peerTable[peer].connection) sendPeerPing(peer);
        return false;
    }
    peerDown(peer, PEER_REPLACED);
    peerUp(peer, handle, false);
    return false;
}

// ---- a new Servers.txt while the service runs ------------------------------------

static int findKeptPeer(const PEER_ENTRY* old, int oldCount, const bool* taken, const char* host) {
    for (int i = 0; i < oldCount; i++)
        if (!taken[i] && strcmp(old[i].host, host) == 0) return i;
    return -1;
}

bool applyServersList(const SERVERS_LIST& list) {
    int keptFrom[MAX_PEERS];
    bool taken[MAX_PEERS] = {};
    for (int i = 0; i < list.count; i++) {
        keptFrom[i] = findKeptPeer(peerTable, peerCount, taken, list.hosts[i]);
        if (keptFrom[i] >= 0) taken[keptFrom[i]] = true;
    }
    bool changed = list.count != peerCount;
    // The peers that go are taken down in the table they belong to.
    for (int i = 0; i < peerCount; i++) {
        if (taken[i]) continue;
        changed = true;
        peerDown(i, PEER_REMOVED);
    }
    PEER_ENTRY old[MAX_PEERS];
    memcpy(static_cast<void*>(old), peerTable, sizeof old);
    clearPeers();
    for (int i = 0; i < list.count; i++) {
        if (keptFrom[i] < 0) {
            changed = true;
            addPeerEntry(list.hosts[i], false);
            continue;
        }
        if (keptFrom[i] != i) changed = true;
        peerTable[peerCount++] = old[keptFrom[i]];
        // Their entries are the peer's by its address; only the number moves.
        if (old[keptFrom[i]].address.ip != 0) renumberPeerEntries(old[keptFrom[i]].address.ip, i);
    }
    for (int i = 0; i < list.count; i++)
        if (keptFrom[i] < 0) resolvePeer(i);
    return changed;
}

// ---- this list server's own addresses ---------------------------------------------

void setServernetSelf(const SERVERNET_SELF& self) {
    selfIp = self.hostIp;
    selfListenSet = self.listenSet;
    selfListenIp = self.listenIp;
    for (int i = 0; i < peerCount; i++) {
        PEER_ENTRY* entry = &peerTable[i];
        if (entry->address.family != NET_FAMILY_IP || entry->address.ip == 0) continue;
        bool own = isOwnAddress(entry->address.ip);
        if (own == entry->isSelf) continue;
        if (own) {
            peerDown(i, PEER_STOPPED);
            entry->retryArmed = false;
        }
        entry->isSelf = own;
        if (!own) tryPeer(i);
    }
    exemptPeersFromBans();
}

// ---- the tick ------------------------------------------------------------------

void pollPeers() {
    exemptPeersFromBans();
    retryPeers();
    sendPlayerCounts();
    for (int i = 0; i < peerCount; i++) {
        finishPeerStart(i);
        if (!peerTable[i].connection) continue;
        if (netIsClosed(peerTable[i].connection)) {
            peerDown(i, PEER_CLOSED);
            continue;
        }
        exchangePeerMessages(i);
    }
}

void pingPeers() {
    for (int i = 0; i < peerCount; i++) {
        finishPeerStart(i);
        if (!peerTable[i].connection) {
            // One attempt at a time: a look-up or connect under way goes on.
            tryPeer(i);
            continue;
        }
        peerTable[i].syncDue = true;
        sendPeerPing(i);
    }
}
