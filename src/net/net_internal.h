// What the files of the network layer share that belongs to no one concern:
// the families, address conversion, the current error, the completion slot,
// the reserve of descriptors and the resolver's shutdown. The handle and
// each concern have headers of their own (handle.h and those it includes,
// index.h, handover.h, loop.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "net/net.h"

void netAddrToSockAddr(const NET_ADDRESS* address, void* sockAddr16);
void netSockAddrToAddr(const void* sockAddr, NET_ADDRESS* address);

// Time-outs in milliseconds, by family code.
struct NET_FAMILY {
    const char* name;
    int addressFamily;
    int streamProtocol;
    int datagramProtocol;
    uint32_t nameLookupMs;  // 0: no name look-up for the family
    uint32_t addrLookupMs;
    uint32_t connectMs;
};
extern const NET_FAMILY netFamilies[2];

// ---- the current error ---------------------------------------------------------

// The platform errors the layer records itself, beside those of net.h.
constexpr int32_t NET_PLATFORM_INVALID = 10022;
constexpr int32_t NET_PLATFORM_NO_FAMILY = 10047;
constexpr int32_t NET_PLATFORM_NOT_STARTED = 10093;
constexpr int32_t NET_PLATFORM_HOST_NOT_FOUND = 11001;
constexpr int32_t NET_PLATFORM_NO_ADDRESS = 11004;

constexpr int NET_ERR_ILLEGAL_HANDLE = 22;
constexpr int NET_ERR_HANDLE_CLOSED = 23;
constexpr int NET_ERR_ILLEGAL_HOST = 24;

extern int32_t netErrorCode;

// The platform's current socket error in WinSock numbering (the stand-in
// for WSAGetLastError / WSASetLastError).
int netGetPlatformError();
void netSetPlatformError(int error);
// errno / EAI_* to WinSock numbering.
int netErrnoToPlatform(int err);
int netGaiToPlatform(int eaiError);

void netSetSocketError(NET_HANDLE* handle);
void netSetError(const char* operation, int code);

// ---- the completion slot (wait.cpp) ----------------------------------------------

constexpr uint16_t NET_MSG_ADDR_LOOKUP = 1027;
constexpr uint16_t NET_MSG_NAME_LOOKUP = 1028;
constexpr uint16_t NET_DONE_CONNECT = 1088;

extern bool netInitialised;
extern NET_HANDLE* netDatagramHandles[2];
void netResetCompletion();
// Waits up to timeoutMs of monotonicMs, running the wait hook. request:
// the look-up to cancel on time-out, or 0 for none.
bool netWaitCompletion(uint16_t id, uint32_t timeoutMs, uint32_t request);

// The one completion slot: error first, then the id with release order.
extern std::atomic<uint16_t> netCompletionId;
extern std::atomic<uint16_t> netCompletionError;
void netStoreCompletion(uint16_t id, uint16_t error);

// Send buffer asked for on listeners, inherited by accepted connections.
constexpr int NET_ACCEPT_SNDBUF = 512 * 1024;

// Records errno as the platform error.
void netSetPlatformErrno(int err);
// Records one of the layer's own errors without a log line: for a handle
// whose peer went away, which is no failure of the service.
void netSetErrorQuietly(int code);

// The reserve of descriptors (descriptors.cpp), under netLock but the
// signal. netTakeSpare: a spare to let go for an accept, or -1;
// netCloseSocket closes a socket of the layer, keeping its number as a
// spare while some are missing; netNoteDescriptorsOut: an accept met the
// limit of open files. Missing ones are opened again on the clock.
void netOpenSpares();
void netCloseSpares();
int netTakeSpare();
void netCloseSocket(int sock);
void netNoteDescriptorsOut();

// Ends every look-up still running: their results are dropped.
void netStopResolver();
