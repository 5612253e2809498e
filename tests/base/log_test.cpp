// The log file and fatal errors: CR LF lines in a log emptied at each start,
// no log at all when it cannot be made, floods counted and changes of state
// written every time, counts kept with their file across a reopen, time
// stamps, and the headless fatal message on standard error with exit
// status 1.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/scratch_dir.h"

namespace {

using LogTest = ScratchDirTest;

TEST_F(LogTest, LinesEndInCrLfAndStartEmptiesTheLog) {
    writeFile(LOG_FILE_NAME, "old run\r\n");
    openLogFile();
    ASSERT_NE(logStream(), nullptr);
    logMessage("NET: %s failed: %s", "netWrite", "NET_HANDLE has closed");
    logMessage("%s", "");
    logMessage("ends in its own break\n");
    logMessage("%s", std::string(3000, 'x').c_str());  // cut at 2047
    EXPECT_EQ(readFile(LOG_FILE_NAME),
              "NET: netWrite failed: NET_HANDLE has closed\r\n\r\nends in its own break\n\r\n" +
                  std::string(2047, 'x') + "\r\n");
    fclose(logStream());
    setLogStream(nullptr);
}

TEST_F(LogTest, RunsOnWithoutALog) {
    ASSERT_TRUE(std::filesystem::create_directory(LOG_FILE_NAME));
    openLogFile();
    EXPECT_EQ(logStream(), nullptr);
    logMessage("goes nowhere %d", 1);
    EXPECT_TRUE(std::filesystem::is_directory(LOG_FILE_NAME));
}

// Log tests that count lines run on a clock of their own.
std::atomic<uint32_t> logNow{0};
uint32_t logClock() { return logNow.load(); }
uint64_t fixedCalendar() { return secondsFromUnixTime(1799067003); }  // 2027-01-04 12:50:03 UTC

class LogRepeatTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        logNow = 5000;
        setMonotonicSource(logClock);
        openLogFile();
        ASSERT_NE(logStream(), nullptr);
    }
    void TearDown() override {
        finishLog();
        if (logStream()) fclose(logStream());
        setLogStream(nullptr);
        setLogTimeStamps(false);
        setClockSource(nullptr);
        setMonotonicSource(nullptr);
        ScratchDirTest::TearDown();
    }
};

// A link that goes down and up again within the minute is told each time,
// in order, while a flood beside it is still one line and a count.
TEST_F(LogRepeatTest, StateChangesAreWrittenEveryTimeAndFloodsCounted) {
    const char* const flapping[] = {"down (closed)", "up (connected to it)", "down (closed)", "up (it connected)",
                                    "down (reset)"};
    std::string expected;
    for (const char* change : flapping) {
        logStateChange("SNET: Peer b %s", change);
        logMessage("SNET: Refused 10.0.0.9 as a stranger");
        expected += std::string("SNET: Peer b ") + change + "\r\n";
        if (expected.find("stranger") == std::string::npos) expected += "SNET: Refused 10.0.0.9 as a stranger\r\n";
        logNow += 10000;
        flushLogRepeats();
    }
    EXPECT_EQ(readFile(LOG_FILE_NAME), expected);
    logNow += 10000;
    flushLogRepeats();
    EXPECT_EQ(readFile(LOG_FILE_NAME), expected + "SNET: Refused 10.0.0.9 as a stranger (4 times in the last minute)\r\n");
}

// logrotate moved the file away and a reload opens it anew: the counts of
// the old file's lines go into the old file, and the new one starts clean.
TEST_F(LogRepeatTest, CountsStillOpenGoToTheFileTheyBelongToBeforeAReopen) {
    for (int i = 0; i < 3; i++) logMessage("NET: netWrite failed: Time out");
    ASSERT_EQ(rename(LOG_FILE_NAME, "qrserve.log.1"), 0);
    reopenLogFile();
    logStateChange("Reloaded (changed: nothing)");
    logMessage("NET: netWrite failed: Time out");
    finishLog();
    EXPECT_EQ(readFile("qrserve.log.1"),
              "NET: netWrite failed: Time out\r\nNET: netWrite failed: Time out (2 times in the last minute)\r\n");
    EXPECT_EQ(readFile(LOG_FILE_NAME), "Reloaded (changed: nothing)\r\nNET: netWrite failed: Time out\r\n");
}

TEST_F(LogRepeatTest, TimeStampsInUtcBeforeEveryLineWhenAskedFor) {
    setClockSource(fixedCalendar);
    logMessage("before");
    setLogTimeStamps(true);
    logStateChange("SNET: Peer b up (it connected)");
    logMessage("again");
    logMessage("again");
    logMessage("%s", std::string(3000, 'x').c_str());  // the text is cut, not the stamp
    finishLog();
    const std::string stamp = "2027-01-04T12:50:03Z ";
    EXPECT_EQ(readFile(LOG_FILE_NAME), "before\r\n" + stamp + "SNET: Peer b up (it connected)\r\n" + stamp +
                                           "again\r\n" + stamp + std::string(2047, 'x') + "\r\n" + stamp +
                                           "again (1 times in the last minute)\r\n");
}

using LogDeathTest = ScratchDirTest;

TEST_F(LogDeathTest, FatalErrorGoesToStderrWithStatus1) {
    EXPECT_EXIT(fatalError("Cannot resolve host name for \"%s\"\nError: %s", "nowhere", "Host not found"),
                ::testing::ExitedWithCode(1),
                "^Cannot resolve host name for \"nowhere\"\nError: Host not found\n$");
    // A long message is cut to 511 characters, never written past its buffer.
    const std::string name(600, 'n');
    EXPECT_EXIT(fatalError("Hostname of server \"%s\" too long", name.c_str()),
                ::testing::ExitedWithCode(1), "^Hostname of server \"" + std::string(511 - 20, 'n') + "\n$");
}

// Lines logged before a fatal error reach the file even though the process
// ends inside fatalError.
TEST_F(LogDeathTest, LogKeepsLinesWrittenBeforeFatal) {
    EXPECT_EXIT(
        {
            openLogFile();
            logMessage("before");
            fatalError("stop");
        },
        ::testing::ExitedWithCode(1), "stop");
    EXPECT_EQ(readFile(LOG_FILE_NAME), "before\r\n");
}

}  // namespace
