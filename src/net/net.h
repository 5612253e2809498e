// The network layer: the system's own small socket library. Handles with
// their 8192-byte chunk receive queues, kept in one list ordered by socket
// number behind netLock; an event thread over epoll that queues received
// bytes, marks closed connections and accepts new ones; listening and
// connecting with time-outs; addresses and host look-ups; and one current
// error per process in WinSock numbering. Everything but the event thread
// runs on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/base.h"

// ---- addresses ------------------------------------------------------------

constexpr uint16_t NET_FAMILY_IPX = 0;
constexpr uint16_t NET_FAMILY_IP = 1;

// An address of either family, held by value. A zero-filled record reads as
// an IPX address with every field zero. The two forms do not share storage
// here; only the fields of the record's family mean anything.
struct NET_ADDRESS {
    uint16_t family;
    uint16_t port;       // IP: host byte order
    uint32_t ip;         // IP: host byte order, a.b.c.d has a on top
    uint8_t ipxNet[4];   // IPX: as in the socket address
    uint8_t ipxNode[6];  // IPX: as in the socket address
    uint16_t ipxSocket;  // IPX: host byte order
};

// ---- handles --------------------------------------------------------------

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

struct NET_HANDLE;
// Called on the main thread with each accepted connection; owns it from then
// on. The result is ignored.
typedef bool (*NET_HANDLER)(NET_HANDLE* handle);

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
    uint32_t pausedUntilMs; // input paused until then (no fds, no memory)
    uint32_t watchId;       // tags this socket's epoll reports
    uint64_t acceptSeq;     // order in which accepted connections arrived
    bool acceptTaken;       // in a hand-over batch, its handler not run yet
    bool acceptParked;      // its address has its share waiting: parked until one is handed over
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

extern std::mutex netLock;

// Send queues are bounded: a write that would take a connection's queue
// past NET_SEND_QUEUE_MAX, or all queues together past NET_SEND_TOTAL_MAX,
// fails with "No more buffer space" and takes the connection down (closed
// set, what was queued dropped, and a reset at netClose).
constexpr size_t NET_SEND_QUEUE_MAX = 1u << 20;
constexpr size_t NET_SEND_TOTAL_MAX = 64u << 20;
// netClose closes a connection in order, so the kernel never answers input
// left unread with a reset, which would also throw away what the client has
// not received yet: what is queued is sent first (a reset ends one whose
// queue is not sent NET_LINGER_MS after netClose), then its write side is
// shut and what the client sends is read and dropped until it ends its
// stream, NET_DRAIN_IDLE_MS pass without input, or NET_LINGER_MS after
// netClose; only then is the socket closed. Closed at once: one with
// nothing queued and no input waiting whose owner wrote at most
// NET_FIRST_FLIGHT_BYTES (what TCP's first flight of 10 segments carries, so
// the answer is on the wire), one whose stream ended, one reset.
constexpr uint32_t NET_LINGER_MS = 30000;
constexpr uint32_t NET_DRAIN_IDLE_MS = 5000;
constexpr uint64_t NET_FIRST_FLIGHT_BYTES = 10 * 1460;
// At most this many drain at once (and at most a quarter of the
// descriptors); beyond, the one idle longest is closed at once.
constexpr int NET_DRAINING_MAX = 8192;

// The handle is gone for the caller at once, also while its queued bytes
// are still being sent.
bool netClose(NET_HANDLE* handle);
// Never waits. With wait, what the socket does not take now is queued and
// sent on by the event thread, in order, and counts as written; without
// it, a full socket (or a queue not yet empty) fails at once with the
// current error untouched.
bool netWrite(NET_HANDLE* handle, const void* bytes, int32_t count, bool wait);
int32_t netRead(NET_HANDLE* handle, void* buffer, int32_t maximum);
// Sends the first count bytes of the file fd (from offset 0, whatever its
// position) as netWrite does; the kernel takes them from the file's pages
// without a copy, and a queued rest holds the file, not a copy of it.
bool netSendFile(NET_HANDLE* handle, int fd, int32_t count, bool wait);
// A file in memory holding the bytes, for netSendFile; -1 on failure (also
// when too many are still held by queued sends). Its pages are sent by
// reference, so what it holds must never change: make a new one for new
// bytes and drop the old (queued sends keep it until they are done).
int netMakeSendFile(const void* bytes, int32_t count);
void netDropSendFile(int fd);
bool netIsClosed(NET_HANDLE* handle);
// Why a closed connection ended: 0 for an orderly close by the other side,
// else the platform error (10054 reset, 10060 timed out, ...); -1 while it
// has not ended.
int32_t netEndError(NET_HANDLE* handle);
// Makes a connection a servernet link: a send queue budget of its own
// (NET_PEER_SEND_QUEUE_MAX, outside the shared total, so clients filling
// theirs never fail a peer's full sync), and probes that end it within
// about 40 s of silence from a vanished or cut-off peer.
constexpr size_t NET_PEER_SEND_QUEUE_MAX = 4u << 20;
void netSetPeerLink(NET_HANDLE* handle);
// From now on the handle is listed by tag, once, when bytes reach it or its
// connection ends; netTakeNotices hands the list over. An owner of many
// connections then visits only those with something to say.
void netWatchNotices(NET_HANDLE* handle, int32_t tag);
// Moves up to maximum listed tags to tags, in the order they were listed,
// and returns how many; the rest stay listed. A tag may belong to a
// connection closed since.
int netTakeNotices(int32_t* tags, int maximum);
// Ends the connection for its owner as a connection-ending error does:
// closed, and noticed. Tests stand for the network with it.
void netMarkClosed(NET_HANDLE* handle);
NET_ADDRESS* netGetPeerAddress(NET_HANDLE* handle);
int32_t netBytesReady(NET_HANDLE* handle);
// With netLock held: chunks go back to a small cache or to the heap.
void netFreeChunks(NET_CHUNK* chunk);
// Both with netLock held by the caller; neither walks the list.
void netLinkHandle(NET_HANDLE* handle);
NET_HANDLE* netFindHandle(int sock);
// First handle of netHandleList in ascending socket order (tests walk it).
NET_HANDLE* netFirstHandle();

