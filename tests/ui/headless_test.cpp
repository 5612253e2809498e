// Without a terminal the console stays out of the way: no output at all,
// and a normal stop in the middle of a usage period writes no usage line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/console_fixture.h"
#include "stats/stats.h"
#include "support/qrtest.h"

TEST(Headless, NoOutputAndNoUsageLineOnANormalStop) {
    QRSERVE_PROCESS server;
    uint64_t slotBefore = usageSlot();
    ASSERT_TRUE(startQrserve(&server, "127.0.5.12"));
    int game = registerGameServer(server.ip, 5000, "Quill Arena", 3, 16);
    ASSERT_GE(game, 0);
    EXPECT_TRUE(waitUntil([&] { return fetch(server.ip, 10057).find("Quill Arena") != std::string::npos; }));
    close(game);
    EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
    EXPECT_EQ(readFile(server.dir + "/stdout.txt"), "");
    EXPECT_EQ(readFile(server.dir + "/stderr.txt"), "");
    if (usageSlot() == slotBefore) {  // no period ended while it ran
        EXPECT_NE(access((server.dir + "/" + USAGE_FILE_NAME).c_str(), F_OK), 0);
    }
}
