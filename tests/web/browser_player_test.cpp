// The page as players use it, in headless Chromium against a real qrserve:
// a full directory of 8192 mirrored entries painted and searched a page at
// a time; a refresh that asks only for what changed and nothing while the
// tab is hidden; sorting by keyboard in natural order; favourites kept
// across a reload; the detail of one server; and axe-core run in the page.
// Times are printed; the asserts on them leave a loaded machine room.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/qrtest.h"
#include "web/browser_kit.h"
#include "web/web.h"
#include "web/web_fixture.h"

using nlohmann::json;

namespace {

// A qrserve on ip whose peer on peerIp mirrored count entries "Bulk-1"..,
// entry i with i % 200 players of 255, game type i % 4, and no version
// for every tenth.
struct MIRRORED_DIRECTORY {
    QRSERVE_PROCESS server;
    // Stays -1 when no entries are asked for, since no peer connects then.
    int link = -1;
    std::string url;
};

// True means the directory is ready to be viewed: the web port listens, or /servers.json already
// counts all the entries. The caller ends a successful start with stopMirrored.
bool startMirrored(MIRRORED_DIRECTORY* directory, const std::string& ip, const std::string& peerIp, int count) {
    std::string dir = makeTempDir();
    // Connections to the servernet port are taken as a peer's only from a listed address, so the
    // peer must be in the file before the server starts.
    writeFile(dir + "/Servers.txt", peerIp + "\n");
    if (!startQrserve(&directory->server, ip, dir)) return false;
    directory->url = "http://" + ip + ":" + std::to_string(PORT_WEB) + "/";
    if (count == 0) return waitUntil([&] { return isListening(ip, PORT_WEB); });
    directory->link = connectFrom(peerIp, ip, PORT_SERVERNET);
    if (directory->link < 0) return false;
    std::string messages;
    for (int i = 1; i <= count; i++) {
        // The version field is four bytes and its zeros belong to it, so they are written out.
        // Entries 10, 20 and so on have only zeros, which the page shows as a dash.
        const char* version = i % 10 == 0 ? "\0\0\0\0" : "21\0\0";
        messages += peerAddMessage(0x0A000000 + static_cast<uint32_t>(i), 9000, static_cast<uint8_t>((i % 4) << 1),
                                   version, static_cast<uint8_t>(i % 200), 255, "Bulk-" + std::to_string(i));
    }
    sendAll(directory->link, messages);
    // The comma closes the number; without it a wanted count of 12 would also match 120.
    std::string want = "\"count\":" + std::to_string(count) + ",";
    HTTP_REPLY reply = httpGetUntil(ip, PORT_WEB, "/servers.json",
                                    [&](const std::string& body) { return body.find(want) != std::string::npos; });
    // The wait may have run out, so the last reply is tested once more.
    return reply.body.find(want) != std::string::npos;
}

// The exit status is checked with EXPECT, so a bad one is reported without cutting the caller
// short.
void stopMirrored(MIRRORED_DIRECTORY* directory) {
    if (directory->link >= 0) close(directory->link);
    EXPECT_EQ(stopQrserve(&directory->server), 0);
}

// Waits until the script holds the whole directory (its first refresh done).
bool waitForDirectory(DEVTOOLS* browser, int count) {
    // The count alone could come from the page as served, before its script has fetched anything.
    // A missing attribute reads as null, and null >= 1 is false in JavaScript, so the wait simply
    // goes on.
    std::string ready = "document.body.getAttribute('data-refreshed') >= 1 && document.getElementById('count')"
                        ".textContent === '" + std::to_string(count) + "'";
    return waitUntil([&] { return evaluate(browser, ready) == true; }, 20000);
}

// An expression without a closing semicolon, so that callers can append ".slice(0, 12)" or "[0]"
// to it. The names come in the order of the rows.
const char NAMES_SCRIPT[] =
    "Array.from(document.querySelectorAll('#servers tbody tr .name')).map(b => b.textContent)";

bool haveChromium() { return access(CHROMIUM, X_OK) == 0; }

}  // namespace

