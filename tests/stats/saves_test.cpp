// Saves of qrserve.reg and qrhistory.txt off the main thread, through the
// store's write hooks: one rewrite (and its two fsyncs) per file and save,
// a save handed over never waits for the disk, saves asked for while one is
// written are merged into the newest, the last one is on disk when
// finishSaves returns, an operator's edit made meanwhile is never written
// over, and a failing save is told once and counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "service/service.h"
#include "stats/stats.h"
#include "support/qrtest.h"
#include "support/captured_stderr.h"
#include "support/scratch_dir.h"

namespace {

std::atomic<int> settingsRenames{0};
std::atomic<int> historyRenames{0};
std::atomic<int> fsyncs{0};
std::atomic<int> failWritesWith{0};  // an errno, or 0
std::atomic<int> failRenamesWith{0};

// The gate holds the save thread in its first fsync until it is opened.
std::mutex gateLock;
std::condition_variable gateMoved;
bool gateClosed = false;
bool gateReached = false;

int countingRename(const char* from, const char* to) {
    if (int err = failRenamesWith.load()) {
        errno = err;
        return -1;
    }
    if (strcmp(to, REG_FILE_NAME) == 0) settingsRenames++;
    if (strcmp(to, HISTORY_FILE_NAME) == 0) historyRenames++;
    return rename(from, to);
}

int gatedFsync(int fd) {
    fsyncs++;
    std::unique_lock<std::mutex> hold(gateLock);
    gateReached = true;
    gateMoved.notify_all();
    gateMoved.wait(hold, [] { return !gateClosed; });
    return fsync(fd);
}

ssize_t failingWrite(int fd, const void* bytes, size_t count) {
    if (int err = failWritesWith.load()) {
        errno = err;
        return -1;
    }
    return write(fd, bytes, count);
}

const FILE_WRITE_HOOKS COUNTING_HOOKS{failingWrite, gatedFsync, countingRename};

class SavesTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        settingsRenames = 0;
        historyRenames = 0;
        fsyncs = 0;
        failWritesWith = 0;
        failRenamesWith = 0;
        gateClosed = false;
        gateReached = false;
        resetStats();
        resetSaveFaults();
        clearHistory();
        setFileWriteHooks(&COUNTING_HOOKS);
    }
    void TearDown() override {
        openGate();
        finishSaves();
        setFileWriteHooks(nullptr);
        resetSaveFaults();
        clearHistory();
        ScratchDirTest::TearDown();
    }
    static void closeGate() {
        std::lock_guard<std::mutex> hold(gateLock);
        gateClosed = true;
        gateReached = false;
    }
    static void openGate() {
        std::lock_guard<std::mutex> hold(gateLock);
        gateClosed = false;
        gateMoved.notify_all();
    }
    static bool waitForGate() {
        std::unique_lock<std::mutex> hold(gateLock);
        return gateMoved.wait_for(hold, std::chrono::seconds(10), [] { return gateReached; });
    }
    // What the main loop does at each save.
    static void saveLikeTheLoop(uint32_t listConnections) {
        serviceStats.listConnections = listConnections;
        storeCounters();
        storeHostName();
        queueSave();
    }
    uint32_t savedListConnections() {
        regReset();
        return regReadNumber("Stats", "List Connections", 0);
    }
};

TEST_F(SavesTest, OneSaveIsOneRewriteOfEachFile) {
    strcpy(hostName, "127.0.2.1");
    recordHistorySample(nowSeconds(), USAGE_SAMPLE{3, 7});
    saveLikeTheLoop(42);
    finishSaves();
    EXPECT_EQ(settingsRenames, 1);
    EXPECT_EQ(historyRenames, 1);
    EXPECT_EQ(fsyncs, 4);  // each file and its directory
    std::string text = settingsText();
    EXPECT_NE(text.find("\"List Connections\"=hex:2a,00,00,00"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Game type CTF\"=hex:00,00,00,00"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Host Name\"=\"127.0.2.1\""), std::string::npos) << text;
    EXPECT_NE(readFile(dir + "/" + HISTORY_FILE_NAME).find("\t3\t7\n"), std::string::npos);

    // The synchronous forms are one rewrite each too.
    EXPECT_TRUE(saveCounters());
    EXPECT_EQ(settingsRenames, 2);
}

// The save thread is held in its fsync: the main thread hands over two more
// saves without waiting; they merge, and the newest is what ends on disk.
TEST_F(SavesTest, SavesAskedForDuringOneAreMergedIntoTheNewest) {
    closeGate();
    saveLikeTheLoop(1);
    ASSERT_TRUE(waitForGate());
    auto start = std::chrono::steady_clock::now();
    saveLikeTheLoop(2);
    saveLikeTheLoop(3);
    collectSaves();
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(500));  // the thread still holds the disk
    EXPECT_EQ(settingsRenames, 0);
    openGate();
    finishSaves();
    EXPECT_EQ(settingsRenames, 2);  // the first, then the newest
    EXPECT_EQ(savedListConnections(), 3u);
}

// At shutdown the save under way finishes and the last one asked for is
// written after it, before finishSaves returns.
TEST_F(SavesTest, FinishWritesTheLastSaveAfterTheOneUnderWay) {
    closeGate();
    saveLikeTheLoop(10);
    ASSERT_TRUE(waitForGate());
    saveLikeTheLoop(11);
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        openGate();
    });
    finishSaves();
    opener.join();
    EXPECT_EQ(settingsRenames, 2);
    EXPECT_EQ(savedListConnections(), 11u);
    EXPECT_FALSE(std::filesystem::exists(std::string(REG_FILE_NAME) + ".tmp"));
}

