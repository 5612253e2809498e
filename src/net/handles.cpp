// Handles and their receive queues: the list ordered by socket number behind
// netLock, reading, writing and closing, and the detached handles that tests
// and fuzzers feed by hand.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "net/net.h"
#include "net/net_internal.h"

std::mutex netLock;
NET_HANDLE netHandleHead = {{'S', 'O', 'C', 'K'}, nullptr, -1, 0, {}, nullptr, nullptr,
                            nullptr, {}, {}, 0, 0, false, false, false, false, 0, 0, 0};

// A waiting write gives up after this long in all.
constexpr int NET_WRITE_WAIT_MS = 2000;

bool netHandleValid(const NET_HANDLE* handle) {
    return handle && handle->state < 5 && memcmp(handle->magic, "SOCK", 4) == 0;
}

NET_HANDLE* netNewHandle() {
    NET_HANDLE* handle = new (std::nothrow) NET_HANDLE{};
    if (!handle) netSetPlatformError(10055);
    return handle;
}

void netReleaseHandle(NET_HANDLE* handle) {
    handle->~NET_HANDLE();
    memset(static_cast<void*>(handle), 0, sizeof *handle);
    ::operator delete(static_cast<void*>(handle));
}

void netFreeChunks(NET_CHUNK* chunk) {
    while (chunk) {
        NET_CHUNK* next = chunk->next;
        delete chunk;
        chunk = next;
    }
}

// Unsigned order: a detached handle (sock -1) sorts last.
static bool netSockBelow(int a, int b) { return (unsigned)a < (unsigned)b; }

void netLinkHandle(NET_HANDLE* handle) {
    NET_HANDLE* previous = &netHandleHead;
    while (previous->next && netSockBelow(previous->next->sock, handle->sock))
        previous = previous->next;
    handle->next = previous->next;
    previous->next = handle;
}

NET_HANDLE* netFindHandle(int sock) {
    NET_HANDLE* handle = netHandleHead.next;
    while (handle && handle->next && netSockBelow(handle->sock, sock)) handle = handle->next;
    return handle && handle->sock == sock ? handle : nullptr;
}

NET_HANDLE* netFirstHandle() { return netHandleHead.next; }

bool netClose(NET_HANDLE* handle) {
    if (!netHandleValid(handle)) {
        netSetError("netClose", NET_ERR_ILLEGAL_HANDLE);
        return false;
    }
    std::unique_lock<std::mutex> guard(netLock);
    NET_HANDLE* previous = &netHandleHead;
    while (previous->next && previous->next != handle) previous = previous->next;
    if (!previous->next) {
        // Its socket number may belong to another handle by now: untouched.
        guard.unlock();
        netSetError("netClose", NET_ERR_ILLEGAL_HANDLE);
        return false;
    }
    if (handle->sock >= 0) {
        // Out of the epoll set before the number can be reused.
        netUnwatch(handle);
        close(handle->sock);
    }
    previous->next = handle->next;
    netFreeChunks(handle->recvHead);
    netReleaseHandle(handle);
    return true;
}

// Milliseconds left of a waiting write's budget; 0 when it is spent.
static int netWriteBudgetLeft(uint32_t start) {
    uint32_t spent = netTickCount() - start;
    return spent >= (uint32_t)NET_WRITE_WAIT_MS ? 0 : NET_WRITE_WAIT_MS - (int)spent;
}

// False when the socket did not become writable within the budget.
static bool netWaitWritable(int sock, uint32_t start) {
    for (;;) {
        int left = netWriteBudgetLeft(start);
        if (left == 0) return false;
        pollfd entry{sock, POLLOUT, 0};
        int ready = poll(&entry, 1, left);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the send reports it
    }
}

