// The log file and fatal errors: CR LF lines in a log emptied at each start,
// no log at all when it cannot be made, and the headless fatal message on
// standard error with exit status 1.
#include <filesystem>
#include <string>

#include "support/scratch_dir.h"

namespace {

using LogTest = ScratchDirTest;

TEST_F(LogTest, LinesEndInCrLfAndStartEmptiesTheLog) {
    writeFile(LOG_FILE_NAME, "old run\r\n");
    openLogFile();
    ASSERT_NE(logFile, nullptr);
    logMessage("NET: %s failed: %s", "netWrite", "NET_HANDLE has closed");
    logMessage("%s", "");
    logMessage("ends in its own break\n");
    logMessage("%s", std::string(3000, 'x').c_str());  // cut at 2047
    EXPECT_EQ(readFile(LOG_FILE_NAME),
              "NET: netWrite failed: NET_HANDLE has closed\r\n\r\nends in its own break\n\r\n" +
                  std::string(2047, 'x') + "\r\n");
    fclose(logFile);
    logFile = nullptr;
}

TEST_F(LogTest, RunsOnWithoutALog) {
    ASSERT_TRUE(std::filesystem::create_directory(LOG_FILE_NAME));
    openLogFile();
    EXPECT_EQ(logFile, nullptr);
    logMessage("goes nowhere %d", 1);
    EXPECT_TRUE(std::filesystem::is_directory(LOG_FILE_NAME));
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
