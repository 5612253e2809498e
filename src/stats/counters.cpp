// The service counters, their persistence in the settings store, and how
// durations read on the status page and in the status window. Main thread.
#include <algorithm>
#include <cstdio>

#include "net/net.h"
#include "settings/settings.h"
#include "stats/stats.h"

// Keeps the running counters in memory and carries some of them across restarts. One table pairs
// value names with counter fields; loading and storing both walk it, so the two cannot disagree on
// a name. Loading comes before any counting, since it clears the whole struct first.
SERVICE_STATS serviceStats;
PERIOD_STATS periodStats;

void resetStats() {
    serviceStats = SERVICE_STATS{};
    periodStats = PERIOD_STATS{};
}

struct PERSISTENT_COUNTER {
    const char* valueName;
    uint32_t SERVICE_STATS::*field;
};

static constexpr PERSISTENT_COUNTER persistentCounters[] = {
    {"List Connections", &SERVICE_STATS::listConnections},
    {"Dynamic Connections", &SERVICE_STATS::dynamicConnections},
    {"Statistics Connections", &SERVICE_STATS::statusConnections},
    {"ASCII Dump Connections", &SERVICE_STATS::asciiConnections},
    {"Game type Unknown", &SERVICE_STATS::gamesUnknown},
    {"Game type Battle", &SERVICE_STATS::gamesBattle},
    {"Game type Treasure", &SERVICE_STATS::gamesTreasure},
    {"Game type CTF", &SERVICE_STATS::gamesCtf},
};
// Stops the build when an entry is added or dropped without this number being changed too.
static_assert(sizeof persistentCounters / sizeof persistentCounters[0] == 8);

void loadCounters() {
    serviceStats = SERVICE_STATS{};
    // Set after the zeroing, which would wipe it.
    serviceStats.startTime = nowSeconds();
    for (const PERSISTENT_COUNTER& counter : persistentCounters)
        serviceStats.*counter.field = regReadNumber("Stats", counter.valueName, 0);
}

void storeCounters() {
    for (const PERSISTENT_COUNTER& counter : persistentCounters)
        regSetNumber("Stats", counter.valueName, serviceStats.*counter.field);
}

bool saveCounters() {
    storeCounters();
    return regSaveNow();
}

// 93784 seconds read "1 Days, 2:03:04"; days are not wrapped, the smaller units are.
int formatDuration(char* buffer, size_t size, uint64_t seconds) {
    int length = snprintf(buffer, size, "%u Days, %u:%02u:%02u", static_cast<unsigned>(seconds / 86400),
                          static_cast<unsigned>((seconds / 3600) % 24),
                          static_cast<unsigned>((seconds / 60) % 60), static_cast<unsigned>(seconds % 60));
    if (length < 0 || size == 0) return 0;
    // snprintf returns the length of the uncut text, so a cut one counts as size - 1, the
    // characters really in the buffer.
    return std::min(length, static_cast<int>(size) - 1);
}

void countNetOutcome(bool succeeded) {
    if (succeeded) return;
    // Only the pointer is kept, and later successes leave it standing.
    serviceStats.lastError = netGetErrorText();
    serviceStats.totalErrors++;
}
