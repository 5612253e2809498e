// The usage history of a real qrserve across restarts: the chart shows the
// samples of the last day from qrhistory.txt, the file is written back at
// shutdown, and a file it cannot read is set aside without stopping it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "support/qrtest.h"
#include "web/web.h"
#include "support/web_fixture.h"

static std::string sampleLine(int64_t unixTime, int servers, int players) {
    return std::to_string(unixTime) + "\t" + std::to_string(servers) + "\t" + std::to_string(players) + "\n";
}

// Waits until the page's chart holds that many samples; the page it saw.
static std::string pageWithSamples(const std::string& ip, int samples) {
    const std::string wanted = "data-samples=\"" + std::to_string(samples) + "\"";
    return httpGetUntil(ip, PORT_WEB, "/", [&](const std::string& body) {
               return body.find(wanted) != std::string::npos;
           }).body;
}

TEST(WebHistory, SurvivesARestartOfQrserve) {
    const std::string ip = "127.0.7.77";
    std::string dir = makeTempDir();
    const int64_t now = time(nullptr);
    const std::string kept = sampleLine(now - 3600, 4, 21) + sampleLine(now - 120, 5, 30);
    writeFile(dir + "/qrhistory.txt", "# written by hand\n" + sampleLine(now - 90000, 9, 99) + kept);

    QRSERVE_PROCESS server;
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(startQrserve(&server, ip, dir));
        EXPECT_NE(pageWithSamples(ip, 2).find("data-samples=\"2\""), std::string::npos);
        EXPECT_EQ(stopQrserve(&server), 0);
        // Written back at shutdown: the day-old sample is gone, the others stay.
        std::string text = readFile(dir + "/qrhistory.txt");
        EXPECT_EQ(text.substr(text.find('\n') + 1), kept);
    }
    EXPECT_EQ(readFile(dir + "/stderr.txt"), "");

    // A file it cannot read: set aside, the chart empty, the service up.
    writeFile(dir + "/qrhistory.txt", "not a history\n");
    ASSERT_TRUE(startQrserve(&server, ip, dir));
    EXPECT_NE(pageWithSamples(ip, 0).find("No samples yet"), std::string::npos);
    EXPECT_EQ(readFile(dir + "/qrhistory.txt.bad"), "not a history\n");
    EXPECT_NE(readFile(dir + "/stderr.txt").find("set aside as qrhistory.txt.bad"), std::string::npos);
    EXPECT_EQ(stopQrserve(&server), 0);
    std::string text = readFile(dir + "/qrhistory.txt");
    EXPECT_EQ(text.substr(text.find('\n') + 1), "");
}
