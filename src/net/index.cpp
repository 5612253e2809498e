// The handle list and its index by socket number, under netLock, used by
// both threads. netHandleList stays a list in ascending socket order
// (netFirstHandle and next), doubly linked so a handle leaves it at once.
// Handles are also indexed by socket number, with a bit set of the numbers
// in use, so neither linking nor finding walks the list; the accepted queue
// (handover.cpp) keeps a bit set of its own over the same numbers. Numbers
// beyond the index (detached handles, sock -1) sort last and are found by
// walking.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

#include "net/handle.h"
#include "net/index.h"

NET_HANDLE netHandleHead{};
static const bool netHeadMarked = [] {
    memcpy(netHandleHead.magic, "SOCK", 4);
    netHandleHead.sock = -1;  // never compared
    return true;
}();

static NET_HANDLE** netBySock = nullptr;
static uint64_t* netSockBits = nullptr;
static uint32_t netIndexSize = 0;  // a multiple of 64
static NET_HANDLE* netListTail = &netHandleHead;

// Unsigned order: a detached handle (sock -1) sorts last.
static bool netSockBelow(int a, int b) { return (unsigned)a < (unsigned)b; }

uint32_t netIndexWords() { return netIndexSize / 64; }

// Sized once, from the soft limit of open files: no socket can be numbered
// beyond it. False if memory is short; the handle is then only listed.
static bool netIndexReady() {
    if (netBySock) return true;
    rlimit limit{};
    uint64_t size = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) size = limit.rlim_cur;
    if (size > NET_INDEX_MAX || limit.rlim_cur == RLIM_INFINITY) size = NET_INDEX_MAX;
    size = (size + 63) / 64 * 64;
    netBySock = static_cast<NET_HANDLE**>(calloc(size, sizeof(NET_HANDLE*)));
    netSockBits = static_cast<uint64_t*>(calloc(size / 64, sizeof(uint64_t)));
    if (!netBySock || !netSockBits) {
        free(netBySock);
        free(netSockBits);
        netBySock = nullptr;
        netSockBits = nullptr;
        return false;
    }
    netIndexSize = (uint32_t)size;
    return true;
}

bool netIndexed(int sock) { return sock >= 0 && (uint32_t)sock < netIndexSize; }

bool netCanIndex(int sock) { return sock >= 0 && netIndexReady() && netIndexed(sock); }

void netSetBit(uint64_t* bits, uint32_t at) { bits[at / 64] |= 1ull << (at % 64); }
void netClearBit(uint64_t* bits, uint32_t at) { bits[at / 64] &= ~(1ull << (at % 64)); }

// Highest set bit below limit, or -1.
static int netHighestBelow(const uint64_t* bits, uint32_t limit) {
    uint32_t word = limit / 64;
    uint64_t mask = (1ull << (limit % 64)) - 1;
    for (;;) {
        uint64_t found = bits[word] & mask;
        if (found) return (int)(word * 64 + 63 - (uint32_t)__builtin_clzll(found));
        if (word == 0) return -1;
        word--;
        mask = ~0ull;
    }
}

// Lowest set bit at or above from, or -1.
int netLowestFrom(const uint64_t* bits, uint32_t from) {
    uint32_t words = netIndexWords();
    for (uint32_t word = from / 64; word < words; word++) {
        uint64_t found = bits[word];
        if (word == from / 64) found &= ~0ull << (from % 64);
        if (found) return (int)(word * 64 + (uint32_t)__builtin_ctzll(found));
    }
    return -1;
}

static void netInsertAfter(NET_HANDLE* previous, NET_HANDLE* handle) {
    handle->previous = previous;
    handle->next = previous->next;
    if (handle->next)
        handle->next->previous = handle;
    else
        netListTail = handle;
    previous->next = handle;
}

void netLinkHandle(NET_HANDLE* handle) {
    NET_HANDLE* previous = &netHandleHead;
    if (netCanIndex(handle->sock)) {
        uint32_t sock = (uint32_t)handle->sock;
        int below = netHighestBelow(netSockBits, sock);
        if (below >= 0) previous = netBySock[below];
        // Steps only over older handles of that same number, if any.
        while (previous->next && netSockBelow(previous->next->sock, handle->sock)) previous = previous->next;
        netInsertAfter(previous, handle);
        netBySock[sock] = handle;
        netSetBit(netSockBits, sock);
    } else {
        previous = netListTail;
        while (previous != &netHandleHead && !netSockBelow(previous->sock, handle->sock))
            previous = previous->previous;
        netInsertAfter(previous, handle);
    }
}

bool netUnlinkHandle(NET_HANDLE* handle) {
    if (!handle->previous) return false;
    NET_HANDLE* next = handle->next;
    handle->previous->next = next;
    if (next)
        next->previous = handle->previous;
    else
        netListTail = handle->previous;
    if (netIndexed(handle->sock) && netBySock[handle->sock] == handle) {
        if (next && next->sock == handle->sock) {
            netBySock[handle->sock] = next;
        } else {
            netBySock[handle->sock] = nullptr;
            netClearBit(netSockBits, (uint32_t)handle->sock);
        }
    }
    handle->previous = handle->next = nullptr;
    return true;
}

NET_HANDLE* netFindHandle(int sock) {
    if (netIndexed(sock)) return netBySock[sock];
    NET_HANDLE* handle = netHandleHead.next;
    while (handle && handle->next && netSockBelow(handle->sock, sock)) handle = handle->next;
    return handle && handle->sock == sock ? handle : nullptr;
}

NET_HANDLE* netFirstHandle() { return netHandleHead.next; }