// ---- listening and connecting ---------------------------------------------

NET_HANDLE* netListenStream(const NET_ADDRESS* address, NET_HANDLER handler);
// Waits up to the family's connect time-out, running the wait hook.
NET_HANDLE* netConnect(const NET_ADDRESS* address);
// The same connection without waiting: starts it and returns its handle
// (linked, but no stream yet), or null with the error recorded when it
// cannot start. netConnectPoll finishes it; netClose abandons it.
NET_HANDLE* netConnectStart(const NET_ADDRESS* address);
// One look at a started connection, never waiting. 1: connected, the
// handle is an outgoing connection as netConnect makes it; 0: still under
// way; -1: refused, failed, or not done within the family's connect
// time-out: the handle is closed and the error recorded.
int netConnectPoll(NET_HANDLE* handle);

// ---- addresses and look-ups -------------------------------------------------

void netAddrToSockAddr(const NET_ADDRESS* address, void* sockAddr16);
void netSockAddrToAddr(const void* sockAddr, NET_ADDRESS* address);
// Result lives in the layer's text buffer until the next call.
const char* netAddrToText(const NET_ADDRESS* address, bool withPort);
// Result points to the layer's one result address; null on failure.
NET_ADDRESS* netGetHostAddr(const char* name);
// Result lives in the layer's reply buffer until the next call.
const char* netGetHostName(const NET_ADDRESS* address);
// netGetHostAddr without waiting. 1: a dotted address, in *address at once;
// 0: the look-up runs, *request to poll; -1: it cannot start (error
// recorded). At most 16 run at a time.
int netStartHostAddr(const char* name, NET_ADDRESS* address, uint32_t* request);
// One look at a started look-up, never waiting. 1: found, *address holds it
// (family IP, port 0); 0: still running; -1: failed, or no answer within
// the name look-up time-out (error recorded). 1 and -1 end the request.
int netPollHostAddr(uint32_t request, NET_ADDRESS* address);
// Ends a started look-up; its result, when it comes, is dropped.
void netCancelLookup(uint32_t request);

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

// ---- errors ---------------------------------------------------------------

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
const char* netGetErrorText();

// ---- event thread and completions -------------------------------------------

constexpr uint16_t NET_MSG_ADDR_LOOKUP = 1027;
constexpr uint16_t NET_MSG_NAME_LOOKUP = 1028;
constexpr uint16_t NET_DONE_CONNECT = 1088;

extern bool netInitialised;
extern NET_HANDLE* netDatagramHandles[2];

void netInit();
void netShutdown();
// Hands accepted connections to their listener's handler, in ascending
// socket order: every one accepted before the call, and those accepted
// during it until the call has run NET_ACCEPT_BUDGET_MS; the rest wait for
// the next call, so a flood cannot hold the caller.
constexpr uint32_t NET_ACCEPT_BUDGET_MS = 20;
void netPollAccepts();
// The same in order, but done within ms (at most the budget), those
// accepted before the call included: for a caller with a deadline, whose
// next netPollAccepts takes the rest.
void netPollAcceptsWithin(uint32_t ms);
// Accepted connections from one address beyond NET_WAITING_PER_ADDRESS
// waiting for their handler are parked, in order, and wait as the next one
// from it is handed over; beyond NET_PARKED_MAX parked in all (at most a
// half of the descriptors), a further one from such an address is reset
// at once. So a flood from one address cannot fill a listener's backlog
// and keep everyone else out.
constexpr int NET_WAITING_PER_ADDRESS = 32;
constexpr int NET_PARKED_MAX = 8192;
int netParkedConnections();
// Connections reset at once for that, since the start.
uint64_t netShedConnections();
// Waits up to ms for the event thread to accept a connection. 1: one is
// waiting for netPollAccepts; 0: the time is up; -1: a signal ended it.
int netWaitForAccept(uint32_t ms);
void netResetCompletion();
// Runs at each test of a blocking wait (a look-up, a connect), about once a
// millisecond, so the program stays responsive while the layer waits. A
// hook may read input, draw and set requests for the main loop to carry
// out later; it must not close handles, start or stop listeners or
// connections, or wait itself. Null: none.
typedef void (*NET_WAIT_HOOK)();
void netSetWaitHook(NET_WAIT_HOOK hook);
// Waits up to timeoutMs of monotonicMs, running the wait hook. request:
// the look-up to cancel on time-out, or 0 for none.
bool netWaitCompletion(uint16_t id, uint32_t timeoutMs, uint32_t request);

// ---- for tests and fuzzers --------------------------------------------------

// A stream handle without a socket (sock -1), linked into the list, whose
// receive queue is fed by netQueueBytes. netClose releases it as usual.
NET_HANDLE* netMakeDetachedHandle(const NET_ADDRESS* peer);
// Appends bytes to a handle's receive queue as the event thread would.
bool netQueueBytes(NET_HANDLE* handle, const void* bytes, int32_t count);
// Memory held by every send queue, lingering ones and shared files included.
size_t netSendQueueMemory();
// Lowers the bound of parked connections; 0 restores the default.
void netSetParkedMax(int maximum);
// Lowers the send queue limits; 0 restores a default.
void netSetSendLimits(size_t perConnection, size_t total);
// Lowers the bound of draining connections; 0 restores the default.
void netSetDrainingMax(int maximum);
