// The event thread: one epoll loop, run by the event thread alone (its start
// and stop aside), that turns socket readiness into the layer's notices under
// netLock: bytes queued on their handle, closed flags, connect completions,
// accepted connections taken from every listener's backlog (admission.cpp
// says what becomes of each), queued bytes sent on (sendqueue.cpp) and
// lingering sockets drained (linger.cpp); between its waits it runs the
// clock's timers. It never calls an owner's code.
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
#include "net/clock.h"
#include "net/handle.h"
#include "net/handover.h"
#include "net/index.h"
#include "net/loop.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "net/watch.h"

int netConnectSock = -1;
uint32_t netConnectWatchId = 0;

static int netWakeFd = -1;
static pthread_t netEventThreadId;
static std::atomic<bool> netStopping{false};

constexpr int NET_EVENTS_PER_WAIT = 64;
constexpr int NET_ACCEPTS_PER_REPORT = 64;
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

// Admission's answer, and then the handle made, waiting or parked; the
// caller ends a shed one (a reset) and a refused one (closed plainly).
static NET_ADMISSION netTakeInAccepted(NET_HANDLE* listener, const NET_ACCEPTED& accepted) {
    NET_ADDRESS peer{};
    netSockAddrToAddr(&accepted.from, &peer);
    NET_ADMISSION admission = netAdmit(listener->localPort, listener->replyPort, &peer);
    if (admission == NET_ADMIT_SHED || admission == NET_ADMIT_REFUSE) return admission;
    NET_HANDLE* handle = netCanIndex(accepted.sock) ? netNewHandle() : nullptr;
    if (!handle) {
        close(accepted.sock);  // no memory (or beyond the soft limit of open files: cannot happen)
        netPauseInput(listener);
        return NET_ADMIT_PARK;
    }
    memcpy(handle->magic, "SOCK", 4);
    handle->sock = accepted.sock;
    handle->state = NET_STATE_ACCEPTED;
    handle->handler = listener->handler;
    handle->replyPort = listener->replyPort;
    handle->localPort = listener->localPort;
    handle->peerAddress = peer;
    handle->admission.acceptSeq = netNextAcceptSeq();
    netLinkHandle(handle);
    netQueueAccepted(handle);
    return handle->admission.parked ? NET_ADMIT_PARK : NET_ADMIT_TAKE;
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
    NET_ADMISSION taken = netListenerStill(listener, listenSock, watchId) ? netTakeInAccepted(listener, one) : NET_ADMIT_SHED;
    if (taken == NET_ADMIT_REFUSE) netCloseSocket(one.sock);
    if (taken == NET_ADMIT_SHED) netResetNow(one.sock);
    *accepted += taken == NET_ADMIT_TAKE;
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
        NET_ADMISSION taken = still ? netTakeInAccepted(listener, batch[i]) : NET_ADMIT_SHED;
        if (taken == NET_ADMIT_SHED || taken == NET_ADMIT_REFUSE) {
            banned[shedCount] = taken == NET_ADMIT_REFUSE;
            shed[shedCount++] = batch[i].sock;
        }
        accepted += taken == NET_ADMIT_TAKE;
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

// One of netKeepLatest has ended its stream (or been reset): what it sent
// before that is not worth reading through.
static void netOnLatestEnd(NET_HANDLE* handle, uint32_t events) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (events & (EPOLLERR | EPOLLHUP)) getsockopt(handle->sock, SOL_SOCKET, SO_ERROR, &pending, &length);
    netOnStreamEnd(handle, pending ? netErrnoToPlatform(pending) : 0);
}

static void netOnConnection(NET_HANDLE* handle, uint32_t events) {
    if (handle->send.head && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !netDrainSend(handle)) return;
    if (!(handle->epollEvents & EPOLLIN) || !(events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP))) return;
    if (handle->state != NET_STATE_LINGER && handle->latestUnit && (events & EPOLLRDHUP))
        netOnLatestEnd(handle, events);
    else if (handle->state == NET_STATE_LINGER)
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

// The clock is looked at this often at least, so a timer the main thread
// arms needs no wake-up (a lingering close's deadline is seconds away) and
// a clock that tests move is followed soon.
constexpr int NET_CLOCK_CHECK_MS = 250;

// The wait lasts until the nearest deadline.
static int netWaitTimeout() {
    std::lock_guard<std::mutex> guard(netLock);
    netResumeCrowded();
    int next = netClockRun();
    return next < 0 ? NET_CLOCK_CHECK_MS : std::min(next, NET_CLOCK_CHECK_MS);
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
    netSetWatching(true);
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
    netSetWatching(false);
    netWakeEventThread();
    pthread_join(netEventThreadId, nullptr);
    netForgetHeldListeners();
}
