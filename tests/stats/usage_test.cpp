// The usage file: header, data line, UTC stamp and the rules for ending a
// period, with a clock the test sets. Each test runs in a scratch directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "list/list.h"
#include "stats/stats.h"
#include "support/qrtest.h"
#include "list/list_testing.h"

static uint64_t testNow;
static uint64_t testClock() { return testNow; }

// Seconds since 1601 for a UTC calendar time.
static uint64_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<uint64_t>(timegm(&fields)) + UNIX_EPOCH_IN_SECONDS;
}

static const std::string HEADER =
    "Time\tList Requests\tPeople\tJoins\tLeaves\tServers\tServer Joins\tServer Leaves\r\n";

class UsageFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(chdir(dir.c_str()), 0);
        setClockSource(testClock);
        clearServerTable();
    }
    void TearDown() override {
        setClockSource(nullptr);
        clearServerTable();
    }
    std::string usage() { return readFile(dir + "/" + USAGE_FILE_NAME); }
    std::string dir;
};

TEST_F(UsageFile, HeaderOnlyIntoAnEmptyFile) {
    struct CASE {
        const char* what;
        bool create;
        std::string before;
        std::string expectedPrefix;
    };
    const CASE cases[] = {
        {"no file", false, "", HEADER},
        {"empty file", true, "", HEADER},
        {"file with lines", true, "old line\r\n", "old line\r\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(USAGE_FILE_NAME);
        if (c.create) writeFile(USAGE_FILE_NAME, c.before);
        testNow = utc(2001, 6, 1, 12, 0, 10);
        startUsagePeriod();
        testNow += 900;
        checkUsageFile();
        EXPECT_EQ(usage(), c.expectedPrefix + " 6/01/2001 12:00\t0\t0\t0\t0\t0\t0\t0\r\n");
    }
}

TEST_F(UsageFile, ExamplePeriodLine) {
    testNow = utc(1999, 2, 25, 18, 15);
    startUsagePeriod();
    markSlotUsed(7);
    writableServerTable.players[7] = 10;
    for (int sample = 0; sample < 15; sample++) sampleUsage(sampleTable());
    periodStats.periodListRequests = 30;
    testNow = utc(1999, 2, 25, 18, 30);
    checkUsageFile();
    EXPECT_EQ(usage(), HEADER + " 2/25/1999 18:15\t30\t10\t0\t0\t1\t0\t0\r\n");
    EXPECT_EQ(periodStats.periodSamples, 0u);
    EXPECT_EQ(periodStats.periodListRequests, 0u);
}

TEST_F(UsageFile, ColumnsInOrderWithIntegerAverages) {
    testNow = utc(2010, 1, 1, 0, 0);
    startUsagePeriod();
    periodStats.periodListRequests = 1;
    periodStats.periodJoins = 3;
    periodStats.periodLeaves = 4;
    periodStats.periodServerJoins = 6;
    periodStats.periodServerLeaves = 7;
    periodStats.periodSamples = 3;
    periodStats.periodPlayerSum = 8;   // 8 / 3 -> 2
    periodStats.periodServerSum = 17;  // 17 / 3 -> 5
    testNow += 900;
    checkUsageFile();
    EXPECT_EQ(usage(), HEADER + " 1/01/2010  0:00\t1\t2\t3\t4\t5\t6\t7\r\n");
}

TEST_F(UsageFile, StampIsThePeriodStartInUtc) {
    struct CASE {
        uint64_t at;
        const char* stamp;
    };
    const CASE cases[] = {
        {utc(1999, 3, 3, 9, 0), " 3/03/1999  9:00"},
        {utc(1999, 3, 3, 9, 14, 59), " 3/03/1999  9:00"},
        {utc(1999, 2, 25, 18, 15), " 2/25/1999 18:15"},
        {utc(2025, 12, 31, 23, 45, 30), "12/31/2025 23:45"},
        {utc(1601, 1, 1, 0, 0), " 1/01/1601  0:00"},
    };
    // A local zone five hours west: a stamp in local time would show.
    setenv("TZ", "QRT+5", 1);
    tzset();
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.stamp);
        FILE* file = tmpfile();
        ASSERT_NE(file, nullptr);
        writeUsageStamp(c.at / USAGE_PERIOD_SECONDS, file);
        rewind(file);
        char text[64] = {};
        ASSERT_NE(fgets(text, sizeof text, file), nullptr);
        fclose(file);
        EXPECT_STREQ(text, c.stamp);
    }
}

