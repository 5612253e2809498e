// The lingering close (linger.cpp): a handle its owner closed, out of the
// owner's reach, until its answer is sent, its client's input has ended and
// its answer is acknowledged, each bounded in time. Under netLock.
#pragma once

#include <cstdint>

struct NET_HANDLE;

// A handle's part of it: closed by its owner, not yet by the layer.
struct NET_LINGER_PART {
    bool idle;          // on the draining list, its deadline set by its input
    bool acking;        // its input ended: waits for its answer's acknowledgement
    uint32_t untilMs;   // closed for good then
    uint32_t endMs;     // NET_LINGER_MS after netClose: no deadline is later
    NET_HANDLE* next;
    NET_HANDLE* previous;
};

// All with netLock held. netClose: true
// if the handle must linger rather than close at once (two system calls at
// most); then netStartLinger.
bool netMustLinger(NET_HANDLE* handle);
void netStartLinger(NET_HANDLE* handle);
// A lingering handle's queue is sent: its write side is shut and its input
// drained. False when that ended it (released).
bool netStopSending(NET_HANDLE* handle);
// Event thread: input of a lingering handle, read and dropped. False when
// that ended it (released).
bool netDiscardLingering(NET_HANDLE* handle);
// Closes a lingering handle and releases it; reset sends a reset.
void netEndLinger(NET_HANDLE* handle, bool reset);
void netEndAllLingering();

// The detach's step: off its lingering list, if it lingers.
void netForgetLinger(NET_HANDLE* handle);
// Ends the draining socket idle longest to make room for an accept (false:
// none drains).
bool netShedDraining();
