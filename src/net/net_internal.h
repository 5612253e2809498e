// What the files of the network layer share among themselves and nobody
// else needs: the handle record, the list and its lock, the epoll
// registration, the completion slot, the pending outgoing connection and
// the resolver's shutdown.
//
// The lock: netLock guards the handle list and index, every receive and
// send queue, the fields marked "netLock" below, the accepted and parked
// connections and the lingering ones. The event thread takes it for each
// readiness report and never calls out of the layer while holding it; the
// main thread takes it for each operation on a handle. Nothing writes the
// log, waits or calls an owner's handler under it. closed, peerClosed,
// bytesReady, sendBytes and endError are atomics, read without it. The
// notice list has a lock of its own, always taken last, and so do the bans
// (bans.cpp), taken after netLock when the event thread holds it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/net.h"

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
    uint64_t acceptSeq;     // order in which accepted connections arrived
    bool acceptTaken;       // in a hand-over batch, its handler not run yet
    bool acceptParked;      // its address has its share waiting: parked until one is handed over
    bool replyPort;         // a listener of netListenReplies, or one of its connections
    uint16_t localPort;     // a listener's port, and its connections' (the bans count by it)
    bool replyCounted;      // one of its address's replies until its answer is in the socket
    bool sendBufferBound;   // its send buffer is sized already: for its answer or its address's share
    uint32_t unackedPlace;  // 1 + its place among the answers sent but not yet acknowledged
    NET_HANDLE* parkedNext;
    NET_HANDLE* parkedPrevious;
    // The send queue (netLock): what the socket did not take yet, in order.
    NET_CHUNK* sendHead;
    NET_CHUNK* sendTail;
    int32_t sendChunks;
    std::atomic<int32_t> sendBytes;   // not yet sent; 0 exactly when the queue is empty
    std::atomic<bool> peerClosed;     // the end came from the peer or the network
    // The platform error that ended it first: 0 an orderly close, -1 not ended.
    std::atomic<int32_t> endError{-1};
    bool ownSendBudget;               // a servernet link: see netSetPeerLink
    bool resetOnClose;                // its reply was cut: the client must not take it as whole
    uint64_t writtenBytes;            // what its owner gave netWrite and netSendFile
    // Lingering (netLock): closed by its owner, not yet by the layer.
    bool lingerIdle;                  // on the draining list, its deadline set by its input
    bool lingerAcking;                // its input ended: waits for its answer's acknowledgement
    uint32_t lingerUntilMs;           // closed for good then
    uint32_t lingerEndMs;             // NET_LINGER_MS after netClose: no deadline is later
    NET_HANDLE* lingerNext;
    NET_HANDLE* lingerPrevious;
    // Notices (their own lock): the owner's tag, and 1 + the place on the list.
    bool noticeWanted;
    int32_t noticeTag;
    uint32_t noticePlace;
};

constexpr int NET_MAX_QUEUED_CHUNKS = 64;
// All receive queues together hold at most this much (netReceiveCrowded):
// past it, a connection that has a chunk queued already is not read until
// its owner has read it, so a crowd of fast senders is slowed by TCP, not
// by the memory of the process.
constexpr int32_t NET_RECEIVE_TOTAL_CHUNKS = (32 << 20) / 8192;

extern std::mutex netLock;

// With netLock held: chunks go back to a small cache or to the heap.
void netFreeChunks(NET_CHUNK* chunk);
// Both with netLock held by the caller; neither walks the list.
void netLinkHandle(NET_HANDLE* handle);
NET_HANDLE* netFindHandle(int sock);
// First handle of netHandleList in ascending socket order (tests walk it).
NET_HANDLE* netFirstHandle();

void netAddrToSockAddr(const NET_ADDRESS* address, void* sockAddr16);
void netSockAddrToAddr(const void* sockAddr, NET_ADDRESS* address);

// Time-outs in milliseconds, by family code.
struct NET_FAMILY {
    const char* name;
    int addressFamily;
    int streamProtocol;
    int datagramProtocol;
    uint32_t nameLookupMs;  // 0: no name look-up for the family
    uint32_t addrLookupMs;
    uint32_t connectMs;
};
extern const NET_FAMILY netFamilies[2];

// ---- the current error ---------------------------------------------------------

// The platform errors the layer records itself, beside those of net.h.
constexpr int32_t NET_PLATFORM_INVALID = 10022;
constexpr int32_t NET_PLATFORM_NO_FAMILY = 10047;
constexpr int32_t NET_PLATFORM_NOT_STARTED = 10093;
constexpr int32_t NET_PLATFORM_HOST_NOT_FOUND = 11001;
constexpr int32_t NET_PLATFORM_NO_ADDRESS = 11004;

