// The hand-over of accepted connections, on the main thread: the event
// thread signals that some wait (netSignalAccepted, under netLock), and
// netPollAccepts runs their handlers in the order they came, in batches
// taken under netLock and run without it, within a time budget; the main
// loop's pause waits on that signal. Listeners held back while too many wait
// are released here, and admission (admission.cpp) moves parked ones up as
// their address's waiting ones are handed over. One from an address banned
// since its accept is closed instead.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/base.h"
#include "net/handle.h"
#include "net/handover.h"
#include "net/index.h"
#include "net/net.h"
#include "net/watch.h"

// ---- the accepted queue ------------------------------------------------------------
// Accepted connections waiting for their handler, as a bit set over the
// index's socket numbers (netLock), so picking the next in ascending socket
// order never walks the list.

static uint64_t* netAcceptBits = nullptr;
static uint32_t netAcceptLowWord = 0;  // no waiting connection below this word
static int netAcceptedCount = 0;

// Sized once, as the index is.
static bool netAcceptBitsReady() {
    if (!netAcceptBits) netAcceptBits = static_cast<uint64_t*>(calloc(netIndexWords(), sizeof(uint64_t)));
    return netAcceptBits != nullptr;
}

static void netSetAccepted(NET_HANDLE* handle) {
    netSetBit(netAcceptBits, (uint32_t)handle->sock);
    if ((uint32_t)handle->sock / 64 < netAcceptLowWord) netAcceptLowWord = (uint32_t)handle->sock / 64;
    netAcceptedCount++;
}

static void netMarkAccepted(NET_HANDLE* handle, bool force) {
    if (!netIndexed(handle->sock) || !netAcceptBitsReady()) return;
    if (netAdmitWaiting(handle, force)) netSetAccepted(handle);
}

// A parked connection moved up takes its place among the waiting ones as
// if it had arrived now; the main thread may be asleep (a reply finished on
// the event thread), so it is told.
void netWaitAgain(NET_HANDLE* handle) {
    handle->admission.acceptSeq = netNextAcceptSeq();
    netSetAccepted(handle);
    netSignalAccepted();
}

void netQueueAccepted(NET_HANDLE* handle) { netMarkAccepted(handle, false); }

void netTakeAccepted(NET_HANDLE* handle) {
    if (!netIndexed(handle->sock)) return;
    netClearBit(netAcceptBits, (uint32_t)handle->sock);
    netAcceptedCount--;
    handle->admission.acceptTaken = true;
    netLeftWaiting(handle, true);
}

// It keeps its turn: never parked behind its address's later ones.
void netGiveBackAccepted(NET_HANDLE* handle) {
    handle->admission.acceptTaken = false;
    netMarkAccepted(handle, true);
}

bool netForgetAccepted(NET_HANDLE* handle) {
    if (handle->state != NET_STATE_ACCEPTED || handle->admission.parked || handle->admission.acceptTaken) return false;
    if (!netAcceptBits || !netIndexed(handle->sock) || !(netAcceptBits[handle->sock / 64] & 1ull << (handle->sock % 64))) return false;
    netClearBit(netAcceptBits, (uint32_t)handle->sock);
    netAcceptedCount--;
    return true;
}

int netAcceptedWaiting() { return netAcceptedCount; }

NET_HANDLE* netNextAccepted(uint64_t lastBefore, bool budgetSpent, uint32_t* cursor) {
    if (netAcceptedCount == 0) return nullptr;
    if (!budgetSpent) {
        int sock = netLowestFrom(netAcceptBits, netAcceptLowWord * 64);
        netAcceptLowWord = sock < 0 ? netIndexWords() : (uint32_t)sock / 64;
        return sock < 0 ? nullptr : netFindHandle(sock);
    }
    for (;;) {
        int sock = netLowestFrom(netAcceptBits, *cursor);
        if (sock < 0) return nullptr;
        *cursor = (uint32_t)sock + 1;
        NET_HANDLE* handle = netFindHandle(sock);
        if (handle->admission.acceptSeq <= lastBefore) return handle;
    }
}

// ---- listeners held back ---------------------------------------------------------

constexpr int NET_HELD_LISTENERS_MAX = 16;
static NET_HANDLE* netHeldListeners[NET_HELD_LISTENERS_MAX];  // netLock
static int netHeldCount = 0;

