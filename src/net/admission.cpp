// Admission of accepted connections, by source address. The event thread
// drains every listener's backlog so that one flooding address cannot fill
// it and leave everyone else's connection attempts dropped by the kernel;
// instead, an address may have only so many connections waiting for their
// handler, its further ones are parked in the order they came and move up
// one by one as its waiting ones are handed over, and past the parking
// bound its new ones are reset. Everyone else's connection waits behind at
// most that many of the flooding address's.
//
// Replies (connections of netListenReplies) are fair by address as well:
// an address has at most NET_REPLIES_PER_ADDRESS of them waiting or being
// answered, and its further ones park, in order, until one of those is
// done (netReplySent, netReplyDone). While some are parked, each of its
// answers handed over gets a small send buffer and holds its share until
// the client has acknowledged it, so what one address has on the uplink at
// once stays a couple of small windows and a lone client's answer is not
// queued behind all of its.
//
// All under netLock, run by both threads (the event thread at accept and as
// answers go out, the main thread at hand-over and close). Entries exist only for addresses
// with a connection waiting, parked or being answered, each holding a
// descriptor, so a table sized from the descriptors covers them.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/base.h"
#include "net/admission.h"
#include "net/clock.h"
#include "net/handle.h"
#include "net/handover.h"
#include "net/index.h"
#include "net/net_testing.h"

// Parked connections of one address and one kind, in the order they came.
struct NET_PARKED_LIST {
    NET_HANDLE* head;
    NET_HANDLE* tail;
    int32_t count;
};

constexpr int NET_KIND_STREAM = 0;
constexpr int NET_KIND_REPLY = 1;
// The send buffer of a reply whose address has others parked (the kernel
// doubles it for its bookkeeping).
constexpr int NET_SHARED_SNDBUF = 16 * 1024;

struct NET_ADDRESS_LOAD {
    uint32_t ip;
    bool used;
    int32_t waiting;  // waiting for their handler, replies among them
    int32_t replies;  // replies waiting or being answered
    NET_PARKED_LIST parked[2];  // by kind
};

// Open addressing with linear probing, allocated at first use; an address
// that finds no room (or no memory) is simply not counted.
constexpr uint32_t NET_LOADS_MIN = 1024;
constexpr uint32_t NET_LOADS_MAX = 1u << 17;
static NET_ADDRESS_LOAD* netLoads = nullptr;
static uint32_t netLoadMask = 0;
static uint32_t netLoadCount = 0;

static int netParkedCount = 0;
static std::atomic<uint64_t> netShedCount{0};

static uint32_t netLoadKey(const NET_ADDRESS* peer) {
    return peer->family == NET_FAMILY_IP ? peer->ip : 0;
}

static int netKindOf(const NET_HANDLE* handle) { return handle->replyPort ? NET_KIND_REPLY : NET_KIND_STREAM; }

static bool netLoadsReady() {
    if (netLoads) return true;
    rlimit limit{};
    rlim_t files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    uint32_t size = NET_LOADS_MIN;
    while (size < NET_LOADS_MAX && size < 2 * files) size *= 2;
    netLoads = static_cast<NET_ADDRESS_LOAD*>(calloc(size, sizeof(NET_ADDRESS_LOAD)));
    if (!netLoads) return false;
    netLoadMask = size - 1;
    return true;
}

static uint32_t netLoadHome(uint32_t ip) { return (ip * 0x9E3779B1u) >> 7 & netLoadMask; }

// The entry of ip, made when create and the table has room; else null.
static NET_ADDRESS_LOAD* netFindLoad(uint32_t ip, bool create) {
    if (!netLoadsReady()) return nullptr;
    uint32_t at = netLoadHome(ip);
    for (; netLoads[at].used; at = (at + 1) & netLoadMask)
        if (netLoads[at].ip == ip) return &netLoads[at];
    // Three quarters full at most, so every search ends soon.
    if (!create || netLoadCount >= (netLoadMask + 1) / 4 * 3) return nullptr;
    netLoads[at] = NET_ADDRESS_LOAD{ip, true, 0, 0, {}};
    netLoadCount++;
    return &netLoads[at];
}

// Takes an idle entry out, moving later ones of its run back into the hole
// so that every search still finds them. Other entry pointers are stale
// after it.
static void netDropIdleLoad(NET_ADDRESS_LOAD* load) {
    if (load->waiting > 0 || load->replies > 0 || load->parked[0].count > 0 || load->parked[1].count > 0) return;
    uint32_t hole = (uint32_t)(load - netLoads);
    for (uint32_t at = (hole + 1) & netLoadMask; netLoads[at].used; at = (at + 1) & netLoadMask) {
        uint32_t home = netLoadHome(netLoads[at].ip);
        if (((at - home) & netLoadMask) < ((at - hole) & netLoadMask)) continue;
        netLoads[hole] = netLoads[at];
        hole = at;
    }
    netLoads[hole] = NET_ADDRESS_LOAD{};
    netLoadCount--;
}

