// The main loop in this process, on the real network layer and list service:
// a quit before the first tick runs no tick but still shuts down and saves,
// a quit signal ends the loop after one tick, and a restart asked for in the
// same tick as the quit is carried out first; list requests that arrive
// between ticks are answered at once, without making the ticks shorter;
// saves on a disk whose every fsync takes 50 ms never hold the tick, and
// the last one is on disk when the loop returns.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "net/net.h"
#include "service/service.h"
#include "shell/shell.h"
#include "shell/shell_testing.h"
#include "stats/stats.h"
#include "support/scratch_dir.h"
#include "support/qrtest.h"

namespace {

// Every test starts with nothing requested: the flags of the one before
// (a quit that ended its loop) must not end the next loop early.
class MainLoopTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        clearRequests();
    }
    void startWith(const std::string& ip) {
        writeSettings(settingsWithHostName(ip));
        netInit();
    }
    void TearDown() override {
        setFileWriteHooks(nullptr);
        tickPeriods = DEFAULT_TICK_PERIODS;
        netShutdown();
        ScratchDirTest::TearDown();
    }
    std::string savedHostName() {
        regReset();
        const char* name = regReadString("Server", "Host Name");
        return name ? name : "<null>";
    }
};

TEST_F(MainLoopTest, QuitBeforeFirstTickRunsNoTickButShutsDown) {
    startWith("127.0.2.7");
    quitRequested = true;
    EXPECT_EQ(mainLoop(), 0);
    EXPECT_EQ(ticksRun(), 0u);
    EXPECT_FALSE(isListening("127.0.2.7", PORT_LIST));
    EXPECT_EQ(savedHostName(), "127.0.2.7");
    EXPECT_NE(settingsText().find("\"Game type CTF\"=hex:00,00,00,00"), std::string::npos);
}

TEST_F(MainLoopTest, QuitSignalEndsLoopAfterOneTick) {
    startWith("127.0.2.8");
    installSignalHandlers();
    raise(SIGTERM);
    EXPECT_EQ(mainLoop(), 0);
    EXPECT_EQ(ticksRun(), 1u);
    EXPECT_TRUE(quitRequested);
}

TEST_F(MainLoopTest, RestartAndQuitInOneTickRestartFirst) {
    startWith("127.0.2.9");
    installSignalHandlers();
    restartRequested = true;
    strcpy(newHostName, "127.0.2.10");
    raise(SIGTERM);
    EXPECT_EQ(mainLoop(), 0);
    EXPECT_EQ(ticksRun(), 1u);
    EXPECT_FALSE(restartRequested);
    EXPECT_STREQ(hostName, "127.0.2.10");
    // The shutdown closed the listeners of the new name again and saved it.
    EXPECT_FALSE(isListening("127.0.2.10", PORT_LIST));
    EXPECT_EQ(savedHostName(), "127.0.2.10");
}

TEST_F(MainLoopTest, RequestsBetweenTicksAreServedWithoutShorteningTheTick) {
    startWith("127.0.2.11");
    installSignalHandlers();
    std::atomic<int> served{0};
    std::thread client([&] {
        waitUntil([] { return isListening("127.0.2.11", PORT_LIST); });
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < end)
            if (fetch("127.0.2.11", PORT_LIST) == std::string("\x07LIST\x01\x01", 7)) served++;
        kill(getpid(), SIGTERM);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mainLoop(), 0);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    client.join();
    // One request after the other: served only in the tick, each would
    // wait for the next one.
    EXPECT_GT((uint64_t)served, ticksRun() + 1);
    // The wake-ups only hand connections over; the tick keeps its pause.
    EXPECT_LE(ticksRun(), (uint64_t)elapsed.count() / TICK_MS + 1);
}

std::atomic<int> slowFsyncs{0};

int slowFsync(int fd) {
    slowFsyncs++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fsync(fd);
}

const FILE_WRITE_HOOKS SLOW_DISK{nullptr, slowFsync, nullptr};

// A save every 4 ticks, each fsync 50 ms: a save on the tick (two files,
// four fsyncs) would stretch it to 250 ms. A watcher measures the interval
// between tick starts while list requests are served; the save thread keeps
// the disk busy all the while.
TEST_F(MainLoopTest, SlowFsyncNeverHoldsTheTick) {
    startWith("127.0.2.12");
    installSignalHandlers();
    slowFsyncs = 0;
    setFileWriteHooks(&SLOW_DISK);
    tickPeriods.keepAlive = 4;
    std::atomic<uint64_t> worstGapUs{0};
    std::atomic<uint64_t> slowestFetchUs{0};
    std::thread watcher([&] {
        waitUntil([] { return isListening("127.0.2.12", PORT_LIST); });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        uint64_t seen = ticksStartedSoFar();
        auto since = std::chrono::steady_clock::now();
        auto lastFetch = since;
        while (std::chrono::steady_clock::now() < end) {
            auto now = std::chrono::steady_clock::now();
            uint64_t ticks = ticksStartedSoFar();
            if (ticks != seen) {
                uint64_t gap = std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
                if (seen != 0) worstGapUs = std::max<uint64_t>(worstGapUs, gap);
                seen = ticks;
                since = now;
            }
            if (now - lastFetch > std::chrono::milliseconds(20)) {
                fetch("127.0.2.12", PORT_LIST);
                auto fetched = std::chrono::steady_clock::now();
                slowestFetchUs = std::max<uint64_t>(
                    slowestFetchUs, std::chrono::duration_cast<std::chrono::microseconds>(fetched - now).count());
                lastFetch = fetched;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        kill(getpid(), SIGTERM);
    });
    EXPECT_EQ(mainLoop(), 0);
    watcher.join();
    EXPECT_GE(slowFsyncs, 8);  // saves were written meanwhile
    EXPECT_LE(worstGapUs, 100000u);
    EXPECT_LE(slowestFetchUs, 100000u);
}

// Saves every tick on the slow disk keep one under way; the one made at the
// stop, with the final counts, is written after it, before the loop returns.
TEST_F(MainLoopTest, TheLastSaveIsOnDiskWhenTheLoopReturns) {
    startWith("127.0.2.13");
    setFileWriteHooks(&SLOW_DISK);
    tickPeriods.keepAlive = 1;
    installSignalHandlers();
    std::thread client([] {
        waitUntil([] { return isListening("127.0.2.13", PORT_LIST); });
        for (int i = 0; i < 5; i++) fetch("127.0.2.13", PORT_LIST);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        for (int i = 0; i < 3; i++) fetch("127.0.2.13", PORT_LIST);
        kill(getpid(), SIGTERM);
    });
    EXPECT_EQ(mainLoop(), 0);
    client.join();
    uint32_t counted = serviceStats.listConnections;
    EXPECT_EQ(counted, 8u);
    EXPECT_EQ(savedHostName(), "127.0.2.13");
    EXPECT_EQ(regReadNumber("Stats", "List Connections", 0), counted);
    EXPECT_FALSE(std::filesystem::exists(std::string(REG_FILE_NAME) + ".tmp"));
}

}  // namespace
