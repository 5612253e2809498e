// The hand-over of accepted connections (handover.cpp): the accepted
// queue under netLock (both threads), the event thread's signal, and the
// main thread's batches.
#pragma once

#include <cstdint>

struct NET_HANDLE;

// The accepted queue (handover.cpp, netLock held): a linked accepted
// connection joins it, or is parked by admission.
void netQueueAccepted(NET_HANDLE* handle);
// Accepted connections waiting for their handler (netLock held). The first
// in ascending socket order; with budgetSpent, only one that arrived up to
// lastBefore, searched upward from *cursor, which it advances.
NET_HANDLE* netNextAccepted(uint64_t lastBefore, bool budgetSpent, uint32_t* cursor);
// Out of the waiting ones and into a hand-over batch, still in state 4 until
// its handler runs; and back into the waiting ones, unrun.
void netTakeAccepted(NET_HANDLE* handle);
void netGiveBackAccepted(NET_HANDLE* handle);
// netClose: the handle is no longer one of a hand-over batch, nor a
// listener held while too many connections wait.
void netForgetHandle(NET_HANDLE* handle);
int netAcceptedWaiting();
// The next number in the order of arrival.
uint64_t netNextAcceptSeq();
// The event thread's signal to the main thread that accepted connections
// wait (netLock held), and its eventfd's life.
void netSignalAccepted();
bool netOpenAcceptSignal();
void netCloseAcceptSignal();
// The detach's step for the queue: true if it waited there.
bool netForgetAccepted(NET_HANDLE* handle);
// A parked handle moved up: waiting for its handler again.
void netWaitAgain(NET_HANDLE* handle);
// Connections beyond this many waiting for their handler stay in the
// listener's backlog: netPollAccepts hands over every one that waits when it
// starts, so this bounds how long one call runs under a flood.
constexpr int NET_ACCEPTED_WAITING_MAX = 128;
// Listeners held out of epoll while too many accepted connections wait
// (event thread) go back once the main thread has caught up; a closed one
// is forgotten, and all of them as the event thread stops (netLock held).
void netHoldListener(NET_HANDLE* listener);
void netReleaseListeners();
void netForgetHeldListener(NET_HANDLE* listener);
void netForgetHeldListeners();
