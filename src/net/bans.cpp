// The bans as the network layer holds them: copies of the ranges in force
// and of the servernet's peer addresses, the refusals counted by port, and
// the recent refusals kept for the main thread to tell of. One lock of its
// own guards all of it: the event thread asks under netLock (this lock is
// then taken second, never the other way round), the web side's gate (on
// the HTTP library's thread) and the main thread ask without it.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "net/net.h"

namespace {

// More ports than a list server ever listens on; one beyond is refused
// all the same, but not counted.
constexpr size_t BAN_PORTS_MAX = 64;

std::mutex banLock;
std::vector<ADDRESS_RANGE> banRanges;  // banLock, as every field below
std::vector<ADDRESS_RANGE> banExact;
std::vector<uint32_t> banExempt;  // sorted
std::vector<NET_BAN_COUNT> banCounts;  // by port, ascending
NET_BAN_HIT banHits[NET_BAN_HITS_KEPT];
int banHitCount = 0;
uint64_t banHitsMissed = 0;
// Whether any ban is in force: without one an accept takes no lock.
std::atomic<bool> banAny{false};

bool bannedLocked(uint32_t ip) {
    if (rangesContain(banExact, ip)) return true;
    return rangesContain(banRanges, ip) && !std::binary_search(banExempt.begin(), banExempt.end(), ip);
}

NET_BAN_COUNT* countOfLocked(uint16_t port) {
    auto at = std::lower_bound(banCounts.begin(), banCounts.end(), port,
                               [](const NET_BAN_COUNT& count, uint16_t wanted) { return count.port < wanted; });
    if (at != banCounts.end() && at->port == port) return &*at;
    if (banCounts.size() >= BAN_PORTS_MAX) return nullptr;
    return &*banCounts.insert(at, NET_BAN_COUNT{port, 0});
}

}  // namespace

void netSetBans(const std::vector<ADDRESS_RANGE>& ranges, const std::vector<ADDRESS_RANGE>& exact) {
    // Copied before the lock, so an accept never waits behind the copy.
    std::vector<ADDRESS_RANGE> newRanges = ranges, newExact = exact;
    std::lock_guard<std::mutex> guard(banLock);
    banRanges.swap(newRanges);
    banExact.swap(newExact);
    banAny.store(!banRanges.empty() || !banExact.empty(), std::memory_order_release);
}

void netSetBanExempt(const uint32_t* ips, int count) {
    std::vector<uint32_t> exempt(ips, ips + std::max(count, 0));
    std::sort(exempt.begin(), exempt.end());
    std::lock_guard<std::mutex> guard(banLock);
    banExempt.swap(exempt);
}

bool netAddressBanned(uint32_t ip) {
    if (!banAny.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(banLock);
    return bannedLocked(ip);
}

bool netRefuseBanned(uint16_t port, uint32_t ip) {
    if (!banAny.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(banLock);
    if (!bannedLocked(ip)) return false;
    if (NET_BAN_COUNT* count = countOfLocked(port)) count->refused++;
    if (banHitCount < NET_BAN_HITS_KEPT)
        banHits[banHitCount++] = NET_BAN_HIT{port, ip};
    else
        banHitsMissed++;
    return true;
}

void netCountBansOn(uint16_t port) {
    std::lock_guard<std::mutex> guard(banLock);
    countOfLocked(port);
}

int netBanCounts(NET_BAN_COUNT* counts, int maximum) {
    std::lock_guard<std::mutex> guard(banLock);
    int filled = std::min(maximum, static_cast<int>(banCounts.size()));
    std::copy(banCounts.begin(), banCounts.begin() + filled, counts);
    return filled;
}

int netTakeBanHits(NET_BAN_HIT* hits, int maximum, uint64_t* missed) {
    std::lock_guard<std::mutex> guard(banLock);
    int taken = std::min(maximum, banHitCount);
    std::copy(banHits, banHits + taken, hits);
    // What the caller had no room for is told as missed rather than kept.
    *missed = banHitsMissed + static_cast<uint64_t>(banHitCount - taken);
    banHitCount = 0;
    banHitsMissed = 0;
    return taken;
}
