// The recent history kept for the web side: the ring of usage samples and
// the tick-duration histogram.
#include <gtest/gtest.h>

#include "stats/stats.h"

TEST(UsageHistory, KeepsTheLastDayInOrder) {
    usageHistoryCount = 0;
    usageHistoryNext = 0;
    recordHistorySample(100, USAGE_SAMPLE{1, 2});
    EXPECT_EQ(usageHistoryCount, 1);
    EXPECT_EQ(usageHistory[0].time, 100u);
    for (int i = 1; i < USAGE_HISTORY_MAX + 5; i++) recordHistorySample(100 + i, USAGE_SAMPLE{static_cast<uint32_t>(i), static_cast<uint32_t>(2 * i)});
    EXPECT_EQ(usageHistoryCount, USAGE_HISTORY_MAX);
    // The oldest five were overwritten; the next write goes over the oldest left.
    EXPECT_EQ(usageHistoryNext, 5);
    EXPECT_EQ(usageHistory[usageHistoryNext].time, 105u);
    EXPECT_EQ(usageHistory[usageHistoryNext - 1].time, 100u + USAGE_HISTORY_MAX + 4);
    EXPECT_EQ(usageHistory[usageHistoryNext - 1].players, 2u * (USAGE_HISTORY_MAX + 4));
}

TEST(TickHistogram, CountsEachTickInItsBucket) {
    tickStats = TICK_STATS{};
    struct TICK_CASE {
        uint64_t us;
        int bucket;
    };
    const TICK_CASE cases[] = {
        {0, 0},        {1000, 0},        {1001, 1},         {2500, 1},        {49999, 5},
        {50000, 5},    {10000000, 11},   {10000001, 12},    {UINT32_MAX, 12},
    };
    uint64_t sum = 0;
    for (const TICK_CASE& c : cases) {
        SCOPED_TRACE(c.us);
        TICK_STATS before = tickStats;
        countTick(c.us);
        sum += c.us;
        EXPECT_EQ(tickStats.buckets[c.bucket], before.buckets[c.bucket] + 1);
    }
    EXPECT_EQ(tickStats.count, sizeof cases / sizeof cases[0]);
    EXPECT_EQ(tickStats.sumUs, sum);
}

// The worst gap of the last 10 s: asking again changes nothing, a gap
// leaves the window 10 s after it ended, and a gap still open counts.
TEST(TickGaps, WorstOfTheLastTenSecondsNeverResetByAsking) {
    const uint64_t base = 1000000000;  // a monotonic time in microseconds, on a whole second
    uint64_t last = 0;
    auto tickEveryHalfSecondUntil = [&](uint64_t until) {
        for (uint64_t at = last + 500000; at <= until; at += 500000) countTickStart(last = at);
    };
    EXPECT_EQ(worstTickGapUs(base), 0u);
    countTickStart(base);
    countTickStart(base + 50000);
    countTickStart(last = base + 1500000);  // a gap of 1.45 s ends in second 1
    tickEveryHalfSecondUntil(base + 5000000);
    EXPECT_EQ(worstTickGapUs(base + 5000000), 1450000u);
    EXPECT_EQ(worstTickGapUs(base + 5000000), 1450000u) << "asked again";
    tickEveryHalfSecondUntil(base + 10500000);
    EXPECT_EQ(worstTickGapUs(base + 10999999), 1450000u) << "the window's last microsecond";
    tickEveryHalfSecondUntil(base + 11000000);
    EXPECT_EQ(worstTickGapUs(base + 11000000), 500000u) << "left the window";
    EXPECT_EQ(worstTickGapUs(base + 13500000), 2500000u) << "a gap still open counts";
    countTickStart(base + 13500000);
    EXPECT_EQ(worstTickGapUs(base + 13600000), 2500000u) << "and stays once closed";
}
