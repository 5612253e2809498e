// The service kept in the manager's file descriptor store, so that a crash
// the manager restarts loses no one: every tick that something changed,
// the sockets that came or went are pushed or removed by their place, and
// a fresh memory file of the state replaces the one before. A start that
// is handed them checks each entry against its socket; whatever fails is
// closed and named in the log, and a state taken up less than a minute
// ago is not taken up again. Main thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service/service.h"
#include "upgrade/upgrade.h"

struct STORE_STATE {
    bool active;
    bool changed;  // the table or the links since the last write
    uint32_t ticksSinceWrite;
    uint64_t takenUpAt;  // boot-clock seconds, 0 for a clean start
    std::string stateName;
    std::vector<int> storedFd;  // by place, -1 for none
    std::vector<NET_HANDLE*> storedHandle;
    SERVICE_STATS lastStats;
};

static STORE_STATE store;

uint64_t storeClockSeconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec);
}

static uint64_t bootMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

static std::string placeName(uint32_t place) { return "sock-" + std::to_string(place); }

// A manager whose queue is full is waited for a little (a burst of
// thousands of sockets outruns its reading), never for long: a notice it
// still refuses is sent again at a later tick.
static int notifySocket = -1;

static bool openNotifySocket(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = 0;
    if (notifySocket < 0) notifySocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    return notifySocket >= 0 && connect(notifySocket, reinterpret_cast<sockaddr*>(&address), size) == 0;
}

static bool sendNotice(const std::string& text, int fd, bool wait = false) {
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    for (int tries = 0;; tries++) {
        if (sendmsg(notifySocket, &message, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()))
            return true;
        pollfd writable{notifySocket, POLLOUT, 0};
        if (!wait || errno != EAGAIN || tries >= 10 || poll(&writable, 1, 100) <= 0) return false;
    }
}

static bool pushFd(const std::string& name, int fd) { return sendNotice("FDSTORE=1\nFDNAME=" + name, fd, true); }

bool removeStoredFd(const std::string& name, bool wait) {
    return sendNotice("FDSTOREREMOVE=1\nFDNAME=" + name, -1, wait);
}

// A slot announced anew or freed may keep its descriptor's number.
static void onEntryEvent(const ENTRY_EVENT& event) {
    store.changed = true;
    if (event.kind == ENTRY_CHANGED || !event.local) return;
    store.storedHandle[STORE_LISTENER_PLACES + event.slot] = nullptr;
}

bool fdStoreActive() { return store.active; }

void markStoreTakenUp(uint64_t seconds) { store.takenUpAt = seconds; }

bool startFdStore() {
    store = STORE_STATE{};
    // The manager sets FDSTORE to the store's size when it keeps one.
    const char* socketPath = getenv("NOTIFY_SOCKET");
    const char* size = getenv("FDSTORE");
    store.active = socketPath && *socketPath && size && atol(size) > 0 && openNotifySocket(socketPath);
    if (!store.active) return false;
    store.storedFd.assign(STORE_PLACES, -1);
    store.storedHandle.assign(STORE_PLACES, nullptr);
    store.changed = true;
    subscribeEntryEvents(onEntryEvent);
    return true;
}

// ---- what is kept ----------------------------------------------------------------------

struct PLACED {
    std::vector<int> fds;  // by place
    std::vector<NET_HANDLE*> handles;
};

static void place(PLACED* placed, uint32_t at, NET_HANDLE* handle, int fd) {
    placed->fds[at] = fd;
    placed->handles[at] = handle;
}

static void gatherStoredListeners(UPGRADE_STATE* state, PLACED* placed) {
    uint32_t at = 0;
    for (NET_HANDLE* listener : listeners) {
        int fd = listener ? netListenerSocket(listener) : -1;
        if (fd < 0 || at + 1 >= STORE_LISTENER_PLACES) continue;
        place(placed, at, listener, fd);
        state->listeners.push_back(at++);
    }
    if (webListenSocket() >= 0) {
        place(placed, at, nullptr, webListenSocket());
        state->listeners.push_back(at);
    }
}