// A snapshot taken before another but written after it never puts the
// older text back.
TEST_F(SavesTest, AnOlderSnapshotNeverReplacesANewerOne) {
    regSetNumber("Stats", "List Connections", 1);
    REG_SNAPSHOT older;
    ASSERT_TRUE(regTakeSnapshot(&older));
    regSetNumber("Stats", "List Connections", 2);
    REG_SNAPSHOT newer;
    ASSERT_TRUE(regTakeSnapshot(&newer));
    EXPECT_TRUE(regWriteSnapshot(newer));
    EXPECT_TRUE(regWriteSnapshot(older));
    EXPECT_EQ(settingsRenames, 1);
    EXPECT_EQ(savedListConnections(), 2u);
}

// The operator edits qrserve.reg while a save is held in its fsync: that
// save, taken over the old text, leaves the edit on disk, whether a reload
// refused it, took it, or none came yet. The edit is written over only
// once a reload took it, and then the save keeps it.
TEST_F(SavesTest, AnEditMadeDuringASlowSaveIsKept) {
    const std::string key = "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\Server]\r\n";
    const std::string original = "REGEDIT4\r\n\r\n" + key + "\"Host Name\"=\"127.0.2.1\"\r\n";
    const std::string edited = original + "\"Note\"=\"the operator's\"\r\n";
    enum RELOAD { NONE, REFUSED, TAKEN };
    for (RELOAD reload : {NONE, REFUSED, TAKEN}) {
        SCOPED_TRACE(reload);
        regReset();
        writeSettings(original);
        CapturedStderr captured(dir + "/stderr.txt");
        ASSERT_STREQ(regReadString("Server", "Host Name"), "127.0.2.1");
        closeGate();
        saveLikeTheLoop(1);
        ASSERT_TRUE(waitForGate());
        writeSettings(edited);
        std::string problem;
        if (reload != NONE) {
            ASSERT_TRUE(regBeginReread(&problem)) << problem;
            regEndReread(reload == TAKEN);
        }
        openGate();
        finishSaves();
        EXPECT_EQ(settingsText(), edited) << "the save under way put the old text back";
        saveLikeTheLoop(2);
        finishSaves();
        if (reload == TAKEN) {
            std::string text = settingsText();
            EXPECT_NE(text.find("\"Note\"=\"the operator's\"\r\n"), std::string::npos) << text;
            EXPECT_NE(text.find("\"List Connections\"=hex:02,00,00,00\r\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(settingsText(), edited) << "a later save wrote over an edit no reload took";
        }
        OPERATOR_FAULT faults[FILE_KIND_COUNT];
        readFileFaults(faults);
        EXPECT_FALSE(faults[FILE_SETTINGS].failing);
        // Told once, whichever way the edit was seen.
        std::string told = captured.text();
        const std::string line = "qrserve.reg is not written until a reload takes it";
        size_t tellings = 0;
        for (size_t at = told.find(line); at != std::string::npos; at = told.find(line, at + 1)) tellings++;
        EXPECT_EQ(tellings, reload == TAKEN ? 0u : 1u) << told;
    }
}

TEST_F(SavesTest, AFailingSaveIsToldOnceCountedAndClearedByTheNextGoodOne) {
    CapturedStderr captured(dir + "/stderr.txt");
    failWritesWith = ENOSPC;
    saveLikeTheLoop(5);
    finishSaves();
    saveLikeTheLoop(6);
    finishSaves();
    OPERATOR_FAULT faults[FILE_KIND_COUNT];
    readFileFaults(faults);
    EXPECT_TRUE(faults[FILE_SETTINGS].failing);
    EXPECT_EQ(faults[FILE_SETTINGS].err, ENOSPC);
    EXPECT_EQ(faults[FILE_SETTINGS].failures, 2u);
    EXPECT_TRUE(faults[FILE_HISTORY].failing);
    EXPECT_FALSE(std::filesystem::exists(REG_FILE_NAME));

    failWritesWith = 0;
    saveLikeTheLoop(7);
    finishSaves();
    readFileFaults(faults);
    EXPECT_FALSE(faults[FILE_SETTINGS].failing);
    EXPECT_EQ(faults[FILE_SETTINGS].failures, 2u);
    EXPECT_EQ(savedListConnections(), 7u);
    EXPECT_EQ(captured.text(),
              "qrserve: cannot save the counters to qrserve.reg: No space left on device\n"
              "qrserve: cannot save the usage history to qrhistory.txt: No space left on device\n"
              "qrserve: can save the counters to qrserve.reg again\n"
              "qrserve: can save the usage history to qrhistory.txt again\n");
}

// Failures merged into one report still count one each.
TEST_F(SavesTest, MergedFailuresCountEach) {
    failRenamesWith = EIO;
    closeGate();
    saveLikeTheLoop(1);
    ASSERT_TRUE(waitForGate());
    saveLikeTheLoop(2);
    openGate();
    finishSaves();
    OPERATOR_FAULT faults[FILE_KIND_COUNT];
    readFileFaults(faults);
    EXPECT_TRUE(faults[FILE_SETTINGS].failing);
    EXPECT_EQ(faults[FILE_SETTINGS].err, EIO);
    EXPECT_EQ(faults[FILE_SETTINGS].failures, 2u);
}

}  // namespace
