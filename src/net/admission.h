// Admission by source address (admission.cpp): what accept asks, the
// share each address has waiting and being answered, the parked ones, and
// the answers still on the wire. All under netLock, both threads.
#pragma once

#include <cstdint>

#include "net/net.h"

// A handle's part of it.
struct NET_ADMISSION_PART {
    uint64_t acceptSeq;     // order in which accepted connections arrived
    bool acceptTaken;       // in a hand-over batch, its handler not run yet
    bool parked;            // its address has its share waiting: parked until one is handed over
    bool replyCounted;      // one of its address's replies until its answer is in the socket
    bool sendBufferBound;   // its send buffer is sized already: for its answer or its address's share
    uint32_t unackedPlace;  // 1 + its place among the answers sent but not yet acknowledged
    NET_HANDLE* parkedNext;
    NET_HANDLE* parkedPrevious;
};

// Admission by source address (admission.cpp). netAdmitWaiting counts the
// handle as waiting, or parks it and returns false (never with force);
// netLeftWaiting counts a waiting one out, handed over or closed; a reply's
// netReplyDone counts it out of its address's replies once its answer is in
// the socket or it is released; both move parked ones up that have room
// now (netWaitAgain). netForgetParked drops a parked one.
// netMustShed: a new connection to reset at once (counted).
bool netAdmitWaiting(NET_HANDLE* handle, bool force);
void netLeftWaiting(NET_HANDLE* handle, bool handedOver);
void netReplyDone(NET_HANDLE* handle);
// A lingering reply's answer is in the socket: done now, or once the client
// has acknowledged it (looked at on the clock, by the event thread) while
// others of its address are parked, or when it is large.
void netReplySent(NET_HANDLE* handle);
void netForgetParked(NET_HANDLE* handle);
bool netMustShed(const NET_ADDRESS* peer, bool reply);
// The one question accept asks of admission about a new connection from
// peer: take it (it waits for its handler, or parks behind its address's
// share as it is linked), shed it (a reset: too many parked), or refuse it
// (banned: closed without a word). Event thread.
enum NET_ADMISSION : uint8_t { NET_ADMIT_TAKE, NET_ADMIT_PARK, NET_ADMIT_SHED, NET_ADMIT_REFUSE };
NET_ADMISSION netAdmit(uint16_t localPort, bool reply, const NET_ADDRESS* peer);
// The detach's step: out of the parked or the waiting ones (waited: it
// was in the accepted queue), and out of its address's replies.
void netForgetAdmission(NET_HANDLE* handle, bool waited);