// A descriptor for each parked connection: at most half of what the
// process may open, so parking leaves the rest their descriptors.
static int netParkedOverride = 0;

void netSetParkedMax(int maximum) { netParkedOverride = maximum; }

static int netParkedMax() {
    if (netParkedOverride > 0) return netParkedOverride;
    static int maximum = 0;
    if (maximum) return maximum;
    rlimit limit{};
    rlim_t files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    maximum = (int)std::min<rlim_t>(NET_PARKED_MAX, std::max<rlim_t>(files / 2, 16));
    return maximum;
}

// Room for one more of the kind to wait; parked ones of the kind go first.
static bool netRoomFor(const NET_ADDRESS_LOAD* load, int kind) {
    if (load->waiting >= NET_WAITING_PER_ADDRESS) return false;
    return kind == NET_KIND_STREAM || load->replies < NET_REPLIES_PER_ADDRESS;
}

static bool netMustPark(const NET_ADDRESS_LOAD* load, int kind) {
    return load->parked[kind].count > 0 || !netRoomFor(load, kind);
}

bool netMustShed(const NET_ADDRESS* peer, bool reply) {
    NET_ADDRESS_LOAD* load = netFindLoad(netLoadKey(peer), false);
    int kind = reply ? NET_KIND_REPLY : NET_KIND_STREAM;
    if (!load || !netMustPark(load, kind)) return false;
    // Each parked one holds a descriptor: none while they are short.
    if (netParkedCount < netParkedMax() && !netDescriptorsShort()) return false;
    netShedCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

NET_ADMISSION netAdmit(uint16_t localPort, bool reply, const NET_ADDRESS* peer) {
    if (netRefuseBanned(localPort, peer->ip)) return NET_ADMIT_REFUSE;
    return netMustShed(peer, reply) ? NET_ADMIT_SHED : NET_ADMIT_TAKE;
}

static void netCountWaiting(NET_ADDRESS_LOAD* load, NET_HANDLE* handle) {
    load->waiting++;
    if (!handle->replyPort || handle->admission.replyCounted) return;
    handle->admission.replyCounted = true;
    load->replies++;
}

bool netAdmitWaiting(NET_HANDLE* handle, bool force) {
    NET_ADDRESS_LOAD* load = netFindLoad(netLoadKey(&handle->peerAddress), true);
    if (!load) return true;  // no room to count it: it simply waits
    int kind = netKindOf(handle);
    if (force || !netMustPark(load, kind)) {
        netCountWaiting(load, handle);
        return true;
    }
    NET_PARKED_LIST* list = &load->parked[kind];
    handle->admission.parked = true;
    handle->admission.parkedPrevious = list->tail;
    handle->admission.parkedNext = nullptr;
    if (list->tail)
        list->tail->admission.parkedNext = handle;
    else
        list->head = handle;
    list->tail = handle;
    list->count++;
    netParkedCount++;
    return false;
}

static void netUnlinkParked(NET_ADDRESS_LOAD* load, NET_HANDLE* handle) {
    NET_PARKED_LIST* list = &load->parked[netKindOf(handle)];
    if (handle->admission.parkedPrevious)
        handle->admission.parkedPrevious->admission.parkedNext = handle->admission.parkedNext;
    else
        list->head = handle->admission.parkedNext;
    if (handle->admission.parkedNext)
        handle->admission.parkedNext->admission.parkedPrevious = handle->admission.parkedPrevious;
    else
        list->tail = handle->admission.parkedPrevious;
    handle->admission.parkedNext = handle->admission.parkedPrevious = nullptr;
    handle->admission.parked = false;
    list->count--;
    netParkedCount--;
}

// Parked connections that have room now wait for their handler, the one
// that came first first; then the entry goes if it is idle.
static void netMoveUp(NET_ADDRESS_LOAD* load) {
    for (;;) {
        NET_HANDLE* next = nullptr;
        for (int kind : {NET_KIND_STREAM, NET_KIND_REPLY}) {
            NET_HANDLE* head = load->parked[kind].head;
            if (head && netRoomFor(load, kind) && (!next || head->admission.acceptSeq < next->admission.acceptSeq)) next = head;
        }
        if (!next) break;
        netUnlinkParked(load, next);
        netCountWaiting(load, next);
        netWaitAgain(next);
    }
    netDropIdleLoad(load);
}

// A reply of an address with more waiting behind it than its share: a
// small send buffer bounds what this answer has on the wire at once, so the
// few answers of a flooding address cannot fill the uplink's queue and make
// everyone else's packets wait or drop. Anyone else's answer goes out with
// all the room TCP wants. One call, made only under such a flood.
static void netBoundSharedReply(const NET_ADDRESS_LOAD* load, NET_HANDLE* handle) {
    if (!handle->admission.replyCounted || load->parked[NET_KIND_REPLY].count == 0 || handle->sock < 0) return;
    int bound = NET_SHARED_SNDBUF;
    setsockopt(handle->sock, SOL_SOCKET, SO_SNDBUF, &bound, sizeof bound);
    handle->admission.sendBufferBound = true;
}

void netLeftWaiting(NET_HANDLE* handle, bool handedOver) {
    NET_ADDRESS_LOAD* load = netFindLoad(netLoadKey(&handle->peerAddress), false);
    if (!load) return;
    load->waiting--;
    if (handedOver) netBoundSharedReply(load, handle);
    // Closed before its handler ran: its answer is done with too.
    if (!handedOver && handle->admission.replyCounted) {
        handle->admission.replyCounted = false;
        load->replies--;
    }
    netMoveUp(load);
}

// ---- replies still on the wire --------------------------------------------------
// An answer all in the socket may still be far from the client: while
// others of its address wait, or when it is larger than a first flight, it
// keeps its share until the client has acknowledged the last of it, so one
// address never has more than its share of answers on the uplink. The
// event thread looks at these every NET_UNACKED_CHECK_MS; a client that
// stops reading holds its share until its lingering ends, as a whole answer
// still queued would.
constexpr int NET_UNACKED_MAX = 1024;
constexpr int NET_UNACKED_CHECK_MS = 5;
static NET_HANDLE* netUnacked[NET_UNACKED_MAX];
static int netUnackedCount = 0;

static bool netAllAcknowledged(const NET_HANDLE* handle) {
    int unacked = 0;
    return ioctl(handle->sock, SIOCOUTQ, &unacked) != 0 || unacked == 0;
}

static void netForgetUnacked(NET_HANDLE* handle) {
    if (!handle->admission.unackedPlace) return;
    NET_HANDLE* last = netUnacked[--netUnackedCount];
    netUnacked[handle->admission.unackedPlace - 1] = last;
    last->admission.unackedPlace = handle->admission.unackedPlace;
    handle->admission.unackedPlace = 0;
}

static void netCheckUnacked(NET_HANDLE*);

void netReplySent(NET_HANDLE* handle) {
    if (!handle->admission.replyCounted) return;
    NET_ADDRESS_LOAD* load = netFindLoad(netLoadKey(&handle->peerAddress), false);
    bool othersWait = load && load->parked[NET_KIND_REPLY].count > 0;
    // A large answer is in its socket at once (its buffer is sized to it):
    // were it done then, a flooding address's next ones would be handed
    // over one by one, never parked, and fill the uplink's queue with
    // whole answers. So it keeps its share until it is acknowledged.
    bool onTheWire = othersWait || netPastFirstFlight(handle);
    if (!onTheWire || netUnackedCount == NET_UNACKED_MAX || netAllAcknowledged(handle)) {
        netReplyDone(handle);
        return;
    }
    netUnacked[netUnackedCount++] = handle;
    handle->admission.unackedPlace = (uint32_t)netUnackedCount;
    if (!netClockArmed(nullptr, NET_CLOCK_UNACKED))
        netClockSet(nullptr, NET_CLOCK_UNACKED, monotonicMs() + NET_UNACKED_CHECK_MS, netCheckUnacked);
}

static void netCheckUnacked(NET_HANDLE*) {
    for (int i = netUnackedCount - 1; i >= 0; i--)
        if (netAllAcknowledged(netUnacked[i])) netReplyDone(netUnacked[i]);
    if (netUnackedCount > 0)
        netClockSet(nullptr, NET_CLOCK_UNACKED, monotonicMs() + NET_UNACKED_CHECK_MS, netCheckUnacked);
}

void netReplyDone(NET_HANDLE* handle) {
    netForgetUnacked(handle);
    if (!handle->admission.replyCounted) return;
    handle->admission.replyCounted = false;
    NET_ADDRESS_LOAD* load = netFindLoad(netLoadKey(&handle->peerAddress), false);
    if (!load) return;
    load->replies--;
    netMoveUp(load);
}

void netForgetAdmission(NET_HANDLE* handle, bool waited) {
    if (handle->state == NET_STATE_ACCEPTED && handle->admission.parked)
        netForgetParked(handle);
    else if (waited)
        netLeftWaiting(handle, false);
    netReplyDone(handle);
}

void netForgetParked(NET_HANDLE* handle) {
    NET_ADDRESS_LOAD* load = netFindLoad(netLoadKey(&handle->peerAddress), false);
    if (!load) return;
    netUnlinkParked(load, handle);
    netDropIdleLoad(load);
}

int netParkedConnections() {
    std::lock_guard<std::mutex> guard(netLock);
    return netParkedCount;
}

uint64_t netShedConnections() { return netShedCount.load(std::memory_order_relaxed); }

int netRepliesOf(const NET_ADDRESS* peer) {
    std::lock_guard<std::mutex> guard(netLock);
    NET_ADDRESS_LOAD* load = netFindLoad(netLoadKey(peer), false);
    return load ? load->replies : 0;
}
