// The lingering close. A socket closed with input left unread is reset by
// the kernel, and the reset throws away whatever the client has not yet
// received: a client that sent a request line before reading would lose
// the end of its answer, or see its orderly end turned into an error. So a
// handle its owner closes lingers, out of the owner's reach, until its queue
// is sent and then, its write side shut, until the client's input is read to
// its end; the event thread reads and drops that input. Each is bounded in
// time, and the draining ones also in number, so lingering can never hold
// descriptors for long. The main thread starts a handle lingering at
// netClose; the event thread runs the rest, all under netLock.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/base.h"
#include "net/clock.h"
#include "net/handle.h"
#include "net/linger.h"
#include "net/net.h"
#include "net/net_testing.h"
#include "net/watch.h"

struct NET_LINGER_LIST {
    NET_HANDLE* head;
    NET_HANDLE* tail;
    int count;
};

// Each list is in the order of its deadlines, since every handle joins it
// at its tail with the latest one. Sending: NET_LINGER_MS after netClose
// (one whose queue was sent with less than NET_DRAIN_IDLE_MS of that left
// drains here). Draining: NET_DRAIN_IDLE_MS after its last input. Acking:
// the client's input has ended, its answer is in the socket but not yet
// acknowledged; NET_LINGER_MS after netClose (near enough in order). A
// socket closed with its answer unacknowledged is an orphan that the kernel
// resets as soon as it is short of memory, cutting the answer, so it is
// kept until the client has it. All under netLock.
static NET_LINGER_LIST netSending{};
static NET_LINGER_LIST netDraining{};
static NET_LINGER_LIST netAcking{};
static int netDrainingOverride = 0;
// How often the acking ones are looked at.
constexpr int NET_ACK_CHECK_MS = 10;

static void netLingerDue(NET_HANDLE* handle) { netEndLinger(handle, handle->send.head != nullptr); }

// Each joins its list with its deadline set: the clock ends it then.
static void netAppendLinger(NET_LINGER_LIST* list, NET_HANDLE* handle) {
    netClockSet(handle, NET_CLOCK_LINGER, handle->linger.untilMs, netLingerDue);
    handle->linger.previous = list->tail;
    handle->linger.next = nullptr;
    if (list->tail)
        list->tail->linger.next = handle;
    else
        list->head = handle;
    list->tail = handle;
    list->count++;
}

static void netRemoveLinger(NET_LINGER_LIST* list, NET_HANDLE* handle) {
    netClockCancel(handle, NET_CLOCK_LINGER);
    if (handle->linger.previous)
        handle->linger.previous->linger.next = handle->linger.next;
    else
        list->head = handle->linger.next;
    if (handle->linger.next)
        handle->linger.next->linger.previous = handle->linger.previous;
    else
        list->tail = handle->linger.previous;
    handle->linger.next = handle->linger.previous = nullptr;
    list->count--;
}

static NET_LINGER_LIST* netLingerListOf(const NET_HANDLE* handle) {
    if (handle->linger.acking) return &netAcking;
    return handle->linger.idle ? &netDraining : &netSending;
}

