// The usage file: header, data line, UTC stamp and the rules for ending a
// period, with a clock the test sets. Each test runs in a scratch directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <cstring>
#include <ctime>
#include <string>

#include "list/list.h"
#include "stats/stats.h"
#include "support/captured_stderr.h"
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
        resetUsageFile();
    }
    void TearDown() override {
        setFileWriteHooks(nullptr);
        setClockSource(nullptr);
        clearServerTable();
        resetUsageFile();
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

// The file cannot be opened (a directory has its name): the line waits,
// the next period's figures start at 0, and both go out in order once the
// file can be written, at the next try a minute later.
TEST_F(UsageFile, UnopenableFileKeepsTheLineUntilItCanBeWritten) {
    CapturedStderr captured(dir + "/stderr.txt");
    ASSERT_EQ(mkdir(USAGE_FILE_NAME, 0755), 0);
    testNow = utc(2006, 6, 6, 6, 0);
    startUsagePeriod();
    periodStats.periodListRequests = 4;
    testNow += 900;
    checkUsageFile();
    EXPECT_EQ(periodStats.periodListRequests, 0u);
    EXPECT_EQ(periodStats.periodSlot, testNow / USAGE_PERIOD_SECONDS);
    EXPECT_EQ(usageLinesWaiting(), 1);
    EXPECT_TRUE(usageFileFault().failing);
    EXPECT_EQ(usageFileFault().err, EISDIR);
    ASSERT_EQ(rmdir(USAGE_FILE_NAME), 0);
    periodStats.periodListRequests = 5;
    testNow += USAGE_RETRY_SECONDS - 1;
    checkUsageFile();
    EXPECT_EQ(usageLinesWaiting(), 1);  // not yet tried again
    testNow += 1;
    checkUsageFile();
    EXPECT_EQ(usageLinesWaiting(), 0);
    EXPECT_FALSE(usageFileFault().failing);
    testNow = utc(2006, 6, 6, 6, 30);
    checkUsageFile();
    EXPECT_EQ(usage(), HEADER + " 6/06/2006  6:00\t4\t0\t0\t0\t0\t0\t0\r\n" +
                           " 6/06/2006  6:15\t5\t0\t0\t0\t0\t0\t0\r\n");
    EXPECT_EQ(captured.text(),
              "qrserve: cannot write the usage file qrstats.txt: Is a directory\n"
              "qrserve: can write the usage file qrstats.txt again\n");
}

// A disk with room for a given number of bytes: writes beyond are short,
// then fail, as on a full file system.
std::atomic<long> diskRoom{-1};  // -1: no limit

ssize_t roomLimitedWrite(int fd, const void* bytes, size_t count) {
    long room = diskRoom.load();
    if (room < 0) return write(fd, bytes, count);
    if (room == 0) {
        errno = ENOSPC;
        return -1;
    }
    ssize_t written = write(fd, bytes, std::min<size_t>(count, static_cast<size_t>(room)));
    if (written > 0) diskRoom -= written;
    return written;
}

const FILE_WRITE_HOOKS ROOM_LIMITED{roomLimitedWrite, nullptr, nullptr};

// The line that meets the full disk is written in part: that part is cut
// off again, so the file ends with whole lines only; the lines wait, and go
// out whole and in order once there is room.
TEST_F(UsageFile, FullDiskNeverTearsALineAndItIsWrittenOnceThereIsRoom) {
    CapturedStderr captured(dir + "/stderr.txt");
    setFileWriteHooks(&ROOM_LIMITED);
    const std::string first = HEADER + " 7/07/2007  7:00\t1\t0\t0\t0\t0\t0\t0\r\n";
    diskRoom = static_cast<long>(first.size()) + 10;
    testNow = utc(2007, 7, 7, 7, 0);
    startUsagePeriod();
    for (uint32_t requests = 1; requests <= 3; requests++) {
        periodStats.periodListRequests = requests;
        testNow += 900;
        checkUsageFile();
    }
    EXPECT_EQ(usage(), first);
    EXPECT_EQ(usageLinesWaiting(), 2);
    EXPECT_EQ(usageFileFault().err, ENOSPC);
    // Still full a minute later: tried, and nothing torn either.
    testNow += USAGE_RETRY_SECONDS;
    checkUsageFile();
    EXPECT_EQ(usage(), first);

    diskRoom = -1;
    testNow += USAGE_RETRY_SECONDS;
    checkUsageFile();
    EXPECT_EQ(usageLinesWaiting(), 0);
    EXPECT_EQ(usage(), first + " 7/07/2007  7:15\t2\t0\t0\t0\t0\t0\t0\r\n" +
                           " 7/07/2007  7:30\t3\t0\t0\t0\t0\t0\t0\r\n");
    EXPECT_EQ(captured.text(),
              "qrserve: cannot write the usage file qrstats.txt: No space left on device\n"
              "qrserve: can write the usage file qrstats.txt again\n");
}

// A day of lines waits; the one beyond it pushes the oldest out, and that
// loss is told once, with its period. What is left is written in order.
TEST_F(UsageFile, ALineBeyondADayLostIsToldWithItsPeriod) {
    CapturedStderr captured(dir + "/stderr.txt");
    setFileWriteHooks(&ROOM_LIMITED);
    diskRoom = 0;
    testNow = utc(2008, 8, 8, 8, 0);
    startUsagePeriod();
    for (int period = 0; period <= USAGE_LINES_KEPT; period++) {
        periodStats.periodListRequests = static_cast<uint32_t>(period);
        testNow += 900;
        checkUsageFile();
    }
    EXPECT_EQ(usageLinesWaiting(), USAGE_LINES_KEPT);
    diskRoom = -1;
    testNow += USAGE_RETRY_SECONDS;
    checkUsageFile();
    std::string text = usage();
    EXPECT_EQ(text.find(" 8/08/2008  8:00"), std::string::npos);
    EXPECT_EQ(text.rfind(HEADER + " 8/08/2008  8:15\t1\t", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find(" 8/09/2008  8:00\t96\t"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), USAGE_LINES_KEPT + 1);
    EXPECT_EQ(captured.text(),
              "qrserve: cannot write the usage file qrstats.txt: No space left on device\n"
              "qrserve: lost the usage figures of 2008-08-08 08:00 to 08:15 UTC: qrstats.txt could not be "
              "written for a day\n"
              "qrserve: can write the usage file qrstats.txt again\n");
}

// At the stop, lines that still cannot be written are told lost.
TEST_F(UsageFile, LinesStillWaitingAtTheStopAreToldLost) {
    setFileWriteHooks(&ROOM_LIMITED);
    diskRoom = 0;
    testNow = utc(2009, 9, 9, 9, 0);
    startUsagePeriod();
    testNow += 900;
    checkUsageFile();
    CapturedStderr captured(dir + "/stderr.txt");
    finishUsageFile();
    EXPECT_EQ(usageLinesWaiting(), 0);
    EXPECT_EQ(captured.text(),
              "qrserve: lost the usage figures of 2009-09-09 09:00 to 09:15 UTC: qrstats.txt could not be "
              "written before the stop\n");
}

// A real file system that fills up: a 16 KiB tmpfs of a mount namespace of
// the test's own, in a child. The line that meets the full disk is written
// in part by the kernel; it is cut off and written whole once a filler file
// is gone.
TEST_F(UsageFile, RealFullFileSystemNeverTearsALine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a tmpfs";
    auto child = [this] {
        auto fail = [](const char* what) {
            fprintf(stderr, "%s: %s\n", what, strerror(errno));
            _exit(1);
        };
        if (unshare(CLONE_NEWNS) != 0) fail("unshare");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
        if (mount("qrtest", dir.c_str(), "tmpfs", 0, "size=16k") != 0) fail("mount tmpfs");
        if (chdir("/") != 0 || chdir(dir.c_str()) != 0) fail("chdir");
        // The usage file ends 10 bytes short of a page, so its next line
        // needs a page more; a filler takes every page there is.
        std::string start = HEADER + std::string(4096 - 10 - HEADER.size() - 2, 'x') + "\r\n";
        if (!writeFile(USAGE_FILE_NAME, start)) fail("usage file");
        int filler = open("filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::string page(4096, 'f');
        while (write(filler, page.data(), page.size()) > 0) {
        }
        while (write(filler, page.data(), 1) > 0) {
        }
        close(filler);
        testNow = utc(2011, 11, 11, 11, 0);
        startUsagePeriod();
        testNow += 900;
        checkUsageFile();
        if (usageLinesWaiting() != 1 || usageFileFault().err != ENOSPC) fail("the full disk was not seen");
        if (readFile(USAGE_FILE_NAME) != start) fail("a torn line stayed");
        unlink("filler");
        testNow += 900;
        checkUsageFile();
        std::string expected = start + "11/11/2011 11:00\t0\t0\t0\t0\t0\t0\t0\r\n" +
                               "11/11/2011 11:15\t0\t0\t0\t0\t0\t0\t0\r\n";
        if (readFile(USAGE_FILE_NAME) != expected) fail("the waiting line was not written whole");
        fprintf(stderr, "whole\n");
        _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "whole\n$");
}
