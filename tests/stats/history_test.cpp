// The recent history kept for the web side: the ring of usage samples, its
// file across restarts, and the tick-duration histogram.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "stats/stats.h"
#include "support/scratch_dir.h"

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

static constexpr int64_t NOW_UNIX = 1767225600;  // 2026-01-01 00:00 UTC
static uint64_t historyClock() { return secondsFromUnixTime(NOW_UNIX); }

class HistoryFile : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        setClockSource(historyClock);
        clearHistory();
    }
    void TearDown() override {
        clearHistory();
        setClockSource(nullptr);
        ScratchDirTest::TearDown();
    }
};

// The ring's samples, oldest first, as "unix-time servers players".
static std::vector<std::string> ringSamples() {
    std::vector<std::string> samples;
    int first = (usageHistoryNext - usageHistoryCount + USAGE_HISTORY_MAX) % USAGE_HISTORY_MAX;
    for (int i = 0; i < usageHistoryCount; i++) {
        const HISTORY_SAMPLE& sample = usageHistory[(first + i) % USAGE_HISTORY_MAX];
        samples.push_back(std::to_string(static_cast<int64_t>(sample.time - UNIX_EPOCH_IN_SECONDS)) + " " +
                          std::to_string(sample.servers) + " " + std::to_string(sample.players));
    }
    return samples;
}

static void record(int64_t unixTime, uint32_t servers, uint32_t players) {
    recordHistorySample(secondsFromUnixTime(unixTime), USAGE_SAMPLE{servers, players});
}

TEST_F(HistoryFile, SavedSamplesReadBackInOrder) {
    record(NOW_UNIX - 86400, 0, 0);  // exactly a day old: still in
    record(NOW_UNIX - 3600, 8192, UINT32_MAX);
    record(NOW_UNIX - 60, 3, 17);
    record(NOW_UNIX, 2, 5);
    ASSERT_TRUE(saveHistory());
    EXPECT_EQ(readFile(HISTORY_FILE_NAME),
              "# qrserve usage samples of the last day, oldest first: unix time, servers, players\n"
              "1767139200\t0\t0\n1767222000\t8192\t4294967295\n1767225540\t3\t17\n1767225600\t2\t5\n");
    EXPECT_NE(access(HISTORY_TEMP_FILE_NAME, F_OK), 0);
    std::vector<std::string> saved = ringSamples();
    record(NOW_UNIX, 99, 99);
    loadHistory();
    EXPECT_EQ(ringSamples(), saved);
    EXPECT_NE(access(HISTORY_BAD_FILE_NAME, F_OK), 0);

    // An empty ring writes the header alone, and that reads as no samples.
    clearHistory();
    ASSERT_TRUE(saveHistory());
    record(NOW_UNIX, 1, 1);
    loadHistory();
    EXPECT_EQ(usageHistoryCount, 0);
}

TEST_F(HistoryFile, OnlyTheLastDayIsReadAndWritten) {
    std::string text = "# comment\r\n\r\n";
    text += std::to_string(NOW_UNIX - 86401) + "\t9\t9\r\n";                 // older than a day
    text += std::to_string(NOW_UNIX - 86400) + "  1 \t 2 \n";                 // blanks of any length
    text += std::to_string(NOW_UNIX + 60) + "\t9\t9\n";                      // from a clock set back
    text += std::to_string(NOW_UNIX - 30) + "\t3\t4";                         // no line end at the end
    writeFile(HISTORY_FILE_NAME, text);
    loadHistory();
    EXPECT_EQ(ringSamples(), (std::vector<std::string>{"1767139200 1 2", "1767225570 3 4"}));

    // A minute later the first one is out, in the ring's file as on the chart.
    setClockSource([] { return historyClock() + 60; });
    ASSERT_TRUE(saveHistory());
    EXPECT_EQ(readFile(HISTORY_FILE_NAME).substr(readFile(HISTORY_FILE_NAME).find('\n') + 1), "1767225570\t3\t4\n");

    // More samples than the ring holds: the newest are kept.
    text.clear();
    for (int i = USAGE_HISTORY_MAX + 60; i > 0; i--) text += std::to_string(NOW_UNIX - i * 50) + "\t1\t" + std::to_string(i) + "\n";
    writeFile(HISTORY_FILE_NAME, text);
    loadHistory();
    ASSERT_EQ(usageHistoryCount, USAGE_HISTORY_MAX);
    EXPECT_EQ(ringSamples().front(), std::to_string(NOW_UNIX - USAGE_HISTORY_MAX * 50) + " 1 " + std::to_string(USAGE_HISTORY_MAX));
    EXPECT_EQ(ringSamples().back(), std::to_string(NOW_UNIX - 50) + " 1 1");
}

