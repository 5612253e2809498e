// The reserve of descriptors, kept under netLock by both threads (the
// event thread refills it). When the process runs out of them, the
// listeners cannot accept and everyone waits for a descriptor to come free;
// so the layer holds a few spare ones (open on /dev/null). A reply listener
// that meets the limit lets one go and accepts with it (loop.cpp), so list,
// status and dump requests are still answered, and a socket the layer
// closes while spares are missing becomes a spare in the same call
// (dup2 onto its number), so no other accept can take that number first.
// While spares are missing, or for a second after an accept met the limit,
// descriptors are short: owners of idle connections shed their oldest
// (netDescriptorsShort), parking sheds instead of parking, and draining
// lingering sockets make room for replies.
//
// The spares are under netLock, on both threads; the signal is an atomic
// that the main thread reads without it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/base.h"
#include "net/clock.h"
#include "net/handle.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "net/net_testing.h"

constexpr int NET_SPARES_MAX = 16;
// Short for this long after an accept met the limit.
constexpr uint32_t NET_SHORT_HOLD_MS = 1000;
// Missing spares are opened anew this often when no socket of the layer
// closes meanwhile (descriptors freed elsewhere: the web side, files).
constexpr uint32_t NET_REFILL_EVERY_MS = 100;

static int netSpares[NET_SPARES_MAX];  // netLock
static int netSpareCount = 0;
static int netSpareTarget = 0;  // how many the layer keeps, from the limit
static std::atomic<bool> netSparesMissing{false};
static std::atomic<uint32_t> netShortUntilMs{0};
static std::atomic<bool> netShortSeen{false};

static void netRefillDue(NET_HANDLE*);

// While some are missing, the clock brings a refill now and then.
static void netUpdateMissing() {
    bool missing = netSpareCount < netSpareTarget;
    netSparesMissing.store(missing, std::memory_order_relaxed);
    if (missing && !netClockArmed(nullptr, NET_CLOCK_SPARES))
        netClockSet(nullptr, NET_CLOCK_SPARES, monotonicMs() + NET_REFILL_EVERY_MS, netRefillDue);
    if (!missing) netClockCancel(nullptr, NET_CLOCK_SPARES);
}

// At most a thirty-second part of the descriptors.
void netOpenSpares() {
    rlimit limit{};
    rlim_t files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    std::lock_guard<std::mutex> guard(netLock);
    netSpareTarget = (int)std::clamp<rlim_t>(files / 32, 1, NET_SPARES_MAX);
    while (netSpareCount < netSpareTarget) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        netSpares[netSpareCount++] = fd;
    }
    netShortSeen = false;
    netShortUntilMs = 0;
    netUpdateMissing();
}

void netCloseSpares() {
    std::lock_guard<std::mutex> guard(netLock);
    while (netSpareCount > 0) close(netSpares[--netSpareCount]);
    netSpareTarget = 0;
    netUpdateMissing();
}

int netTakeSpare() {
    if (netSpareCount == 0) return -1;
    int fd = netSpares[--netSpareCount];
    netUpdateMissing();
    return fd;
}

void netCloseSocket(int sock) {
    if (netSpareCount >= netSpareTarget) {
        close(sock);
        return;
    }
    // The socket goes as dup2 replaces it; its number stays ours.
    int source = netSpareCount > 0 ? netSpares[0] : -1;
    if (source >= 0 && dup2(source, sock) == sock) {
        netSpares[netSpareCount++] = sock;
    } else {
        close(sock);
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) netSpares[netSpareCount++] = fd;
    }
    netUpdateMissing();
}

static void netRefillDue(NET_HANDLE*) {
    while (netSpareCount < netSpareTarget) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        netSpares[netSpareCount++] = fd;
    }
    netUpdateMissing();
}

void netNoteDescriptorsOut() {
    uint32_t until = monotonicMs() + NET_SHORT_HOLD_MS;
    netShortUntilMs.store(until, std::memory_order_relaxed);
    netShortSeen.store(true, std::memory_order_relaxed);
}

bool netDescriptorsShort() {
    if (netSparesMissing.load(std::memory_order_relaxed)) return true;
    if (!netShortSeen.load(std::memory_order_relaxed)) return false;
    return (int32_t)(netShortUntilMs.load(std::memory_order_relaxed) - monotonicMs()) > 0;
}

int netSpareDescriptors() {
    std::lock_guard<std::mutex> guard(netLock);
    return netSpareCount;
}
