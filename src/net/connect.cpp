// Listening and connecting: the family table, listeners that the event
// thread accepts on, and outgoing connections opened with a time-out: either
// waited for, the completion coming back through the event thread, or
// started and then polled by the caller, one look per tick. All on the
// main thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/handle.h"
#include "net/index.h"
#include "net/loop.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "net/net_testing.h"
#include "net/watch.h"

// Linux's IPX numbers; there are no IPX sockets here, so socket() refuses
// the family and the layer runs on IP alone.
const NET_FAMILY netFamilies[2] = {
    {"NET_FAMILY_IPX", AF_IPX, 0, 0, 0, 1000, 500},
    {"NET_FAMILY_IP", AF_INET, 0, 0, 10000, 10000, 10000},
};

static socklen_t netSockAddrLength(uint16_t family) {
    return family == NET_FAMILY_IP ? (socklen_t)sizeof(sockaddr_in) : 16;
}

// The layer must be started and the family one of the two.
static bool netCanMakeSocket(const NET_ADDRESS* address) {
    if (!netInitialised)
        netSetPlatformError(NET_PLATFORM_NOT_STARTED);
    else if (address && (address->family == NET_FAMILY_IP || address->family == NET_FAMILY_IPX))
        return true;
    else
        netSetPlatformError(NET_PLATFORM_NO_FAMILY);
    netSetSocketError(nullptr);
    return false;
}

// Records errno, closes what was made and frees the handle; always null.
static NET_HANDLE* netAbandon(NET_HANDLE* handle, int err) {
    netSetPlatformErrno(err);
    netSetSocketError(handle);
    if (handle->sock >= 0) close(handle->sock);
    netReleaseHandle(handle);
    return nullptr;
}

// A peer that vanishes without a word (power cut, route gone) is noticed
// in about two minutes: probes after a minute of silence, and data or
// probes left unanswered for two minutes end the connection. A live peer
// answers the probes in its kernel, however quiet it is.
constexpr int NET_KEEPALIVE_IDLE_S = 60;
constexpr int NET_KEEPALIVE_INTERVAL_S = 15;
constexpr int NET_KEEPALIVE_PROBES = 4;
constexpr unsigned NET_USER_TIMEOUT_MS = 120000;