TEST(WebBrowserPlayers, FullDirectoryPaintsAPageAndSearchesAll) {
    if (!haveChromium()) GTEST_SKIP() << "chromium not installed (scripts/deps test)";
    MIRRORED_DIRECTORY directory;
    // The expected numbers below are worked out for 8192 entries.
    ASSERT_TRUE(startMirrored(&directory, "127.0.7.70", "127.0.7.71", MAX_SERVERS));
    // One server serves both widths, but each viewPage has a new browser and profile, so no filter
    // or sorting carries over.
    for (int width : {1280, 390}) {
        SCOPED_TRACE(width);
        // The steps build on each other: paint is timed before the wait for the directory, the
        // name filter is emptied before the game type is chosen, and the type is reset before the
        // sort. Results are only stored in the layout here.
        PAGE_VIEW view = viewPage(directory.url, width, 900, "", [](DEVTOOLS* browser, json* layout) {
            const char* paint = R"((() => {
              const p = performance.getEntriesByName('first-contentful-paint')[0];
              return p ? Math.round(p.startTime) : -1; })())";
            // The script gives -1 until the browser has recorded a paint.
            waitUntil([&] { return evaluate(browser, paint).get<int>() > 0; }, 5000);
            (*layout)["paintMs"] = evaluate(browser, paint);
            (*layout)["paints"] = evaluate(browser, "JSON.stringify(performance.getEntriesByType('paint'))");
            (*layout)["loaded"] = waitForDirectory(browser, MAX_SERVERS);
            (*layout)["rowsInDom"] = evaluate(browser, "document.querySelectorAll('#servers tbody tr').length");
            (*layout)["firstNames"] = evaluate(browser, std::string(NAMES_SCRIPT) + ".slice(0, 12)");
            (*layout)["jumpInView"] = evaluate(browser, R"((() => {
              const a = document.querySelector('#jump a[href="#figures"]'), r = a.getBoundingClientRect();
              return r.height > 0 && r.bottom <= innerHeight; })())");
            // One keystroke in the name filter, and a choice of game type:
            // answered over all 8192, the time from the event to the rows.
            (*layout)["search"] = evaluate(browser, R"((() => {
              const f = document.getElementById('filter-name'), t0 = performance.now();
              f.value = 'bulk-81';
              f.dispatchEvent(new Event('input'));
              const ms = performance.now() - t0, shown = document.getElementById('shown').textContent;
              f.value = '';
              f.dispatchEvent(new Event('input'));
              const type = document.getElementById('filter-type'), t1 = performance.now();
              type.value = 'ctf';
              type.dispatchEvent(new Event('change'));
              const typeMs = performance.now() - t1;
              return [ms, shown, typeMs, document.getElementById('shown').textContent];
            })())");
            (*layout)["mostPlayers"] = evaluate(browser, R"((() => {
              document.getElementById('filter-type').value = '';
              document.querySelector('button.sort-by[data-column="2"]').click();
              const cells = Array.from(document.querySelectorAll('#servers tbody tr')).map(r => r.cells[2].textContent);
              return cells.slice(0, 2).concat([document.querySelectorAll('#servers tbody tr').length]);
            })())");
        });
        // The checks run after viewPage has returned, so a failed one leaves no browser behind.
        ASSERT_TRUE(view.layout.is_object()) << view.error;
        const json& layout = view.layout;
        // search holds the name filter's time and count, then the game type's time and count.
        printf("[ figures ] %d px, 8192 servers: first paint %s ms, keystroke %.1f ms, game type %.1f ms\n", width,
               layout["paintMs"].dump().c_str(), layout["search"][0].get<double>(), layout["search"][2].get<double>());
        EXPECT_TRUE(layout["loaded"].get<bool>());
        EXPECT_GT(layout["paintMs"].get<int>(), 0) << layout["paints"];
        EXPECT_LT(layout["paintMs"].get<int>(), 4000);  // 1 s on an idle machine
        // The script knows all 8192 entries, yet only one page of rows is in the document.
        EXPECT_EQ(layout["rowsInDom"], WEB_PAGE_ROWS);
        // Natural order: compared as plain text, Bulk-10 would come before Bulk-2.
        EXPECT_EQ(layout["firstNames"], json({"Bulk-1", "Bulk-2", "Bulk-3", "Bulk-4", "Bulk-5", "Bulk-6", "Bulk-7",
                                              "Bulk-8", "Bulk-9", "Bulk-10", "Bulk-11", "Bulk-12"}));
        EXPECT_EQ(layout["jumpInView"], true);
        // That is 1 + 10 + 93 names. The filter was given in lower case, so the match must ignore
        // case.
        EXPECT_EQ(layout["search"][1], "104");  // Bulk-81, Bulk-810..819, Bulk-8100..8192
        // Types go round by i % 4, so each of the four has 8192 / 4 = 2048 entries. The name
        // filter must be empty again for this to hold.
        EXPECT_EQ(layout["search"][3], "2048");
        EXPECT_LT(layout["search"][0].get<double>(), 500);  // 50 ms on an idle machine
        // Players are i % 200, at most 199, reached by entries 199, 399 and so on, so the first
        // two rows tie. One click on the head must sort the highest first.
        EXPECT_EQ(layout["mostPlayers"], json({"199/255", "199/255", WEB_PAGE_ROWS}));
    }
    stopMirrored(&directory);
}

