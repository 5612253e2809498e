// The network layer's one clock (clock.cpp): every deadline of the event
// thread in one ordered structure, so its wait lasts until the nearest and
// no pass walks every handle. Under netLock; the main thread arms timers
// too (a close that lingers).
#pragma once

#include <cstdint>

struct NET_HANDLE;

// A handle has at most one timer of each of the first kinds; the others
// belong to the layer as a whole.
enum NET_CLOCK_KIND : uint8_t {
    NET_CLOCK_PAUSE,    // input paused for a while (no descriptors, no memory)
    NET_CLOCK_LINGER,   // a lingering close's deadline
    NET_CLOCK_HANDLE_KINDS,
    NET_CLOCK_UNACKED = NET_CLOCK_HANDLE_KINDS,  // answers holding their share until acknowledged
    NET_CLOCK_ACKING,   // lingering answers waiting for their acknowledgement
    NET_CLOCK_SPARES,   // the reserve of descriptors to refill
    NET_CLOCK_KINDS
};
typedef void (*NET_CLOCK_DUE)(NET_HANDLE* handle);

// Arms (or moves) the timer of kind for handle (null for the layer's own
// kinds): due runs at dueMs of monotonicMs, on the event thread.
void netClockSet(NET_HANDLE* handle, NET_CLOCK_KIND kind, uint32_t dueMs, NET_CLOCK_DUE due);
void netClockCancel(NET_HANDLE* handle, NET_CLOCK_KIND kind);
bool netClockArmed(const NET_HANDLE* handle, NET_CLOCK_KIND kind);
// Runs every timer that is due, the earliest first (one may arm others);
// milliseconds until the next, or -1 when none is armed.
int netClockRun();
// Every timer gone (the layer stops).
void netClockClear();
