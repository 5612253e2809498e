// The epoll registration of every socket (under netLock, both threads):
// what each is watched for, and input paused for a while, resumed by the
// clock. The event thread's loop (loop.cpp) waits on this epoll set.
#include <sys/epoll.h>

#include <atomic>

#include "base/base.h"
#include "net/clock.h"
#include "net/handle.h"
#include "net/net_internal.h"
#include "net/watch.h"

int netEpollFd = -1;
static uint32_t netWatchCounter = 0;
static std::atomic<bool> netWatching{false};

constexpr int NET_PAUSE_MS = 100;

void netSetWatching(bool watching) { netWatching = watching; }

bool netEventThreadRunning() { return netInitialised && netWatching; }

// The current error belongs to the main thread: a failure here leaves errno
// for a caller on the main thread to record.

uint32_t netNextWatchId() {
    if (++netWatchCounter == 0) netWatchCounter = 1;  // 0 tags the wake-up fd
    return netWatchCounter;
}

uint64_t netEpollTag(uint32_t watchId, int sock) {
    return ((uint64_t)watchId << 32) | (uint32_t)sock;
}

bool netWatch(NET_HANDLE* handle, uint32_t events) {
    if (handle->epollEvents) return true;
    handle->watchId = netNextWatchId();
    epoll_event entry{};
    entry.events = events;
    entry.data.u64 = netEpollTag(handle->watchId, handle->sock);
    if (epoll_ctl(netEpollFd, EPOLL_CTL_ADD, handle->sock, &entry) != 0) return false;
    handle->epollEvents = events;
    return true;
}

static void netStopPause(NET_HANDLE* handle) {
    if (!handle->pausedUntilMs) return;
    handle->pausedUntilMs = 0;
    netClockCancel(handle, NET_CLOCK_PAUSE);
}

void netUnwatch(NET_HANDLE* handle) {
    netStopPause(handle);
    if (!handle->epollEvents) return;
    epoll_ctl(netEpollFd, EPOLL_CTL_DEL, handle->sock, nullptr);
    handle->epollEvents = 0;
    handle->watchId = 0;  // reports still in flight no longer match
}

// No descriptor of ours is ever shared with another process (every socket
// is close-on-exec and nothing forks), so the close is the socket's last
// and the kernel drops its registration; a report already on its way
// carries the old watch id and no longer matches.
void netForgetWatch(NET_HANDLE* handle) {
    netStopPause(handle);
    handle->epollEvents = 0;
    handle->watchId = 0;
}

static uint32_t netWantedEvents(const NET_HANDLE* handle) {
    uint32_t events = 0;
    if (!handle->atEnd && !handle->readPaused && !handle->pausedUntilMs) events |= EPOLLIN;
    // Its end matters more than what it sent before it: reported at once.
    if ((events & EPOLLIN) && handle->latestUnit) events |= EPOLLRDHUP;
    if (handle->send.head) events |= EPOLLOUT;
    return events;
}

void netRewatch(NET_HANDLE* handle) {
    if (handle->sock < 0) return;
    uint32_t wanted = netWantedEvents(handle);
    if (wanted == handle->epollEvents) return;
    if (!wanted) {
        epoll_ctl(netEpollFd, EPOLL_CTL_DEL, handle->sock, nullptr);
        handle->epollEvents = 0;
        handle->watchId = 0;  // reports still in flight no longer match
        return;
    }
    if (!handle->epollEvents) {
        netWatch(handle, wanted);
        return;
    }
    epoll_event entry{};
    entry.events = wanted;
    entry.data.u64 = netEpollTag(handle->watchId, handle->sock);
    if (epoll_ctl(netEpollFd, EPOLL_CTL_MOD, handle->sock, &entry) == 0) handle->epollEvents = wanted;
}

static void netResumePaused(NET_HANDLE* handle) {
    handle->pausedUntilMs = 0;
    netRewatch(handle);
}

// Stops input of a socket for a short while; the clock resumes it.
// Once: a handle paused already stays paused until its first deadline.
void netPauseInput(NET_HANDLE* handle) {
    if (handle->pausedUntilMs) return;
    uint32_t until = monotonicMs() + NET_PAUSE_MS;
    handle->pausedUntilMs = until ? until : 1;
    netClockSet(handle, NET_CLOCK_PAUSE, until, netResumePaused);
    netRewatch(handle);
}
