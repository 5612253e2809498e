// Notices: an owner of many connections (the registration port holds up to
// 8192) learns which of them have something to say, bytes or their end,
// without looking at every one each tick. A handle given a tag is listed
// once by the first such change after the owner last took the list.
//
// The list has a lock of its own, taken last: the event thread notices
// under netLock, the main thread with or without it.
#include <mutex>
#include <vector>

#include "net/handle.h"
#include "net/index.h"
#include "net/net_testing.h"
#include "net/notices.h"

static std::mutex netNoticeLock;
// Null where a listed handle was released since; a handle's notice.place is
// 1 + its index here, 0 while not listed.
static std::vector<NET_HANDLE*> netNoticed;

void netWatchNotices(NET_HANDLE* handle, int32_t tag) {
    std::lock_guard<std::mutex> guard(netNoticeLock);
    handle->notice.tag = tag;
    handle->notice.wanted = true;
}

void netNotice(NET_HANDLE* handle) {
    if (!handle->notice.wanted) return;
    std::lock_guard<std::mutex> guard(netNoticeLock);
    if (handle->notice.place) return;
    netNoticed.push_back(handle);
    handle->notice.place = static_cast<uint32_t>(netNoticed.size());
}

void netDropNotice(NET_HANDLE* handle) {
    if (!handle->notice.wanted) return;
    std::lock_guard<std::mutex> guard(netNoticeLock);
    if (handle->notice.place) netNoticed[handle->notice.place - 1] = nullptr;
    handle->notice.place = 0;
    handle->notice.wanted = false;
}

int netTakeNotices(int32_t* tags, int maximum) {
    std::lock_guard<std::mutex> guard(netNoticeLock);
    int taken = 0;
    size_t at = 0;
    for (; at < netNoticed.size() && taken < maximum; at++) {
        NET_HANDLE* handle = netNoticed[at];
        if (!handle) continue;
        tags[taken++] = handle->notice.tag;
        handle->notice.place = 0;
    }
    // What did not fit stays listed, in order, for the next call.
    size_t kept = 0;
    for (; at < netNoticed.size(); at++) {
        NET_HANDLE* handle = netNoticed[at];
        if (!handle) continue;
        netNoticed[kept++] = handle;
        handle->notice.place = static_cast<uint32_t>(kept);
    }
    netNoticed.resize(kept);
    return taken;
}

void netEndConnection(NET_HANDLE* handle, bool byPeer, int32_t error) {
    int32_t none = -1;
    handle->endError.compare_exchange_strong(none, error);
    if (byPeer) handle->peerClosed = true;
    handle->closed = true;
    netNotice(handle);
}

void netMarkClosed(NET_HANDLE* handle) { netEndConnection(handle, false, 0); }
