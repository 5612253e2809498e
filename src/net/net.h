// The network layer's face: what its callers may use. Connections are
// opaque handles; an event thread of the layer's own fills their receive
// queues, sends their queued bytes and accepts new connections. Every
// function here is for the main thread, but for the bans (netAddressBanned,
// netRefuseBanned, netBanCounts, netTakeBanHits), which any thread may ask:
// the web side's gate calls netRefuseBanned from the HTTP library's thread.
// Its files, each saying which thread runs it (handle.h gives the lock's
// rules): loop.cpp (the event thread), handover.cpp and admission.cpp
// (accepted connections to their handlers), handles.cpp (handles, receive
// queues, closing, the way out), index.cpp (the list by socket number),
// sendqueue.cpp and linger.cpp (writing and closing in order), connect.cpp
// (listening, connecting), addresses.cpp (addresses, look-ups), bans.cpp
// (refusals at accept), notices.cpp, errors.cpp, descriptors.cpp, wait.cpp,
// layer.cpp (start and stop) and adopt.cpp (sockets handed to a successor
// program and taken up there). Tests add net_testing.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

struct NET_HANDLE;
// Called on the main thread with each accepted connection; owns it from then
// on. The result is ignored.
typedef bool (*NET_HANDLER)(NET_HANDLE* handle);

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
// else the platform error (NET_PLATFORM_RESET, NET_PLATFORM_TIMED_OUT,
// ...); -1 while it has not ended.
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
NET_ADDRESS* netGetPeerAddress(NET_HANDLE* handle);
int32_t netBytesReady(NET_HANDLE* handle);
// For input where only the latest matters (messages of unit bytes, from
// the next unread byte on): instead of pausing the socket when its receive
// queue is full, the layer drops the oldest whole messages, so its end is
// seen however much it sends. netSkipTo drops all of its queue but the last
// keep bytes or so (whole messages), and returns how many it dropped.
void netKeepLatest(NET_HANDLE* handle, int32_t unit);
int32_t netSkipTo(NET_HANDLE* handle, int32_t keep);
// ---- listening and connecting ---------------------------------------------

NET_HANDLE* netListenStream(const NET_ADDRESS* address, NET_HANDLER handler);
// A listener for one-shot replies (the list, status and dump ports): each
// connection gets its answer and is closed. They are fair by source
// address: at most NET_REPLIES_PER_ADDRESS of one address wait for their
// handler or are being answered at a time, and its further ones are
// parked, in order (see NET_WAITING_PER_ADDRESS), until one of those is
// done. An answer is done once the last of it is in the socket, or, while
// others of its address are parked, once the client has acknowledged it;
// and while some are parked, the socket of each of that address's answers
// holds little, so the few on the wire at once cannot fill the uplink's
// queue. Another address's answer so waits behind a couple of a flooding
// one's on the uplink, not behind all of them.
constexpr int NET_REPLIES_PER_ADDRESS = 2;
NET_HANDLE* netListenReplies(const NET_ADDRESS* address, NET_HANDLER handler);
// A listener moved to an address that overlaps its old one (0.0.0.0 and
// one address) opens before the old one closes, which the kernel allows
// only while both share the port (SO_REUSEPORT). While
// netShareNewListeners is on, new listeners share it; netShareListener
// turns an open listener's sharing on or off. With it off on both after
// the move, no socket that does not ask to share binds beside them; until
// the listener closes, the kernel still lets in one of the same user that
// asks to share that address and port.
void netShareNewListeners(bool on);
bool netShareListener(NET_HANDLE* listener, bool on);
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

// Result lives in the layer's text buffer until the next call.
const char* netAddrToText(const NET_ADDRESS* address, bool withPort);
// Result points to the layer's one result address; null on failure.
NET_ADDRESS* netGetHostAddr(const char* name);
// netGetHostAddr without waiting. 1: a dotted address, in *address at once;
// 0: the look-up runs, *request to poll; -1: it cannot start (error
// recorded). At most 16 run at a time.
int netStartHostAddr(const char* name, NET_ADDRESS* address, uint32_t* request);
// One look at a started look-up, never waiting. 1: found, *address holds it
// (family IP, port 0); 0: still running; -1: failed, or no answer within
// the name look-up time-out (error recorded). 1 and -1 end the request.
int netPollHostAddr(uint32_t request, NET_ADDRESS* address);
// The name of an address without waiting (a reverse look-up). 0: it runs,
// *request to poll; -1: it cannot start (error recorded). It shares the 16
// look-ups that may run at a time.
int netStartHostName(const NET_ADDRESS* address, uint32_t* request);
// 1: found, the name in name (cut to size); 0: still running; -1: no name,
// failed, or no answer within the address look-up time-out. 1 and -1 end
// the request.
int netPollHostName(uint32_t request, char* name, size_t size);
// Ends a started look-up; its result, when it comes, is dropped.
void netCancelLookup(uint32_t request);
// ip (host order) is an address of one of this machine's interfaces other
// than loopback ones; with loopback, also any address in the network of a
// loopback interface (all of 127.0.0.0/8 answers there).
bool netIsLocalAddress(uint32_t ip, bool loopback);

// ---- bans -------------------------------------------------------------------