bool netWrite(NET_HANDLE* handle, const void* bytes, int32_t count, bool wait) {
    if (!netHandleValid(handle)) {
        netSetError("netWrite", NET_ERR_ILLEGAL_HANDLE);
        return false;
    }
    if (handle->closed) {
        netSetError("netWrite", NET_ERR_HANDLE_CLOSED);
        return false;
    }
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    uint32_t start = netTickCount();
    while (count > 0) {
        ssize_t sent = send(handle->sock, next, (size_t)count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait) return false;
            if (netWaitWritable(handle->sock, start)) continue;
            // A peer that stops reading must not hold the main loop.
            netSetPlatformError(10060);
            netSetSocketError(handle);
            handle->closed = true;
            return false;
        }
        if (sent < 0) {
            netSetPlatformErrno(errno);
            netSetSocketError(handle);
            return false;
        }
        next += sent;
        count -= (int32_t)sent;
    }
    return true;
}

int32_t netRead(NET_HANDLE* handle, void* buffer, int32_t maximum) {
    std::lock_guard<std::mutex> guard(netLock);
    if (!netHandleValid(handle)) {
        netSetError("netRead", NET_ERR_ILLEGAL_HANDLE);
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int32_t copied = 0;
    while (maximum > 0 && handle->recvHead) {
        NET_CHUNK* head = handle->recvHead;
        int32_t n = head->length - head->readPos;
        if (n > maximum) n = maximum;
        memcpy(out, head->data + head->readPos, (size_t)n);
        out += n;
        head->readPos += n;
        copied += n;
        maximum -= n;
        if (head->readPos == head->length) {
            handle->recvHead = head->next;
            if (!handle->recvHead) handle->recvTail = nullptr;
            handle->chunkCount--;
            delete head;
        }
    }
    handle->bytesReady -= copied;
    netResumeIfDrained(handle);
    return copied;
}

bool netIsClosed(NET_HANDLE* handle) { return handle->closed; }
NET_ADDRESS* netGetPeerAddress(NET_HANDLE* handle) { return &handle->peerAddress; }
int32_t netBytesReady(NET_HANDLE* handle) { return handle->bytesReady; }

NET_CHUNK* netRoomChunk(NET_HANDLE* handle, bool* fresh) {
    NET_CHUNK* tail = handle->recvTail;
    if (tail && tail->length < NET_CHUNK_SIZE) {
        *fresh = false;
        return tail;
    }
    *fresh = true;
    return new (std::nothrow) NET_CHUNK{};
}

void netCommitChunk(NET_HANDLE* handle, NET_CHUNK* chunk, bool fresh, int32_t count) {
    if (count <= 0) {
        if (fresh) delete chunk;
        return;
    }
    if (fresh) {
        if (handle->recvTail)
            handle->recvTail->next = chunk;
        else
            handle->recvHead = chunk;
        handle->recvTail = chunk;
        handle->chunkCount++;
    }
    chunk->length += count;
    handle->bytesReady += count;
}

NET_HANDLE* netMakeDetachedHandle(const NET_ADDRESS* peer) {
    NET_HANDLE* handle = netNewHandle();
    if (!handle) {
        netSetSocketError(nullptr);
        return nullptr;
    }
    memcpy(handle->magic, "SOCK", 4);
    handle->sock = -1;
    handle->state = NET_STATE_STREAM;
    if (peer) handle->peerAddress = *peer;
    std::lock_guard<std::mutex> guard(netLock);
    netLinkHandle(handle);
    return handle;
}

bool netQueueBytes(NET_HANDLE* handle, const void* bytes, int32_t count) {
    if (!netHandleValid(handle)) {
        netSetError("netQueueBytes", NET_ERR_ILLEGAL_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> guard(netLock);
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        bool fresh = false;
        NET_CHUNK* chunk = netRoomChunk(handle, &fresh);
        if (!chunk) {
            netSetPlatformError(10055);
            netSetSocketError(nullptr);
            return false;
        }
        int32_t n = NET_CHUNK_SIZE - chunk->length;
        if (n > count) n = count;
        memcpy(chunk->data + chunk->length, next, (size_t)n);
        netCommitChunk(handle, chunk, fresh, n);
        next += n;
        count -= n;
    }
    return true;
}
