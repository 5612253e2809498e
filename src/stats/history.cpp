// The recent history that the web side shows: the last day of usage
// samples and the histogram of tick durations. Main thread only; the web
// side sees copies.
#include <atomic>

#include "stats/stats.h"

HISTORY_SAMPLE usageHistory[USAGE_HISTORY_MAX];
int usageHistoryCount = 0;
int usageHistoryNext = 0;
TICK_STATS tickStats;
static uint64_t lastTickStartUs = 0;
static std::atomic<uint64_t> tickGapMaxUs{0};
static std::atomic<uint64_t> ticksStarted{0};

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

void countTickStart(uint64_t startUs) {
    ticksStarted.fetch_add(1, std::memory_order_relaxed);
    uint64_t gap = lastTickStartUs ? startUs - lastTickStartUs : 0;
    lastTickStartUs = startUs;
    uint64_t longest = tickGapMaxUs.load(std::memory_order_relaxed);
    while (gap > longest && !tickGapMaxUs.compare_exchange_weak(longest, gap, std::memory_order_relaxed)) {
    }
}

uint64_t ticksStartedSoFar() { return ticksStarted.load(std::memory_order_relaxed); }

uint64_t takeTickGapMaxUs() { return tickGapMaxUs.exchange(0, std::memory_order_relaxed); }
