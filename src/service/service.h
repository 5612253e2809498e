// The list service as a whole: the host name and its address, the five
// listeners bound to the listen address and the web side beside them,
// start, restart and stop of listeners and peer connections, the settings
// read and checked apart from applying them, the reload, and the status
// page on port 10055.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "list/list.h"
#include "net/net.h"
#include "servernet/servernet.h"
#include "stats/stats.h"
#include "web/web.h"

constexpr int LISTENER_COUNT = 5;

extern char hostName[256];
extern NET_ADDRESS hostAddress;
extern NET_HANDLE* listeners[LISTENER_COUNT];
// The address the five listeners are bound to (0: all addresses).
extern uint32_t listenIp;

// ---- the service's settings ---------------------------------------------------
// Each is read and checked first, without changing anything, and then
// applied: a start, a reload and --check read them alike. A problem names
// the file and the setting; a start ends with it as its fatal message.

constexpr const char* NETWORK_KEY = "Network";
constexpr const char* LISTEN_ADDRESS_VALUE = "Listen Address";

struct SERVICE_SETTINGS {
    char hostName[256];  // "localhost" when none is stored
    REGISTRATION_LIMITS limits;
    uint32_t logSizeLimit;
    bool logTimeStamps;  // Log\Time Stamps
    bool listenSet;  // Network\Listen Address; else the host name's address
    uint32_t listenIp;
    bool webOff;  // Web\Listen is empty
    bool webSet;  // Web\Listen names where; else the listen address, port 10058
    uint32_t webIp;
    uint16_t webPort;
};
// The settings in force.
extern SERVICE_SETTINGS serviceSettings;

bool readServiceSettings(SERVICE_SETTINGS* out, std::string* problem);
bool readRegistrationLimits(REGISTRATION_LIMITS* out, std::string* problem);
// Registrations already held stay, also above a lowered limit.
void applyRegistrationLimits(const REGISTRATION_LIMITS& limits);
bool readLogSizeLimit(uint32_t* out, std::string* problem);
bool readLogTimeStamps(bool* out, std::string* problem);
// A dotted address; *set false when there is none (or it is empty).
bool readListenAddress(bool* set, uint32_t* ip, std::string* problem);
bool readWebListen(SERVICE_SETTINGS* out, std::string* problem);
// Starts the web side on ip:port (fromSetting: Web\Listen named it); false
// with the problem.
bool startWebAt(uint32_t ip, uint16_t port, bool fromSetting, std::string* problem);
// Opens the five listeners on ip (listenIp then says so); false with the
// problem naming the address and port that failed, all five closed.
bool openListeners(uint32_t ip, std::string* problem);
void closeListeners();
// The five listeners opened on ip into set (LISTENER_COUNT handles) while
// those in force stay open, also where the two addresses overlap (0.0.0.0
// and one address); false with the problem as openListeners, set all
// closed. takeListeners then closes those in force and puts set in their
// place; closeListenerSet gives set up instead.
bool openListenersBeside(uint32_t ip, NET_HANDLE** set, std::string* problem);
void takeListeners(NET_HANDLE** set, uint32_t ip);
void closeListenerSet(NET_HANDLE** set);

// Reads every file a start reads (qrserve.reg and its settings,
// Servers.txt) without resolving, binding, starting or writing anything.
// False with the first problem, which names the file (and the line).
bool checkFiles(std::string* problem);
// SIGHUP: the log is reopened at once, and Banned.txt read on a thread of
// its own (a long one would hold the loop). A SIGHUP during that read
// makes it read again once it ends.
void beginReload();
// Every tick; once that read has ended: reads and checks every other file
// and setting; with a problem (the bans' too) nothing changes and it is
// told (log, standard error, event). Otherwise applies what changed:
// limits, log size, listen address, web listener, peers, address map,
// bans; a changed host name restarts the service as the console's dialog
// does. True when a reload ended in this call, taken or refused; *taken
// says which.
bool finishReload(bool* taken);
// What qrserve.reg holds that qrserve does not read, each named with its
// line (and the nearest name it reads) in the log, on standard error and as
// a setting-unknown event. It stays in the file and stops nothing.
void reportUnknownSettings();
// --check's look-up of the host name, bounded as a start's, on a network
// layer started and stopped for it; false when the name does not resolve,
// or when its address is not this machine's and no listen address is set.
bool checkHostName(std::string* problem);

// The start under the stored host name ("localhost" when none): a clean
// table, then the servernet, then the listeners. A name that does not
// resolve or a port that cannot be opened is fatal.
void startService();
// The registration limits from the "Limits" key of the settings, read and
// applied; a missing value keeps its default, one that cannot be used is
// fatal.
void loadRegistrationLimits();
void startListeners(const char* name);
// The web side's listener, as the settings in force say; while held, the
// start leaves it to a later call.
extern bool holdWebStart;
void startWebListener();
// Closes everything and starts the servernet and the listeners under the
// new name; the peers' entries come back with their links.
void restartService(const char* name);
// The restart of a reload, which has resolved the name, opened the
// listeners where they belong and read Servers.txt: local entries and peer
// links taken down, the servernet started anew from servers. Nothing in it
// can fail.
void restartServiceUnder(const char* name, const NET_ADDRESS& address, const SERVERS_LIST& servers);
// Takes down listeners, local entries (told to the peers as gone) and peer
// connections, with the entries mirrored from them.
void closeAll();
// closeAll without the listeners and the web side.
void closeConnections();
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


bool onStatusConnection(NET_HANDLE* handle);
// The two texts of the status page (main text, then peer section); each
// returns its length. The status page handler does the counting.
int formatStatusMain(char* buffer, size_t size);
int formatStatusPeers(char* buffer, size_t size, uint64_t now);
