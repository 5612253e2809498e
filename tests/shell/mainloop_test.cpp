// The main loop in this process, on the real network layer and list service:
// a quit before the first tick runs no tick but still shuts down and saves,
// a quit signal ends the loop after one tick, and a restart asked for in the
// same tick as the quit is carried out first; list requests that arrive
// between ticks are answered at once, without making the ticks shorter.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/net.h"
#include "service/service.h"
#include "shell/shell.h"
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
    EXPECT_EQ(tickCount, 0u);
    EXPECT_FALSE(isListening("127.0.2.7", PORT_LIST));
    EXPECT_EQ(savedHostName(), "127.0.2.7");
    EXPECT_NE(settingsText().find("\"Game type CTF\"=hex:00,00,00,00"), std::string::npos);
}

TEST_F(MainLoopTest, QuitSignalEndsLoopAfterOneTick) {
    startWith("127.0.2.8");
    installSignalHandlers();
    raise(SIGTERM);
    EXPECT_EQ(mainLoop(), 0);
    EXPECT_EQ(tickCount, 1u);
    EXPECT_TRUE(quitRequested);
}

TEST_F(MainLoopTest, RestartAndQuitInOneTickRestartFirst) {
    startWith("127.0.2.9");
    installSignalHandlers();
    restartRequested = true;
    strcpy(newHostName, "127.0.2.10");
    raise(SIGTERM);
    EXPECT_EQ(mainLoop(), 0);
    EXPECT_EQ(tickCount, 1u);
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
    EXPECT_GT((uint64_t)served, tickCount + 1);
    // The wake-ups only hand connections over; the tick keeps its pause.
    EXPECT_LE(tickCount, (uint64_t)elapsed.count() / TICK_MS + 1);
}

}  // namespace