// What was read or queued but not handled is not kept: a crash loses it.
static void gatherStoredTable(UPGRADE_STATE* state, PLACED* placed) {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!serverTable.inUse[slot]) continue;
        NET_HANDLE* connection = serverTable.connection[slot];
        SLOT_STATE entry;
        if (!connection) {
            exportSlot(slot, &entry);
            if (peerByAddress(entry.originIp) >= 0) state->mirrors.push_back(entry);
            continue;
        }
        int fd = netIsClosed(connection) ? -1 : netConnectionSocket(connection);
        if (fd < 0) continue;
        HANDED_LOCAL local{};
        exportSlot(slot, &local.slot);
        local.socket = STORE_LISTENER_PLACES + static_cast<uint32_t>(slot);
        place(placed, local.socket, connection, fd);
        state->locals.push_back(std::move(local));
    }
}

static void gatherStoredPeers(UPGRADE_STATE* state, PLACED* placed) {
    for (int peer = 0; peer < peerCount; peer++) {
        NET_HANDLE* connection = peerTable[peer].connection;
        int fd = !connection || netIsClosed(connection) ? -1 : netConnectionSocket(connection);
        if (fd < 0) continue;
        HANDED_PEER handed{};
        exportPeerLink(peer, &handed.link);
        handed.socket = STORE_LISTENER_PLACES + MAX_SERVERS + static_cast<uint32_t>(peer);
        place(placed, handed.socket, connection, fd);
        state->peers.push_back(std::move(handed));
    }
}

static void gatherStored(UPGRADE_STATE* state, PLACED* placed) {
    *state = UPGRADE_STATE{};
    state->lock = -1;
    placed->fds.assign(STORE_PLACES, -1);
    placed->handles.assign(STORE_PLACES, nullptr);
    gatherStoredPeers(state, placed);
    gatherStoredListeners(state, placed);
    gatherStoredTable(state, placed);
    gatherWaiting(state);
    gatherFigures(state);
}

// A place whose socket differs is removed before its new one comes, so
// the store holds one socket by each name.
static bool syncSockets(const PLACED& placed) {
    for (uint32_t at = 0; at < STORE_PLACES; at++) {
        int fd = placed.fds[at];
        if (fd == store.storedFd[at] && placed.handles[at] == store.storedHandle[at]) continue;
        if (!removeStoredFd(placeName(at), true)) return false;
        store.storedFd[at] = -1;
        if (fd >= 0 && !pushFd(placeName(at), fd)) return false;
        store.storedFd[at] = fd;
        store.storedHandle[at] = placed.handles[at];
    }
    return true;
}

// Sealed, so nothing writes the stored copy after it.
static bool writeStateFile(const std::string& bytes) {
    int fd = memfd_create("qrserve-crash-state", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    std::string name = "state-" + std::to_string(store.takenUpAt) + "-" + std::to_string(bootMicroseconds());
    bool pushed = written && pushFd(name, fd);
    close(fd);
    if (!pushed) return false;
    // An old one left over is only older: the newest is taken up.
    if (!store.stateName.empty()) removeStoredFd(store.stateName);
    store.stateName = name;
    return true;
}

void keepStoreCurrent() {
    if (!store.active) return;
    store.ticksSinceWrite++;
    bool counters = memcmp(&store.lastStats, &serviceStats, sizeof serviceStats) != 0 &&
                    store.ticksSinceWrite >= STORE_COUNTER_TICKS;
    for (int peer = 0; peer < peerCount && !store.changed; peer++)
        store.changed = peerTable[peer].connection != store.storedHandle[STORE_LISTENER_PLACES + MAX_SERVERS + peer];
    if (!store.changed && !counters) return;
    UPGRADE_STATE state;
    PLACED placed;
    gatherStored(&state, &placed);
    if (!syncSockets(placed) || !writeStateFile(writeUpgradeState(state, UPGRADE_STATE_VERSION))) return;
    store.changed = false;
    store.ticksSinceWrite = 0;
    store.lastStats = serviceStats;
}

void emptyFdStore() {
    if (!store.active) return;
    for (uint32_t at = 0; at < STORE_PLACES; at++)
        if (store.storedFd[at] >= 0) removeStoredFd(placeName(at), true);
    if (!store.stateName.empty()) removeStoredFd(store.stateName, true);
    store.storedFd.assign(STORE_PLACES, -1);
    store.storedHandle.assign(STORE_PLACES, nullptr);
    store.stateName.clear();
}
