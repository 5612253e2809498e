// Handing the layer's sockets to a successor program and adopting them
// there. The main thread runs all of it; the event thread only waits at
// netEventGate while a hand-over copies what the handles hold. A handed
// socket is never shut down or reset here: the other program holds it.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/base.h"
#include "net/handle.h"
#include "net/handover.h"
#include "net/index.h"
#include "net/loop.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "net/net_testing.h"
#include "net/watch.h"

// ---- pausing the event thread ------------------------------------------------------

static std::mutex netGateLock;
static std::condition_variable netGateChanged;
// Both flags are read and written only under netGateLock. The one condition variable carries news
// both ways: the event thread has stopped, and it may go on.
static bool netPauseWanted = false;
static bool netPausedNow = false;

// Costs the event thread one lock and one test when no pause is wanted. Otherwise it reports
// itself stopped and sleeps until the flag is cleared.
void netEventGate() {
    std::unique_lock<std::mutex> guard(netGateLock);
    if (!netPauseWanted) return;
    netPausedNow = true;
    netGateChanged.notify_all();
    // The wait gives up netGateLock while it sleeps, which lets netPauseEvents see netPausedNow.
    // The predicate sends a spurious wake-up back to sleep.
    netGateChanged.wait(guard, [] { return !netPauseWanted; });
    netPausedNow = false;
}

// Returns only once the event thread stands in the gate. With no event thread nobody would set
// netPausedNow and the wait would never end, hence the early return.
void netPauseEvents() {
    if (!netEventThreadRunning()) return;
    std::unique_lock<std::mutex> guard(netGateLock);
    // Set before the wake-up, so that the woken thread finds it at the gate.
    netPauseWanted = true;
    netWakeEventThread();
    netGateChanged.wait(guard, [] { return netPausedNow; });
}

// Does not wait for the event thread to leave. If a new pause comes before it has woken,
// netPausedNow is still true and still right: the thread finds the flag set again and sleeps on.
void netResumeEvents() {
    std::lock_guard<std::mutex> guard(netGateLock);
    netPauseWanted = false;
    netGateChanged.notify_all();
}

// ---- giving handles up -------------------------------------------------------------

static void netCopyReceived(const NET_HANDLE* handle, std::string* out) {
    // Bytes before readPos are already consumed: a chunk of length 100 with readPos 30 gives its
    // last 70. The queue itself is left as it was.
    for (const NET_CHUNK* chunk = handle->recvHead; chunk; chunk = chunk->next)
        out->append(reinterpret_cast<const char*>(chunk->data + chunk->readPos),
                    static_cast<size_t>(chunk->length - chunk->readPos));
}

// A piece that sends a file is copied from the file.
static bool netCopyUnsent(const NET_HANDLE* handle, std::string* out) {
    for (const NET_CHUNK* chunk = handle->send.head; chunk; chunk = chunk->next) {
        size_t count = static_cast<size_t>(chunk->length - chunk->readPos);
        if (!chunk->file) {
            out->append(reinterpret_cast<const char*>(chunk->data + chunk->readPos), count);
            continue;
        }
        size_t at = out->size();
        out->resize(at + count);
        // For a file piece readPos and length are offsets in the file: 400 and 1000 read 600 bytes
        // from offset 400. A short read fails the whole copy, since a gap would corrupt the
        // stream.
        if (pread(chunk->file, out->data() + at, count, chunk->readPos) != static_cast<ssize_t>(count)) return false;
    }
    return true;
}

// Copies only: the handle keeps its socket and both queues. On false the contents of out are not
// to be used, as a file piece may have failed halfway. Takes netLock, a plain mutex, so the caller
// must not hold it.
bool netExportHandle(NET_HANDLE* handle, NET_EXPORT* out) {
    std::lock_guard<std::mutex> guard(netLock);
    if (!netHandleValid(handle) || handle->sock < 0 || handle->state != NET_STATE_STREAM) return false;
    out->sock = handle->sock;
    out->unread.clear();
    out->unsent.clear();
    netCopyReceived(handle, &out->unread);
    return netCopyUnsent(handle, &out->unsent);
}

int netConnectionSocket(NET_HANDLE* handle) {
    std::lock_guard<std::mutex> guard(netLock);
    if (!netHandleValid(handle) || handle->sock < 0 || handle->state != NET_STATE_STREAM) return -1;
    return handle->sock;
}

int netListenerSocket(NET_HANDLE* listener) {
    std::lock_guard<std::mutex> guard(netLock);
    if (!netHandleValid(listener) || listener->state != NET_STATE_LISTEN) return -1;
    return listener->sock;
}

