// The service counters, their persistence in the settings store, and the
// clock: whole seconds since 1 January 1601 UTC.
#include <ctime>

#include "list/list.h"
#include "shell/shell.h"
#include "stats/stats.h"

SERVICE_STATS serviceStats;
PERIOD_STATS periodStats;

static uint64_t systemClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return secondsFromUnixTime(now.tv_sec);
}

static uint64_t (*clockSource)() = systemClock;

uint64_t nowSeconds() { return clockSource(); }

void setClockSource(uint64_t (*source)()) { clockSource = source ? source : systemClock; }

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
static_assert(sizeof persistentCounters / sizeof persistentCounters[0] == 8);

void loadCounters() {
    serviceStats = SERVICE_STATS{};
    serviceStats.startTime = nowSeconds();
    for (const PERSISTENT_COUNTER& counter : persistentCounters)
        serviceStats.*counter.field = regReadNumber("Stats", counter.valueName, 0);
}

void saveCounters() {
    for (const PERSISTENT_COUNTER& counter : persistentCounters)
        regWriteNumber("Stats", counter.valueName, serviceStats.*counter.field);
    regWriteString("Server", "Host Name", hostName);
}