TEST(WebBrowserPlayers, RefreshAsksForChangesOnlyAndNothingWhileHidden) {
    if (!haveChromium()) GTEST_SKIP() << "chromium not installed (scripts/deps test)";
    MIRRORED_DIRECTORY directory;
    const std::string ip = "127.0.7.72";
    ASSERT_TRUE(startMirrored(&directory, ip, "127.0.7.73", 3));
    // Opened inside the actions but kept out here, so the game server stays connected until the
    // checks are done. It remains -1 if the page never loaded.
    int game = -1;
    PAGE_VIEW view = viewPage(directory.url, 1280, 900, "", [&](DEVTOOLS* browser, json* layout) {
        // The first refresh has to be over, or its request could be taken for one of those
        // measured below.
        waitForDirectory(browser, 3);
        // Lists each finished request for a .json as name, bytes transferred with headers, and
        // body size. Callers append ".pop()" for the latest or ".length" for the count.
        const char* asked = "performance.getEntriesByType('resource').filter(e => e.name.includes('.json'))"
                            ".map(e => [e.name.replace(/^.*\\//, ''), e.transferSize, e.encodedBodySize])";
        // Shown again: one refresh at once, with nothing changed.
        evaluate(browser, "document.dispatchEvent(new Event('visibilitychange'))");
        // The attribute counts finished refreshes, so at 2 the second request is complete and its
        // sizes can be read.
        waitUntil([&] { return evaluate(browser, "document.body.getAttribute('data-refreshed') >= 2") == true; });
        (*layout)["unchanged"] = evaluate(browser, std::string(asked) + ".pop()");
        // A game server comes: the next refresh brings it alone.
        game = connectTo(ip, PORT_REGISTER);
        sendAll(game, makeAnnouncement(7000, "Newcomer", 1, 8, 2, "21"));
        // The server must list the newcomer before the page is told to refresh, or that refresh
        // could find nothing new. These requests come from the test and do not appear in the
        // page's own record.
        httpGetUntil(ip, PORT_WEB, "/servers.json",
                     [](const std::string& body) { return body.find("Newcomer") != std::string::npos; });
        evaluate(browser, "document.dispatchEvent(new Event('visibilitychange'))");
        // Three mirrored entries and the newcomer.
        waitUntil([&] { return evaluate(browser, "document.getElementById('count').textContent === '4'") == true; });
        (*layout)["changed"] = evaluate(browser, std::string(asked) + ".pop()");
        (*layout)["names"] = evaluate(browser, NAMES_SCRIPT);
        // Hidden past two refresh periods: not one request.
        int before = evaluate(browser, std::string(asked) + ".length").get<int>();
        // A property on the document itself hides the browser's own "hidden" value. It is
        // configurable so that the delete further down can bring the real one back.
        evaluate(browser, "Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});"
                          "document.dispatchEvent(new Event('visibilitychange'))");
        // That something does not happen cannot be polled for, so the whole time has to pass.
        usleep(11 * 1000 * 1000);
        (*layout)["whileHidden"] = evaluate(browser, std::string(asked) + ".length").get<int>() - before;
        evaluate(browser, "delete document.hidden; document.dispatchEvent(new Event('visibilitychange'))");
        (*layout)["shownAgain"] = waitUntil(
            [&] { return evaluate(browser, std::string(asked) + ".length").get<int>() > before; }, 2000);
    });
    ASSERT_TRUE(view.layout.is_object()) << view.error;
    const json& layout = view.layout;
    printf("[ figures ] refresh with nothing changed: %s; with one server added: %s (name, bytes on the wire, body)\n",
           layout["unchanged"].dump().c_str(), layout["changed"].dump().c_str());
    ASSERT_TRUE(layout["unchanged"].is_array());
    // Position 0 means the name begins with this, so the page asked for changes since a known
    // state and not for the full list.
    EXPECT_EQ(layout["unchanged"][0].get<std::string>().find("servers.json?since="), 0u) << layout["unchanged"];
    // Index 1 is the size with headers, index 2 further down the body alone.
    EXPECT_LT(layout["unchanged"][1].get<int>(), 1024);
    EXPECT_EQ(layout["changed"][0].get<std::string>().find("servers.json?since="), 0u) << layout["changed"];
    EXPECT_LT(layout["changed"][2].get<int>(), 600);  // the one entry, not the directory
    EXPECT_EQ(layout["names"], json({"Bulk-1", "Bulk-2", "Bulk-3", "Newcomer"}));
    EXPECT_EQ(layout["whileHidden"], 0);
    EXPECT_EQ(layout["shownAgain"], true);
    if (game >= 0) close(game);
    stopMirrored(&directory);
}

