// Admission of accepted connections, by source address. The event thread
// drains every listener's backlog so that one flooding address cannot fill
// it and leave everyone else's connection attempts dropped by the kernel;
// instead, an address may have only so many connections waiting for their
// handler, its further ones are parked in the order they came and move up
// one by one as its waiting ones are handed over, and past the parking
// bound its new ones are reset. Everyone else's connection waits behind at
// most that many of the flooding address's.
//
// All under netLock. Entries exist only for addresses with a connection
// waiting or parked, so the table stays small and a linear search is cheap.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "net/net_internal.h"
#include "net/net_testing.h"

struct NET_ADDRESS_LOAD {
    uint32_t ip;
    int32_t waiting;
    int32_t parked;
};

// Waiting connections are bounded (NET_ACCEPTED_WAITING_MAX plus those
// given back), and only addresses at their share park: this covers them.
constexpr int NET_LOADS_MAX = 512;
static NET_ADDRESS_LOAD netLoads[NET_LOADS_MAX];
static int netLoadCount = 0;

static NET_HANDLE* netParkedHead = nullptr;
static NET_HANDLE* netParkedTail = nullptr;
static int netParkedCount = 0;
static std::atomic<uint64_t> netShedCount{0};

static uint32_t netLoadKey(const NET_ADDRESS* peer) {
    return peer->family == NET_FAMILY_IP ? peer->ip : 0;
}

static NET_ADDRESS_LOAD* netFindLoad(uint32_t ip, bool create) {
    for (int i = 0; i < netLoadCount; i++)
        if (netLoads[i].ip == ip) return &netLoads[i];
    if (!create || netLoadCount == NET_LOADS_MAX) return nullptr;
    netLoads[netLoadCount] = NET_ADDRESS_LOAD{ip, 0, 0};
    return &netLoads[netLoadCount++];
}

static void netDropIdleLoad(NET_ADDRESS_LOAD* load) {
    if (load->waiting > 0 || load->parked > 0) return;
    *load = netLoads[--netLoadCount];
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

bool netMustShed(const NET_ADDRESS* peer) {
    NET_ADDRESS_LOAD* load = netFindLoad(netLoadKey(peer), false);
    if (!load || load->waiting < NET_WAITING_PER_ADDRESS || netParkedCount < netParkedMax()) return false;
    netShedCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool netAdmitWaiting(NET_HANDLE* handle, bool force) {
    NET_ADDRESS_LOAD* load = netFindLoad(netLoadKey(&handle->peerAddress), true);
    if (!load) return true;  // cannot happen; uncounted, it simply waits
    if (!force && (load->waiting >= NET_WAITING_PER_ADDRESS || load->parked > 0)) {
        handle->acceptParked = true;
        handle->parkedPrevious = netParkedTail;
        handle->parkedNext = nullptr;
        if (netParkedTail)
            netParkedTail->parkedNext = handle;
        else
            netParkedHead = handle;
        netParkedTail = handle;
        netParkedCount++;
        load->parked++;
        return false;
    }
    load->waiting++;
    return true;
}

static void netUnlinkParked(NET_HANDLE* handle) {
    if (handle->parkedPrevious)
        handle->parkedPrevious->parkedNext = handle->parkedNext;
    else
        netParkedHead = handle->parkedNext;
    if (handle->parkedNext)
        handle->parkedNext->parkedPrevious = handle->parkedPrevious;
    else
        netParkedTail = handle->parkedPrevious;
    handle->parkedNext = handle->parkedPrevious = nullptr;
    handle->acceptParked = false;
    netParkedCount--;
}

NET_HANDLE* netLeftWaiting(const NET_HANDLE* handle) {
    uint32_t ip = netLoadKey(&handle->peerAddress);
    NET_ADDRESS_LOAD* load = netFindLoad(ip, false);
    if (!load) return nullptr;
    load->waiting--;
    NET_HANDLE* next = nullptr;
    if (load->parked > 0) {
        next = netParkedHead;
        while (next && netLoadKey(&next->peerAddress) != ip) next = next->parkedNext;
    }
    if (next) {
        netUnlinkParked(next);
        load->parked--;
        load->waiting++;
    }
    netDropIdleLoad(load);
    return next;
}

void netForgetParked(NET_HANDLE* handle) {
    NET_ADDRESS_LOAD* load = netFindLoad(netLoadKey(&handle->peerAddress), false);
    netUnlinkParked(handle);
    if (!load) return;
    load->parked--;
    netDropIdleLoad(load);
}

int netParkedConnections() { return netParkedCount; }

uint64_t netShedConnections() { return netShedCount.load(std::memory_order_relaxed); }
