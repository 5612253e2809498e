// Writing and send queues. The main thread writes (netWrite, netSendFile)
// straight to the socket while its queue is empty; what the socket does not
// take waits in the handle's queue, in order, as copied chunks or as pieces
// of a shared file in memory, and the event thread sends it on when the
// socket can take more.
// The memory the queues hold is bounded per connection and in total. A
// handle closed with bytes still queued lingers (linger.cpp), out of its
// owner's reach, until they are sent or its deadline passes.
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/base.h"
#include "net/handle.h"
#include "net/index.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "net/net_testing.h"
#include "net/sendqueue.h"
#include "net/watch.h"

// What one report sends at most, so one fast reader cannot starve the
// others; a slow one costs a report only when its socket has room.
constexpr int NET_SEND_BURST_CHUNKS = 8;
constexpr int32_t NET_SEND_BURST_BYTES = NET_SEND_BURST_CHUNKS * NET_CHUNK_SIZE;
// Files of netMakeSendFile alive at once: the owner's and those that
// queued sends still hold.
constexpr int NET_SEND_FILES_MAX = 16;
// Queue memory is counted in whole chunks, the unit it is allocated in.
constexpr size_t NET_PIECE_MEMORY = sizeof(NET_CHUNK);

struct NET_SEND_FILE {
    bool inUse;
    bool owned;      // not yet given up by netDropSendFile
    int fd;
    int32_t length;
    int32_t pieces;  // queue pieces that send from it
};

// All under netLock.
static NET_SEND_FILE netSendFiles[NET_SEND_FILES_MAX];
static size_t netSendMemory = 0;
static size_t netSendLimitEach = NET_SEND_QUEUE_MAX;
static size_t netSendLimitTotal = NET_SEND_TOTAL_MAX;

// ---- shared files --------------------------------------------------------------

static NET_SEND_FILE* netFindSendFile(int fd) {
    for (NET_SEND_FILE& file : netSendFiles)
        if (file.inUse && file.fd == fd) return &file;
    return nullptr;
}

static void netReleaseFileIfUnused(NET_SEND_FILE* file) {
    if (file->owned || file->pieces > 0) return;
    close(file->fd);
    *file = NET_SEND_FILE{};
}