constexpr int NET_ERR_ILLEGAL_HANDLE = 22;
constexpr int NET_ERR_HANDLE_CLOSED = 23;
constexpr int NET_ERR_ILLEGAL_HOST = 24;

extern int32_t netErrorCode;
extern const char* netErrorText;

// The platform's current socket error in WinSock numbering (the stand-in
// for WSAGetLastError / WSASetLastError).
int netGetPlatformError();
void netSetPlatformError(int error);
// errno / EAI_* to WinSock numbering.
int netErrnoToPlatform(int err);
int netGaiToPlatform(int eaiError);

void netSetSocketError(NET_HANDLE* handle);
void netSetError(const char* operation, int code);

// ---- the completion slot (wait.cpp) ----------------------------------------------

constexpr uint16_t NET_MSG_ADDR_LOOKUP = 1027;
constexpr uint16_t NET_MSG_NAME_LOOKUP = 1028;
constexpr uint16_t NET_DONE_CONNECT = 1088;

extern bool netInitialised;
extern NET_HANDLE* netDatagramHandles[2];
void netResetCompletion();
// Waits up to timeoutMs of monotonicMs, running the wait hook. request:
// the look-up to cancel on time-out, or 0 for none.
bool netWaitCompletion(uint16_t id, uint32_t timeoutMs, uint32_t request);

// Head record of netHandleList: laid out like a handle, never compared.
extern NET_HANDLE netHandleHead;

// Not null, state below 5, magic "SOCK".
bool netHandleValid(const NET_HANDLE* handle);
// Zero-filled record, or null (platform error 10055) when memory is short.
NET_HANDLE* netNewHandle();
// Wipes the record (so its magic is gone) and returns it to the pool.
void netReleaseHandle(NET_HANDLE* handle);
// Takes a handle out of netHandleList (netLock held); false if not in it.
bool netUnlinkHandle(NET_HANDLE* handle);

// Accepted connections waiting for their handler (netLock held). The first
// in ascending socket order; with budgetSpent, only one that arrived up to
// lastBefore, searched upward from *cursor, which it advances.
NET_HANDLE* netNextAccepted(uint64_t lastBefore, bool budgetSpent, uint32_t* cursor);
// Out of the waiting ones and into a hand-over batch, still in state 4 until
// its handler runs; and back into the waiting ones, unrun.
void netTakeAccepted(NET_HANDLE* handle);
void netGiveBackAccepted(NET_HANDLE* handle);
// netClose: the handle is no longer one of a hand-over batch, nor a
// listener held while too many connections wait.
void netForgetHandle(NET_HANDLE* handle);
int netAcceptedWaiting();
// The next number in the order of arrival (handover.cpp).
uint64_t netNextAcceptSeq();
// The event thread's signal to the main thread that accepted connections
// wait (netLock held), and its eventfd's life (handover.cpp).
void netSignalAccepted();
bool netOpenAcceptSignal();
void netCloseAcceptSignal();
// Listeners held out of epoll while too many accepted connections wait go
// back once the main thread has caught up; a closed one is forgotten
// (loop.cpp, netLock held).
void netReleaseListeners();
void netForgetHeldListener(NET_HANDLE* listener);
// The event thread's life, from the main thread (loop.cpp).
bool netStartEventThread();
void netStopEventThread();
void netCloseEventFds();
// Admission by source address (admission.cpp). netAdmitWaiting counts the
// handle as waiting, or parks it and returns false (never with force);
// netLeftWaiting counts a waiting one out, handed over or closed; a reply's
// netReplyDone counts it out of its address's replies once its answer is in
// the socket or it is released; both move parked ones up that have room
// now (netWaitAgain). netForgetParked drops a parked one.
// netMustShed: a new connection to reset at once (counted).
bool netAdmitWaiting(NET_HANDLE* handle, bool force);
void netLeftWaiting(NET_HANDLE* handle, bool handedOver);
void netReplyDone(NET_HANDLE* handle);
// A lingering reply's answer is in the socket: done now, or once the client
// has acknowledged it (netCheckUnacked, by the event thread: milliseconds
// until it looks again, or -1) while others of its address are parked.
void netReplySent(NET_HANDLE* handle);
int netCheckUnacked();
void netForgetParked(NET_HANDLE* handle);
bool netMustShed(const NET_ADDRESS* peer, bool reply);
// A parked handle moved up: waiting for its handler again (handles.cpp).
void netWaitAgain(NET_HANDLE* handle);
// True if the index covers this socket number; an accepted connection
// beyond it could never be handed over.
bool netCanIndex(int sock);
// Sockets the handle index covers: the soft limit of open files, at most
// NET_INDEX_MAX (netInit lowers a higher soft limit to it).
constexpr uint32_t NET_INDEX_MAX = 1u << 20;

// A handle closed by its owner while its send queue still holds bytes: no
// longer valid for the owner, still in the list until the event thread
// closes it.
constexpr uint8_t NET_STATE_LINGER = 5;

