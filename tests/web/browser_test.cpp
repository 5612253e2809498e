// The page in a real browser: headless Chromium loads "/" from a real
// qrserve with game servers registered and mirrored, runs the page's script
// (virtual time lets its refresh fire), and the test reads the DOM it
// dumps. Layout is checked through Chromium's DevTools pipe at a desktop
// and a phone width: the directory first, the full mark, the empty state,
// no sideways scrolling. With QRSERVE_SCREENSHOTS set to a directory,
// web.png (1280 wide) and web-phone.png (390 wide) are written there
// (docs/ keeps them).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/qrtest.h"
#include "support/browser_fixture.h"
#include "web/web.h"
#include "support/web_fixture.h"

using nlohmann::json;

// The text of the element with this id up to its first tag; "(missing)" if none.
static std::string elementText(const std::string& dom, const std::string& id) {
    size_t at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "(missing)";
    size_t start = dom.find('>', at) + 1;
    return dom.substr(start, dom.find('<', start) - start);
}

// A cell's markup without its copy and star buttons and its tags; entities
// stay as they are.
static std::string cellText(std::string markup) {
    for (const char* control : {"<button type=\"button\" class=\"copy\"", "<button type=\"button\" class=\"star\""})
        for (size_t at = markup.find(control); at != std::string::npos; at = markup.find(control))
            markup.erase(at, markup.find("</button>", at) + 9 - at);
    std::string text;
    bool inTag = false;
    for (char c : markup) {
        if (c == '<' || c == '>') inTag = c == '<';
        else if (!inTag) text += c;
    }
    return text;
}

// The text of the first seven cells of each row of the directory table.
static std::vector<std::vector<std::string>> directoryRows(const std::string& dom) {
    std::vector<std::vector<std::string>> rows;
    size_t body = dom.find("<tbody>", dom.find("id=\"servers\""));
    size_t end = dom.find("</tbody>", body);
    for (size_t row = dom.find("<tr", body); row < end; row = dom.find("<tr", row + 1)) {
        std::vector<std::string> cells;
        size_t rowEnd = dom.find("</tr>", row);
        for (size_t cell = dom.find("<td", row); cell < rowEnd && cells.size() < 7; cell = dom.find("<td", cell + 1)) {
            size_t start = dom.find('>', cell) + 1;
            cells.push_back(cellText(dom.substr(start, dom.find("</td>", start) - start)));
        }
        rows.push_back(cells);
    }
    return rows;
}

// A history file of a busy day, one sample a minute, for the chart.
static std::string aDayOfSamples() {
    std::string text;
    const int64_t now = time(nullptr);
    for (int minute = 1440; minute > 0; minute--) {
        double phase = 2 * M_PI * minute / 1440;
        text += std::to_string(now - minute * 60) + "\t" + std::to_string(static_cast<int>(6 + 3 * std::sin(phase))) +
                "\t" + std::to_string(static_cast<int>(34 + 26 * std::sin(phase + 0.6))) + "\n";
    }
    return text;
}

// What a player does: a filter that matches nothing (and back), the sort
// choice of narrow screens (most players first), a click on the first
// server's Copy button; what each showed goes into the layout.
static void useTheDirectory(DEVTOOLS* browser, json* layout) {
    // The filter works on the directory the script fetched: wait for it (a
    // loaded machine may take a while to answer).
    (*layout)["filtered"] = evaluate(browser, R"((async () => {
      for (let i = 0; i < 500 && !document.body.hasAttribute('data-refreshed'); i++)
        await new Promise(r => setTimeout(r, 20));
      const f = document.getElementById('filter-name'), say = document.getElementById('no-match');
      f.value = 'no such name';
      f.dispatchEvent(new Event('input'));
      const seen = [document.getElementById('shown').textContent, say.getClientRects().length > 0];
      f.value = '';
      f.dispatchEvent(new Event('input'));
      return seen.concat([say.getClientRects().length > 0]);
    })())");
    (*layout)["sortedFirst"] = evaluate(browser, R"((() => {
      const s = document.getElementById('sort');
      s.value = '2 -1';
      s.dispatchEvent(new Event('change'));
      return document.querySelector('#servers tbody tr .name').textContent;
    })())");
    click(browser, evaluate(browser, R"((() => {
      const r = document.querySelector('#servers tbody tr button.copy').getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2];
    })())"));
    (*layout)["copied"] = evaluate(browser, R"(new Promise(r => setTimeout(r, 200)).then(() =>
      Promise.all([navigator.clipboard.readText(), document.querySelector('button.copy').textContent])))");
}

