// The list service as a whole: the host name and its address, the five
// listeners bound to it and the web side beside them, start, restart and
// stop of listeners and peer connections, and the status page on port 10055.
#pragma once

#include <cstddef>
#include <cstdint>

#include "list/list.h"
#include "net/net.h"
#include "servernet/servernet.h"
#include "stats/stats.h"
#include "web/web.h"

constexpr int LISTENER_COUNT = 5;

extern char hostName[256];
extern NET_ADDRESS hostAddress;
extern NET_HANDLE* listeners[LISTENER_COUNT];

// The start under the stored host name ("localhost" when none): a clean
// table, then the servernet, then the listeners. A name that does not
// resolve or a port that cannot be opened is fatal.
void startService();
// The registration limits from the "Limits" key of the settings; a missing
// value keeps its default, one that cannot be used is fatal.
void loadRegistrationLimits();
void startListeners(const char* name);
// Closes everything and starts the servernet and the listeners under the
// new name; the peers' entries come back with their links.
void restartService(const char* name);
// Takes down listeners, local entries (told to the peers as gone) and peer
// connections, with the entries mirrored from them.
void closeAll();
// The service's work once a second of the clock, whoever shows it: the
// list packet rebuilt (its size and "Servers in list") and the up time.
void refreshServiceFigures();
// All five listeners are open and none has failed.
bool listenersOpen();
// The host name, its address and the listeners, for the web side.
WEB_SERVICE webServiceState();
// Puts the host name in the settings store, after the counters; the next
// save writes it.
void storeHostName();
// storeHostName and one rewrite of the file at once. False with errno.
bool saveHostName();

// Everything the service keeps back to its state before a start: table,
// counters, packet cache, peers, host name, and the servernet subscribed
// to the table's events. Closes local connections, not listeners. For
// tests, fuzzers and benchmarks. With slotsUsed, only slots 0 to
// slotsUsed-1 are reset: a fuzzer whose input used a few slots passes
// them, and pays for those rather than for the whole table.
void resetServiceState(int slotsUsed = MAX_SERVERS);

bool onStatusConnection(NET_HANDLE* handle);
// The two texts of the status page (main text, then peer section); each
// returns its length. The status page handler does the counting.
int formatStatusMain(char* buffer, size_t size);
int formatStatusPeers(char* buffer, size_t size, uint64_t now);
