// The event thread: one epoll loop, run by the event thread alone (its start
// and stop aside), that turns socket readiness into the layer's notices under
// netLock: bytes queued on their handle, closed flags, connect completions,
// accepted connections taken from every listener's backlog (and admitted by
// source address, admission.cpp), queued bytes sent on (sendqueue.cpp) and
// lingering sockets drained (linger.cpp). It never calls an owner's code.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/base.h"
#include "net/net.h"
#include "net/net_internal.h"

int netConnectSock = -1;
uint32_t netConnectWatchId = 0;
int netEpollFd = -1;

static int netWakeFd = -1;
static pthread_t netEventThreadId;
static std::atomic<bool> netStopping{false};
static uint32_t netWatchCounter = 0;
// Sockets whose input is paused for a while (no descriptors or memory).
static int netPausedCount = 0;

constexpr int NET_PAUSE_MS = 100;
constexpr int NET_EVENTS_PER_WAIT = 64;
constexpr int NET_ACCEPTS_PER_REPORT = 64;
// Connections beyond this many waiting for their handler stay in the
// listener's backlog: netPollAccepts hands over every one that waits when it
// starts, so this bounds how long one call runs under a flood.
constexpr int NET_ACCEPTED_WAITING_MAX = 128;
constexpr int NET_HELD_LISTENERS_MAX = 16;
static NET_HANDLE* netHeldListeners[NET_HELD_LISTENERS_MAX];  // netLock
static int netHeldCount = 0;

// ---- epoll registration (under netLock) --------------------------------------
// The current error belongs to the main thread: a failure here leaves errno
// for a caller on the main thread to record.

uint32_t netNextWatchId() {
    if (++netWatchCounter == 0) netWatchCounter = 1;  // 0 tags the wake-up fd
    return netWatchCounter;
}

static uint64_t netEpollTag(uint32_t watchId, int sock) {
    return ((uint64_t)watchId << 32) | (uint32_t)sock;
}

bool netWatch(NET_HANDLE* handle, uint32_t events) {
    if (handle->epollEvents) return true;
    handle->watchId = netNextWatchId();
    epoll_event entry{};
    entry.events = events;
    entry.data.u64 = netEpollTag(handle->watchId, handle->sock);
    if (epoll_ctl(netEpollFd, EPOLL_CTL_ADD, handle->sock, &entry) != 0) return false;
    handle->epollEvents = events;
    return true;
}

void netUnwatch(NET_HANDLE* handle) {
    if (handle->pausedUntilMs) {
        handle->pausedUntilMs = 0;
        netPausedCount--;
    }
    if (!handle->epollEvents) return;
    epoll_ctl(netEpollFd, EPOLL_CTL_DEL, handle->sock, nullptr);
    handle->epollEvents = 0;
    handle->watchId = 0;  // reports still in flight no longer match
}

// No descriptor of ours is ever shared with another process (every socket
// is close-on-exec and nothing forks), so the close is the socket's last
// and the kernel drops its registration; a report already on its way
// carries the old watch id and no longer matches.
void netForgetWatch(NET_HANDLE* handle) {
    if (handle->pausedUntilMs) {
        handle->pausedUntilMs = 0;
        netPausedCount--;
    }
    handle->epollEvents = 0;
    handle->watchId = 0;
}

static uint32_t netWantedEvents(const NET_HANDLE* handle) {
    uint32_t events = 0;
    if (!handle->atEnd && !handle->readPaused && !handle->pausedUntilMs) events |= EPOLLIN;
    if (handle->sendHead) events |= EPOLLOUT;
    return events;
}

void netRewatch(NET_HANDLE* handle) {
    if (handle->sock < 0) return;
    uint32_t wanted = netWantedEvents(handle);
    if (wanted == handle->epollEvents) return;
    if (!wanted) {
        epoll_ctl(netEpollFd, EPOLL_CTL_DEL, handle->sock, nullptr);
        handle->epollEvents = 0;
        handle->watchId = 0;  // reports still in flight no longer match
        return;
    }
    if (!handle->epollEvents) {
        netWatch(handle, wanted);
        return;
    }
    epoll_event entry{};
    entry.events = wanted;
    entry.data.u64 = netEpollTag(handle->watchId, handle->sock);
    if (epoll_ctl(netEpollFd, EPOLL_CTL_MOD, handle->sock, &entry) == 0) handle->epollEvents = wanted;
}

