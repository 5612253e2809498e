// The page in a real browser: headless Chromium loads "/" from a real
// qrserve with two registered game servers and one mirrored entry, runs
// the page's script (virtual time lets its refresh fire), and the test
// reads the DOM it dumps. With QRSERVE_SCREENSHOT set, a screenshot of the
// page is written there too (docs/ keeps one).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/qrtest.h"
#include "web/web.h"
#include "web/web_fixture.h"

static const char* const CHROMIUM = "/usr/bin/chromium";

static std::string chromiumCommand(const std::string& profile) {
    std::string command = std::string(CHROMIUM) +
                          " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --disable-extensions --user-data-dir=" +
                          profile;
    // No port flag: the default web port must open in a browser as it comes.
    if (geteuid() == 0) command += " --no-sandbox";  // Chromium refuses to run as root otherwise
    return command;
}

// The text of the element with this id up to its first tag; "(missing)" if none.
static std::string elementText(const std::string& dom, const std::string& id) {
    size_t at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "(missing)";
    size_t start = dom.find('>', at) + 1;
    return dom.substr(start, dom.find('<', start) - start);
}

// The first seven cells of each row of the directory table, as markup.
static std::vector<std::vector<std::string>> directoryRows(const std::string& dom) {
    std::vector<std::vector<std::string>> rows;
    size_t body = dom.find("<tbody>", dom.find("id=\"servers\""));
    size_t end = dom.find("</tbody>", body);
    for (size_t row = dom.find("<tr", body); row < end; row = dom.find("<tr", row + 1)) {
        std::vector<std::string> cells;
        size_t rowEnd = dom.find("</tr>", row);
        for (size_t cell = dom.find("<td", row); cell < rowEnd && cells.size() < 7; cell = dom.find("<td", cell + 1)) {
            size_t start = dom.find('>', cell) + 1;
            cells.push_back(dom.substr(start, dom.find("</td>", start) - start));
        }
        rows.push_back(cells);
    }
    return rows;
}

TEST(WebBrowser, RendersTheDirectoryAndTheFigures) {
    if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium not installed (scripts/deps test)";
    const std::string ip = "127.0.7.50";
    const std::string peer = "127.0.7.51";
    std::string dir = makeTempDir();
    writeFile(dir + "/Servers.txt", peer + "\n");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir));
    int games[2];
    games[0] = connectTo(ip, PORT_REGISTER);
    games[1] = connectTo(ip, PORT_REGISTER);
    sendAll(games[0], makeAnnouncement(7000, "Zed's <b>den</b> & co", 3, 8, 3, "21"));
    sendAll(games[1], makeAnnouncement(7001, "alpha \x93quoted\x94", 0, 16, 6, "21"));
    int link = connectFrom(peer, ip, PORT_SERVERNET);
    ASSERT_GE(link, 0);
    sendAll(link, peerAddMessage(0x0A000001, 9000, 0x04, "30\0\0", 7, 12, "Mirrored one"));
    httpGetUntil(ip, PORT_WEB, "/servers.json",
                 [](const std::string& body) { return body.find("\"count\":3") != std::string::npos; });

    std::string profile = makeTempDir();
    std::string url = "http://" + ip + ":" + std::to_string(PORT_WEB) + "/";
    std::string dom;
    int status = runWithInput(chromiumCommand(profile) + " --virtual-time-budget=8000 --dump-dom " + url +
                                  " 2>/dev/null",
                              "", &dom);
    ASSERT_EQ(status, 0) << dom.substr(0, 2000);

    // Rows in name order, each name shown as the text it is.
    std::vector<std::vector<std::string>> rows = directoryRows(dom);
    const std::vector<std::vector<std::string>> expected = {
        {"alpha \xE2\x80\x9Cquoted\xE2\x80\x9D", "127.0.0.1:7001", "0/16", "ctf", "1.21", "no", "local"},
        {"Mirrored one", "10.0.0.1:9000", "7/12", "treasure", "1.30", "no", peer},
        {"Zed's &lt;b&gt;den&lt;/b&gt; &amp; co", "127.0.0.1:7000", "3/8", "battle", "1.21", "yes", "local"},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(dom.find("<b>den</b>"), std::string::npos);
    EXPECT_EQ(elementText(dom, "f-servers"), "3");
    EXPECT_EQ(elementText(dom, "f-mirrored"), "1");
    EXPECT_EQ(elementText(dom, "f-players"), "10");
    EXPECT_EQ(elementText(dom, "count"), "3");
    EXPECT_EQ(elementText(dom, "shown"), "3");
    EXPECT_NE(dom.find("<svg id=\"chart-svg\""), std::string::npos);
    // The script ran: the filters show, and its refresh replaced the sections.
    EXPECT_NE(dom.find("<form id=\"filters\">"), std::string::npos);
    EXPECT_NE(dom.find("data-refreshed=\""), std::string::npos);
    EXPECT_EQ(elementText(dom, "refresh"), "");

    if (const char* shot = getenv("QRSERVE_SCREENSHOT")) {
        std::string ignored;
        runWithInput(chromiumCommand(profile) + " --virtual-time-budget=3000 --hide-scrollbars --window-size=1100,900"
                         " --screenshot=" + shot + " " + url,
                     "", &ignored);
        EXPECT_GT(readFile(shot).size(), 1000u);
    }
    for (int fd : games) close(fd);
    close(link);
    EXPECT_EQ(stopQrserve(&server), 0);
}