TEST_F(HistoryFile, FileThatCannotBeReadIsSetAside) {
    struct BAD_CASE {
        const char* what;
        std::string text;
        const char* reason;
    };
    const std::string good = std::to_string(NOW_UNIX - 60) + "\t1\t2\n";
    const BAD_CASE cases[] = {
        {"text", "servers and players\n", "line 1 is not understood"},
        {"two fields", good + "1767225600\t1\n", "line 2 is not understood"},
        {"four fields", good + good + "1767225600\t1\t2\t3\n", "line 3 is not understood"},
        {"too many servers", "1767225600\t4294967296\t0\n", "line 1 is not understood"},
        {"time past the clock's range", "18446744073709551615\t1\t1\n", "line 1 is not understood"},
        {"negative time", "-60\t1\t2\n", "line 1 is not understood"},
        {"zero byte", good + std::string("17672\0" "25600\t1\t2\n", 16), "line 2 is not understood"},
        {"too large", good + std::string(HISTORY_FILE_MAX, '#'), "larger than 1048576 bytes"},
    };
    for (const BAD_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(HISTORY_BAD_FILE_NAME);
        writeFile(HISTORY_FILE_NAME, c.text);
        record(NOW_UNIX, 5, 5);
        testing::internal::CaptureStderr();
        loadHistory();
        std::string message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(usageHistoryCount, 0);
        EXPECT_EQ(message, std::string("qrserve: cannot read the usage history qrhistory.txt (") + c.reason +
                               "): set aside as qrhistory.txt.bad, starting without it\n");
        EXPECT_NE(access(HISTORY_FILE_NAME, F_OK), 0);
        EXPECT_EQ(readFile(HISTORY_BAD_FILE_NAME), c.text);
        // The next save starts a new file.
        record(NOW_UNIX, 1, 1);
        ASSERT_TRUE(saveHistory());
        EXPECT_NE(readFile(HISTORY_FILE_NAME).find("1767225600\t1\t1\n"), std::string::npos);
    }

    // Not a file at all; and a file that cannot even be set aside.
    unlink(HISTORY_FILE_NAME);
    unlink(HISTORY_BAD_FILE_NAME);
    ASSERT_EQ(mkdir(HISTORY_FILE_NAME, 0755), 0);
    testing::internal::CaptureStderr();
    loadHistory();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(not a regular file): set aside"), std::string::npos);
    struct stat info {};
    EXPECT_TRUE(stat(HISTORY_BAD_FILE_NAME, &info) == 0 && S_ISDIR(info.st_mode));
    writeFile(HISTORY_FILE_NAME, "bad\n");
    testing::internal::CaptureStderr();
    loadHistory();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(line 1 is not understood) nor set it aside ("),
              std::string::npos);
    EXPECT_EQ(readFile(HISTORY_FILE_NAME), "bad\n");
    rmdir(HISTORY_BAD_FILE_NAME);
}

TEST_F(HistoryFile, FailedSaveKeepsTheOldFile) {
    record(NOW_UNIX - 60, 1, 2);
    ASSERT_TRUE(saveHistory());
    const std::string before = readFile(HISTORY_FILE_NAME);
    record(NOW_UNIX, 3, 4);
    ASSERT_EQ(mkdir(HISTORY_TEMP_FILE_NAME, 0755), 0);  // the temporary file cannot be made
    EXPECT_FALSE(saveHistory());
    EXPECT_EQ(readFile(HISTORY_FILE_NAME), before);
    rmdir(HISTORY_TEMP_FILE_NAME);
    EXPECT_TRUE(saveHistory());
    EXPECT_NE(readFile(HISTORY_FILE_NAME), before);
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
