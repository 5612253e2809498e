// The service counters and the usage file. SERVICE_STATS and PERIOD_STATS
// are plain globals that the service changes in place; eight counters
// persist in the settings store. Figures of the directory are passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/base.h"
#include "settings/settings.h"

struct SERVICE_STATS {
    uint32_t listConnections;
    uint32_t dynamicConnections;
    uint32_t openConnections;
    uint32_t droppedConnections;
    uint32_t mirroredServers;
    uint32_t pingsReceived;
    uint32_t pingsSent;
    uint32_t statusConnections;
    uint32_t asciiConnections;
    uint32_t listPacketSize;
    uint32_t totalErrors;
    uint32_t serversInList;
    uint32_t gamesUnknown;
    uint32_t gamesBattle;
    uint32_t gamesTreasure;
    uint32_t gamesCtf;
    uint32_t peerLost;
    uint32_t peerAttempts;
    uint32_t peerSuccesses;
    const char* lastError;
    uint64_t peerUptimeTotal;
    uint32_t peerUptimeCount;
    uint64_t startTime;
    uint64_t upTime;
    uint64_t bytesIn;
    uint64_t bytesOut;
    // Registration connections closed for want of an announcement in time,
    // and those turned away because their address, or their network, held
    // all the slots it may. None persists or shows on the fixed pages.
    uint32_t announceTimeouts;
    uint32_t addressLimitRefusals;
    uint32_t networkLimitRefusals;
};

struct PERIOD_STATS {
    uint64_t periodSlot;
    uint32_t periodListRequests;
    uint32_t periodJoins;
    uint32_t periodLeaves;
    uint32_t periodServerJoins;
    uint32_t periodServerLeaves;
    uint32_t periodSamples;
    uint32_t periodPlayerSum;
    uint32_t periodServerSum;
};

extern SERVICE_STATS serviceStats;
extern PERIOD_STATS periodStats;

// Zeroes the counters and the period (the service start, and tests).
void resetStats();
// The outcome of one network operation of the service: a failure counts
// in totalErrors and leaves the network layer's error text as lastError;
// a success counts nothing.
void countNetOutcome(bool succeeded);
void loadCounters();
// Puts the persistent counters in the settings store; the next save writes
// them with the rest.
void storeCounters();
// storeCounters and one rewrite of the file at once, on this thread. False
// with errno.
bool saveCounters();
// The status page's and the status window's "%u Days, %u:%02u:%02u".
int formatDuration(char* buffer, size_t size, uint64_t seconds);
// Bits per second of a byte count over a number of seconds (not 0).
inline uint32_t bitRate(uint64_t bytes, uint64_t seconds) { return static_cast<uint32_t>(bytes * 8 / seconds); }

// ---- usage file -------------------------------------------------------------------

constexpr const char* USAGE_FILE_NAME = "qrstats.txt";
constexpr uint64_t USAGE_PERIOD_SECONDS = 900;

uint64_t usageSlot();
void startUsagePeriod();
void resetUsagePeriod();
// The figures of one sample, taken about once a minute.
struct USAGE_SAMPLE {
    uint32_t servers;
    uint32_t players;
};
void sampleUsage(USAGE_SAMPLE sample);
// Each ended period's line goes out in one write of the whole line (with
// the header when the file is empty); a write that fails or is short is
// cut back off, so no torn line stays. A line that could not be written
// waits, in order, and is tried again every USAGE_RETRY_SECONDS and at
// each period's end; of more than USAGE_LINES_KEPT waiting, the oldest is
// dropped and its loss told on standard error with the period it covered.
constexpr int USAGE_LINES_KEPT = 96;  // a day of periods
constexpr uint64_t USAGE_RETRY_SECONDS = 60;
void checkUsageFile();
// At shutdown: a last try for the lines waiting; those it cannot write are
// told lost.
void finishUsageFile();
// Lines of ended periods not written yet.
int usageLinesWaiting();
// Drops the waiting lines and the fault (tests).
void resetUsageFile();
// "%2u/%02u/%04u %2u:%02u" of the slot's start in UTC; the length.
int formatUsageStamp(uint64_t slot, char* buffer, size_t size);
void writeUsageStamp(uint64_t slot, FILE* file);

// ---- recent history ---------------------------------------------------------------