// The flags byte of an announcement.
static uint8_t gameFlags(int gameType, bool isPrivate) { return static_cast<uint8_t>(gameType << 1 | isPrivate); }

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
    // Drawn again by the script from status.json, the peers are still there.
    EXPECT_NE(dom.find("<td class=\"host\">" + peer + "</td>"), std::string::npos);
    runWithInput("rm -rf " + profile, "", &dom);

    for (int fd : games) close(fd);
    close(link);
    EXPECT_EQ(stopQrserve(&server), 0);
}

TEST(WebBrowser, DirectoryFirstFullMarkedAndNoSidewaysScrolling) {
    if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium not installed (scripts/deps test)";
    const std::string ip = "127.0.7.52";
    const std::string peer = "127.0.7.53";
    std::string dir = makeTempDir();
    // A peer name as long as it may be, with no space to break at; its one
    // label is too long for DNS, so it fails to resolve without a packet sent.
    writeFile(dir + "/Servers.txt", peer + "\n" + std::string(PEER_HOST_MAX, 'q') + "\n");
    writeFile(dir + "/qrhistory.txt", aDayOfSamples());
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir));
    struct GAME {
        const char* name;
        uint8_t players, maxPlayers, flags;
    };
    const GAME list[] = {
        {"Quillrun EU #1", 12, 16, gameFlags(1, false)},
        {"Friday night CTF", 16, 16, gameFlags(3, false)},
        {"Treasure hunters (casual)", 3, 8, gameFlags(2, false)},
        {"Zed's <b>den</b> & co", 2, 6, gameFlags(1, true)},
        {"Newcomers welcome", 0, 12, gameFlags(0, false)},
    };
    std::vector<int> games;
    for (const GAME& game : list) {
        games.push_back(connectTo(ip, PORT_REGISTER));
        sendAll(games.back(), makeAnnouncement(static_cast<uint16_t>(7000 + games.size()), game.name, game.players,
                                               game.maxPlayers, game.flags, "21"));
    }
    int link = connectFrom(peer, ip, PORT_SERVERNET);
    EXPECT_GE(link, 0);
    sendAll(link, peerAddMessage(0x0A000001, 9000, gameFlags(2, false), "30\0\0", 7, 12, "Mirrored from a peer"));
    httpGetUntil(ip, PORT_WEB, "/servers.json",
                 [](const std::string& body) { return body.find("\"count\":6") != std::string::npos; });
    const std::string url = "http://" + ip + ":" + std::to_string(PORT_WEB) + "/";

    struct WIDTH {
        int width, height;
        const char* shot;
    };
    for (const WIDTH& screen : {WIDTH{1280, 900, "web.png"}, WIDTH{390, 844, "web-phone.png"}}) {
        SCOPED_TRACE(screen.width);
        PAGE_VIEW view = viewPage(url, screen.width, screen.height, screenshotPath(screen.shot), useTheDirectory);
        if (!view.layout.is_object()) {
            ADD_FAILURE() << view.error;
            continue;
        }
        const json& layout = view.layout;
        EXPECT_EQ(layout["viewportWidth"], screen.width);
        EXPECT_LE(layout["scrollWidth"], layout["clientWidth"]);
        // The directory right under the header, its first server on the first screen,
        // then the figures, the chart and the peers.
        std::vector<int> order = layout["order"];
        EXPECT_LT(order[0], 160);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order[0] < order[1]) << layout["order"].dump();
        EXPECT_LT(layout["firstRowBottom"], layout["height"]);
        json marks = json::array();
        for (const GAME& game : list) marks.push_back({game.name, game.players == game.maxPlayers ? "full" : ""});
        marks.push_back({"Mirrored from a peer", ""});
        std::sort(marks.begin(), marks.end(), [](const json& a, const json& b) {
            return strcasecmp(a[0].get<std::string>().c_str(), b[0].get<std::string>().c_str()) < 0;
        });
        EXPECT_EQ(layout["marks"], marks);
        EXPECT_EQ(layout["copyButtons"], 6);
        EXPECT_EQ(layout["filters"], true);
        EXPECT_EQ(layout["sortChoice"], screen.width < 600);
        EXPECT_EQ(layout["filtered"], json({"0", true, false}));  // nothing matched, said so, and back
        EXPECT_EQ(layout["sortedFirst"], "Friday night CTF");
        EXPECT_EQ(layout["copied"], json({"127.0.0.1:7002", "Copied"}));
        EXPECT_EQ(layout["empty"], "");
    }

    // Without JavaScript: the same directory, without the controls that need it.
    PAGE_VIEW still = viewPage(url, 390, 844, "", nullptr, false);
    EXPECT_TRUE(still.layout.is_object()) << still.error;
    if (still.layout.is_object()) {
        EXPECT_EQ(still.layout["marks"].size(), 6u);
        EXPECT_EQ(still.layout["copyButtons"], 0);
        EXPECT_EQ(still.layout["filters"], false);
        EXPECT_LE(still.layout["scrollWidth"], still.layout["clientWidth"]);
    }

    // Names as long as they come, without a space, still fit the phone.
    games.push_back(connectTo(ip, PORT_REGISTER));
    sendAll(games.back(), makeAnnouncement(7100, std::string(33, 'W'), 1, 2, gameFlags(1, false), "21"));
    sendAll(link, peerAddMessage(0x0A000002, 9001, gameFlags(2, true), "30\0\0", 1, 255, std::string(40, 'W')));
    httpGetUntil(ip, PORT_WEB, "/servers.json",
                 [](const std::string& body) { return body.find("\"count\":8") != std::string::npos; });
    PAGE_VIEW phone = viewPage(url, 390, 844);
    EXPECT_TRUE(phone.layout.is_object()) << phone.error;
    if (phone.layout.is_object()) {
        EXPECT_EQ(phone.layout["viewportWidth"], 390);
        EXPECT_LE(phone.layout["scrollWidth"], phone.layout["clientWidth"]);
    }

    for (int fd : games) close(fd);
    close(link);
    EXPECT_EQ(stopQrserve(&server), 0);
}

TEST(WebBrowser, EmptyDirectorySaysSo) {
    if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium not installed (scripts/deps test)";
    const std::string ip = "127.0.7.54";
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip));
    EXPECT_TRUE(waitUntil([&] { return isListening(ip, PORT_WEB); }));
    const std::string url = "http://" + ip + ":" + std::to_string(PORT_WEB) + "/";
    for (int width : {1280, 390}) {
        SCOPED_TRACE(width);
        PAGE_VIEW view = viewPage(url, width, 844);
        if (!view.layout.is_object()) {
            ADD_FAILURE() << view.error;
            continue;
        }
        EXPECT_NE(view.layout["empty"].get<std::string>().find("No game servers yet."), std::string::npos);
        EXPECT_EQ(view.layout["marks"], json::array());
        EXPECT_LE(view.layout["scrollWidth"], view.layout["clientWidth"]);
        std::vector<int> order = view.layout["order"];
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order[0] < order[1]) << view.layout["order"].dump();
    }
    EXPECT_EQ(stopQrserve(&server), 0);
}
