// Sorted, merged IPv4 address ranges and the binary search over them: what
// the ban list is made of, cheap to test however many lines it has. Pure functions; any
// thread (the network layer checks bans on its own).
#include <algorithm>

#include "base/base.h"

ADDRESS_RANGE prefixRange(uint32_t ip, uint32_t prefixBits) {
    if (prefixBits == 0) return ADDRESS_RANGE{0, UINT32_MAX};
    if (prefixBits > 32) prefixBits = 32;
    uint32_t hostMask = prefixBits == 32 ? 0 : UINT32_MAX >> prefixBits;
    return ADDRESS_RANGE{ip & ~hostMask, ip | hostMask};
}

void mergeRanges(std::vector<ADDRESS_RANGE>* ranges) {
    std::vector<ADDRESS_RANGE>& all = *ranges;
    std::sort(all.begin(), all.end(), [](const ADDRESS_RANGE& a, const ADDRESS_RANGE& b) {
        return a.first < b.first || (a.first == b.first && a.last < b.last);
    });
    size_t kept = 0;
    for (size_t i = 0; i < all.size(); i++) {
        // Touching: the next one starts right after the kept one's end (no
        // wrap, since the kept one then ends before the top).
        if (kept > 0 && (all[i].first <= all[kept - 1].last ||
                         (all[kept - 1].last != UINT32_MAX && all[i].first == all[kept - 1].last + 1))) {
            all[kept - 1].last = std::max(all[kept - 1].last, all[i].last);
            continue;
        }
        all[kept++] = all[i];
    }
    all.resize(kept);
}

bool rangesContain(const ADDRESS_RANGE* ranges, size_t count, uint32_t ip) {
    // The first range that ends at or after ip; ip is in it if it starts by then.
    size_t low = 0, high = count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (ranges[middle].last < ip)
            low = middle + 1;
        else
            high = middle;
    }
    return low < count && ranges[low].first <= ip;
}