int netMakeSendFile(const void* bytes, int32_t count) {
    int fd = memfd_create("qrserve-send", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    for (int32_t left = count; left > 0;) {
        ssize_t written = write(fd, next, (size_t)left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            close(fd);
            return -1;
        }
        next += written;
        left -= (int32_t)written;
    }
    std::lock_guard<std::mutex> guard(netLock);
    for (NET_SEND_FILE& file : netSendFiles) {
        if (file.inUse) continue;
        file = NET_SEND_FILE{true, true, fd, count, 0};
        return fd;
    }
    close(fd);  // every slot held by queued sends: the caller copies instead
    return -1;
}

void netDropSendFile(int fd) {
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(netLock);
    NET_SEND_FILE* file = netFindSendFile(fd);
    if (!file) return;
    file->owned = false;
    netReleaseFileIfUnused(file);
}

// ---- the queue ------------------------------------------------------------------

// A reply's socket is sized to hold much of its answer, but a kernel short
// of TCP memory takes only a few packets of it: the queue then holds what
// the socket would have, on top of its own bound, so a genuine client's
// answer is queued whole rather than cut.
static size_t netReplyAllowance(const NET_HANDLE* handle) {
    int size = 0;
    socklen_t length = sizeof size;
    if (!handle->replyPort || handle->sock < 0) return 0;
    return getsockopt(handle->sock, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 && size > 0 ? (size_t)size : 0;
}

static bool netWithinLimits(const NET_HANDLE* handle, int chunks, size_t pinned) {
    size_t more = (size_t)chunks * NET_PIECE_MEMORY;
    size_t queued = (size_t)(handle->send.chunks + chunks) * NET_PIECE_MEMORY;
    if (handle->send.ownBudget) return queued <= NET_PEER_SEND_QUEUE_MAX;
    if (netSendMemory + more + pinned > netSendLimitTotal) return false;
    return queued <= netSendLimitEach || queued <= netSendLimitEach + netReplyAllowance(handle);
}

static void netAppendPiece(NET_HANDLE* handle, NET_CHUNK* piece) {
    if (handle->send.tail)
        handle->send.tail->next = piece;
    else
        handle->send.head = piece;
    handle->send.tail = piece;
    handle->send.chunks++;
    netSendMemory += NET_PIECE_MEMORY;
}

static void netPopPiece(NET_HANDLE* handle) {
    NET_CHUNK* piece = handle->send.head;
    handle->send.head = piece->next;
    if (!handle->send.head) handle->send.tail = nullptr;
    handle->send.chunks--;
    netSendMemory -= NET_PIECE_MEMORY;
    if (piece->file) {
        NET_SEND_FILE* file = &netSendFiles[piece->file - 1];
        if (--file->pieces == 0) netSendMemory -= (size_t)file->length;
        netReleaseFileIfUnused(file);
    }
    piece->file = 0;
    piece->next = nullptr;
    netFreeChunks(piece);
}

void netDropSendQueue(NET_HANDLE* handle) {
    while (handle->send.head) netPopPiece(handle);
    handle->send.bytes.store(0, std::memory_order_release);
}

// A write the queue cannot hold takes the connection down, as a failed
// write does; the client gets a reset rather than a cut reply that would
// look whole.
static bool netRefuseQueue(NET_HANDLE* handle) {
    netSetPlatformError(NET_PLATFORM_NO_BUFFERS);
    netDropSendQueue(handle);
    handle->send.resetOnClose = true;
    netEndConnection(handle, false, NET_PLATFORM_NO_BUFFERS);
    netRewatch(handle);
    return false;
}

bool netQueueSend(NET_HANDLE* handle, const uint8_t* bytes, int32_t count) {
    NET_CHUNK* tail = handle->send.tail;
    int32_t room = tail && !tail->file ? NET_CHUNK_SIZE - tail->length : 0;
    int chunks = count > room ? (count - room + NET_CHUNK_SIZE - 1) / NET_CHUNK_SIZE : 0;
    bool wasEmpty = !handle->send.head;
    if (!netWithinLimits(handle, chunks, 0)) return netRefuseQueue(handle);
    while (count > 0) {
        if (room == 0) {
            NET_CHUNK* piece = netNewChunk();
            if (!piece) return netRefuseQueue(handle);
            netAppendPiece(handle, piece);
            tail = piece;
            room = NET_CHUNK_SIZE;
        }
        int32_t n = std::min(room, count);
        memcpy(tail->data + tail->length, bytes, (size_t)n);
        tail->length += n;
        handle->send.bytes.fetch_add(n, std::memory_order_relaxed);
        bytes += n;
        count -= n;
        room -= n;
    }
    if (wasEmpty) netRewatch(handle);
    return true;
}

bool netQueueSendFile(NET_HANDLE* handle, int fd, int32_t from, int32_t to) {
    NET_SEND_FILE* file = netFindSendFile(fd);
    if (!file || to > file->length) {
        netSetPlatformError(NET_PLATFORM_INVALID);  // not a file of netMakeSendFile
        return false;
    }
    size_t pinned = file->pieces == 0 ? (size_t)file->length : 0;
    if (!netWithinLimits(handle, 1, pinned)) return netRefuseQueue(handle);
    NET_CHUNK* piece = netNewChunk();
    if (!piece) return netRefuseQueue(handle);
    bool wasEmpty = !handle->send.head;
    piece->file = (int32_t)(file - netSendFiles) + 1;
    piece->readPos = from;
    piece->length = to;
    netSendMemory += pinned;
    file->pieces++;
    netAppendPiece(handle, piece);
    handle->send.bytes.fetch_add(to - from, std::memory_order_relaxed);
    if (wasEmpty) netRewatch(handle);
    return true;
}

// ---- writing, on the main thread ----------------------------------------------------

static bool netSendable(NET_HANDLE* handle, const char* operation) {
    if (!netHandleValid(handle)) {
        netSetError(operation, NET_ERR_ILLEGAL_HANDLE);
        return false;
    }
    if (!handle->closed) return true;
    // A client that left before it was answered is no failure of ours: a
    // flood of them must not flood the log.
    if (handle->peerClosed)
        netSetErrorQuietly(NET_ERR_HANDLE_CLOSED);
    else
        netSetError(operation, NET_ERR_HANDLE_CLOSED);
    return false;
}

// The end of a write that the socket did not take whole: queued with wait,
// else a failure that leaves the current error as it was.
static bool netQueueRest(NET_HANDLE* handle, const uint8_t* bytes, int32_t count, bool wait) {
    if (!wait) return false;
    std::unique_lock<std::mutex> guard(netLock);
    if (netQueueSend(handle, bytes, count)) return true;
    guard.unlock();
    netSetSocketError(handle);
    return false;
}

// True when every byte went to the socket; false with *sent the bytes that
// did when it would block, or with the error recorded (*sent = -1).
static bool netSendNow(NET_HANDLE* handle, const uint8_t* bytes, int32_t count, int32_t* sent) {
    *sent = 0;
    while (*sent < count) {
        ssize_t took = send(handle->sock, bytes + *sent, (size_t)(count - *sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (took < 0 && errno == EINTR) continue;
        if (took < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (took < 0) {
            netSetPlatformErrno(errno);
            netSetSocketError(handle);
            *sent = -1;
            return false;
        }
        *sent += (int32_t)took;
    }
    return true;
}

// A reply's socket holds about its answer and no more (the kernel doubles
// the size asked for and counts its bookkeeping in it), so a client that
// stops reading pins no more of the kernel's memory than its answer; what
// does not fit waits in the send queue. A small answer fits the buffer it
// has, and costs no call; one bounded for its address's share keeps that.
static void netSizeReplyBuffer(NET_HANDLE* handle, int32_t count) {
    if (!handle->replyPort || handle->admission.sendBufferBound || handle->send.written != 0) return;
    if ((uint64_t)count <= NET_FIRST_FLIGHT_BYTES) return;
    int size = std::min(NET_ACCEPT_SNDBUF, count / 2 & ~4095);
    setsockopt(handle->sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    handle->admission.sendBufferBound = true;
}

bool netWrite(NET_HANDLE* handle, const void* bytes, int32_t count, bool wait) {
    if (!netSendable(handle, "netWrite")) return false;
    if (count <= 0) return true;
    netSizeReplyBuffer(handle, count);
    handle->send.written += (uint64_t)count;
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    // Only this thread fills the queue, so an empty one stays empty while
    // the socket is written directly, and the order holds.
    if (handle->send.bytes.load(std::memory_order_acquire) > 0) return netQueueRest(handle, next, count, wait);
    int32_t sent = 0;
    if (netSendNow(handle, next, count, &sent)) return true;
    if (sent < 0) return false;
    return netQueueRest(handle, next + sent, count - sent, wait);
}

static bool netQueueFileRest(NET_HANDLE* handle, int fd, int32_t from, int32_t to, bool wait) {
    if (!wait) return false;
    std::unique_lock<std::mutex> guard(netLock);
    if (netQueueSendFile(handle, fd, from, to)) return true;
    guard.unlock();
    netSetSocketError(handle);
    return false;
}

bool netSendFile(NET_HANDLE* handle, int fd, int32_t count, bool wait) {
    // A write by another route: its failures read as the write's in the log.
    if (!netSendable(handle, "netWrite")) return false;
    if (count <= 0) return true;
    netSizeReplyBuffer(handle, count);
    handle->send.written += (uint64_t)count;
    if (handle->send.bytes.load(std::memory_order_acquire) > 0) return netQueueFileRest(handle, fd, 0, count, wait);
    off_t offset = 0;
    while (offset < count) {
        ssize_t sent = sendfile(handle->sock, fd, &offset, (size_t)(count - offset));
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return netQueueFileRest(handle, fd, (int32_t)offset, count, wait);
        if (sent <= 0) {
            // 0: the file is shorter than asked for; never loop on it.
            netSetPlatformErrno(sent < 0 ? errno : EINVAL);
            netSetSocketError(handle);
            return false;
        }
    }
    return true;
}

// ---- draining, on the event thread ------------------------------------------------

static ssize_t netSendHead(NET_HANDLE* handle) {
    NET_CHUNK* head = handle->send.head;
    if (head->file) {
        off_t offset = head->readPos;
        size_t n = (size_t)std::min(head->length - head->readPos, NET_SEND_BURST_BYTES);
        ssize_t sent = sendfile(handle->sock, netSendFiles[head->file - 1].fd, &offset, n);
        if (sent == 0) errno = EINVAL;  // the file is shorter than queued: never loop on it
        return sent == 0 ? -1 : sent;
    }
    iovec parts[NET_SEND_BURST_CHUNKS];
    int count = 0;
    for (NET_CHUNK* piece = head; piece && !piece->file && count < NET_SEND_BURST_CHUNKS; piece = piece->next)
        parts[count++] = iovec{piece->data + piece->readPos, (size_t)(piece->length - piece->readPos)};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = (size_t)count;
    return sendmsg(handle->sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

static void netConsumeSent(NET_HANDLE* handle, int32_t sent) {
    handle->send.bytes.fetch_sub(sent, std::memory_order_release);
    while (sent > 0) {
        NET_CHUNK* head = handle->send.head;
        int32_t n = std::min(sent, head->length - head->readPos);
        head->readPos += n;
        sent -= n;
        if (head->readPos == head->length) netPopPiece(handle);
    }
}

bool netDrainSend(NET_HANDLE* handle) {
    ssize_t sent = netSendHead(handle);
    if (sent > 0) {
        netConsumeSent(handle, (int32_t)sent);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // Nobody is left to take the bytes.
        int err = errno;
        netDropSendQueue(handle);
        netEndConnection(handle, true, netErrnoToPlatform(err));
        if (handle->state == NET_STATE_LINGER) {
            netEndLinger(handle, false);
            return false;
        }
    }
    if (handle->send.head) return true;
    if (handle->state == NET_STATE_LINGER) return netStopSending(handle);
    netRewatch(handle);
    return true;
}

size_t netSendQueueMemory() {
    std::lock_guard<std::mutex> guard(netLock);
    return netSendMemory;
}

void netSetSendLimits(size_t perConnection, size_t total) {
    std::lock_guard<std::mutex> guard(netLock);
    netSendLimitEach = perConnection ? perConnection : NET_SEND_QUEUE_MAX;
    netSendLimitTotal = total ? total : NET_SEND_TOTAL_MAX;
}