// Its epoll registration is taken out by hand: the close here is not the
// socket's last, so the kernel would keep it.
void netForsake(NET_HANDLE* handle) {
    if (!netHandleValid(handle)) return;
    std::lock_guard<std::mutex> guard(netLock);
    // Goes before the detach, because epoll can remove a descriptor only while it is open.
    netUnwatch(handle);
    netDetach(handle, false);
}

int netFinishingCount() {
    std::lock_guard<std::mutex> guard(netLock);
    int count = 0;
    for (NET_HANDLE* handle = netFirstHandle(); handle; handle = handle->next)
        if (handle->state == NET_STATE_LINGER) count++;
    return count;
}

// ---- adopting ------------------------------------------------------------------------

static bool netSocketIs(int sock, int option, int wanted) {
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(sock, SOL_SOCKET, option, &value, &length) == 0 && value == wanted;
}

static bool netLocalEnd(int sock, sockaddr_in* local) {
    socklen_t length = sizeof *local;
    return getsockname(sock, reinterpret_cast<sockaddr*>(local), &length) == 0 && local->sin_family == AF_INET;
}

// A socket without a peer fails at getpeername, before anything is written to the handle.
static bool netFillAdopted(NET_HANDLE* handle, int sock, bool outgoing) {
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof remote;
    if (!netLocalEnd(sock, &local) || getpeername(sock, reinterpret_cast<sockaddr*>(&remote), &length) != 0)
        return false;
    memcpy(handle->magic, "SOCK", 4);
    handle->sock = sock;
    handle->state = NET_STATE_STREAM;
    handle->outgoing = outgoing;
    handle->localPort = ntohs(local.sin_port);
    netSockAddrToAddr(&remote, &handle->peerAddress);
    return true;
}

// Builds the handle in the order the stream needs: the predecessor's unread bytes are queued
// before input is watched, so newly arriving bytes land behind them. Null means not adopted.
NET_HANDLE* netAdoptConnection(int sock, bool outgoing, bool peerLink, const std::string& unread,
                               const std::string& unsent) {
    if (!netSocketIs(sock, SO_TYPE, SOCK_STREAM) || !netSocketIs(sock, SO_ACCEPTCONN, 0)) return nullptr;
    NET_HANDLE* handle = netNewHandle();
    if (!handle) return nullptr;
    if (!netFillAdopted(handle, sock, outgoing) || !netCanIndex(sock)) {
        netReleaseHandle(handle);
        return nullptr;
    }
    if (!unread.empty() && !netQueueBytes(handle, unread.data(), static_cast<int32_t>(unread.size()))) {
        netReleaseHandle(handle);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(netLock);
    // Set before the unsent bytes are queued, so that they are queued under it.
    handle->send.ownBudget = peerLink;
    netLinkHandle(handle);
    bool queued = unsent.empty() ||
                  netQueueSend(handle, reinterpret_cast<const uint8_t*>(unsent.data()), static_cast<int32_t>(unsent.size()));
    // The handle is linked by now and may hold bytes in both queues, so undoing takes more steps
    // than the failures above.
    if (!queued || !netWatch(handle, NET_WATCH_INPUT)) {
        netUnlinkHandle(handle);
        netDropReceiveQueue(handle);
        netDropSendQueue(handle);
        netReleaseHandle(handle);
        return nullptr;
    }
    handle->send.written = unsent.size();
    netRewatch(handle);
    return handle;
}

// ---- offered listeners -------------------------------------------------------------------

static std::vector<int> netOffered;

// On true the list holds the socket until it is taken or dropped; on false it stays with the
// caller.
bool netOfferListener(int sock) {
    sockaddr_in local{};
    if (!netSocketIs(sock, SO_TYPE, SOCK_STREAM) || !netSocketIs(sock, SO_ACCEPTCONN, 1) || !netLocalEnd(sock, &local))
        return false;
    netOffered.push_back(sock);
    return true;
}

int netTakeOfferedListener(uint32_t ip, uint16_t port) {
    for (size_t i = 0; i < netOffered.size(); i++) {
        sockaddr_in local{};
        if (!netLocalEnd(netOffered[i], &local)) continue;
        if (ntohl(local.sin_addr.s_addr) != ip || ntohs(local.sin_port) != port) continue;
        int sock = netOffered[i];
        // Out of the list before it is returned, so netDropOfferedListeners cannot close a socket
        // the caller now owns.
        netOffered.erase(netOffered.begin() + static_cast<long>(i));
        return sock;
    }
    return -1;
}

// Belongs after the listeners are opened: whatever netListen has not taken by then is closed, and
// later ones get a fresh socket.
int netDropOfferedListeners() {
    int count = static_cast<int>(netOffered.size());
    for (int sock : netOffered) close(sock);
    netOffered.clear();
    return count;
}
