// Handles and their receive queues: the pool the records come from, the
// chunk cache, reading and closing (main thread), the one way out of the
// layer (both threads, netLock), the event thread's filling of receive
// queues, and the detached handles that tests and fuzzers feed by hand.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "net/handle.h"
#include "net/handover.h"
#include "net/index.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "net/net_testing.h"
#include "net/watch.h"

// Pooled records are marked unusable while free, so the address sanitizer
// still catches a use after netClose.
#if defined(__SANITIZE_ADDRESS__)
#define NET_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NET_HAS_ASAN 1
#endif
#endif
#ifdef NET_HAS_ASAN
#include <sanitizer/asan_interface.h>
#define NET_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define NET_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define NET_POISON(address, size) ((void)(address), (void)(size))
#define NET_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

std::mutex netLock;

// ---- handle pool -----------------------------------------------------------------
// Handles come from large blocks of their own, away from the chunks, so the
// tick's walk over every connection stays in a few pages and freed chunks
// are not pinned between live handles. Blocks are kept for reuse.

constexpr size_t NET_POOL_BLOCK_HANDLES = 2048;  // 256 KB: mapped apart from the heap
constexpr int NET_POOL_MAX_BLOCKS = (int)(NET_INDEX_MAX / NET_POOL_BLOCK_HANDLES) + 8;

static std::mutex netPoolLock;
static NET_HANDLE* netPoolBlocks[NET_POOL_MAX_BLOCKS];
static int netPoolBlockCount = 0;
static NET_HANDLE* netPoolFree = nullptr;  // linked through next

static bool netPoolGrow() {
    if (netPoolBlockCount == NET_POOL_MAX_BLOCKS) return false;
    void* memory = ::operator new(NET_POOL_BLOCK_HANDLES * sizeof(NET_HANDLE),
                                  std::align_val_t(alignof(NET_HANDLE)), std::nothrow);
    if (!memory) return false;
    NET_HANDLE* block = static_cast<NET_HANDLE*>(memory);
    netPoolBlocks[netPoolBlockCount++] = block;
    // Handed out from the block's start, so live handles stay close together.
    for (size_t i = NET_POOL_BLOCK_HANDLES; i-- > 0;) {
        NET_HANDLE* handle = new (&block[i]) NET_HANDLE{};
        handle->next = netPoolFree;
        netPoolFree = handle;
        NET_POISON(handle, sizeof *handle);
    }
    return true;
}

bool netHandleValid(const NET_HANDLE* handle) {
    return handle && handle->state < NET_STATE_LINGER && memcmp(handle->magic, "SOCK", 4) == 0;
}

NET_HANDLE* netNewHandle() {
    std::lock_guard<std::mutex> guard(netPoolLock);
    if (!netPoolFree && !netPoolGrow()) {
        netSetPlatformError(NET_PLATFORM_NO_BUFFERS);
        return nullptr;
    }
    NET_HANDLE* handle = netPoolFree;
    NET_UNPOISON(handle, sizeof *handle);
    netPoolFree = handle->next;
    handle->next = nullptr;
    return handle;
}

void netReleaseHandle(NET_HANDLE* handle) {
    handle->~NET_HANDLE();
    NET_HANDLE* fresh = new (handle) NET_HANDLE{};  // zero-filled: its magic is gone
    std::lock_guard<std::mutex> guard(netPoolLock);
    fresh->next = netPoolFree;
    netPoolFree = fresh;
    NET_POISON(fresh, sizeof *fresh);
}

// ---- chunks ------------------------------------------------------------------------
// A few freed chunks are kept for the next receive; the rest go back to the
// heap, which is trimmed after many frees so a burst of traffic does not
// leave its peak resident for good. All under netLock.

constexpr int NET_CHUNK_CACHE_MAX = 64;
constexpr int NET_FREES_PER_TRIM = 1024;

static NET_CHUNK* netChunkCache = nullptr;
static int netChunkCacheCount = 0;
static int netFreesSinceTrim = 0;

