// The handle list in ascending socket order and its index by socket
// number (index.cpp), under netLock, both threads.
#pragma once

#include <cstdint>

struct NET_HANDLE;

// Head record of netHandleList: laid out like a handle, never compared.
extern NET_HANDLE netHandleHead;

// Both with netLock held by the caller; neither walks the list.
void netLinkHandle(NET_HANDLE* handle);
NET_HANDLE* netFindHandle(int sock);
// Bit sets over the index's socket numbers (words of 64), for the accepted
// queue as for the index.
bool netIndexed(int sock);
uint32_t netIndexWords();
void netSetBit(uint64_t* bits, uint32_t at);
void netClearBit(uint64_t* bits, uint32_t at);
int netLowestFrom(const uint64_t* bits, uint32_t from);
// First handle of netHandleList in ascending socket order (tests walk it).
NET_HANDLE* netFirstHandle();

// Takes a handle out of netHandleList and its index (netLock held); false
// if not in it.
bool netUnlinkHandle(NET_HANDLE* handle);
// True if the index covers this socket number; an accepted connection
// beyond it could never be handed over.
bool netCanIndex(int sock);
// Sockets the handle index covers: the soft limit of open files, at most
// NET_INDEX_MAX (netInit lowers a higher soft limit to it).
constexpr uint32_t NET_INDEX_MAX = 1u << 20;
