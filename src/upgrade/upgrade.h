// The service handed from a running program to its successor: one
// versioned state format (state.cpp), the old program's side that gathers
// the state, starts the successor and hands it over (handover.cpp), and the
// new program's side that checks it and takes it up (takeover.cpp). The
// module sits after service and before ui; the main thread runs all of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "list/list.h"
#include "servernet/servernet.h"
#include "stats/stats.h"

// ---- the state format ---------------------------------------------------------
// A header (magic, version, record count, body length), then records of a
// type and a checked length. Sockets travel beside the bytes and records
// name them by their place among them. A reader takes only the version it
// knows; anything else is refused and the old program serves on.

constexpr char UPGRADE_MAGIC[8] = {'Q', 'R', 'S', 'T', 'A', 'T', 'E', 0};
constexpr uint32_t UPGRADE_STATE_VERSION = 1;
constexpr size_t UPGRADE_HEADER_SIZE = 20;
// Larger than a full table with every queue full would make it.
constexpr size_t UPGRADE_STATE_MAX = 64u << 20;
// Beyond what a receive queue holds before its reading pauses.
constexpr size_t UPGRADE_UNREAD_MAX = 1u << 20;
constexpr size_t UPGRADE_SOCKETS_MAX = MAX_SERVERS + MAX_PEERS + 16;
// Tests alone set it, to write a version no program knows.
constexpr const char* UPGRADE_TEST_VERSION_VARIABLE = "QRSERVE_TEST_STATE_VERSION";

struct HANDED_LOCAL {
    SLOT_STATE slot;
    uint32_t socket;
    std::string unread;
    std::string unsent;
};

struct HANDED_PEER {
    PEER_LINK_STATE link;
    uint32_t socket;
    std::string unread;
    std::string unsent;
};

struct UPGRADE_STATE {
    std::vector<uint32_t> listeners;  // sockets
    std::vector<HANDED_LOCAL> locals;
    std::vector<HANDED_PEER> peers;
    std::vector<SLOT_STATE> mirrors;
    std::vector<WAITING_STATE> waiting;  // peers' copies behind a listed entry
    SERVICE_STATS stats;  // lastError aside
    PERIOD_STATS period;
    std::vector<HISTORY_SAMPLE> history;  // oldest first
    int64_t lock;  // the place of the lock file's descriptor, -1 for none
};

std::string writeUpgradeState(const UPGRADE_STATE& state, uint32_t version);
// Checks every length and value as a start would check them, and that
// each socket place is below socketCount and named once. False with the
// problem; out is then unusable. A store's places need not all be named.
bool readUpgradeState(const std::string& bytes, size_t socketCount, UPGRADE_STATE* out, std::string* problem,
                      bool everyPlaceNamed = true);

// ---- the old program's side -----------------------------------------------------

// The program file as its path named it at the start: what an upgrade runs
// (the image running now may be deleted and replaced by then).
void rememberProgramPath();
const char* programPath();

// The service as it stands, with the sockets that go with it.
void gatherUpgradeState(UPGRADE_STATE* state, std::vector<int>* sockets);
// Its parts that name no socket.
void gatherWaiting(UPGRADE_STATE* state);
void gatherFigures(UPGRADE_STATE* state);

struct SUCCESSOR {
    pid_t pid;
    int channel;
};
// The program file started with the channel's other end; false with why.
bool startSuccessor(const char* path, SUCCESSOR* successor, std::string* why);
bool sendUpgradeState(const SUCCESSOR& successor, const std::string& bytes, const std::vector<int>& sockets,
                      std::string* why);
// Until the successor says it is ready (true), refuses, ends or does not
// answer within UPGRADE_READY_MS.
constexpr uint32_t UPGRADE_READY_MS = 15000;
bool awaitSuccessor(const SUCCESSOR& successor, std::string* why);
// It failed: stopped and reaped, the channel closed.
void abandonSuccessor(SUCCESSOR* successor);
// It is ready: the handed connections and listeners are let go here
// without a sign on the wire, and it is told to go on.
void releaseToSuccessor(SUCCESSOR* successor);

// ---- the new program's side ---------------------------------------------------------

// The channel's descriptor is in this variable when a predecessor started us.
constexpr const char* UPGRADE_CHANNEL_VARIABLE = "QRSERVE_HANDOVER_FD";
// True when started by a predecessor (the variable is read and cleared).
bool startedAsSuccessor();
// startedAsSuccessor said so, and the state is not taken up yet.
bool takingOver();
// Receives and checks the state and its sockets and offers the listeners
// to the layer; the peers whose links come over are held back. False with
// the problem, told to the predecessor, which serves on.
bool receiveUpgradeState(std::string* problem);
// After the service's start: connections, entries, peer links, counters,
// usage period and history as they were.
void takeUpUpgradeState();
// Tells the predecessor we are ready and waits for it to let go.
void finishTakeover();
// An exit before that: what was adopted is let go without a sign on the
// wire, since the predecessor serves on with it.
void abandonTakeover();
// The checks a handed socket passes: listening; a TCP stream from ip.
bool socketListening(int fd);
bool socketConnectedFrom(int fd, uint32_t ip);

// ---- the manager's file descriptor store (store.cpp) ----------------------------------
// Under a manager with a store the sockets are kept there, each by its
// place ("sock-<place>": the listeners, then the slots, then the peers),
// with a memory file of the state in the format above whose name
// ("state-<take-up>-<written>") holds the boot-clock second this process
// took up a stored state (0: a clean start) and the microsecond it was
// written. A start after a crash is handed them back.
constexpr uint32_t STORE_LISTENER_PLACES = 16;
constexpr uint32_t STORE_PLACES = STORE_LISTENER_PLACES + MAX_SERVERS + MAX_PEERS;
// A stored state taken up this recently is not taken up again.
constexpr uint64_t STORE_SECOND_CRASH_S = 60;
// Counters alone are written at most this often.
constexpr uint32_t STORE_COUNTER_TICKS = 20;
// True when NOTIFY_SOCKET names a manager.
bool startFdStore();
// Before the service's start: the handed state checked entry by entry and
// offered (true), or everything handed closed (false).
bool takeStoredState();
// A stored state was offered and is not taken up yet.
bool takingUpStored();
void offerStoredState(UPGRADE_STATE&& state, std::vector<int>&& sockets);
// After takeUpUpgradeState for a stored state.
void finishStoredTakeUp();
bool fdStoreActive();
// The boot clock, which a restart of the program does not reset.
uint64_t storeClockSeconds();
void markStoreTakenUp(uint64_t seconds);
// False when the manager's queue is full (with wait: for a second).
bool removeStoredFd(const std::string& name, bool wait = false);
// Once a tick: what changed goes to the store.
void keepStoreCurrent();
// An orderly end: the store lets go of every socket, so none outlives it.
void emptyFdStore();