NET_CHUNK* netNewChunk() {
    NET_CHUNK* chunk = netChunkCache;
    if (chunk) {
        NET_UNPOISON(chunk->data, sizeof chunk->data);
        netChunkCache = chunk->next;
        netChunkCacheCount--;
    } else {
        chunk = static_cast<NET_CHUNK*>(malloc(sizeof(NET_CHUNK)));
        if (!chunk) return nullptr;
    }
    // The data need not be cleared: only the first length bytes are read.
    chunk->next = nullptr;
    chunk->length = 0;
    chunk->readPos = 0;
    chunk->file = 0;
    return chunk;
}

static void netReleaseChunk(NET_CHUNK* chunk) {
    if (netChunkCacheCount < NET_CHUNK_CACHE_MAX) {
        chunk->next = netChunkCache;
        netChunkCache = chunk;
        netChunkCacheCount++;
        NET_POISON(chunk->data, sizeof chunk->data);  // the link stays readable for leak checks
        return;
    }
    free(chunk);
    if (++netFreesSinceTrim >= NET_FREES_PER_TRIM) {
        netFreesSinceTrim = 0;
        malloc_trim(0);
    }
}

void netFreeChunks(NET_CHUNK* chunk) {
    while (chunk) {
        NET_CHUNK* next = chunk->next;
        netReleaseChunk(chunk);
        chunk = next;
    }
}