// Tab from the name filter to a column head, Enter sorts by it (on a
// phone, whose cards have no heads, Tab reaches the sort choice); a star
// survives a reload of the page and puts its server first when asked; a
// name opens every field of its server.
static void playWithTheDirectory(DEVTOOLS* browser, json* layout, bool phone) {
    waitForDirectory(browser, 12);
    // A fixed starting point, so the number of Tabs does not depend on where the focus was.
    evaluate(browser, "document.getElementById('filter-name').focus()");
    json path = json::array();
    const char* target = phone ? "document.activeElement.id === 'sort'"
                               : "document.activeElement.classList.contains('sort-by')";
    // The target is tested before each press, so the focus is not carried past it. After 12 tries
    // the loop gives up, and the recorded path shows in the failure message where the focus went.
    for (int i = 0; i < 12; i++) {
        if (evaluate(browser, target) == true) break;
        pressKey(browser, "Tab");
        path.push_back(evaluate(browser, "document.activeElement.outerHTML.slice(0, 60)"));
    }
    (*layout)["tabPath"] = path;
    (*layout)["focused"] = evaluate(browser, phone ? "document.activeElement.id" : "document.activeElement.textContent");
    // A scripted click also works on a head that the narrow layout does not show, which Tab could
    // not reach.
    if (phone) evaluate(browser, "document.querySelector('button.sort-by').click()");  // as the choice would
    else pressKey(browser, "Enter");
    (*layout)["afterEnter"] = evaluate(browser, std::string("[document.querySelector('#servers th').getAttribute('aria-sort'), ") +
                                                    NAMES_SCRIPT + "[0]]");
    // Turns the order back to ascending, which the row numbers in the version checks rely on: row
    // 9 is Bulk-10 only then.
    if (phone) evaluate(browser, "document.querySelector('button.sort-by').click()");
    else pressKey(browser, "Enter");
    (*layout)["afterSecondEnter"] = evaluate(browser, NAMES_SCRIPT + std::string("[0]"));
    (*layout)["versions"] = evaluate(browser,
        "Array.from(document.querySelectorAll('#servers tbody tr')).map(r => r.cells[4].textContent)");
    // Rows are keyed by address and port. Bulk-7 is not first in the name order, so it can only
    // come to the top later as a favourite.
    evaluate(browser, "document.querySelector('tr[data-key=\"10.0.0.7:9000\"] .star').click()");
    devtoolsCall(browser, "Page.reload");
    // The reload command may return while the old document is still there, and that one already
    // meets the condition waited for next. The pause lets it go first.
    usleep(300 * 1000);
    waitForDirectory(browser, 12);
    (*layout)["starAfterReload"] =
        evaluate(browser, "document.querySelector('tr[data-key=\"10.0.0.7:9000\"] .star').getAttribute('aria-pressed')");
    (*layout)["favouriteFirst"] = evaluate(browser, std::string(R"((() => {
      const box = document.getElementById('favourites-first');
      box.click();
      return )") + NAMES_SCRIPT + "[0]; })()");
    (*layout)["detail"] = evaluate(browser, R"((() => {
      document.querySelector('tr[data-key="10.0.0.3:9000"] .name').click();
      const d = document.getElementById('detail');
      return [d.hidden, d.textContent, document.activeElement.id];
    })())");
}

