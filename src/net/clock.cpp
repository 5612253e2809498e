// The layer's timers in a binary heap ordered by deadline, under netLock:
// armed by both threads, run by the event thread between its waits. A
// handle keeps 1 + its place in the heap for each of its kinds, the layer
// its own kinds' places here, so a timer moves or goes without a search.
#include <utility>
#include <vector>

#include "base/base.h"
#include "net/clock.h"
#include "net/handle.h"

struct NET_TIMER {
    uint32_t dueMs;
    NET_CLOCK_KIND kind;
    NET_HANDLE* handle;
    NET_CLOCK_DUE due;
};

static_assert(sizeof(NET_HANDLE::clockPlace) / sizeof(uint32_t) == NET_CLOCK_HANDLE_KINDS);

static std::vector<NET_TIMER> netTimers;
static uint32_t netLayerPlaces[NET_CLOCK_KINDS];

static uint32_t* netPlaceOf(const NET_HANDLE* handle, NET_CLOCK_KIND kind) {
    if (handle && kind < NET_CLOCK_HANDLE_KINDS) return const_cast<uint32_t*>(&handle->clockPlace[kind]);
    return &netLayerPlaces[kind];
}

// Deadlines lie within 2^31 ms of each other, so the order holds across the wrap.
static bool netEarlier(const NET_TIMER& a, const NET_TIMER& b) { return (int32_t)(a.dueMs - b.dueMs) < 0; }

static void netPlaceAt(size_t at, const NET_TIMER& timer) {
    netTimers[at] = timer;
    *netPlaceOf(timer.handle, timer.kind) = (uint32_t)at + 1;
}

static void netSiftUp(size_t at) {
    NET_TIMER timer = netTimers[at];
    while (at > 0 && netEarlier(timer, netTimers[(at - 1) / 2])) {
        netPlaceAt(at, netTimers[(at - 1) / 2]);
        at = (at - 1) / 2;
    }
    netPlaceAt(at, timer);
}

static void netSiftDown(size_t at) {
    NET_TIMER timer = netTimers[at];
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= netTimers.size()) break;
        if (child + 1 < netTimers.size() && netEarlier(netTimers[child + 1], netTimers[child])) child++;
        if (!netEarlier(netTimers[child], timer)) break;
        netPlaceAt(at, netTimers[child]);
        at = child;
    }
    netPlaceAt(at, timer);
}

static void netRemoveAt(size_t at) {
    *netPlaceOf(netTimers[at].handle, netTimers[at].kind) = 0;
    NET_TIMER last = netTimers.back();
    netTimers.pop_back();
    if (at == netTimers.size()) return;
    netPlaceAt(at, last);
    netSiftDown(at);
    netSiftUp(*netPlaceOf(last.handle, last.kind) - 1);
}

void netClockSet(NET_HANDLE* handle, NET_CLOCK_KIND kind, uint32_t dueMs, NET_CLOCK_DUE due) {
    uint32_t place = *netPlaceOf(handle, kind);
    if (!place) {
        netTimers.push_back(NET_TIMER{dueMs, kind, handle, due});
        netSiftUp(netTimers.size() - 1);
        return;
    }
    netTimers[place - 1].dueMs = dueMs;
    netTimers[place - 1].due = due;
    netSiftDown(place - 1);
    netSiftUp(*netPlaceOf(handle, kind) - 1);
}

void netClockCancel(NET_HANDLE* handle, NET_CLOCK_KIND kind) {
    uint32_t place = *netPlaceOf(handle, kind);
    if (place) netRemoveAt(place - 1);
}

bool netClockArmed(const NET_HANDLE* handle, NET_CLOCK_KIND kind) { return *netPlaceOf(handle, kind) != 0; }

// The clock is read only while a timer is armed.
int netClockRun() {
    if (netTimers.empty()) return -1;
    uint32_t now = monotonicMs();
    while (!netTimers.empty() && (int32_t)(now - netTimers[0].dueMs) >= 0) {
        NET_TIMER timer = netTimers[0];
        netRemoveAt(0);
        timer.due(timer.handle);
    }
    if (netTimers.empty()) return -1;
    return (int)(netTimers[0].dueMs - now);
}

void netClockClear() {
    for (const NET_TIMER& timer : netTimers) *netPlaceOf(timer.handle, timer.kind) = 0;
    netTimers.clear();
}
