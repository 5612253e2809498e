// The epoll registration of every socket (watch.cpp), under netLock, by
// both threads. False results leave errno as epoll set it, for a caller on
// the main thread to record: the current error is the main thread's alone.
#pragma once

#include <cstdint>

struct NET_HANDLE;

extern int netEpollFd;
// The tag of a socket's epoll reports: a watch id (0 for the event
// thread's own wake-up) above the socket number.
uint64_t netEpollTag(uint32_t watchId, int sock);
uint32_t netNextWatchId();
bool netWatch(NET_HANDLE* handle, uint32_t events);
void netUnwatch(NET_HANDLE* handle);
// For a socket closed right after: its close takes it out of the epoll set,
// so only the handle's side is cleared (a call less on every answer).
void netForgetWatch(NET_HANDLE* handle);
// Registers a watched socket for what it wants now: input unless paused,
// full or at its end; output while its send queue holds bytes.
void netRewatch(NET_HANDLE* handle);
// Stops input of a socket for a short while (no descriptors, no memory).
void netPauseInput(NET_HANDLE* handle);
// Input events of a connection and a listener.
constexpr uint32_t NET_WATCH_INPUT = 0x001;  // EPOLLIN
// Set by the event thread's start and stop; false from the start of
// netShutdown on: nothing may linger then.
void netSetWatching(bool watching);
bool netEventThreadRunning();
