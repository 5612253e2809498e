// The handle record: its core (socket, state, list links, receive queue,
// watch) and each concern's part, the lock, the chunks queues are made of,
// the pool the records come from, the receive queue (handles.cpp) and the
// one way out of the layer.
//
// The lock: netLock guards the handle list and index, every receive and
// send queue, the fields marked "netLock" below, the accepted and parked
// connections and the lingering ones. The event thread takes it for each
// readiness report and never calls out of the layer while holding it; the
// main thread takes it for each operation on a handle. Nothing writes the
// log, waits or calls an owner's handler under it. closed, peerClosed,
// bytesReady, send.bytes and endError are atomics, read without it. The
// notice list has a lock of its own, always taken last, and so do the bans
// (bans.cpp), taken after netLock when the event thread holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/admission.h"
#include "net/clock.h"
#include "net/linger.h"
#include "net/net.h"
#include "net/notices.h"
#include "net/sendqueue.h"

constexpr int NET_CHUNK_SIZE = 8192;

// A piece of a receive or send queue. In a send queue readPos counts the
// bytes already sent, and a piece with a file sends bytes readPos to length
// of that file (of netMakeSendFile) in place of data.
struct NET_CHUNK {
    NET_CHUNK* next;
    int32_t length;
    int32_t readPos;
    int32_t file;  // 0: the bytes are in data
    uint8_t data[NET_CHUNK_SIZE];
};

constexpr uint8_t NET_STATE_LISTEN = 1;
constexpr uint8_t NET_STATE_DATAGRAM = 2;
constexpr uint8_t NET_STATE_STREAM = 3;
constexpr uint8_t NET_STATE_ACCEPTED = 4;
// A handle closed by its owner while its send queue still holds bytes: no
// longer valid for the owner, still in the list until the event thread
// closes it. States below it are an owner's.
constexpr uint8_t NET_STATE_LINGER = 5;

// Aligned so that the fields the tick tests for every connection (closed,
// bytesReady) share the record's first cache line.
struct alignas(64) NET_HANDLE {
    char magic[4];  // "SOCK" while the handle lives
    int sock;
    std::atomic<bool> closed;  // peer closed, or a connection-ending error
    uint8_t state;
    std::atomic<int32_t> bytesReady;
    NET_HANDLE* next;
    NET_HANDLE* previous;   // null while not in netHandleList
    NET_CHUNK* recvHead;
    NET_CHUNK* recvTail;
    NET_HANDLER handler;
    NET_ADDRESS peerAddress;
    // Event thread bookkeeping (under netLock).
    int32_t chunkCount;     // chunks queued; reading pauses at the limit
    uint32_t epollEvents;   // what the socket is registered for, 0 = not
    bool outgoing;          // made by netConnect or netConnectStart
    bool connectPending;    // netConnectStart's connect still under way
    uint32_t connectDeadlineMs;  // monotonicMs at which it times out
    bool atEnd;             // end of stream seen, taken out of epoll
    bool readPaused;        // receive queue full, not read until drained
    bool crowdPaused;       // paused so because all queues together are full
    bool heardFrom;         // bytes have come from the other side
    uint8_t latestUnit;     // netKeepLatest's unit: a full queue drops its oldest units, never pauses
    uint32_t pausedUntilMs; // input paused until then (no fds, no memory)
    uint32_t watchId;       // tags this socket's epoll reports
    uint32_t clockPlace[2]; // 1 + its timers' places in the clock, by kind (clock.h)
    bool replyPort;         // a listener of netListenReplies, or one of its connections
    uint16_t localPort;     // a listener's port, and its connections' (the bans count by it)
    std::atomic<bool> peerClosed;     // the end came from the peer or the network
    // The platform error that ended it first: 0 an orderly close, -1 not ended.
    std::atomic<int32_t> endError{-1};
    // Each concern's own part, declared by the file that owns it.
    NET_ADMISSION_PART admission;
    NET_SEND_PART send;
    NET_LINGER_PART linger;
    NET_NOTICE_PART notice;
};

// An answer larger than TCP's first flight: it may not all be with the
// client when it is all in the socket.
inline bool netPastFirstFlight(const NET_HANDLE* handle) { return handle->send.written > NET_FIRST_FLIGHT_BYTES; }

constexpr int NET_MAX_QUEUED_CHUNKS = 64;
// All receive queues together hold at most this much (netReceiveCrowded):
// past it, a connection that has a chunk queued already is not read until
// its owner has read it, so a crowd of fast senders is slowed by TCP, not
// by the memory of the process.
constexpr int32_t NET_RECEIVE_TOTAL_CHUNKS = (32 << 20) / 8192;

extern std::mutex netLock;

// With netLock held: chunks go back to a small cache or to the heap.
void netFreeChunks(NET_CHUNK* chunk);
// A chunk from the cache or the heap, or null (netLock held).
NET_CHUNK* netNewChunk();

// Not null, an owner's state (below NET_STATE_LINGER), magic "SOCK".
bool netHandleValid(const NET_HANDLE* handle);
// Zero-filled record, or null (platform error 10055) when memory is short.
NET_HANDLE* netNewHandle();
// Wipes the record (so its magic is gone) and returns it to the pool.
void netReleaseHandle(NET_HANDLE* handle);
// The one way out (netLock held): every concern forgets the handle, in a
// fixed order, its socket is closed (reset: with a reset) and the record
// released. Its forget steps: netForgetHandle (handover), netForgetAccepted
// (the accepted queue: true if it waited there), netForgetAdmission,
// netDropSendQueue, netForgetLinger, netDropNotice, netForgetWatch.
void netDetach(NET_HANDLE* handle, bool reset);

// Receive queue appends shared by the event thread and netQueueBytes: the
// tail if it has room, else a fresh unlinked chunk (null: no memory). The
// commit links a fresh chunk only if bytes went into it.
NET_CHUNK* netRoomChunk(NET_HANDLE* handle, bool* fresh);
void netCommitChunk(NET_HANDLE* handle, NET_CHUNK* chunk, bool fresh, int32_t count);

// The receive queues' memory in all (netLock): true when the handle may
// not take another chunk now; netDropReceiveQueue frees a queue and counts
// it out; netResumeCrowded lets the crowd-paused read again once there is
// room.
bool netReceiveCrowded(const NET_HANDLE* handle);
void netDropReceiveQueue(NET_HANDLE* handle);
void netResumeCrowded();
void netPauseCrowded(NET_HANDLE* handle);
// Event thread, for a handle of netKeepLatest: drops all it has queued
// (the caller keeps the units whole).
void netDropQueued(NET_HANDLE* handle);

// Reading stops at this many queued chunks until netRead drains the queue.
void netResumeIfDrained(NET_HANDLE* handle);
