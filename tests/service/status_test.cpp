// The status page texts, formatted without a connection.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "service/service.h"
#include "stats/stats.h"
#include "support/list_fixture.h"
#include "support/service_fixture.h"

namespace {

// Formats the status page from the service's global state and compares the text, mostly without a
// connection. Tests set serviceStats, the host fields or the peer table directly, then read the
// result through mainText and peerText, which wrap the two formatters. Because that state is
// shared by the whole process, SetUp resets it before filling in a fixed host, and TearDown clears
// it again. The last test sends the page through the connection handler over a socket pair and
// expects the same two texts joined.
class StatusPage : public ::testing::Test {
protected:
    void SetUp() override {
        resetListService();
        strcpy(hostName, "list.example");
        hostAddress = NET_ADDRESS{};
        hostAddress.family = NET_FAMILY_IP;
        hostAddress.ip = ipv4(127, 0, 3, 1);
        hostAddress.port = PORT_ASCII;
    }
    void TearDown() override {
        resetListService();
        // PeerSection stores a connection pointer that leads to no real connection, so the table
        // is wiped before other code can use it.
        memset(peerTable, 0, sizeof peerTable);
        peerCount = 0;
    }
};

std::string mainText() {
    char buffer[4000];
    int length = formatStatusMain(buffer, sizeof buffer);
    // The string is cut by the returned length and not at the zero byte, so a wrong length shows
    // up as a text mismatch.
    return std::string(buffer, static_cast<size_t>(length));
}

// The time is a parameter, which keeps the connection ages in the text independent of the clock.
std::string peerText(uint64_t now = TEST_NOW) {
    char buffer[4000];
    int length = formatStatusPeers(buffer, sizeof buffer, now);
    return std::string(buffer, static_cast<size_t>(length));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t at = 0, end;
    while ((end = text.find("\r\n", at)) != std::string::npos) {
        result.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    // Text behind the last CR LF leaves at short of the end: "a\r\nb" yields one line with at 3
    // and size 4.
    EXPECT_EQ(at, text.size()) << "every line ends with CR LF";
    return result;
}

// The page's fields as the table says, every line ending in CR LF.
void expectFields(const std::string& text, const std::vector<STATUS_FIELD_CASE>& cases) {
    // Called for its check of the line endings; the returned lines are not needed.
    lines(text);
    expectStatusFields(text, cases);
}

TEST(Duration, Splits) {
    // Hours are not padded, while minutes and seconds take two digits. Days have no upper unit, so
    // 400 days stay 400, and "Days" is used for 1 as well.
    struct CASE {
        uint64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0 Days, 0:00:00"},
        {86400 + 3600 + 60 + 1, "1 Days, 1:01:01"},
        {86400 + 2 * 3600 + 3 * 60 + 4, "1 Days, 2:03:04"},
        {59, "0 Days, 0:00:59"},
        {23 * 3600 + 59 * 60 + 59, "0 Days, 23:59:59"},
        {400 * 86400ull, "400 Days, 0:00:00"},
    };
    for (const CASE& c : cases) {
        char buffer[64];
        int length = formatDuration(buffer, sizeof buffer, c.seconds);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), c.text);
    }
}

TEST_F(StatusPage, FreshStartShowsEveryLineWithItsLabel) {
    // Stands in for the count the connection handler adds before it formats the page.
    serviceStats.statusConnections = 1;
    // The packet size on the page is that of the built packet, here the bare 7 byte header.
    buildListPacket();
    const std::string expected =
        "Quillrun List Server v1.01 of Feb 25 1999 at 18:12:23\r\n"
        "\r\n"
        "Host name                        : list.example\r\n"
        "Host address                     : 127.0.3.1 port 10057\r\n"
        "Up time                          : 0 Days, 0:00:00\r\n"
        "BPS in/out                       : 0 / 0\r\n"
        "\r\n"
        "Servers in list                  : 0\r\n"
        "Mirrored servers                 : 0\r\n"
        "List packet size                 : 7 Bytes\r\n"
        "\r\n"
        "Lost servernet connections       : 0\r\n"
        "Servernet connection attempts    : 0 (  0% success)\r\n"
        "Average servernet uptime         : 0 Days, 0:00:00\r\n"
        "Pings sent/received              : 0/0\r\n"
        "\r\n"
        "Status connections served        : 1\r\n"
        "Raw ASCII lists served           : 0\r\n"
        "\r\n"
        "Number of Unknown games          : 0 (  0%)\r\n"
        "Number of Battle games           : 0 (  0%)\r\n"
        "Number of Treasure games         : 0 (  0%)\r\n"
        "Number of Capture the flag games : 0 (  0%)\r\n"
        "Total number of games            : 0\r\n"
        "\r\n"
        "Connections open                 : 0\r\n"
        "Total list connections           : 0\r\n"
        "Total dynamic server connections : 0\r\n"
        "Total connections dropped        : 0\r\n"
        "\r\n"
        "Total errors                     : 0\r\n"
        "Last error                       : No error\r\n";
    EXPECT_EQ(mainText(), expected);
}

