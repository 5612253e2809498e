// The main loop in this process, on the real network layer and list service:
// a quit before the first tick runs no tick but still shuts down and saves,
// a quit signal ends the loop after one tick, and a restart asked for in the
// same tick as the quit is carried out first.
#include <signal.h>

#include <cstring>
#include <string>

#include "list/list.h"
#include "net/net.h"
#include "settings_fixture.h"

namespace {

class MainLoopTest : public ScratchDirTest {
protected:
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
    raise(SIGHUP);
    EXPECT_EQ(mainLoop(), 0);
    EXPECT_EQ(tickCount, 1u);
    EXPECT_FALSE(restartRequested);
    EXPECT_STREQ(hostName, "127.0.2.10");
    // The shutdown closed the listeners of the new name again and saved it.
    EXPECT_FALSE(isListening("127.0.2.10", PORT_LIST));
    EXPECT_EQ(savedHostName(), "127.0.2.10");
}

}  // namespace