// The usage samples of about the last day, for the web page's chart: a ring
// that sampleUsage fills, one entry a minute.
constexpr int USAGE_HISTORY_MAX = 1440;
constexpr uint64_t USAGE_HISTORY_SECONDS = 24 * 3600;
struct HISTORY_SAMPLE {
    uint64_t time;  // nowSeconds
    uint32_t servers;
    uint32_t players;
};
extern HISTORY_SAMPLE usageHistory[USAGE_HISTORY_MAX];
extern int usageHistoryCount;  // entries filled, up to USAGE_HISTORY_MAX
extern int usageHistoryNext;   // where the next sample goes
void recordHistorySample(uint64_t time, USAGE_SAMPLE sample);
void clearHistory();

// The ring kept across restarts in qrhistory.txt: a comment line, then one
// line a sample, "unix-time<TAB>servers<TAB>players", oldest first. Only
// samples of the last USAGE_HISTORY_SECONDS are written and read back.
constexpr const char* HISTORY_FILE_NAME = "qrhistory.txt";
constexpr const char* HISTORY_TEMP_FILE_NAME = "qrhistory.txt.tmp";
constexpr const char* HISTORY_BAD_FILE_NAME = "qrhistory.txt.bad";
constexpr size_t HISTORY_FILE_MAX = 1u << 20;
// Replaces the ring with the file's samples. A missing file is an empty
// history; one that cannot be read is renamed to HISTORY_BAD_FILE_NAME, with
// a message on standard error, and the history starts empty. Never fatal.
void loadHistory();
// Rewrites the file atomically; false with errno when that failed (the old
// file then stays).
bool saveHistory();
// The text saveHistory writes, as of now.
std::string historyFileText(uint64_t now);

// ---- saves --------------------------------------------------------------------------

// A save of qrserve.reg and qrhistory.txt is written on a thread of its own
// from texts the main thread takes and hands over, so a slow or failing
// disk never holds the tick. Main thread only.

// Takes the settings store's text (with whatever was set in it since the
// last save: the counters, the host name) and the history's and hands them
// to the save thread. A save handed over and not yet begun is replaced:
// the newest wins. Never waits for the disk.
void queueSave();
// Reports the saves finished since the last call: a file that starts
// failing is told once on standard error, and once more when it is saved
// again. Every tick.
void collectSaves();
// Writes what was handed over and is not written yet, after a save under
// way, waits for it, reports it and ends the thread (shutdown and exit).
void finishSaves();

// The files written as the service runs, and whether each can be now.
enum FILE_KIND { FILE_SETTINGS, FILE_HISTORY, FILE_USAGE, FILE_LOG, FILE_KIND_COUNT };
struct FILE_KIND_NAME {
    const char* file;
    const char* verb;  // what cannot be done: "save" or "write"
    bool saved;        // saves, counted as such; the log is written line by line
};
constexpr FILE_KIND_NAME FILE_KIND_NAMES[FILE_KIND_COUNT] = {
    {REG_FILE_NAME, "save", true},
    {HISTORY_FILE_NAME, "save", true},
    {USAGE_FILE_NAME, "write", true},
    {LOG_FILE_NAME, "write", false},
};
// The fault of each, in FILE_KIND order.
void readFileFaults(OPERATOR_FAULT faults[FILE_KIND_COUNT]);
// The usage file's fault, for readFileHealth.
OPERATOR_FAULT usageFileFault();
// Forgets the saves' faults (tests).
void resetSaveFaults();

// How long the main loop's ticks took, the pause left out, as a histogram
// (each bucket counts the ticks up to its bound and above the one before).
constexpr int TICK_BUCKET_COUNT = 12;
constexpr uint32_t TICK_BUCKET_US[TICK_BUCKET_COUNT] = {
    1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 10000000};
struct TICK_STATS {
    uint64_t buckets[TICK_BUCKET_COUNT + 1];  // the last: above every bound
    uint64_t count;
    uint64_t sumUs;
};
extern TICK_STATS tickStats;
void countTick(uint64_t durationUs);
// The longest interval between the starts of two ticks over the last
// TICK_GAP_WINDOW_SECONDS whole seconds, the one still open included, so a
// stuck loop shows while it is stuck. The main thread counts each tick's
// start (monotonicUs); any thread may ask, as often as it likes: asking
// resets nothing. Microseconds; 0 before the first tick.
constexpr int TICK_GAP_WINDOW_SECONDS = 10;
void countTickStart(uint64_t startUs);
uint64_t worstTickGapUs(uint64_t nowUs);
// Ticks started since the process began; any thread may read it.
uint64_t ticksStartedSoFar();