// Each concern forgets the handle in this order, whatever ends it (its
// owner's close, a lingering close, the layer's stop): where it is being
// handed over, its place in admission, its send queue and lingering, its
// notice, its watch, its descriptor; then the list and the record.
void netDetach(NET_HANDLE* handle, bool reset) {
    netForgetHandle(handle);
    netForgetAdmission(handle, netForgetAccepted(handle));
    netDropSendQueue(handle);
    netForgetLinger(handle);
    netDropNotice(handle);
    if (handle->sock >= 0) {
        netForgetWatch(handle);
        if (reset) {
            linger hard{1, 0};
            setsockopt(handle->sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        netCloseSocket(handle->sock);
    }
    netUnlinkHandle(handle);
    netDropReceiveQueue(handle);
    netReleaseHandle(handle);
}

// Chunks in every receive queue, and the handles paused for that (netLock).
static int32_t netReceiveChunks = 0;
static int32_t netCrowdPausedCount = 0;
static int32_t netReceiveLimitChunks = NET_RECEIVE_TOTAL_CHUNKS;

bool netClose(NET_HANDLE* handle) {
    if (!netHandleValid(handle)) {
        netSetError("netClose", NET_ERR_ILLEGAL_HANDLE);
        return false;
    }
    std::unique_lock<std::mutex> guard(netLock);
    netForgetHandle(handle);
    if (!handle->previous) {
        // Its socket number may belong to another handle by now: untouched.
        guard.unlock();
        netSetError("netClose", NET_ERR_ILLEGAL_HANDLE);
        return false;
    }
    // The reply is sent on, and the client's input read to its end, after
    // its handler is done with the connection.
    if (netMustLinger(handle)) {
        netStartLinger(handle);
        return true;
    }
    netDetach(handle, handle->send.resetOnClose);
    return true;
}

int32_t netRead(NET_HANDLE* handle, void* buffer, int32_t maximum) {
    std::unique_lock<std::mutex> guard(netLock);
    if (!netHandleValid(handle)) {
        guard.unlock();  // the failure is logged, never under the lock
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
            netReceiveChunks--;
            netReleaseChunk(head);
        }
    }
    handle->bytesReady -= copied;
    netResumeIfDrained(handle);
    return copied;
}

bool netIsClosed(NET_HANDLE* handle) { return handle->closed; }

int32_t netEndError(NET_HANDLE* handle) { return handle->endError.load(); }
NET_ADDRESS* netGetPeerAddress(NET_HANDLE* handle) { return &handle->peerAddress; }
int32_t netBytesReady(NET_HANDLE* handle) { return handle->bytesReady; }


void netSetReceiveLimit(size_t bytes) {
    std::lock_guard<std::mutex> guard(netLock);
    netReceiveLimitChunks = bytes ? (int32_t)(bytes / NET_CHUNK_SIZE) : NET_RECEIVE_TOTAL_CHUNKS;
}

bool netReceiveCrowded(const NET_HANDLE* handle) {
    return handle->chunkCount > 0 && netReceiveChunks >= netReceiveLimitChunks;
}

// The crowd-paused ones go on once their own queue is read or there is room.
// One of netKeepLatest never waits: it drops its oldest instead.
void netResumeIfDrained(NET_HANDLE* handle) {
    if (!handle->readPaused) return;
    if (!handle->latestUnit && handle->chunkCount >= NET_MAX_QUEUED_CHUNKS) return;
    if (handle->crowdPaused) {
        if (!handle->latestUnit && netReceiveCrowded(handle)) return;
        handle->crowdPaused = false;
        netCrowdPausedCount--;
    }
    handle->readPaused = false;
    netRewatch(handle);
}

void netPauseCrowded(NET_HANDLE* handle) {
    if (!handle->crowdPaused) netCrowdPausedCount++;
    handle->crowdPaused = true;
    handle->readPaused = true;
    netRewatch(handle);
}

void netResumeCrowded() {
    if (netCrowdPausedCount == 0 || netReceiveChunks >= netReceiveLimitChunks) return;
    for (NET_HANDLE* handle = netHandleHead.next; handle && netCrowdPausedCount > 0; handle = handle->next)
        if (handle->crowdPaused) netResumeIfDrained(handle);
}

void netKeepLatest(NET_HANDLE* handle, int32_t unit) {
    if (!netHandleValid(handle) || unit <= 0 || unit > 255) return;
    std::lock_guard<std::mutex> guard(netLock);
    handle->latestUnit = (uint8_t)unit;
    netResumeIfDrained(handle);
    netRewatch(handle);
}

// Drops up to count bytes from the head, whole units only; how many went.
static int32_t netDropHead(NET_HANDLE* handle, int32_t count) {
    int32_t unit = handle->latestUnit ? handle->latestUnit : 1;
    count -= count % unit;
    int32_t dropped = 0;
    while (dropped < count && handle->recvHead) {
        NET_CHUNK* head = handle->recvHead;
        int32_t n = std::min(head->length - head->readPos, count - dropped);
        head->readPos += n;
        dropped += n;
        if (head->readPos < head->length) break;
        handle->recvHead = head->next;
        if (!handle->recvHead) handle->recvTail = nullptr;
        handle->chunkCount--;
        netReceiveChunks--;
        netReleaseChunk(head);
    }
    handle->bytesReady -= dropped;
    return dropped;
}

void netDropQueued(NET_HANDLE* handle) {
    netDropReceiveQueue(handle);
    handle->bytesReady = 0;
}

int32_t netSkipTo(NET_HANDLE* handle, int32_t keep) {
    std::lock_guard<std::mutex> guard(netLock);
    if (!netHandleValid(handle) || handle->bytesReady <= keep) return 0;
    int32_t dropped = netDropHead(handle, handle->bytesReady - keep);
    netResumeIfDrained(handle);
    return dropped;
}

void netDropReceiveQueue(NET_HANDLE* handle) {
    netFreeChunks(handle->recvHead);
    netReceiveChunks -= handle->chunkCount;
    handle->recvHead = handle->recvTail = nullptr;
    handle->chunkCount = 0;
    if (handle->crowdPaused) netCrowdPausedCount--;
    handle->crowdPaused = false;
}

NET_CHUNK* netRoomChunk(NET_HANDLE* handle, bool* fresh) {
    NET_CHUNK* tail = handle->recvTail;
    if (tail && tail->length < NET_CHUNK_SIZE) {
        *fresh = false;
        return tail;
    }
    *fresh = true;
    return netNewChunk();
}

void netCommitChunk(NET_HANDLE* handle, NET_CHUNK* chunk, bool fresh, int32_t count) {
    if (count <= 0) {
        if (fresh) netReleaseChunk(chunk);
        return;
    }
    if (fresh) {
        if (handle->recvTail)
            handle->recvTail->next = chunk;
        else
            handle->recvHead = chunk;
        handle->recvTail = chunk;
        handle->chunkCount++;
        netReceiveChunks++;
    }
    chunk->length += count;
    handle->bytesReady += count;
    handle->heardFrom = true;
    netNotice(handle);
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
            netSetPlatformError(NET_PLATFORM_NO_BUFFERS);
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