// Every stream socket asks for it; the connections a listener accepts
// inherit it.
static void netSetKeepAlive(int sock) {
    int on = 1;
    int idle = NET_KEEPALIVE_IDLE_S;
    int interval = NET_KEEPALIVE_INTERVAL_S;
    int probes = NET_KEEPALIVE_PROBES;
    unsigned timeout = NET_USER_TIMEOUT_MS;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

// A servernet link must see a cut within 45 s: its peer's entries are
// listed for as long as it lasts. Probes go out after 10 s of silence, 5 s
// apart, and the link ends once 20 s pass without an answer. The kernel
// stops probing once data is queued and then counts the 20 s from that
// data's first send, so a message sent just before the probes would have
// ended a quiet link still ends it within 40 s of the cut.
constexpr int NET_PEER_KEEPALIVE_IDLE_S = 10;
constexpr int NET_PEER_KEEPALIVE_INTERVAL_S = 5;
constexpr int NET_PEER_KEEPALIVE_PROBES = 4;
constexpr unsigned NET_PEER_USER_TIMEOUT_MS = 20000;

void netSetPeerLink(NET_HANDLE* handle) {
    {
        std::lock_guard<std::mutex> guard(netLock);
        handle->send.ownBudget = true;
    }
    if (handle->sock < 0) return;
    int idle = NET_PEER_KEEPALIVE_IDLE_S;
    int interval = NET_PEER_KEEPALIVE_INTERVAL_S;
    int probes = NET_PEER_KEEPALIVE_PROBES;
    unsigned timeout = NET_PEER_USER_TIMEOUT_MS;
    setsockopt(handle->sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(handle->sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(handle->sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(handle->sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

static int netStreamSocket(uint16_t family) {
    const NET_FAMILY& info = netFamilies[family];
    int sock = socket(info.addressFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, info.streamProtocol);
    if (sock >= 0) netSetKeepAlive(sock);
    return sock;
}

static bool netListenShared = false;

void netShareNewListeners(bool on) { netListenShared = on; }

bool netShareListener(NET_HANDLE* listener, bool on) {
    if (!netHandleValid(listener) || listener->state != NET_STATE_LISTEN || listener->sock < 0) return false;
    int value = on ? 1 : 0;
    return setsockopt(listener->sock, SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) == 0;
}

static NET_HANDLE* netListen(const NET_ADDRESS* address, NET_HANDLER handler, bool replies) {
    if (!netCanMakeSocket(address)) return nullptr;
    sockaddr_storage local{};
    netAddrToSockAddr(address, &local);
    NET_HANDLE* handle = netNewHandle();
    if (!handle) {
        netSetSocketError(nullptr);
        return nullptr;
    }
    // A predecessor's listener keeps its backlog: no connection is refused.
    int offered = address->family == NET_FAMILY_IP ? netTakeOfferedListener(address->ip, address->port) : -1;
    handle->sock = offered >= 0 ? offered : netStreamSocket(address->family);
    if (handle->sock < 0) return netAbandon(handle, errno);
    int on = 1;
    // A restart binds again over connections left in TIME_WAIT.
    setsockopt(handle->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (netListenShared) setsockopt(handle->sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Accepted connections inherit it: a whole list packet fits without a
    // wait, and accepting costs no call more.
    int sendBuffer = NET_ACCEPT_SNDBUF;
    setsockopt(handle->sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (offered < 0 && bind(handle->sock, (sockaddr*)&local, netSockAddrLength(address->family)) != 0)
        return netAbandon(handle, errno);
    if (offered < 0 && listen(handle->sock, SOMAXCONN) != 0) return netAbandon(handle, errno);
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(handle->sock, (sockaddr*)&bound, &boundLength) == 0 && bound.sin_family == AF_INET)
        handle->localPort = ntohs(bound.sin_port);
    netCountBansOn(handle->localPort);
    handle->state = NET_STATE_LISTEN;
    handle->handler = handler;
    handle->replyPort = replies;
    memcpy(handle->magic, "SOCK", 4);
    std::lock_guard<std::mutex> guard(netLock);
    if (!netWatch(handle, NET_WATCH_INPUT)) {
        netSetPlatformErrno(errno);
        netSetSocketError(nullptr);
        close(handle->sock);
        netReleaseHandle(handle);
        return nullptr;
    }
    netLinkHandle(handle);
    return handle;
}

NET_HANDLE* netListenStream(const NET_ADDRESS* address, NET_HANDLER handler) {
    return netListen(address, handler, false);
}

NET_HANDLE* netListenReplies(const NET_ADDRESS* address, NET_HANDLER handler) {
    return netListen(address, handler, true);
}

// Hands the socket to the event thread, which reports its completion.
static bool netWatchConnect(int sock) {
    std::lock_guard<std::mutex> guard(netLock);
    netConnectSock = sock;
    netConnectWatchId = netNextWatchId();
    epoll_event entry{};
    entry.events = EPOLLOUT;
    entry.data.u64 = ((uint64_t)netConnectWatchId << 32) | (uint32_t)sock;
    if (epoll_ctl(netEpollFd, EPOLL_CTL_ADD, sock, &entry) == 0) return true;
    netSetPlatformErrno(errno);
    netConnectSock = -1;
    netConnectWatchId = 0;
    return false;
}

// Takes the socket back from the event thread if it has not reported yet.
static void netDropConnect(int sock) {
    std::lock_guard<std::mutex> guard(netLock);
    if (netConnectSock != sock) return;
    epoll_ctl(netEpollFd, EPOLL_CTL_DEL, sock, nullptr);
    netConnectSock = -1;
    netConnectWatchId = 0;
}

// Fails the connect with the platform error already recorded.
static NET_HANDLE* netConnectFailed(NET_HANDLE* handle) {
    netSetSocketError(nullptr);
    netDropConnect(handle->sock);
    close(handle->sock);
    netReleaseHandle(handle);
    return nullptr;
}

// A stream socket of the address's family, bound to any local address, its
// connect begun: the handle (not yet linked), or null with the error
// recorded. netConnect resets the completion slot once the socket is made.
static NET_HANDLE* netBeginConnect(const NET_ADDRESS* address, bool resetCompletion) {
    if (!netCanMakeSocket(address)) return nullptr;
    sockaddr_storage remote{};
    netAddrToSockAddr(address, &remote);
    NET_ADDRESS anyLocal{};
    anyLocal.family = address->family;
    sockaddr_storage local{};
    netAddrToSockAddr(&anyLocal, &local);
    socklen_t length = netSockAddrLength(address->family);

    NET_HANDLE* handle = netNewHandle();
    if (!handle) {
        netSetSocketError(nullptr);
        return nullptr;
    }
    memcpy(handle->magic, "SOCK", 4);
    handle->sock = netStreamSocket(address->family);
    if (resetCompletion) netResetCompletion();
    if (handle->sock < 0) return netAbandon(handle, errno);
    if (bind(handle->sock, (sockaddr*)&local, length) != 0) return netAbandon(handle, errno);
    if (connect(handle->sock, (sockaddr*)&remote, length) != 0 && errno != EINPROGRESS)
        return netAbandon(handle, errno);
    return handle;
}

NET_HANDLE* netConnect(const NET_ADDRESS* address) {
    NET_HANDLE* handle = netBeginConnect(address, true);
    if (!handle) return nullptr;
    // Only now: a socket not yet connecting already reads as writable. A
    // connect that ended meanwhile is still reported (level-triggered).
    if (!netWatchConnect(handle->sock)) return netConnectFailed(handle);
    if (!netWaitCompletion(NET_DONE_CONNECT, netFamilies[address->family].connectMs, 0))
        return netConnectFailed(handle);

    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(handle->sock, (sockaddr*)&peer, &peerLength) == 0)
        netSockAddrToAddr(&peer, &handle->peerAddress);
    handle->state = NET_STATE_STREAM;
    handle->outgoing = true;
    std::lock_guard<std::mutex> guard(netLock);
    netLinkHandle(handle);
    // Without input watching no bytes and no end of stream would be seen.
    netWatch(handle, NET_WATCH_INPUT);
    return handle;
}

NET_HANDLE* netConnectStart(const NET_ADDRESS* address) {
    NET_HANDLE* handle = netBeginConnect(address, false);
    if (!handle) return nullptr;
    handle->state = NET_STATE_STREAM;
    handle->outgoing = true;
    handle->connectPending = true;
    handle->connectDeadlineMs = monotonicMs() + netFamilies[address->family].connectMs;
    // Linked, so that netShutdown closes it; not watched until connected.
    std::lock_guard<std::mutex> guard(netLock);
    netLinkHandle(handle);
    return handle;
}

// Ends a started connection with the platform error already recorded.
static int netConnectGiveUp(NET_HANDLE* handle) {
    netSetSocketError(nullptr);
    netClose(handle);
    return -1;
}

int netConnectPoll(NET_HANDLE* handle) {
    if (!netHandleValid(handle) || !handle->connectPending) {
        netSetError("netConnectPoll", NET_ERR_ILLEGAL_HANDLE);
        return -1;
    }
    // Writable (or in error) once the handshake has ended either way.
    pollfd entry{handle->sock, POLLOUT, 0};
    if (poll(&entry, 1, 0) == 0) {
        if ((int32_t)(monotonicMs() - handle->connectDeadlineMs) < 0) return 0;
        netSetPlatformError(NET_PLATFORM_TIMED_OUT);
        return netConnectGiveUp(handle);
    }
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (getsockopt(handle->sock, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) error = errno;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (error == 0 && getpeername(handle->sock, (sockaddr*)&peer, &peerLength) != 0) error = errno;
    if (error != 0) {
        netSetPlatformErrno(error);
        return netConnectGiveUp(handle);
    }
    netSockAddrToAddr(&peer, &handle->peerAddress);
    std::lock_guard<std::mutex> guard(netLock);
    handle->connectPending = false;
    // Without input watching no bytes and no end of stream would be seen.
    netWatch(handle, NET_WATCH_INPUT);
    return 1;
}