TEST_F(UsageFile, PeriodWithoutSampleGivesZeroAverages) {
    testNow = utc(2004, 4, 4, 4, 44);
    startUsagePeriod();
    markSlotUsed(1);
    writableServerTable.players[1] = 12;
    periodStats.periodServerJoins = 1;
    periodStats.periodJoins = 12;
    testNow = utc(2004, 4, 4, 5, 0);
    checkUsageFile();
    EXPECT_EQ(usage(), HEADER + " 4/04/2004  4:30\t0\t0\t12\t0\t0\t1\t0\r\n");
}

TEST_F(UsageFile, SampleCountsEveryOccupiedSlot) {
    testNow = utc(2020, 5, 5, 5, 5);
    startUsagePeriod();
    // Announced local, mirrored, and connected but not yet announced.
    markSlotUsed(0);
    writableServerTable.players[0] = 3;
    setServerKey(0, serverTable.ip[0], 5000);
    markSlotUsed(100);
    writableServerTable.players[100] = 5;
    setServerKey(100, serverTable.ip[100], 6000);
    markSlotUsed(MAX_SERVERS - 1);
    writableServerTable.players[MAX_SERVERS - 1] = 0;
    setServerKey(MAX_SERVERS - 1, serverTable.ip[MAX_SERVERS - 1], 0);
    writableServerTable.players[50] = 99;  // a free slot's stale count is not counted
    sampleUsage(sampleTable());
    sampleUsage(sampleTable());
    EXPECT_EQ(periodStats.periodSamples, 2u);
    EXPECT_EQ(periodStats.periodServerSum, 6u);
    EXPECT_EQ(periodStats.periodPlayerSum, 16u);
}

TEST_F(UsageFile, ClockJumpOverSeveralPeriodsWritesOneLine) {
    testNow = utc(2002, 2, 2, 10, 5);
    startUsagePeriod();
    periodStats.periodListRequests = 5;
    testNow = utc(2002, 2, 2, 13, 20);  // thirteen periods later
    checkUsageFile();
    checkUsageFile();
    EXPECT_EQ(usage(), HEADER + " 2/02/2002 10:00\t5\t0\t0\t0\t0\t0\t0\r\n");
    EXPECT_EQ(periodStats.periodSlot, testNow / USAGE_PERIOD_SECONDS);
    testNow = utc(2002, 2, 2, 13, 30);
    checkUsageFile();
    EXPECT_EQ(usage(), HEADER + " 2/02/2002 10:00\t5\t0\t0\t0\t0\t0\t0\r\n" +
                           " 2/02/2002 13:15\t0\t0\t0\t0\t0\t0\t0\r\n");
}

TEST_F(UsageFile, ClockSetBackEndsThePeriod) {
    testNow = utc(2003, 3, 3, 12, 40);
    startUsagePeriod();
    periodStats.periodListRequests = 2;
    testNow = utc(2003, 3, 3, 11, 10);
    checkUsageFile();
    EXPECT_EQ(usage(), HEADER + " 3/03/2003 12:30\t2\t0\t0\t0\t0\t0\t0\r\n");
    EXPECT_EQ(periodStats.periodSlot, testNow / USAGE_PERIOD_SECONDS);
}

TEST_F(UsageFile, RunningPeriodWritesNothing) {
    testNow = utc(2005, 5, 5, 5, 0);
    startUsagePeriod();
    periodStats.periodListRequests = 9;
    for (int second = 0; second < 900; second += 7) {
        testNow = utc(2005, 5, 5, 5, 0) + second;
        checkUsageFile();
    }
    EXPECT_NE(access(USAGE_FILE_NAME, F_OK), 0);
    EXPECT_EQ(periodStats.periodListRequests, 9u);
}

TEST_F(UsageFile, UnopenableFileDropsThePeriod) {
    ASSERT_EQ(mkdir(USAGE_FILE_NAME, 0755), 0);  // fopen of a directory fails
    testNow = utc(2006, 6, 6, 6, 0);
    startUsagePeriod();
    periodStats.periodListRequests = 4;
    testNow += 900;
    checkUsageFile();
    EXPECT_EQ(periodStats.periodListRequests, 0u);
    EXPECT_EQ(periodStats.periodSlot, testNow / USAGE_PERIOD_SECONDS);
    ASSERT_EQ(rmdir(USAGE_FILE_NAME), 0);
    testNow += 900;
    checkUsageFile();
    EXPECT_EQ(usage(), HEADER + " 6/06/2006  6:15\t0\t0\t0\t0\t0\t0\t0\r\n");
}
