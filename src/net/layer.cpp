// The layer's start and stop, on the main thread: the open-file limit, the
// event thread (loop.cpp), the two datagram sockets, the spare descriptors
// (descriptors.cpp), and at the end every handle closed once no other
// thread can touch one.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base.h"
#include "net/clock.h"
#include "net/handle.h"
#include "net/index.h"
#include "net/loop.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "net/watch.h"

bool netInitialised = false;
NET_HANDLE* netDatagramHandles[2];

// To the hard limit, but no further than the handle index reaches.
static void netRaiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY || wanted > NET_INDEX_MAX) wanted = NET_INDEX_MAX;
    if (limit.rlim_cur == wanted) return;
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}



static void netCreateDatagramSocket(uint16_t family) {
    const NET_FAMILY& info = netFamilies[family];
    NET_HANDLE* handle = netNewHandle();
    if (!handle) {
        netSetSocketError(nullptr);
        return;
    }
    handle->sock = socket(info.addressFamily, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          info.datagramProtocol);
    if (handle->sock < 0) {
        netSetPlatformErrno(errno);
        netSetSocketError(nullptr);
        netReleaseHandle(handle);
        return;
    }
    netDatagramHandles[family] = handle;
    int on = 1;
    setsockopt(handle->sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    handle->state = NET_STATE_DATAGRAM;
    memcpy(handle->magic, "SOCK", 4);
    NET_ADDRESS any{};
    any.family = family;
    sockaddr_storage local{};
    netAddrToSockAddr(&any, &local);
    bind(handle->sock, (sockaddr*)&local, family == NET_FAMILY_IP ? sizeof(sockaddr_in) : 16);
    std::lock_guard<std::mutex> guard(netLock);
    netWatch(handle, NET_WATCH_INPUT);
    netLinkHandle(handle);
}

void netInit() {
    if (netInitialised) return;
    netRaiseFileLimit();
    char host[128] = "";
    gethostname(host, 127);
    host[127] = 0;
    if (!netStartEventThread()) {
        netCloseEventFds();
        logMessage("NET: WinSock not found or could not initialize, no network support");
        return;
    }
    logMessage("NET: WinSock v1.1 \"POSIX sockets\", Status: Running, Host: %s", host);
    netCreateDatagramSocket(NET_FAMILY_IPX);
    netCreateDatagramSocket(NET_FAMILY_IP);
    netOpenSpares();
    netInitialised = true;
}


void netShutdown() {
    if (!netInitialised) return;
    logMessage("NET: Closing network system");
    // No other thread may touch a handle once they are freed.
    netStopEventThread();
    netStopResolver();
    {
        std::lock_guard<std::mutex> guard(netLock);
        netEndAllLingering();
    }
    for (NET_HANDLE*& handle : netDatagramHandles) {
        if (handle) netClose(handle);
        handle = nullptr;
    }
    while (netHandleHead.next) netClose(netHandleHead.next);
    netCloseSpares();
    {
        std::lock_guard<std::mutex> guard(netLock);
        netClockClear();
    }
    netCloseEventFds();
    netInitialised = false;
}
