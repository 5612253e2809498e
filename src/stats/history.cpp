// The recent history that the web side shows: the last day of usage
// samples, the histogram of tick durations and the gaps between ticks. The
// main thread writes them all; the web side sees copies, except of the tick
// count and the gaps, which it reads at a scrape.
#include <algorithm>
#include <atomic>

#include "stats/stats.h"

HISTORY_SAMPLE usageHistory[USAGE_HISTORY_MAX];
int usageHistoryCount = 0;
int usageHistoryNext = 0;
TICK_STATS tickStats;
static std::atomic<uint64_t> lastTickStartUs{0};
// The longest gap that ended in each of the last seconds: the second's
// number in the high 32 bits, the gap in microseconds (capped) in the low
// ones, so that the web side reads a pair in one load.
static std::atomic<uint64_t> gapBySecond[TICK_GAP_WINDOW_SECONDS];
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
    uint64_t last = lastTickStartUs.exchange(startUs, std::memory_order_relaxed);
    if (!last || startUs < last) return;
    uint64_t gap = std::min<uint64_t>(startUs - last, UINT32_MAX);
    uint64_t second = (startUs / 1000000) & UINT32_MAX;
    std::atomic<uint64_t>& slot = gapBySecond[second % TICK_GAP_WINDOW_SECONDS];
    uint64_t held = slot.load(std::memory_order_relaxed);
    if (held >> 32 == second && (held & UINT32_MAX) >= gap) return;
    slot.store(second << 32 | gap, std::memory_order_relaxed);
}

uint64_t ticksStartedSoFar() { return ticksStarted.load(std::memory_order_relaxed); }

uint64_t worstTickGapUs(uint64_t nowUs) {
    uint64_t second = (nowUs / 1000000) & UINT32_MAX, worst = 0;
    for (const std::atomic<uint64_t>& slot : gapBySecond) {
        uint64_t held = slot.load(std::memory_order_relaxed);
        if (((second - (held >> 32)) & UINT32_MAX) < TICK_GAP_WINDOW_SECONDS) worst = std::max(worst, held & UINT32_MAX);
    }
    uint64_t last = lastTickStartUs.load(std::memory_order_relaxed);
    if (last && nowUs > last) worst = std::max(worst, nowUs - last);
    return worst;
}