// A reset leaves the count of unacknowledged bytes as it was: a socket the
// client has reset has nothing more to deliver.
static bool netAcknowledged(const NET_HANDLE* handle) {
    int unacked = 0;
    if (ioctl(handle->sock, SIOCOUTQ, &unacked) != 0 || unacked == 0) return true;
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(handle->sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state == TCP_CLOSE;
}

void netSetDrainingMax(int maximum) {
    std::lock_guard<std::mutex> guard(netLock);
    netDrainingOverride = maximum;
}

// A descriptor for each: at most a quarter of what the process may open.
static int netDrainingMax() {
    if (netDrainingOverride > 0) return netDrainingOverride;
    static int maximum = 0;
    if (maximum) return maximum;
    rlimit limit{};
    rlim_t files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    maximum = (int)std::min<rlim_t>(NET_DRAINING_MAX, std::max<rlim_t>(files / 4, 16));
    return maximum;
}

bool netMustLinger(NET_HANDLE* handle) {
    if (handle->state != NET_STATE_STREAM || handle->sock < 0 || handle->connectPending) return false;
    if (handle->send.resetOnClose || !netEventThreadRunning()) return false;
    if (handle->send.head) return true;
    // Its stream ended, or an error ended it: nothing more can come, but a
    // large answer may still be on its way.
    if (handle->closed) return handle->atEnd && netPastFirstFlight(handle) && !netAcknowledged(handle);
    if (netPastFirstFlight(handle)) return true;
    // The small answer that most connections get is closed at once unless
    // the client has sent something, read by the layer or still in the kernel. Its end goes out before the look, so
    // input that comes between the look and the close (which resets) finds
    // the client holding its whole answer and its end already.
    shutdown(handle->sock, SHUT_WR);
    // One that sent already (the event thread may have read it all) may
    // well send more.
    if (handle->heardFrom) return true;
    uint8_t byte = 0;
    return recv(handle->sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void netStartLinger(NET_HANDLE* handle) {
    handle->state = NET_STATE_LINGER;
    netDropReceiveQueue(handle);
    handle->readPaused = false;
    handle->linger.endMs = monotonicMs() + NET_LINGER_MS;
    handle->linger.untilMs = handle->linger.endMs;
    handle->linger.idle = false;
    netAppendLinger(&netSending, handle);
    if (handle->send.head)
        netRewatch(handle);
    else
        netStopSending(handle);
}

bool netShedDraining() {
    NET_HANDLE* oldest = netDraining.head ? netDraining.head : netAcking.head;
    if (!oldest) return false;
    netEndLinger(oldest, false);
    return true;
}

// Makes room among the draining ones for one more.
static void netDrainOneLess() {
    if (netDraining.count >= netDrainingMax() && netDraining.head) netEndLinger(netDraining.head, false);
}

static void netCheckAcking(NET_HANDLE*);

// The client's input has ended: what is left to wait for is the client's
// acknowledgement of its answer.
static bool netAwaitAck(NET_HANDLE* handle) {
    if (netAcknowledged(handle)) {
        netEndLinger(handle, false);
        return false;
    }
    netRemoveLinger(netLingerListOf(handle), handle);
    if (netAcking.count >= netDrainingMax() && netAcking.head) netEndLinger(netAcking.head, false);
    handle->linger.acking = true;
    handle->linger.untilMs = handle->linger.endMs;
    netAppendLinger(&netAcking, handle);
    if (!netClockArmed(nullptr, NET_CLOCK_ACKING))
        netClockSet(nullptr, NET_CLOCK_ACKING, monotonicMs() + NET_ACK_CHECK_MS, netCheckAcking);
    netRewatch(handle);
    return true;
}

bool netStopSending(NET_HANDLE* handle) {
    if (shutdown(handle->sock, SHUT_WR) != 0) {
        netEndLinger(handle, false);
        return false;
    }
    // Its answer is in the socket: its address may soon have the next one.
    netReplySent(handle);
    if (handle->atEnd) return netAwaitAck(handle);
    uint32_t now = monotonicMs();
    if ((int32_t)(handle->linger.endMs - now) >= (int32_t)NET_DRAIN_IDLE_MS) {
        netRemoveLinger(&netSending, handle);
        netDrainOneLess();
        handle->linger.idle = true;
        handle->linger.untilMs = now + NET_DRAIN_IDLE_MS;
        netAppendLinger(&netDraining, handle);
    }
    netRewatch(handle);
    return true;
}

// Input moves a draining handle's deadline on, but never past lingerEndMs:
// within its last NET_DRAIN_IDLE_MS it keeps the one it has.
static void netMoveDeadline(NET_HANDLE* handle) {
    uint32_t now = monotonicMs();
    if (!handle->linger.idle || (int32_t)(handle->linger.endMs - now) < (int32_t)NET_DRAIN_IDLE_MS) return;
    handle->linger.untilMs = now + NET_DRAIN_IDLE_MS;
    if (netDraining.tail == handle) {
        netClockSet(handle, NET_CLOCK_LINGER, handle->linger.untilMs, netLingerDue);
        return;
    }
    netRemoveLinger(&netDraining, handle);
    netAppendLinger(&netDraining, handle);
}

bool netDiscardLingering(NET_HANDLE* handle) {
    static uint8_t discard[NET_CHUNK_SIZE];  // the event thread's alone
    ssize_t got = recv(handle->sock, discard, sizeof discard, MSG_DONTWAIT);
    if (got > 0) {
        netMoveDeadline(handle);
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    // A reset: nothing more can reach the client.
    if (got < 0) {
        netEndLinger(handle, false);
        return false;
    }
    // The client's end: once its answer is sent and acknowledged too, done.
    handle->atEnd = true;
    if (!handle->send.head) return netAwaitAck(handle);
    netRewatch(handle);
    return true;
}

void netEndLinger(NET_HANDLE* handle, bool reset) { netDetach(handle, reset); }

void netForgetLinger(NET_HANDLE* handle) {
    if (handle->state == NET_STATE_LINGER) netRemoveLinger(netLingerListOf(handle), handle);
}

// Those the client has acknowledged are done; the rest wait to their
// deadline, looked at again while any wait.
static void netCheckAcking(NET_HANDLE*) {
    for (NET_HANDLE* handle = netAcking.head; handle;) {
        NET_HANDLE* next = handle->linger.next;
        if (netAcknowledged(handle)) netEndLinger(handle, false);
        handle = next;
    }
    if (netAcking.head) netClockSet(nullptr, NET_CLOCK_ACKING, monotonicMs() + NET_ACK_CHECK_MS, netCheckAcking);
}

void netEndAllLingering() {
    while (netSending.head) netEndLinger(netSending.head, netSending.head->send.head != nullptr);
    while (netDraining.head) netEndLinger(netDraining.head, false);
    while (netAcking.head) netEndLinger(netAcking.head, false);
}