// Stops input of a socket for a short while; the loop resumes it.
// Once: a handle paused already stays paused until its first deadline.
static void netPauseInput(NET_HANDLE* handle) {
    if (handle->pausedUntilMs) return;
    uint32_t until = monotonicMs() + NET_PAUSE_MS;
    handle->pausedUntilMs = until ? until : 1;
    netPausedCount++;
    netRewatch(handle);
}

static void netResumePaused() {
    uint32_t now = monotonicMs();
    for (NET_HANDLE* handle = netHandleHead.next; handle; handle = handle->next) {
        if (!handle->pausedUntilMs || (int32_t)(now - handle->pausedUntilMs) < 0) continue;
        handle->pausedUntilMs = 0;
        netPausedCount--;
        netRewatch(handle);
    }
}

// ---- notices ------------------------------------------------------------------

static void netOnConnectReady() {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(netConnectSock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    // netConnect watches it again for input once it owns the connection.
    epoll_ctl(netEpollFd, EPOLL_CTL_DEL, netConnectSock, nullptr);
    netConnectSock = -1;
    netConnectWatchId = 0;
    netStoreCompletion(NET_DONE_CONNECT, (uint16_t)netErrnoToPlatform(error));
}

// The listener is looked up again after accepts made without netLock: the
// main thread may have closed it meanwhile.
static bool netListenerStill(NET_HANDLE* listener, int sock, uint32_t watchId) {
    return netFindHandle(sock) == listener && listener->watchId == watchId && listener->state == NET_STATE_LISTEN;
}

struct NET_ACCEPTED {
    int sock;
    sockaddr_in from;
};

// Up to count accepts without netLock, so the main thread's hand-over and
// closes are never held behind a report's worth of system calls; how many
// came, *err the error that ended them (0: the count was reached).
static int netAcceptBatch(int listenSock, NET_ACCEPTED* into, int count, int* err) {
    int got = 0;
    *err = 0;
    while (got < count) {
        socklen_t length = sizeof into[got].from;
        int sock = accept4(listenSock, (sockaddr*)&into[got].from, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (sock >= 0) {
            into[got++].sock = sock;
            continue;
        }
        if (errno == ECONNABORTED || errno == EINTR) continue;
        *err = errno;
        break;
    }
    return got;
}

// What netTakeInAccepted did with a connection that the caller must end:
// reset it (shed), or close it plainly (banned).
constexpr int NET_ACCEPT_SHED = -1;
constexpr int NET_ACCEPT_BANNED = -2;

// A connection waiting for its handler (1), parked (0), or left to the
// caller to end (NET_ACCEPT_SHED, NET_ACCEPT_BANNED).
static int netTakeInAccepted(NET_HANDLE* listener, const NET_ACCEPTED& accepted) {
    NET_ADDRESS peer{};
    netSockAddrToAddr(&accepted.from, &peer);
    if (netRefuseBanned(listener->localPort, peer.ip)) return NET_ACCEPT_BANNED;
    if (netMustShed(&peer, listener->replyPort)) return NET_ACCEPT_SHED;
    NET_HANDLE* handle = netCanIndex(accepted.sock) ? netNewHandle() : nullptr;
    if (!handle) {
        close(accepted.sock);  // no memory (or beyond the soft limit of open files: cannot happen)
        netPauseInput(listener);
        return 0;
    }
    memcpy(handle->magic, "SOCK", 4);
    handle->sock = accepted.sock;
    handle->state = NET_STATE_ACCEPTED;
    handle->handler = listener->handler;
    handle->replyPort = listener->replyPort;
    handle->localPort = listener->localPort;
    handle->peerAddress = peer;
    handle->acceptSeq = netNextAcceptSeq();
    netLinkHandle(handle);
    return handle->acceptParked ? 0 : 1;
}

// Out of epoll until the main thread has caught up (netReleaseListeners).
static void netHoldListener(NET_HANDLE* listener) {
    if (listener->readPaused || netHeldCount == NET_HELD_LISTENERS_MAX) return;
    listener->readPaused = true;
    netRewatch(listener);
    netHeldListeners[netHeldCount++] = listener;
}

void netForgetHeldListener(NET_HANDLE* listener) {
    for (int i = 0; i < netHeldCount; i++) {
        if (netHeldListeners[i] != listener) continue;
        netHeldListeners[i] = netHeldListeners[--netHeldCount];
        return;
    }
}

void netReleaseListeners() {
    if (netHeldCount == 0 || netAcceptedWaiting() >= NET_ACCEPTED_WAITING_MAX) return;
    for (int i = 0; i < netHeldCount; i++) {
        netHeldListeners[i]->readPaused = false;
        netRewatch(netHeldListeners[i]);
    }
    netHeldCount = 0;
}

static void netResetNow(int sock) {
    linger hard{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    netCloseSocket(sock);
}

// One more connection of a reply listener that met the limit of open
// files, with a spare descriptor let go for it (or, with none left, the one
// of the draining socket idle longest). False when none could be had or the
// limit was met again: the listener pauses then, as any other.
static bool netAcceptWithSpare(NET_HANDLE* listener, std::unique_lock<std::mutex>* guard, int* accepted) {
    int spare = netTakeSpare();
    if (spare < 0 && netShedDraining()) spare = netTakeSpare();
    if (spare < 0) return false;
    int listenSock = listener->sock;
    uint32_t watchId = listener->watchId;
    NET_ACCEPTED one{};
    int err = 0;
    guard->unlock();
    close(spare);
    int got = netAcceptBatch(listenSock, &one, 1, &err);
    guard->lock();
    if (got == 0) return err == EAGAIN || err == EWOULDBLOCK;
    int taken = netListenerStill(listener, listenSock, watchId) ? netTakeInAccepted(listener, one) : NET_ACCEPT_SHED;
    if (taken == NET_ACCEPT_BANNED) netCloseSocket(one.sock);
    if (taken == NET_ACCEPT_SHED) netResetNow(one.sock);
    *accepted += taken > 0;
    return true;
}

// Takes what the backlog holds, up to a bound so the other sockets' reports
// are not held back, and wakes the main thread once for all of them. The
// sockets join epoll only once their handler leaves them open: most are
// answered and closed by it at once.
static void netOnAccept(NET_HANDLE* listener, std::unique_lock<std::mutex>* guard) {
    int room = NET_ACCEPTED_WAITING_MAX - netAcceptedWaiting();
    if (room <= 0) {
        netHoldListener(listener);
        return;
    }
    int listenSock = listener->sock;
    uint32_t watchId = listener->watchId;
    NET_ACCEPTED batch[NET_ACCEPTS_PER_REPORT];
    int err = 0;
    guard->unlock();
    int count = netAcceptBatch(listenSock, batch, std::min(room, NET_ACCEPTS_PER_REPORT), &err);
    guard->lock();
    bool still = netListenerStill(listener, listenSock, watchId);
    int accepted = 0;
    int shed[NET_ACCEPTS_PER_REPORT];
    bool banned[NET_ACCEPTS_PER_REPORT];
    int shedCount = 0;
    for (int i = 0; i < count; i++) {
        int taken = still ? netTakeInAccepted(listener, batch[i]) : NET_ACCEPT_SHED;
        if (taken < 0) {
            banned[shedCount] = taken == NET_ACCEPT_BANNED;
            shed[shedCount++] = batch[i].sock;
        }
        accepted += taken > 0;
    }
    bool outOfFiles = err == EMFILE || err == ENFILE;
    if (still && outOfFiles) netNoteDescriptorsOut();
    bool servedAnyway = still && outOfFiles && listener->replyPort && netAcceptWithSpare(listener, guard, &accepted);
    if (still && !servedAnyway && (outOfFiles || err == ENOBUFS || err == ENOMEM)) netPauseInput(listener);
    if (shedCount) {
        guard->unlock();
        for (int i = 0; i < shedCount; i++) {
            // A banned one is closed plainly: it is told nothing, not even a reset.
            linger hard{1, 0};
            if (!banned[i]) setsockopt(shed[i], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(shed[i]);
        }
        guard->lock();
    }
    if (accepted) netSignalAccepted();
}

// error: 0 for an orderly end, else why it ended (a reset, a time-out).
static void netOnStreamEnd(NET_HANDLE* handle, int32_t error) {
    handle->atEnd = true;
    netEndConnection(handle, true, error);
    netRewatch(handle);
}

// What a recv that brought no bytes says: the end, an error, or nothing yet.
static void netOnNoBytes(NET_HANDLE* handle, ssize_t got, int err, uint32_t events) {
    if (got == 0) {
        netOnStreamEnd(handle, 0);
        return;
    }
    bool wouldBlock = err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
    if (!wouldBlock) {
        netOnStreamEnd(handle, netErrnoToPlatform(err));
    } else if (events & (EPOLLHUP | EPOLLERR)) {
        int pending = 0;
        socklen_t length = sizeof pending;
        getsockopt(handle->sock, SOL_SOCKET, SO_ERROR, &pending, &length);
        netOnStreamEnd(handle, pending ? netErrnoToPlatform(pending) : 0);
    }
}

// A handle of netKeepLatest whose queue is full: one large read, of which
// only the newest whole units are queued in place of what was, so a flood
// is read through to its end at the speed of the reads.
static void netSkimLatest(NET_HANDLE* handle, uint32_t events) {
    static uint8_t skim[64 * 1024];  // the event thread's alone
    constexpr int32_t KEPT = 4096;
    ssize_t got = recv(handle->sock, skim, sizeof skim, MSG_DONTWAIT);
    int err = errno;
    if (got <= 0) {
        netOnNoBytes(handle, got, err, events);
        return;
    }
    // What is dropped (all that was queued, and the read's start) is whole units.
    int32_t unit = handle->latestUnit;
    int32_t least = std::min((int32_t)got, KEPT);
    int32_t keep = least + (int32_t)((handle->bytesReady + got - least) % unit);
    if (keep > got) keep -= unit;
    if (keep >= 0)
        netDropQueued(handle);
    else
        keep = (int32_t)got;
    for (const uint8_t* from = skim + got - keep; keep > 0;) {
        bool fresh = false;
        NET_CHUNK* chunk = netRoomChunk(handle, &fresh);
        if (!chunk) return;  // no memory: its latest is lost, its end still comes
        int32_t n = std::min(keep, NET_CHUNK_SIZE - chunk->length);
        memcpy(chunk->data + chunk->length, from, (size_t)n);
        netCommitChunk(handle, chunk, fresh, n);
        from += n;
        keep -= n;
    }
}

// One recv of at most the tail's free room per report.
static void netOnReceive(NET_HANDLE* handle, uint32_t events) {
    bool tailFull = !handle->recvTail || handle->recvTail->length == NET_CHUNK_SIZE;
    // Only the latest matters to its owner: the oldest go, the socket is read on.
    if (tailFull && handle->latestUnit && (handle->chunkCount >= NET_MAX_QUEUED_CHUNKS || netReceiveCrowded(handle))) {
        netSkimLatest(handle, events);
        return;
    }
    if (tailFull) {
        if (handle->chunkCount >= NET_MAX_QUEUED_CHUNKS) {
            // Let TCP slow the sender until the main thread catches up.
            handle->readPaused = true;
            netRewatch(handle);
            return;
        }
        if (netReceiveCrowded(handle)) {
            netPauseCrowded(handle);
            return;
        }
    }
    bool fresh = false;
    NET_CHUNK* chunk = netRoomChunk(handle, &fresh);
    if (!chunk) {
        netPauseInput(handle);  // the bytes wait in the kernel
        return;
    }
    ssize_t got = recv(handle->sock, chunk->data + chunk->length,
                       (size_t)(NET_CHUNK_SIZE - chunk->length), MSG_DONTWAIT);
    int err = errno;
    netCommitChunk(handle, chunk, fresh, got > 0 ? (int32_t)got : 0);
    if (got <= 0) netOnNoBytes(handle, got, err, events);
}

// Datagrams are taken and ignored, so level-triggered epoll does not spin.
static void netOnDatagram(NET_HANDLE* handle) {
    static uint8_t discard[2048];
    recv(handle->sock, discard, sizeof discard, MSG_DONTWAIT);
}

static void netOnConnection(NET_HANDLE* handle, uint32_t events) {
    if (handle->sendHead && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !netDrainSend(handle)) return;
    if (!(handle->epollEvents & EPOLLIN) || !(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    if (handle->state == NET_STATE_LINGER)
        netDiscardLingering(handle);
    else
        netOnReceive(handle, events);
}

static void netOnReport(const epoll_event& report) {
    uint32_t watchId = (uint32_t)(report.data.u64 >> 32);
    int sock = (int)(uint32_t)report.data.u64;
    std::unique_lock<std::mutex> guard(netLock);
    if (sock == netConnectSock && watchId == netConnectWatchId) {
        netOnConnectReady();
        return;
    }
    NET_HANDLE* handle = netFindHandle(sock);
    // A report for a socket closed and reused since carries an old tag.
    if (!handle || handle->watchId != watchId || !handle->epollEvents) return;
    switch (handle->state) {
    case NET_STATE_LISTEN: netOnAccept(handle, &guard); break;
    case NET_STATE_DATAGRAM: netOnDatagram(handle); break;
    default: netOnConnection(handle, report.events); break;
    }
}

// Lingering deadlines are looked at this often at least, so a connection
// that starts to linger needs no wake-up (its deadline is seconds away) and
// a clock that tests move is followed soon.
constexpr int NET_LINGER_CHECK_MS = 250;

static int netWaitTimeout() {
    std::lock_guard<std::mutex> guard(netLock);
    int timeout = NET_LINGER_CHECK_MS;
    if (netPausedCount > 0) {
        netResumePaused();
        if (netPausedCount > 0) timeout = NET_PAUSE_MS / 5;
    }
    netResumeCrowded();
    int linger = netExpireLingering();
    if (linger >= 0) timeout = std::min(timeout, linger);
    netRefillSpares();
    int unacked = netCheckUnacked();
    if (unacked >= 0) timeout = std::min(timeout, unacked);
    return timeout;
}

static void* netEventThread(void*) {
    // A higher priority is asked for; a refusal (no privilege) is ignored.
    setpriority(PRIO_PROCESS, (id_t)gettid(), -10);
    epoll_event reports[NET_EVENTS_PER_WAIT];
    while (!netStopping) {
        netEventGate();
        int count = epoll_wait(netEpollFd, reports, NET_EVENTS_PER_WAIT, netWaitTimeout());
        for (int i = 0; i < count && !netStopping; i++) {
            if (reports[i].data.u64 == netEpollTag(0, netWakeFd)) {
                uint64_t count = 0;
                if (read(netWakeFd, &count, sizeof count) < 0) {
                    // Already taken: the wait's time-out is worked out anew all the same.
                }
                continue;
            }
            netOnReport(reports[i]);
        }
    }
    return nullptr;
}

void netWakeEventThread() {
    uint64_t one = 1;
    if (write(netWakeFd, &one, sizeof one) < 0) {
        // Full: the thread is woken already.
    }
}

bool netEventThreadRunning() { return netInitialised && !netStopping; }

// ---- start and stop, from the main thread ---------------------------------------

bool netStartEventThread() {
    netEpollFd = epoll_create1(EPOLL_CLOEXEC);
    netWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (netEpollFd < 0 || netWakeFd < 0 || !netOpenAcceptSignal()) return false;
    epoll_event entry{};
    entry.events = EPOLLIN;
    entry.data.u64 = netEpollTag(0, netWakeFd);
    if (epoll_ctl(netEpollFd, EPOLL_CTL_ADD, netWakeFd, &entry) != 0) return false;
    netStopping = false;
    return startThread(&netEventThreadId, netEventThread, nullptr, false) == 0;
}

void netCloseEventFds() {
    if (netEpollFd >= 0) close(netEpollFd);
    if (netWakeFd >= 0) close(netWakeFd);
    netCloseAcceptSignal();
    netEpollFd = netWakeFd = -1;
}

void netStopEventThread() {
    netStopping = true;
    netWakeEventThread();
    pthread_join(netEventThreadId, nullptr);
    netHeldCount = 0;
}
