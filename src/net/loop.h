// The event thread (loop.cpp): its life, the epoll registration of every
// socket under netLock, the listeners it holds back, and the socket
// netConnect waits for.
#pragma once

#include <cstdint>

struct NET_HANDLE;

// The event thread's life, from the main thread.
bool netStartEventThread();
void netStopEventThread();
void netCloseEventFds();
// Listeners held out of epoll while too many accepted connections wait go
// back once the main thread has caught up; a closed one is forgotten
// (netLock held).
void netReleaseListeners();
void netForgetHeldListener(NET_HANDLE* listener);
// epoll registration, under netLock. False with errno left as epoll set
// it, for a caller on the main thread to record: the current error is the
// main thread's alone.
bool netWatch(NET_HANDLE* handle, uint32_t events);
void netUnwatch(NET_HANDLE* handle);
// For a socket closed right after: its close takes it out of the epoll set,
// so only the handle's side is cleared (a call less on every answer).
void netForgetWatch(NET_HANDLE* handle);
// Registers a watched socket for what it wants now: input unless paused,
// full or at its end; output while its send queue holds bytes.
void netRewatch(NET_HANDLE* handle);
// Wakes the event thread from its wait.
void netWakeEventThread();
// False from the start of netShutdown on: nothing may linger then.
bool netEventThreadRunning();
// Input events of a connection and a listener.
constexpr uint32_t NET_WATCH_INPUT = 0x001;  // EPOLLIN

// The socket netConnect waits for (-1: none) and its epoll tag; netLock.
extern int netConnectSock;
extern uint32_t netConnectWatchId;
uint32_t netNextWatchId();
extern int netEpollFd;
