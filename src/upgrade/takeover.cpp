// The new program's side of an upgrade in place: the state and its sockets
// received from the predecessor, checked whole before anything is used
// (each socket against the record that names it), the listeners offered to
// the start, and after it the connections, entries, links and figures
// taken up as they were. Main thread, at the start.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "upgrade/channel.h"
#include "upgrade/upgrade.h"

// Two ways in share one way through: receiveUpgradeState fills handed and handedSockets from the
// channel, offerStoredState from a stored state, and both end in offerHanded. After the service's
// start takeUpUpgradeState turns the records into live connections and slots, and finishTakeover
// or finishStoredTakeUp then settles who owns them. Until that point adopted lists the handles
// that abandonTakeover must let go. A failed check before the offer goes through refuse, which
// closes the sockets and the channel.
static int channel = -1;
static UPGRADE_STATE handed;
// By place, the number the records use. An entry of 0 or more is still ours to close; whoever
// takes a socket over sets its place to -1.
static std::vector<int> handedSockets;

// Without the flag a program started from here would inherit a copy, and the other end would not
// see the channel close while that copy lived.
static bool keepFromChildren(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

bool startedAsSuccessor() {
    const char* text = getenv(UPGRADE_CHANNEL_VARIABLE);
    if (!text) return false;
    char* end = nullptr;
    long fd = strtol(text, &end, 10);
    unsetenv(UPGRADE_CHANNEL_VARIABLE);
    // The whole text must be a number above the standard streams: "7" gives 7, "7x" stops at the x
    // and is refused, and an empty text reads as 0 and is refused too.
    if (*end != 0 || fd < 3 || fd > 65535) return false;
    channel = static_cast<int>(fd);
    return keepFromChildren(channel);
}

bool takingOver() { return channel >= 0; }

static bool readStateFile(int file, std::string* bytes) {
    struct stat status {};
    // The size is bounded before the resize, so a wrong file cannot make us allocate without
    // limit.
    if (fstat(file, &status) != 0 || status.st_size < 0 || static_cast<size_t>(status.st_size) > UPGRADE_STATE_MAX)
        return false;
    bytes->resize(static_cast<size_t>(status.st_size));
    // Read from offset 0 explicitly, because a passed descriptor shares its file position with the
    // sender's, wherever writing left that.
    return pread(file, bytes->data(), bytes->size(), 0) == static_cast<ssize_t>(bytes->size());
}

static bool receiveSockets(uint32_t count, std::string* problem) {
    // Filled with -1 first, so that closeHanded skips the places not yet reached if the batches
    // stop midway.
    handedSockets.assign(count, -1);
    for (uint32_t got = 0; got < count;) {
        int fds[CHANNEL_FDS_MAX];
        uint32_t first = 0;
        size_t n = 0;
        // Batches must come in order and without gaps: for a count of 5, a batch of 3 has first 0
        // and fills places 0 to 2, and the next must have first 3 and bring at most 2. An empty
        // batch is refused, as it would never advance the loop.
        if (!receiveChannelFds(channel, CHANNEL_SOCKETS, &first, fds, CHANNEL_FDS_MAX, &n) || first != got ||
            n == 0 || n > count - got) {
            // This batch is not in handedSockets yet, so closeHanded would miss it; the earlier
            // batches are closed there by refuse.
            for (size_t i = 0; i < n; i++) close(fds[i]);
            *problem = "the sockets did not come as announced";
            return false;
        }
        for (size_t i = 0; i < n; i++) handedSockets[got + i] = fds[i];
        got += static_cast<uint32_t>(n);
    }
    return true;
}

static bool receiveState(std::string* bytes, std::string* problem) {
    int file = -1;
    uint32_t count = 0;
    size_t n = 0;
    // The number sent with the state is the count of sockets to follow; with a batch of sockets it
    // is the place of the first.
    if (!receiveChannelFds(channel, CHANNEL_STATE, &count, &file, 1, &n) || n != 1) {
        *problem = "no state came";
        return false;
    }
    bool read = readStateFile(file, bytes);
    close(file);
    if (!read) {
        *problem = "the state cannot be read";
        return false;
    }
    if (count > UPGRADE_SOCKETS_MAX) {
        *problem = "too many sockets handed";
        return false;
    }
    return receiveSockets(count, problem);
}

// ---- the sockets against their records -------------------------------------------------

static bool socketOption(int fd, int option, int* value) {
    socklen_t length = sizeof *value;
    return getsockopt(fd, SOL_SOCKET, option, value, &length) == 0;
}

bool socketListening(int fd) {
    int value = 0;
    return socketOption(fd, SO_ACCEPTCONN, &value) && value == 1;
}

// A connected TCP stream from that address.
bool socketConnectedFrom(int fd, uint32_t ip) {
    int type = 0, accepting = 1;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return socketOption(fd, SO_TYPE, &type) && type == SOCK_STREAM && socketOption(fd, SO_ACCEPTCONN, &accepting) &&
           accepting == 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           peer.sin_family == AF_INET && ntohl(peer.sin_addr.s_addr) == ip;
}

// Needs an empty problem on entry, since an empty one at the end means success. The places index
// handedSockets directly, so readUpgradeState has to come first. One mismatch refuses the whole
// state, and the last one found is reported.
static bool socketsMatch(std::string* problem) {
    for (uint32_t place : handed.listeners)
        if (!socketListening(handedSockets[place])) *problem = "a handed listener is not listening";
    for (const HANDED_LOCAL& local : handed.locals)
        if (!socketConnectedFrom(handedSockets[local.socket], local.slot.sourceIp))
            *problem = "the socket of slot " + std::to_string(local.slot.slot) + " is not its game server's";
    for (const HANDED_PEER& peer : handed.peers)
        if (!socketConnectedFrom(handedSockets[peer.socket], peer.link.ip))
            *problem = std::string("the socket of peer ") + peer.link.host + " is not its link";
    return problem->empty();
}

// One instance a directory holds on through the change.
static bool takeLock(std::string* problem) {
    if (handed.lock < 0) {
        *problem = "no lock file was handed";
        return false;
    }
    int fd = handedSockets[handed.lock];
    if (!adoptInstanceLock(fd, problem)) return false;
    // The lock lives on in this descriptor, so closeHanded must not close it.
    handedSockets[handed.lock] = -1;
    return true;
}

static void closeHanded() {
    for (int fd : handedSockets)
        if (fd >= 0) close(fd);
    handedSockets.clear();
    handed = UPGRADE_STATE{};
}

// The reason is sent while the channel is still open. Closing the sockets drops only our copies;
// the predecessor's descriptors keep the connections up.
static void refuse(const std::string& problem) {
    sendChannelText(channel, problem);
    closeHanded();
    close(channel);
    channel = -1;
}

// Until the predecessor has let go they are its as well.
static std::vector<NET_HANDLE*> adopted;

static void offerHanded() {
    for (uint32_t place : handed.listeners) {
        netOfferListener(handedSockets[place]);
        handedSockets[place] = -1;  // the layer's now
    }
    // Holds MAX_PEERS names, so handed.peers may not be longer. These peers stay held until
    // releasePeerStarts, after their links are adopted.
    char hosts[MAX_PEERS][PEER_HOST_MAX + 1];
    int count = 0;
    for (const HANDED_PEER& peer : handed.peers) memcpy(hosts[count++], peer.link.host, sizeof hosts[0]);
    holdPeerStarts(hosts, count);
}

bool receiveUpgradeState(std::string* problem) {
    std::string bytes;
    problem->clear();
    // Each step relies on the one before, and the first failure stops the chain. The lock comes
    // last, so it is adopted only when nothing else can refuse the state.
    if (!receiveState(&bytes, problem) || !readUpgradeState(bytes, handedSockets.size(), &handed, problem) ||
        !socketsMatch(problem) || !takeLock(problem)) {
        refuse(*problem);
        return false;
    }
    offerHanded();
    return true;
}

static bool fromStore = false;

// Checks nothing itself: the caller must pass a state whose places all lie within sockets and
// whose sockets have been checked. The channel stays unset, so takingOver is false on this path.
void offerStoredState(UPGRADE_STATE&& state, std::vector<int>&& sockets) {
    handed = std::move(state);
    handedSockets = std::move(sockets);
    fromStore = true;
    offerHanded();
}

bool takingUpStored() { return fromStore; }

// No predecessor shares the sockets: the adopted ones are ours at once.
void finishStoredTakeUp() {
    fromStore = false;
    int unused = netDropOfferedListeners();
    if (unused > 0) logEvent(EVENT_NOTICE, "crash-listeners-closed", "count=%d", unused);
    adopted.clear();
}

// ---- taking it up -----------------------------------------------------------------


static NET_HANDLE* adopt(uint32_t place, bool outgoing, bool peerLink, const std::string& unread,
                         const std::string& unsent) {
    int fd = handedSockets[place];
    NET_HANDLE* handle = netAdoptConnection(fd, outgoing, peerLink, unread, unsent);
    // On failure the place keeps its descriptor, and closeHanded closes it at the end of the
    // take-up.
    if (handle) {
        handedSockets[place] = -1;
        adopted.push_back(handle);
    }
    return handle;
}

void abandonTakeover() {
    // Forsaken, not closed, as the predecessor may still be using the same connections. Handles
    // that forget closed have already left the list.
    for (NET_HANDLE* handle : adopted) netForsake(handle);
    adopted.clear();
    closeHanded();
    netResumeEvents();
}

// Closed as a reload would close it.
static void forget(NET_HANDLE* handle) {
    // The handle must be in adopted, as adopt ensures, because erasing at the end of a vector is
    // undefined. It leaves the list before it is closed, so abandonTakeover cannot reach it again.
    adopted.erase(std::find(adopted.begin(), adopted.end(), handle));
    netClose(handle);
}

// A link that no peer of Servers.txt takes is closed as a reload would.
static void takeUpPeers() {
    for (const HANDED_PEER& peer : handed.peers) {
        NET_HANDLE* handle = adopt(peer.socket, peer.link.openedHere, true, peer.unread, peer.unsent);
        if (handle && adoptPeerLink(peer.link, handle) >= 0) continue;
        logEvent(EVENT_WARNING, "upgrade-dropped", "peer=%s", eventText(peer.link.host).text);
        if (handle) forget(handle);
    }
}

static void takeUpTable() {
    for (const SLOT_STATE& mirror : handed.mirrors) {
        // A mirror has no connection of its own: it is restored under its peer, found by address,
        // where a local entry gets a handle and peer -1.
        int peer = peerByAddress(mirror.originIp);
        if (peer < 0 || !restoreSlot(mirror, nullptr, peer))
            logEvent(EVENT_WARNING, "upgrade-dropped", "slot=%u", static_cast<unsigned>(mirror.slot));
    }
    for (const WAITING_STATE& copy : handed.waiting) {
        int peer = peerByAddress(copy.peerIp);
        // A copy whose peer is no longer known is left out without a log line.
        if (peer >= 0) restoreWaitingCopy(peer, copy);
    }
    for (const HANDED_LOCAL& local : handed.locals) {
        NET_HANDLE* handle = adopt(local.socket, false, false, local.unread, local.unsent);
        if (handle && restoreSlot(local.slot, handle, -1)) {
            // Only a slot that was really restored is watched; otherwise the connection is closed
            // below.
            watchServerSlot(local.slot.slot);
            continue;
        }
        logEvent(EVENT_WARNING, "upgrade-dropped", "slot=%u address=%s", static_cast<unsigned>(local.slot.slot),
                 dottedIp(local.slot.sourceIp).text);
        if (handle) forget(handle);
    }
}

static void takeUpFigures() {
    // The state does not carry lastError, so our own pointer is kept across the assignment of the
    // whole struct.
    const char* lastError = serviceStats.lastError;
    serviceStats = handed.stats;
    serviceStats.lastError = lastError;
    periodStats = handed.period;
    // A period that ended while the state came over is written as usual.
    clearHistory();
    // Oldest first, so the ring ends up in order. If it had 3 places and began at 0, a fourth
    // sample would overwrite place 0, leaving next at 1 and the count at 3.
    for (const HISTORY_SAMPLE& sample : handed.history) {
        usageHistory[usageHistoryNext] = sample;
        usageHistoryNext = (usageHistoryNext + 1) % USAGE_HISTORY_MAX;
        if (usageHistoryCount < USAGE_HISTORY_MAX) usageHistoryCount++;
    }
}

void takeUpUpgradeState() {
    takeUpPeers();
    takeUpTable();
    // The bans of the files just read hold for what came over too.
    BAN_LIST bans = bansInForce;
    applyBans(bans);
    // After the entries and links, so the handed figures replace whatever restoring them may have
    // counted.
    takeUpFigures();
    releasePeerStarts();
    buildListPacket();
    // These are the counts handed over, dropped entries included, and they must be read before
    // closeHanded empties the state.
    logEvent(EVENT_INFO, "upgrade-taken", "servers=%zu mirrored=%zu waiting=%zu peers=%zu", handed.locals.size(),
             handed.mirrors.size(), handed.waiting.size(), handed.peers.size());
    closeHanded();
}

// The predecessor lets go once it hears we are ready; its word back (or
// its end) says the sockets are ours alone.
void finishTakeover() {
    if (channel < 0) return;
    int unused = netDropOfferedListeners();
    if (unused > 0) logEvent(EVENT_NOTICE, "upgrade-listeners-closed", "count=%d", unused);
    // Emptied before the ready word goes out: from then on the predecessor may let go, and the
    // connections must no longer be forsaken here.
    adopted.clear();
    sendChannelText(channel, CHANNEL_READY);
    pollfd wait{channel, POLLIN, 0};
    // An answer and a closed channel both end the wait, and the word itself is not looked at.
    // After 15 seconds of silence we go on all the same.
    if (poll(&wait, 1, static_cast<int>(UPGRADE_READY_MS)) > 0) {
        std::string word;
        receiveChannelText(channel, &word);
    }
    close(channel);
    channel = -1;
}