// A chunk from the cache or the heap, or null (netLock held).
NET_CHUNK* netNewChunk();

// Send queues (sendqueue.cpp), all with netLock held. The two appends
// fail past the limits with the platform error set; what the caller has
// to record.
bool netQueueSend(NET_HANDLE* handle, const uint8_t* bytes, int32_t count);
bool netQueueSendFile(NET_HANDLE* handle, int fd, int32_t from, int32_t to);
void netDropSendQueue(NET_HANDLE* handle);
// Event thread: one send from the queue head. False when that ended a
// lingering handle (released).
bool netDrainSend(NET_HANDLE* handle);

// An answer larger than TCP's first flight: it may not all be with the
// client when it is all in the socket.
inline bool netPastFirstFlight(const NET_HANDLE* handle) { return handle->writtenBytes > NET_FIRST_FLIGHT_BYTES; }

// The lingering close (linger.cpp), all with netLock held. netClose: true
// if the handle must linger rather than close at once (two system calls at
// most); then netStartLinger.
bool netMustLinger(NET_HANDLE* handle);
void netStartLinger(NET_HANDLE* handle);
// A lingering handle's queue is sent: its write side is shut and its input
// drained. False when that ended it (released).
bool netStopSending(NET_HANDLE* handle);
// Event thread: input of a lingering handle, read and dropped. False when
// that ended it (released).
bool netDiscardLingering(NET_HANDLE* handle);
// Closes a lingering handle and releases it; reset sends a reset.
void netEndLinger(NET_HANDLE* handle, bool reset);
// Ends the lingering handles past their deadline; milliseconds until the
// next deadline, or -1 when none lingers.
int netExpireLingering();
void netEndAllLingering();

// Notices (notices.cpp): each may be called with or without netLock. The
// end of a connection, by the peer or the network (byPeer) or by an error
// of ours, always goes through netEndConnection so its owner hears of it.
void netNotice(NET_HANDLE* handle);
void netDropNotice(NET_HANDLE* handle);
// error: the platform error that ends it, 0 for an orderly close.
void netEndConnection(NET_HANDLE* handle, bool byPeer, int32_t error);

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

// epoll registration, under netLock. False with errno left as epoll set
// it, for a caller on the main thread to record: the current error is the
// main thread's alone.
bool netWatch(NET_HANDLE* handle, uint32_t events);
void netUnwatch(NET_HANDLE* handle);
// For a socket closed right after: its close takes it out of the epoll set,
// so only the handle's side is cleared (a call less on every answer).
void netForgetWatch(NET_HANDLE* handle);
// Registers a watched socket for what it wants now: input unless paused,
// full or at its end; output while its send queue holds bytes.
void netRewatch(NET_HANDLE* handle);
// Wakes the event thread from its wait.
void netWakeEventThread();
// False from the start of netShutdown on: nothing may linger then.
bool netEventThreadRunning();
// Input events of a connection and a listener.
constexpr uint32_t NET_WATCH_INPUT = 0x001;  // EPOLLIN
// Reading stops at this many queued chunks until netRead drains the queue.
void netResumeIfDrained(NET_HANDLE* handle);

// The one completion slot: error first, then the id with release order.
extern std::atomic<uint16_t> netCompletionId;
extern std::atomic<uint16_t> netCompletionError;
void netStoreCompletion(uint16_t id, uint16_t error);

// The socket netConnect waits for (-1: none) and its epoll tag; netLock.
extern int netConnectSock;
extern uint32_t netConnectWatchId;
uint32_t netNextWatchId();
extern int netEpollFd;

// Send buffer asked for on listeners, inherited by accepted connections.
constexpr int NET_ACCEPT_SNDBUF = 512 * 1024;

// Records errno as the platform error.
void netSetPlatformErrno(int err);
// Records one of the layer's own errors without a log line: for a handle
// whose peer went away, which is no failure of the service.
void netSetErrorQuietly(int code);

// The reserve of descriptors (descriptors.cpp), under netLock but the
// signal. netTakeSpare: a spare to let go for an accept, or -1;
// netCloseSocket closes a socket of the layer, keeping its number as a
// spare while some are missing; netNoteDescriptorsOut: an accept met the
// limit of open files; netRefillSpares, by the event thread, opens missing
// ones now and then. Linger.cpp's netShedDraining ends the draining
// socket idle longest to make room (false: none drains).
void netOpenSpares();
void netCloseSpares();
int netTakeSpare();
void netCloseSocket(int sock);
void netNoteDescriptorsOut();
void netRefillSpares();
bool netShedDraining();

// The event thread waits here while netPauseEvents holds it (adopt.cpp).
void netEventGate();

// Ends every look-up still running: their results are dropped.
void netStopResolver();