TEST(WebBrowserPlayers, KeyboardSortFavouritesDetailAndNoSeriousAxeViolation) {
    if (!haveChromium()) GTEST_SKIP() << "chromium not installed (scripts/deps test)";
    std::string axe = axeScript();
    MIRRORED_DIRECTORY directory;
    ASSERT_TRUE(startMirrored(&directory, "127.0.7.74", "127.0.7.75", 12));
    // The new profile for each width matters here: a star kept from the first pass would be taken
    // off by the second pass's click.
    for (int width : {1280, 390}) {
        SCOPED_TRACE(width);
        PAGE_VIEW view = viewPage(directory.url, width, 900, "", [&](DEVTOOLS* browser, json* layout) {
            // The same limit of 600 decides in viewPage whether the page is laid out as on a
            // phone.
            playWithTheDirectory(browser, layout, width < 600);
            // Runs last, so the page is examined with the detail open and the favourites on top.
            if (!axe.empty()) (*layout)["axe"] = seriousAxeViolations(browser, axe);
        });
        ASSERT_TRUE(view.layout.is_object()) << view.error;
        const json& layout = view.layout;
        // "Name" is the head of the first column and "sort" the id of the choice on a phone.
        EXPECT_EQ(layout["focused"], width < 600 ? "sort" : "Name") << layout["tabPath"].dump();
        // The names were in ascending natural order: Enter turns it around.
        EXPECT_EQ(layout["afterEnter"], json({"descending", "Bulk-12"}));
        EXPECT_EQ(layout["afterSecondEnter"], "Bulk-1");
        ASSERT_TRUE(layout["versions"].is_array());
        // The three bytes are an en dash in UTF-8. Rows count from 0, so index 9 is the tenth.
        EXPECT_EQ(layout["versions"][9], "\xE2\x80\x93");  // Bulk-10 gave no version
        EXPECT_EQ(layout["versions"][0], "1.21");
        EXPECT_EQ(layout["starAfterReload"], "true");
        EXPECT_EQ(layout["favouriteFirst"], "Bulk-7");
        ASSERT_TRUE(layout["detail"].is_array());
        // detail holds the hidden flag, the text and the id of the focused element, in this order.
        EXPECT_EQ(layout["detail"][0], false);
        std::string detail = layout["detail"][1];
        // Values follow from entry 3: 3 % 200 players, type 3 % 4 and the version bytes "21". Each
        // is only looked for somewhere in the text, so their order and layout are free.
        for (const char* part : {"Bulk-3", "10.0.0.3:9000", "3 of 255", "ctf", "1.21", "Private", "no",
                                 "the list server 127.0.7.75", "Listed since", " UTC"})
            EXPECT_NE(detail.find(part), std::string::npos) << part << " in " << detail;
        // Opening the detail must move the focus to its title, so a keyboard user lands there.
        EXPECT_EQ(layout["detail"][2], "detail-title");
        if (axe.empty()) {
            printf("axe-core not in the cache (scripts/deps test): its check is left out\n");
        } else {
            // The string is empty when nothing serious was found; otherwise it lists the
            // violations and is printed as the message.
            EXPECT_EQ(layout["axe"], "") << layout["axe"].get<std::string>();
        }
    }
    stopMirrored(&directory);
}

TEST(WebBrowserPlayers, EmptyAndFullDirectoriesPassAxe) {
    if (!haveChromium()) GTEST_SKIP() << "chromium not installed (scripts/deps test)";
    std::string axe = axeScript();
    // Without axe-core nothing is left to check here, so the test is skipped, while the one above
    // only leaves out that part.
    if (axe.empty()) GTEST_SKIP() << "axe-core not in the cache (scripts/deps test)";
    struct SIZE_CASE {
        const char *ip, *peer;
        int count;
    };
    // The two cases use separate loopback addresses, so a server does not depend on the ports of
    // the one before being free again.
    for (const SIZE_CASE& c : {SIZE_CASE{"127.0.7.76", "127.0.7.77", 0}, SIZE_CASE{"127.0.7.78", "127.0.7.79", 8192}}) {
        SCOPED_TRACE(c.count);
        MIRRORED_DIRECTORY directory;
        ASSERT_TRUE(startMirrored(&directory, c.ip, c.peer, c.count));
        for (int width : {1280, 390}) {
            SCOPED_TRACE(width);
            PAGE_VIEW view = viewPage(directory.url, width, 900, "", [&](DEVTOOLS* browser, json* layout) {
                // Waiting first makes sure axe-core sees the finished page; for the empty case the
                // count waited for is "0".
                waitForDirectory(browser, c.count);
                (*layout)["axe"] = seriousAxeViolations(browser, axe);
            });
            ASSERT_TRUE(view.layout.is_object()) << view.error;
            EXPECT_EQ(view.layout["axe"], "") << view.layout["axe"].get<std::string>();
        }
        // Each server is stopped before the next case starts its own.
        stopMirrored(&directory);
    }
}