// Out of epoll until the main thread has caught up (netReleaseListeners).
void netHoldListener(NET_HANDLE* listener) {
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

void netForgetHeldListeners() { netHeldCount = 0; }

// ---- hand-over --------------------------------------------------------------------

static std::atomic<bool> netAcceptPending{false};
static uint64_t netAcceptCounter = 0;  // netLock
// Tells the main thread's wait that a connection was accepted; written
// once until the wait takes it, so a flood costs one write per wake-up.
static int netAcceptWakeFd = -1;
static std::atomic<bool> netAcceptSignalled{false};

bool netOpenAcceptSignal() {
    netAcceptWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    netAcceptSignalled = false;
    netAcceptPending = false;
    return netAcceptWakeFd >= 0;
}

void netCloseAcceptSignal() {
    if (netAcceptWakeFd >= 0) close(netAcceptWakeFd);
    netAcceptWakeFd = -1;
    netAcceptPending = false;
}

uint64_t netNextAcceptSeq() { return ++netAcceptCounter; }

void netSignalAccepted() {
    netAcceptPending = true;
    if (netAcceptSignalled.exchange(true)) return;
    uint64_t one = 1;
    if (write(netAcceptWakeFd, &one, sizeof one) < 0) {
        // Full or gone: the main loop's tick polls all the same.
    }
}

// The connections being handed over: taken from the waiting ones under one
// lock, run without it, and the ones still open joined to epoll under the
// next. netClose forgets a handle here, so a record reused meanwhile is never
// mistaken for it (netLock).
constexpr int NET_HANDOVER_BATCH = 16;
static NET_HANDLE* netHandOver[NET_HANDOVER_BATCH];
static int netHandOverCount = 0;

void netForgetHandle(NET_HANDLE* handle) {
    for (int i = 0; i < netHandOverCount; i++)
        if (netHandOver[i] == handle) netHandOver[i] = nullptr;
    if (handle->readPaused && handle->state == NET_STATE_LISTEN) netForgetHeldListener(handle);
}

// Left open by its handler: now read. Bytes that came before are not lost,
// epoll reports a socket that is readable already when it is added.
static void netWatchHandedOver() {
    for (int i = 0; i < netHandOverCount; i++) {
        NET_HANDLE* handle = netHandOver[i];
        if (!handle || handle->sock < 0) continue;
        netRewatch(handle);
        if (handle->epollEvents) continue;
        netEndConnection(handle, true, NET_PLATFORM_NO_BUFFERS);  // no memory for epoll: its owner drops it
    }
    netHandOverCount = 0;
}

static void netTakeBatch(uint64_t lastBefore, bool budgetSpent, uint32_t* cursor) {
    while (netHandOverCount < NET_HANDOVER_BATCH) {
        NET_HANDLE* handle = netNextAccepted(lastBefore, budgetSpent, cursor);
        if (!handle) break;
        netTakeAccepted(handle);
        netHandOver[netHandOverCount++] = handle;
    }
}

// Runs the batch's handlers in order; once the budget is spent, those that
// arrived during the call wait again for the next one.
static void netRunBatch(uint32_t start, uint32_t budgetMs, uint64_t lastBefore,
                        std::unique_lock<std::mutex>* guard) {
    guard->unlock();
    bool putBack = false;
    for (int i = 0; i < netHandOverCount; i++) {
        NET_HANDLE* handle = netHandOver[i];
        if (monotonicMs() - start >= budgetMs && handle->admission.acceptSeq > lastBefore) {
            putBack = true;
            continue;
        }
        handle->state = NET_STATE_STREAM;
        // Accepted before a ban that is in force now: still refused.
        if (netRefuseBanned(handle->localPort, handle->peerAddress.ip)) {
            netClose(handle);
            continue;
        }
        if (handle->handler) handle->handler(handle);
    }
    guard->lock();
    if (!putBack) return;
    for (int i = 0; i < netHandOverCount; i++) {
        NET_HANDLE* handle = netHandOver[i];
        if (!handle || handle->state != NET_STATE_ACCEPTED) continue;
        netGiveBackAccepted(handle);
        netHandOver[i] = nullptr;
    }
}

// everyEarlier: those accepted before the call are handed over whatever
// the budget; else the budget bounds them too.
static void netHandOverAccepted(uint32_t budgetMs, bool everyEarlier) {
    if (!netAcceptPending) return;
    uint32_t start = monotonicMs();
    std::unique_lock<std::mutex> guard(netLock);
    uint64_t lastBefore = everyEarlier ? netAcceptCounter : 0;
    uint32_t cursor = 0;
    for (;;) {
        bool budgetSpent = monotonicMs() - start >= budgetMs;
        netTakeBatch(lastBefore, budgetSpent, &cursor);
        if (netHandOverCount == 0) break;
        netRunBatch(start, budgetMs, lastBefore, &guard);
        netWatchHandedOver();
    }
    netReleaseListeners();
    netAcceptPending = netAcceptedWaiting() > 0;
}

void netPollAccepts() { netHandOverAccepted(NET_ACCEPT_BUDGET_MS, true); }

void netPollAcceptsWithin(uint32_t ms) { netHandOverAccepted(std::min(ms, NET_ACCEPT_BUDGET_MS), false); }

// False if a signal cut the sleep short.
static bool netSleepMs(uint32_t ms) {
    timespec rest{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    return nanosleep(&rest, &rest) == 0;
}

int netWaitForAccept(uint32_t ms) {
    if (netAcceptWakeFd < 0) return netSleepMs(ms) ? 0 : -1;  // no layer: a plain sleep
    // Some wait already, left by a call whose budget ran out or moved up
    // from the parked ones: no accept will signal them.
    if (netAcceptPending) return 1;
    pollfd entry{netAcceptWakeFd, POLLIN, 0};
    int ready = poll(&entry, 1, (int)ms);
    if (ready < 0 && errno == EINTR) return -1;
    if (ready < 0) {
        netSleepMs(ms);  // cannot happen; must not turn into a busy loop
        return 0;
    }
    if (ready == 0) return 0;
    // Cleared after the read: cleared before it, an accept in between
    // would write again and the read take that write too, leaving the
    // flag set with nothing to read, and no accept would wake this wait
    // again. One that comes between the read and the clear writes nothing
    // but has set netAcceptPending, which the caller's netPollAccepts sees.
    uint64_t count = 0;
    if (read(netAcceptWakeFd, &count, sizeof count) < 0) {
        // Already taken: nothing is lost, netPollAccepts looks at the list.
    }
    netAcceptSignalled = false;
    return 1;
}
