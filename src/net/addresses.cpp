// Addresses: conversion between NET_ADDRESS and socket addresses, their text
// forms, and the host look-ups. A look-up runs on a thread of its own so
// the main thread keeps pumping; only the request still awaited, or one
// started without a wait that still holds its record, may store its
// result, so one given up on is dropped when it ends.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "net/net.h"
#include "net/net_internal.h"
#include "net/net_testing.h"
#include "net/notices.h"

// The platform's IPX socket address (Linux layout).
struct NET_SOCKADDR_IPX {
    uint16_t family;
    uint16_t socket;  // network byte order
    uint8_t net[4];
    uint8_t node[6];
    uint8_t type;
    uint8_t zero;
};
static_assert(sizeof(NET_SOCKADDR_IPX) == 16);

constexpr size_t NET_REPLY_SIZE = 1024;

static NET_ADDRESS netHostResult = {NET_FAMILY_IP, 0, 0, {}, {}, 0};
static char netAddressText[40];
static char netHostReply[NET_REPLY_SIZE];
static uint32_t netReplyAddress;  // network byte order

struct NET_LOOKUP {
    uint32_t id;
    uint16_t message;  // NET_MSG_NAME_LOOKUP or NET_MSG_ADDR_LOOKUP
    char name[NET_REPLY_SIZE];
    sockaddr_in address;
};

// Never destroyed: a look-up thread can outlive everything else, up to the
// process's exit, and must still find its lock.
static std::mutex& netResolverLock = *new std::mutex;
static uint32_t netAwaitedLookup = 0;  // under netResolverLock
static uint32_t netLookupCounter = 0;

// Name look-ups that nobody waits for (netStartHostAddr): each result waits
// in its record until polled. A record with id 0 is free; the late result
// of a request given up finds no record and is dropped.
struct NET_PENDING_LOOKUP {
    uint32_t id;
    bool done;
    uint16_t error;
    uint32_t address;  // network byte order
    uint32_t deadlineMs;
    char name[256];    // of a reverse look-up
};
constexpr int NET_MAX_PENDING_LOOKUPS = 16;
static NET_PENDING_LOOKUP netPendingLookups[NET_MAX_PENDING_LOOKUPS];  // netResolverLock

// ---- conversions and text -----------------------------------------------------

void netAddrToSockAddr(const NET_ADDRESS* address, void* sockAddr16) {
    if (address->family == NET_FAMILY_IP) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(address->port);
        target.sin_addr.s_addr = htonl(address->ip);
        memcpy(sockAddr16, &target, sizeof target);
    } else if (address->family == NET_FAMILY_IPX) {
        NET_SOCKADDR_IPX target{};
        target.family = AF_IPX;
        memcpy(target.net, address->ipxNet, 4);
        memcpy(target.node, address->ipxNode, 6);
        target.socket = htons(address->ipxSocket);
        memcpy(sockAddr16, &target, sizeof target);
    }
}

void netSockAddrToAddr(const void* sockAddr, NET_ADDRESS* address) {
    sa_family_t family;
    memcpy(&family, sockAddr, sizeof family);
    if (family != AF_INET) return;
    sockaddr_in source;
    memcpy(&source, sockAddr, sizeof source);
    address->family = NET_FAMILY_IP;
    address->port = ntohs(source.sin_port);
    address->ip = ntohl(source.sin_addr.s_addr);
}

const char* netAddrToText(const NET_ADDRESS* address, bool withPort) {
    char* out = netAddressText;
    size_t room = sizeof netAddressText;
    if (address->family == NET_FAMILY_IP) {
        int n = snprintf(out, room, "%s", dottedIp(address->ip).text);
        if (withPort) snprintf(out + n, room - (size_t)n, " port %u", address->port);
    } else if (address->family == NET_FAMILY_IPX) {
        const uint8_t* net = address->ipxNet;
        const uint8_t* node = address->ipxNode;
        int n = snprintf(out, room, "%02X%02X%02X%02X:%02X%02X%02X%02X%02X%02X", net[0], net[1],
                         net[2], net[3], node[0], node[1], node[2], node[3], node[4], node[5]);
        if (withPort) snprintf(out + n, room - (size_t)n, " socket %04Xh", address->ipxSocket);
    } else {
        snprintf(out, room, "Unknown network address");
    }
    return netAddressText;
}

