// The recent history that the web side shows: the last day of usage
// samples and the histogram of tick durations. Main thread only; the web
// side sees copies.
#include "stats/stats.h"

HISTORY_SAMPLE usageHistory[USAGE_HISTORY_MAX];
int usageHistoryCount = 0;
int usageHistoryNext = 0;
TICK_STATS tickStats;

void recordHistorySample(uint64_t time, USAGE_SAMPLE sample) {
    usageHistory[usageHistoryNext] = HISTORY_SAMPLE{time, sample.servers, sample.players};
    usageHistoryNext = (usageHistoryNext + 1) % USAGE_HISTORY_MAX;
    if (usageHistoryCount < USAGE_HISTORY_MAX) usageHistoryCount++;
}

void countTick(uint64_t durationUs) {
    int bucket = 0;
    while (bucket < TICK_BUCKET_COUNT && durationUs > TICK_BUCKET_US[bucket]) bucket++;
    tickStats.buckets[bucket]++;
    tickStats.count++;
    tickStats.sumUs += durationUs;
}
