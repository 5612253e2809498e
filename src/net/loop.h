// The event thread (loop.cpp): its life, its wake-up, and the socket
// netConnect waits for.
#pragma once

#include <cstdint>

// The event thread's life, from the main thread.
bool netStartEventThread();
void netStopEventThread();
void netCloseEventFds();
// Wakes the event thread from its wait.
void netWakeEventThread();
// The event thread waits here, before each wait of its own, while
// netPauseEvents holds it (adopt.cpp).
void netEventGate();

// The socket netConnect waits for (-1: none) and its epoll tag; netLock.
extern int netConnectSock;
extern uint32_t netConnectWatchId;