// ---- look-ups -----------------------------------------------------------------

static int netResolveName(const char* name, uint32_t* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(name, nullptr, &hints, &found);
    if (result != 0) return netGaiToPlatform(result);
    if (!found) return NET_PLATFORM_NO_ADDRESS;
    *address = ((sockaddr_in*)found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 0;
}

static int netResolveAddress(const sockaddr_in* address, char* name, size_t room) {
    int result = getnameinfo((const sockaddr*)address, sizeof *address, name, (socklen_t)room,
                             nullptr, 0, NI_NAMEREQD);
    if (result == EAI_NONAME) return NET_PLATFORM_HOST_NOT_FOUND;
    return netGaiToPlatform(result);
}

// netResolverLock held; null when the request has no record (any more).
static NET_PENDING_LOOKUP* netFindPending(uint32_t request) {
    if (request == 0) return nullptr;
    for (NET_PENDING_LOOKUP& pending : netPendingLookups)
        if (pending.id == request) return &pending;
    return nullptr;
}

static std::atomic<uint32_t> netLookupDelayMs{0};

void netSetLookupDelay(uint32_t ms) { netLookupDelayMs = ms; }

static void* netLookupThread(void* argument) {
    NET_LOOKUP* lookup = static_cast<NET_LOOKUP*>(argument);
    if (uint32_t delay = netLookupDelayMs.load()) {
        timespec pause{(time_t)(delay / 1000), (long)(delay % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    char name[NET_REPLY_SIZE] = "";
    uint32_t address = 0;
    int error = lookup->message == NET_MSG_NAME_LOOKUP
                    ? netResolveName(lookup->name, &address)
                    : netResolveAddress(&lookup->address, name, sizeof name);
    {
        std::lock_guard<std::mutex> guard(netResolverLock);
        if (netAwaitedLookup == lookup->id) {
            if (lookup->message == NET_MSG_ADDR_LOOKUP)
                memcpy(netHostReply, name, sizeof netHostReply);
            else
                netReplyAddress = address;
            netAwaitedLookup = 0;
            netStoreCompletion(lookup->message, (uint16_t)error);
        } else if (NET_PENDING_LOOKUP* pending = netFindPending(lookup->id)) {
            pending->done = true;
            pending->error = (uint16_t)error;
            pending->address = address;
            snprintf(pending->name, sizeof pending->name, "%s", name);
        }
    }
    delete lookup;
    return nullptr;
}

// A free record for a look-up nobody waits for (netResolverLock held).
static NET_PENDING_LOOKUP* netFreePending() {
    for (NET_PENDING_LOOKUP& pending : netPendingLookups)
        if (pending.id == 0) return &pending;
    return nullptr;
}

// Starts the look-up on a detached thread; 0 (platform error set) if it
// cannot be started, else the request. Unawaited, its result goes to a
// record of its own instead of the completion slot.
static uint32_t netStartLookup(NET_LOOKUP* lookup, bool awaited = true) {
    if (!netInitialised) {
        delete lookup;
        netSetPlatformError(NET_PLATFORM_NOT_STARTED);
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(netResolverLock);
        NET_PENDING_LOOKUP* pending = awaited ? nullptr : netFreePending();
        if (!awaited && !pending) {
            delete lookup;
            netSetPlatformError(NET_PLATFORM_NO_BUFFERS);
            return 0;
        }
        if (++netLookupCounter == 0) netLookupCounter = 1;
        lookup->id = netLookupCounter;
        if (awaited) {
            netAwaitedLookup = lookup->id;
        } else {
            *pending = NET_PENDING_LOOKUP{};
            pending->id = lookup->id;
            const NET_FAMILY& ip = netFamilies[NET_FAMILY_IP];
            pending->deadlineMs =
                monotonicMs() + (lookup->message == NET_MSG_NAME_LOOKUP ? ip.nameLookupMs : ip.addrLookupMs);
        }
    }
    uint32_t id = lookup->id;
    pthread_t thread;
    int result = startThread(&thread, netLookupThread, lookup, true);
    if (result == 0) return id;
    netCancelLookup(id);
    delete lookup;
    netSetPlatformErrno(result == EAGAIN ? ENOMEM : result);
    return 0;
}

void netCancelLookup(uint32_t request) {
    std::lock_guard<std::mutex> guard(netResolverLock);
    if (netAwaitedLookup == request) netAwaitedLookup = 0;
    if (NET_PENDING_LOOKUP* pending = netFindPending(request)) *pending = NET_PENDING_LOOKUP{};
}

void netStopResolver() {
    std::lock_guard<std::mutex> guard(netResolverLock);
    netAwaitedLookup = 0;
    for (NET_PENDING_LOOKUP& pending : netPendingLookups) pending = NET_PENDING_LOOKUP{};
}

// Starts and awaits one look-up; false with the current error recorded.
static bool netLookUp(NET_LOOKUP* lookup, uint32_t timeoutMs) {
    uint16_t message = lookup->message;
    netResetCompletion();
    uint32_t request = netStartLookup(lookup);
    if (request == 0 || !netWaitCompletion(message, timeoutMs, request)) {
        netSetSocketError(nullptr);
        return false;
    }
    return true;
}

static void recordLookUpFailure(int platformError) {
    netSetPlatformError(platformError);
    netSetSocketError(nullptr);
}

// Null, with NET_PLATFORM_NO_BUFFERS recorded, when there is no memory for the request.
static NET_LOOKUP* newLookUp(uint16_t message) {
    NET_LOOKUP* lookup = new (std::nothrow) NET_LOOKUP{};
    if (!lookup) {
        recordLookUpFailure(NET_PLATFORM_NO_BUFFERS);
        return nullptr;
    }
    lookup->message = message;
    return lookup;
}

// A dotted IPv4 address as the look-ups give it: family IP, port 0.
static NET_ADDRESS netDottedAddress(in_addr_t parsed) {
    return NET_ADDRESS{NET_FAMILY_IP, 0, ntohl(parsed), {}, {}, 0};
}

NET_ADDRESS* netGetHostAddr(const char* name) {
    if (!name) {
        netSetError("netGetHostAddr", NET_ERR_ILLEGAL_HOST);
        return nullptr;
    }
    in_addr_t parsed = inet_addr(name);
    if (parsed == INADDR_NONE) {
        if (strlen(name) >= NET_REPLY_SIZE) {
            recordLookUpFailure(NET_PLATFORM_HOST_NOT_FOUND);  // no host has a name that long
            return nullptr;
        }
        NET_LOOKUP* lookup = newLookUp(NET_MSG_NAME_LOOKUP);
        if (!lookup) return nullptr;
        snprintf(lookup->name, sizeof lookup->name, "%s", name);
        if (!netLookUp(lookup, netFamilies[NET_FAMILY_IP].nameLookupMs)) return nullptr;
        parsed = netReplyAddress;
    }
    netHostResult = netDottedAddress(parsed);
    return &netHostResult;
}

int netStartHostAddr(const char* name, NET_ADDRESS* address, uint32_t* request) {
    *request = 0;
    if (!name) {
        netSetError("netStartHostAddr", NET_ERR_ILLEGAL_HOST);
        return -1;
    }
    in_addr_t parsed = inet_addr(name);
    if (parsed != INADDR_NONE) {
        *address = netDottedAddress(parsed);
        return 1;
    }
    if (strlen(name) >= NET_REPLY_SIZE) {
        recordLookUpFailure(NET_PLATFORM_HOST_NOT_FOUND);
        return -1;
    }
    NET_LOOKUP* lookup = newLookUp(NET_MSG_NAME_LOOKUP);
    if (!lookup) return -1;
    snprintf(lookup->name, sizeof lookup->name, "%s", name);
    *request = netStartLookup(lookup, false);
    if (*request != 0) return 0;
    netSetSocketError(nullptr);
    return -1;
}

// The look-up's record once it has ended (1), still running (0), or gone
// with the error recorded (-1).
static int netTakePending(uint32_t request, const char* operation, NET_PENDING_LOOKUP* result) {
    std::unique_lock<std::mutex> guard(netResolverLock);
    NET_PENDING_LOOKUP* pending = netFindPending(request);
    if (!pending) {
        guard.unlock();
        netSetError(operation, NET_ERR_ILLEGAL_HOST);
        return -1;
    }
    *result = *pending;
    bool late = !result->done && (int32_t)(monotonicMs() - result->deadlineMs) >= 0;
    if (!result->done && !late) return 0;
    *pending = NET_PENDING_LOOKUP{};
    guard.unlock();
    if (late || result->error != 0) {
        recordLookUpFailure(late ? NET_PLATFORM_TIMED_OUT : result->error);
        return -1;
    }
    return 1;
}

int netPollHostAddr(uint32_t request, NET_ADDRESS* address) {
    NET_PENDING_LOOKUP result;
    int ended = netTakePending(request, "netPollHostAddr", &result);
    if (ended == 1) *address = netDottedAddress(result.address);
    return ended;
}

int netStartHostName(const NET_ADDRESS* address, uint32_t* request) {
    *request = 0;
    if (!address || address->family != NET_FAMILY_IP) {
        recordLookUpFailure(NET_PLATFORM_NO_FAMILY);
        return -1;
    }
    NET_LOOKUP* lookup = newLookUp(NET_MSG_ADDR_LOOKUP);
    if (!lookup) return -1;
    netAddrToSockAddr(address, &lookup->address);
    *request = netStartLookup(lookup, false);
    if (*request != 0) return 0;
    netSetSocketError(nullptr);
    return -1;
}

int netPollHostName(uint32_t request, char* name, size_t size) {
    NET_PENDING_LOOKUP result;
    int ended = netTakePending(request, "netPollHostName", &result);
    if (ended == 1) snprintf(name, size, "%s", result.name);
    return ended;
}

const char* netGetHostName(const NET_ADDRESS* address) {
    if (!address) return nullptr;
    if (address->family != NET_FAMILY_IP) {
        // No reverse look-up exists for IPX (or an unknown family) here.
        recordLookUpFailure(NET_PLATFORM_NO_FAMILY);
        return nullptr;
    }
    NET_LOOKUP* lookup = newLookUp(NET_MSG_ADDR_LOOKUP);
    if (!lookup) return nullptr;
    netAddrToSockAddr(address, &lookup->address);
    if (!netLookUp(lookup, netFamilies[NET_FAMILY_IP].addrLookupMs)) return nullptr;
    return netHostReply;
}

bool netIsLocalAddress(uint32_t ip, bool loopback) {
    ifaddrs* list = nullptr;
    if (ip == 0 || getifaddrs(&list) != 0) return false;
    bool local = false;
    for (ifaddrs* each = list; each && !local; each = each->ifa_next) {
        if (!each->ifa_addr || each->ifa_addr->sa_family != AF_INET) continue;
        bool isLoopback = (each->ifa_flags & IFF_LOOPBACK) != 0;
        if (isLoopback && !loopback) continue;
        uint32_t own = ntohl(reinterpret_cast<sockaddr_in*>(each->ifa_addr)->sin_addr.s_addr);
        uint32_t mask = 0xFFFFFFFFu;
        if (isLoopback && each->ifa_netmask)
            mask = ntohl(reinterpret_cast<sockaddr_in*>(each->ifa_netmask)->sin_addr.s_addr);
        local = (ip & mask) == (own & mask);
    }
    freeifaddrs(list);
    return local;
}