TEST_F(StatusPage, SharesRatesAndAverages) {
    // One game in three is 33.3 percent, shown as 33 and padded to three places.
    serviceStats.gamesUnknown = 1;
    serviceStats.gamesBattle = 1;
    serviceStats.gamesTreasure = 1;
    // Rates are bytes times 8 divided by the up time. With 8 seconds the two cancel, so 1000 and 5
    // come out unchanged.
    serviceStats.bytesIn = 1000;
    serviceStats.bytesOut = 5;
    serviceStats.upTime = 8;
    serviceStats.peerAttempts = 3;
    // 2 of 3 is 66.7 percent; the expected 66 shows that shares are cut off, not rounded.
    serviceStats.peerSuccesses = 2;
    // 25201 seconds over 2 connections is 12600 in whole seconds, or 3:30:00.
    serviceStats.peerUptimeTotal = 7 * 3600 + 1;
    serviceStats.peerUptimeCount = 2;
    serviceStats.lastError = "Connection reset by remote host";
    std::string text = mainText();
    expectFields(text, {
        {"Number of Unknown games", "1 ( 33%)"},
        {"Number of Battle games", "1 ( 33%)"},
        {"Number of Treasure games", "1 ( 33%)"},
        {"Number of Capture the flag games", "0 (  0%)"},
        {"Total number of games", "3"},
        {"BPS in/out", "1000 / 5"},
        {"Up time", "0 Days, 0:00:08"},
        {"Servernet connection attempts", "3 ( 66% success)"},
        {"Average servernet uptime", "0 Days, 3:30:00"},
        {"Last error", "Connection reset by remote host"},
    });
}

TEST_F(StatusPage, UpTimeZeroRatesAreBytesTimesEight) {
    // The up time is still 0 here, and the rates must come out as if it were 1: 3 bytes give 24
    // and 100 give 800.
    serviceStats.bytesIn = 3;
    serviceStats.bytesOut = 100;
    expectFields(mainText(), {{"BPS in/out", "24 / 800"}});
    serviceStats.gamesCtf = 4;
    expectFields(mainText(), {{"Number of Capture the flag games", "4 (100%)"}});
}

TEST_F(StatusPage, LargestValuesStayInsideTheBuffer) {
    // Fills 255 characters plus the terminator, so the name takes as much room as the test can
    // give it.
    memset(hostName, 'h', 255);
    hostName[255] = '\0';
    // All bits set gives the longest decimal numbers. The test checks the size and the line count,
    // not the values printed.
    serviceStats.bytesIn = serviceStats.bytesOut = ~0ull;
    serviceStats.upTime = serviceStats.peerUptimeTotal = ~0ull;
    serviceStats.peerSuccesses = serviceStats.peerAttempts = 0xFFFFFFFFu;
    serviceStats.gamesUnknown = serviceStats.gamesBattle = 0xFFFFFFFFu;
    std::string text = mainText();
    // mainText has 4000 bytes of room, so a page that grew past 2048 would still be captured and
    // fail here.
    EXPECT_LT(text.size(), 2048u);
    EXPECT_EQ(lines(text).size(), 32u);
}

TEST_F(StatusPage, PeerSection) {
    EXPECT_EQ(peerText(), "\r\nConnections to other list servers [0/0]\r\n");
    // The heading shows connected peers before configured ones. Entry 0 keeps a null connection
    // and is printed without a duration.
    peerCount = 2;
    strcpy(peerTable[0].host, "alpha.example");
    strcpy(peerTable[1].host, "beta.example");
    peerTable[1].connection = reinterpret_cast<NET_HANDLE*>(&peerTable[1]);  // only tested against null
    // 93784 seconds before the time peerText passes, which prints as 1 Days, 2:03:04.
    peerTable[1].connectedSince = TEST_NOW - (86400 + 2 * 3600 + 3 * 60 + 4);
    EXPECT_EQ(peerText(),
              "\r\nConnections to other list servers [1/2]\r\n"
              "1. alpha.example\r\n"
              "2. beta.example (1 Days, 2:03:04)\r\n");
}

TEST_F(StatusPage, HandlerCountsItselfAndWritesBothTexts) {
    // Added without building the packet, so the count of 1 on the page depends on the handler
    // doing it.
    addMirrored(ipv4(1, 2, 3, 4), 5, "x");
    int peer = -1;
    onStatusConnection(socketPairHandle(&peer));
    std::string page = drain(peer);
    EXPECT_EQ(serviceStats.statusConnections, 1u);
    // Formatting again afterwards gives the same text only if the handler counted itself before
    // writing. The peer table is empty, so the handler's own clock cannot make a difference.
    EXPECT_EQ(page, mainText() + peerText());
    EXPECT_NE(page.find("Status connections served        : 1\r\n"), std::string::npos);
    EXPECT_NE(page.find("Servers in list                  : 1\r\n"), std::string::npos) << "the packet is rebuilt first";
    // The page's own bytes are not in the traffic total when the handler returns.
    EXPECT_EQ(serviceStats.bytesOut, 0u);
}

}  // namespace
