// Placeholder until the network layer lands.
#include "net/net.h"
// Answers the network calls without touching a socket: calls that would open, find or make a
// handle give null, and transfers report failure. The few accessors that read a handle do work, on
// whatever record the caller passes in.
std::mutex netLock;
int32_t netErrorCode;
const char* netErrorText;
bool netInitialised;
NET_HANDLE* netDatagramHandles[2];
const NET_FAMILY netFamilies[2] = {};
bool netClose(NET_HANDLE*) { return false; }
bool netWrite(NET_HANDLE*, const void*, int32_t, bool) { return false; }
// Gives -1 rather than 0, so a caller can tell failure from a read of no bytes.
int32_t netRead(NET_HANDLE*, void*, int32_t) { return -1; }
bool netIsClosed(NET_HANDLE* h) { return h->closed; }
// Points into the handle itself, so the result is valid only as long as the handle; a null handle
// must not be passed.
NET_ADDRESS* netGetPeerAddress(NET_HANDLE* h) { return &h->peerAddress; }
int32_t netBytesReady(NET_HANDLE* h) { return h->bytesReady; }
void netFreeChunks(NET_CHUNK*) {}
void netLinkHandle(NET_HANDLE*) {}
NET_HANDLE* netFindHandle(int) { return nullptr; }
NET_HANDLE* netFirstHandle() { return nullptr; }
NET_HANDLE* netListenStream(const NET_ADDRESS*, NET_HANDLER) { return nullptr; }
NET_HANDLE* netConnect(const NET_ADDRESS*) { return nullptr; }
void netAddrToSockAddr(const NET_ADDRESS*, void*) {}
// Leaves the output address untouched, so the caller must have initialised it.
void netSockAddrToAddr(const void*, NET_ADDRESS*) {}
const char* netAddrToText(const NET_ADDRESS*, bool) { return ""; }
NET_ADDRESS* netGetHostAddr(const char*) { return nullptr; }
const char* netGetHostName(const NET_ADDRESS*) { return nullptr; }
int netGetPlatformError() { return 0; }
void netSetPlatformError(int) {}
int netErrnoToPlatform(int e) { return e; }
int netGaiToPlatform(int e) { return e; }
void netSetSocketError(NET_HANDLE*) {}
void netSetError(const char*, int) {}
const char* netGetErrorText() { return netErrorText; }
void netInit() {}
void netShutdown() {}
void netPollAccepts() {}
void netResetCompletion() {}
bool netWaitCompletion(uint16_t, uint32_t, uint32_t) { return false; }
// Time stands still here: the difference of two readings is 0, so a loop waiting for it to grow
// would not end.
uint32_t netTickCount() { return 0; }
NET_HANDLE* netMakeDetachedHandle(const NET_ADDRESS*) { return nullptr; }
bool netQueueBytes(NET_HANDLE*, const void*, int32_t) { return false; }
