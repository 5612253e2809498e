// The log under a flood: a line that repeats is written once and then
// counted once a minute, the file is turned over at its size limit, clients
// that reset before they are answered leave no line at all, and a log or a
// counter save that fails is told once on standard error, and once more
// when it works again.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include "base/base_testing.h"
#include "service/service.h"
#include "stats/stats.h"
#include "support/qrtest.h"
#include "support/captured_stderr.h"
#include "support/scratch_dir.h"
#include "support/service_fixture.h"

namespace {

std::atomic<uint32_t> logNow{0};
uint32_t logClock() { return logNow.load(); }

class LogFloodTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        logNow = 1000;
        setMonotonicSource(logClock);
    }
    void TearDown() override {
        if (logStream()) fclose(logStream());
        setLogStream(nullptr);
        setLogSizeLimit(LOG_SIZE_DEFAULT);
        setMonotonicSource(nullptr);
        ScratchDirTest::TearDown();
    }
};

TEST_F(LogFloodTest, ARepeatedLineIsWrittenOnceThenCountedOnceAMinute) {
    openLogFile();
    ASSERT_NE(logStream(), nullptr);
    const char* flood = "NET: netWrite failed: Illegal NET_HANDLE";
    for (int i = 0; i < 5; i++) logMessage("%s", flood);
    logMessage("NET: netClose failed: Illegal NET_HANDLE");
    logNow += 59999;
    flushLogRepeats();
    EXPECT_EQ(readFile(LOG_FILE_NAME), std::string(flood) + "\r\nNET: netClose failed: Illegal NET_HANDLE\r\n");
    logNow += 1;
    flushLogRepeats();
    std::string counted = std::string(flood) + " (4 times in the last minute)\r\n";
    EXPECT_EQ(readFile(LOG_FILE_NAME),
              std::string(flood) + "\r\nNET: netClose failed: Illegal NET_HANDLE\r\n" + counted);
    // Still coming: counted for another minute; a quiet minute ends it.
    logMessage("%s", flood);
    logNow += 60000;
    flushLogRepeats();
    logNow += 60000;
    flushLogRepeats();
    logMessage("%s", flood);
    logMessage("%s", flood);
    finishLog();  // at exit what is counted is written
    EXPECT_EQ(readFile(LOG_FILE_NAME), std::string(flood) + "\r\nNET: netClose failed: Illegal NET_HANDLE\r\n" +
                                           counted + flood + " (1 times in the last minute)\r\n" + flood + "\r\n" +
                                           flood + " (1 times in the last minute)\r\n");
}

TEST_F(LogFloodTest, TheLogIsTurnedOverBeforeItPassesItsLimit) {
    setLogSizeLimit(1);  // raised to the smallest limit there is
    openLogFile();
    std::string all;
    for (int i = 0; i < 200; i++) {
        char line[1100];
        snprintf(line, sizeof line, "line %03d %s", i, std::string(1000, 'a' + i % 26).c_str());
        logMessage("%s", line);
        all += std::string(line) + "\r\n";
    }
    std::string current = readFile(LOG_FILE_NAME), old = readFile(LOG_OLD_FILE_NAME);
    EXPECT_LE(current.size(), LOG_SIZE_MIN);
    EXPECT_LE(old.size(), LOG_SIZE_MIN);
    EXPECT_GT(old.size() + current.size(), LOG_SIZE_MIN);
    // Whole lines, unchanged, the newest last.
    EXPECT_EQ(old.find("line "), 0u);
    EXPECT_EQ(all.substr(all.size() - old.size() - current.size()), old + current);
}

TEST_F(LogFloodTest, AFailingLogIsToldOnceAndAgainWhenItRecovers) {
    CapturedStderr captured(dir + "/stderr.txt");
    setLogStream(fopen("/dev/full", "wb"));
    ASSERT_NE(logStream(), nullptr);
    logMessage("first");
    logMessage("second");
    fclose(logStream());
    setLogStream(fopen((dir + "/other.log").c_str(), "wb"));
    logMessage("third");
    logMessage("fourth");
    EXPECT_EQ(captured.text(),
              "qrserve: cannot write the log qrserve.log: No space left on device\n"
              "qrserve: can write the log qrserve.log again\n");
    EXPECT_EQ(readFile(dir + "/other.log"), "third\r\nfourth\r\n");
}

TEST_F(LogFloodTest, AFailedSaveReportsItsReasonAndTheNextOneWorks) {
    // The save cannot make its temporary file while a directory holds its name.
    ASSERT_TRUE(std::filesystem::create_directory(std::string(REG_FILE_NAME) + ".tmp"));
    errno = 0;
    EXPECT_FALSE(saveCounters());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(saveHostName());
    std::filesystem::remove(std::string(REG_FILE_NAME) + ".tmp");
    EXPECT_TRUE(saveCounters());
    EXPECT_TRUE(saveHostName());
    EXPECT_NE(settingsText().find("\"List Connections\"=hex:"), std::string::npos);
}

// A client that connects and resets at once, in a loop, on the status and
// dump ports: each one was a failure line in the log.
TEST(LogFloodProcess, ClientsThatResetLeaveTheLogAsItWas) {
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, "127.0.20.20"));
    for (int i = 0; i < 400; i++) {
        int fd = connectTo("127.0.20.20", i % 2 ? 10055 : 10057);
        ASSERT_GE(fd, 0);
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
    }
    EXPECT_FALSE(fetch("127.0.20.20", 10055).empty());  // still serving
    std::string log = readFile(server.dir + "/" + LOG_FILE_NAME);
    EXPECT_EQ(stopQrserve(&server), 0);
    EXPECT_EQ(log.find("failed"), std::string::npos) << log.substr(0, 500);
}

// The save at shutdown into a directory that refuses it is told on
// standard error; the program still stops in order.
TEST(LogFloodProcess, AFailedSaveAtShutdownIsToldOnStandardError) {
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, "127.0.20.21"));
    ASSERT_TRUE(std::filesystem::create_directory(server.dir + "/" + REG_FILE_NAME + ".tmp"));
    EXPECT_EQ(stopQrserve(&server), 0);
    EXPECT_EQ(readFile(server.dir + "/stderr.txt"),
              "qrserve: cannot save the counters to qrserve.reg: File exists\n");
}

}  // namespace

namespace {

// A size limit the log cannot work with stops the start with a message
// that names the setting.
TEST(LogFloodProcess, AnUnusableSizeLimitIsFatalAtStart) {
    struct CASE {
        const char* value;
    };
    const CASE cases[] = {
        {"dword:00000010"},
        {"\"ten megabytes\""},
    };
    for (const CASE& row : cases) {
        SCOPED_TRACE(row.value);
        SCRATCH_DIR scratch;
        const std::string& dir = scratch.path;
        writeFile(dir + "/" + REG_FILE_NAME, settingsWithHostName("127.0.20.22") + "[HKEY_CURRENT_USER\\" +
                                                 PROGRAM_KEY + "\\Log]\r\n\"Size Limit\"=" + row.value + "\r\n");
        std::string errorText;
        EXPECT_EQ(runQrserveToExit(dir, &errorText), 1);
        EXPECT_EQ(errorText,
                  "Cannot use setting \"Size Limit\" of key \"Log\" in qrserve.reg, line 7\n"
                  "It must be a dword: from 65536 to 4294967295 (bytes)\n");
    }
}

}  // namespace