// Connections from a banned address are closed as they are accepted, on
// every listener (the web side's gate asks netRefuseBanned itself),
// before any handler and without a byte. An address is banned when it
// lies in exact (the single addresses an operator named), or in ranges
// and is not exempt (the servernet's peers). Both sorted and merged
// (mergeRanges). The layer keeps copies of its own under a lock of its
// own.
void netSetBans(const std::vector<ADDRESS_RANGE>& ranges, const std::vector<ADDRESS_RANGE>& exact);
void netSetBanExempt(const uint32_t* ips, int count);
bool netAddressBanned(uint32_t ip);
// For an acceptor: true when ip is banned, the refusal then counted for
// port and kept for netTakeBanHits.
bool netRefuseBanned(uint16_t port, uint32_t ip);
// Refusals on port are counted from now on, shown as 0 until the first
// (the listeners call it for their port).
void netCountBansOn(uint16_t port);
struct NET_BAN_COUNT {
    uint16_t port;
    uint64_t refused;
};
// The counts by port, ascending; how many were filled (at most maximum).
int netBanCounts(NET_BAN_COUNT* counts, int maximum);
// A refusal, for the main thread to tell of (the event thread logs nothing).
struct NET_BAN_HIT {
    uint16_t port;
    uint32_t ip;
};
// At most this many are kept between two takes; the rest only counted.
constexpr int NET_BAN_HITS_KEPT = 64;
// The refusals since the last take, oldest first; *missed: those not kept.
int netTakeBanHits(NET_BAN_HIT* hits, int maximum, uint64_t* missed);

// ---- errors ---------------------------------------------------------------

// Platform errors in WinSock numbering that callers tell apart (netEndError).
constexpr int32_t NET_PLATFORM_NET_RESET = 10052;
constexpr int32_t NET_PLATFORM_ABORTED = 10053;
constexpr int32_t NET_PLATFORM_RESET = 10054;
constexpr int32_t NET_PLATFORM_NO_BUFFERS = 10055;
constexpr int32_t NET_PLATFORM_TIMED_OUT = 10060;

// The text of the layer's current error, for messages.
const char* netGetErrorText();

// ---- the layer and accepted connections ---------------------------------------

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
// The layer keeps a few descriptors in reserve, so that when the process
// runs out of them list, status and dump requests are still accepted and
// answered. True while that reserve is in use, or for a second after an
// accept met the limit: an owner of idle connections (registrations not
// announced yet) should close its oldest, and new connections that would
// park are reset instead.
bool netDescriptorsShort();
// Waits up to ms for the event thread to accept a connection. 1: one is
// waiting for netPollAccepts; 0: the time is up; -1: a signal ended it.
int netWaitForAccept(uint32_t ms);
// Runs at each test of a blocking wait (a look-up, a connect), about once a
// millisecond, so the program stays responsive while the layer waits. A
// hook may read input, draw and set requests for the main loop to carry
// out later; it must not close handles, start or stop listeners or
// connections, or wait itself. Null: none.
typedef void (*NET_WAIT_HOOK)();
void netSetWaitHook(NET_WAIT_HOOK hook);

// ---- handing the service to a new program (adopt.cpp) ------------------------
// A program that replaces itself in place hands its sockets to its
// successor, which adopts them: no connection is closed, shut down or
// reset on the way, so the other side sees nothing.

// The event thread stops accepting, reading and sending until
// netResumeEvents, so what the handles hold stays as it is while they are
// copied; the kernel keeps what arrives meanwhile.
void netPauseEvents();
void netResumeEvents();

// What a connection hands on: its socket, the bytes received and not read
// yet, and those queued and not sent yet. The handle itself is untouched.
struct NET_EXPORT {
    int sock;
    std::string unread;
    std::string unsent;
};
bool netExportHandle(NET_HANDLE* handle, NET_EXPORT* out);
// A connection's socket while it streams, or -1; it stays the layer's.
int netConnectionSocket(NET_HANDLE* handle);
// A listener's socket, or -1.
int netListenerSocket(NET_HANDLE* listener);
// Lets the handle go without a sign on the wire, its socket closed here
// only (the successor holds it): no shutdown, no linger, no reset.
void netForsake(NET_HANDLE* handle);
// Connections of the layer that still have a reply to finish (lingering
// closes and unsent answers).
int netFinishingCount();

// An adopted connection: the handed socket as a connection like those the
// listeners hand over (outgoing: one this side opened), the unread bytes
// first in its receive queue and the unsent ones queued to go out first.
// Null when the socket is no connected stream.
// peerLink: a servernet link's send budget (netSetPeerLink) from the start.
NET_HANDLE* netAdoptConnection(int sock, bool outgoing, bool peerLink, const std::string& unread,
                               const std::string& unsent);
// Listening sockets offered before the listeners open: a listener for an
// address and port one of them is bound to takes it instead of binding
// (netListenStream, netListenReplies and the web side's listener).
// False when sock is no listening TCP socket.
bool netOfferListener(int sock);
// The offered socket bound to ip:port (ip 0: all addresses), taken; -1.
int netTakeOfferedListener(uint32_t ip, uint16_t port);
// Closes the offered sockets nobody took; how many.
int netDropOfferedListeners();
