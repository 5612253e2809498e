// The program shell: the 50 ms main loop and its request flags, the pump
// that runs each tick and during the network layer's waits (signals, and
// console input when interactive), the fatal message sink, the exit
// routine, and the notices to a service manager. The one place that wires
// the modules' seams together.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// ---- main loop ----------------------------------------------------------------

extern bool quitRequested;
extern bool restartRequested;
// A hang-up (SIGHUP) asked for a reload; the tick carries it out.
extern bool reloadRequested;
extern char newHostName[256];
// Set by the signal handlers, turned into requests by takeRequests.
extern volatile sig_atomic_t signalQuit;
extern volatile sig_atomic_t signalReload;
extern volatile sig_atomic_t signalUpgrade;

constexpr int SAMPLE_TICKS = 1200;
constexpr int KEEPALIVE_TICKS = 6000;
constexpr int PING_TICKS = 3600;
constexpr int TICK_MS = 50;
// The periods of the tick's countdowns: the usage sample, the keep-alive
// bytes with the save, the peers' ping. Tests shorten them before a
// mainLoop; the program keeps the defaults.
struct TICK_PERIODS {
    int sample;
    int keepAlive;
    int ping;
};
constexpr TICK_PERIODS DEFAULT_TICK_PERIODS{SAMPLE_TICKS, KEEPALIVE_TICKS, PING_TICKS};
extern TICK_PERIODS tickPeriods;

// Wires the seams (the fatal sink, the network layer's wait hook, the entry
// event subscribers), starts, runs the ticks until a quit, and shuts down.
int mainLoop();
[[noreturn]] void programExit(int status);
// The log's settings in the key's Log subkey (its size bound, its time
// stamps); before the first line, so that line has its stamp too.
void loadLogSettings();
// Turns the signal flags and the console's keys into the requests the tick
// carries out. Never blocks; the network layer's wait hook.
void takeRequests();
// Installs the quit signals (SIGTERM, SIGINT), the reload (SIGHUP) and the
// upgrade in place (SIGUSR2).
void installSignalHandlers();
// Clears every request and signal flag: nothing asked for yet (tests).
void clearRequests();

// ---- service manager notices ------------------------------------------------------
// Readiness, reload and stop, a one-line status and the watchdog ping, for
// the manager that started us (systemd's NOTIFY_SOCKET). Without
// NOTIFY_SOCKET in the environment every call does nothing.

// Reads NOTIFY_SOCKET and the watchdog settings (WATCHDOG_USEC); the main
// loop calls it before the service starts.
void startManagerLink();
bool managerLinked();
// Half the watchdog interval in ms, the period of the ping; 0 without one.
uint32_t watchdogPeriodMs();

void tellManagerReady();
// Before a restart under a new host name; tellManagerReady ends it.
void tellManagerReloading();
void tellManagerStopping();
// From every tick: the status line when it changed, the watchdog ping when
// it is due.
void tellManagerTick();

// "N servers, M mirrored, P of Q peers up": announced game servers
// connected here, entries mirrored from peers, and the peers other than
// this list server itself that have a connection. Returns the length.
int formatNotifyStatus(char* buffer, size_t size);

// ---- the upgrade in place (upgrade.cpp) --------------------------------------------

// SIGUSR2 asked for one; the tick carries it out.
extern bool upgradeRequested;
// Each attempt's outcome, for qrserve --upgrade: "<id> ok <pid>" or
// "<id> refused <why>".
constexpr const char* UPGRADE_RESULT_FILE = "qrserve.upgrade";
// The exit status of qrserve --upgrade when the running program cannot do
// one (none runs, or it is older): a restart is the way then.
constexpr int UPGRADE_CANNOT = 3;
// Hands the service to the program file's successor and exits, or serves
// on and tells why (log, standard error, event, the outcome file).
void runUpgrade();
// A start as a successor: the state received and checked before the
// service starts (refused: the exit), taken up after.
void takeOverBeforeStart();
void takeOverAfterStart();
// qrserve --upgrade: 0 done, 1 refused, UPGRADE_CANNOT.
int askForUpgrade();
// The manager follows the successor as the main process.
void tellManagerMainPid(int pid);
