// The renderers of the web side, on snapshots made by hand: name decoding,
// HTML escaping, the JSON documents (read back by a real parser), the
// metrics text (checked by promtool), the chart, the health check and the
// listen setting.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/web.h"
#include "web/web_fixture.h"

using nlohmann::json;

struct DECODE_CASE {
    const char* what;
    // A std::string and not a char pointer, so that a case can carry a zero byte together with the
    // bytes behind it.
    std::string bytes;
    std::string utf8;
};

TEST(WebText, DecodesWindows1252) {
    // Windows-1252 agrees with Latin-1 from 0xA0 up, so 0xE9 becomes U+00E9, but has its own
    // characters from 0x80 to 0x9F, such as the euro sign U+20AC at 0x80. Bytes it leaves
    // undefined become the replacement character U+FFFD.
    const DECODE_CASE cases[] = {
        {"ASCII stays", "Arena 51", "Arena 51"},
        {"Latin-1 letter", "Caf\xE9", "Caf\xC3\xA9"},
        {"euro sign at 0x80", "\x80", "\xE2\x82\xAC"},
        {"curly quotes", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        {"undefined 0x81", "\x81", "\xEF\xBF\xBD"},
        {"undefined 0x9D", "\x9D", "\xEF\xBF\xBD"},
        {"control 0x01 stays", "\x01", "\x01"},
        {"0xFF", "\xFF", "\xC3\xBF"},
        {"ends at the zero byte", std::string("ab\0cd", 5), "ab"},
    };
    for (const DECODE_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(windows1252ToUtf8(c.bytes.data(), c.bytes.size()), c.utf8);
    }
    // No zero byte comes within the given length here, so the length alone has to end the text.
    EXPECT_EQ(windows1252ToUtf8("abcdef", 3), "abc");
}

TEST(WebText, EveryByteDecodesToValidUtf8AndShowsInHtml) {
    // Starts at 1 because a zero byte ends the text and would leave nothing to look at. The
    // counter is an int, as a byte could never reach 256 and end the loop.
    for (int byte = 1; byte < 256; byte++) {
        SCOPED_TRACE(byte);
        char one = static_cast<char>(byte);
        std::string text = windows1252ToUtf8(&one, 1);
        ASSERT_TRUE(isValidUtf8(text));
        std::string html;
        appendHtmlEscaped(&html, text);
        ASSERT_TRUE(isValidUtf8(html));
        // An empty result fails the next check too, since index 0 of an empty string reads as the
        // zero character.
        uint8_t first = static_cast<uint8_t>(html[0]);
        EXPECT_FALSE(first < 0x20 || first == 0x7F);
        // C1 controls U+0080..U+009F are C2 80..C2 9F.
        EXPECT_FALSE(first == 0xC2 && static_cast<uint8_t>(html[1]) < 0xA0);
    }
}

TEST(WebText, EscapesHtml) {
    // Control characters turn into their visible symbols at U+2400 plus the code, so a tab, 0x09,
    // becomes U+2409, while 0x7F has U+2421. An entity in the input is escaped again, because a
    // name is text and not HTML. One expected literal is split in two because a hex escape would
    // otherwise swallow the b that follows.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"<script>", "&lt;script&gt;"},
        {"a & b", "a &amp; b"},
        {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
        {"&amp;", "&amp;amp;"},
        {"a\tb\x01", "a\xE2\x90\x89" "b\xE2\x90\x81"},
        {"\x7F", "\xE2\x90\xA1"},
    };
    for (const auto& [text, escaped] : cases) {
        SCOPED_TRACE(text);
        std::string out;
        appendHtmlEscaped(&out, text);
        EXPECT_EQ(out, escaped);
    }
}

TEST(WebText, FieldsOfAnEntry) {
    auto snapshot = makeSnapshot();
    addPeer(snapshot.get(), "peer.test", true);
    // The reference is last used before the next addEntry, which grows the entries and could move
    // them.
    WEB_ENTRY& local = addEntry(snapshot.get(), "a");
    EXPECT_EQ(webVersionText(local), "1.21");
    // Addresses are plain integers with the first part in the highest byte.
    EXPECT_EQ(webAddressText(0x01020304), "1.2.3.4");
    EXPECT_STREQ(webGameWord(3), "battle");
    EXPECT_STREQ(webGameWord(7), "ctf");
    EXPECT_EQ(webOriginText(*snapshot, local), "local");
    // The last argument is the position of the peer the entry came from, here the first; an entry
    // added without it counts as local.
    WEB_ENTRY& mirrored = addEntry(snapshot.get(), "b", 0x01020305, 7000, 0);
    EXPECT_EQ(webOriginText(*snapshot, mirrored), "peer.test");
    // Only four bytes are copied, so the z stays out. The 0xE9 is decoded, while the 0x01 remains
    // as it is, because this text is not yet escaped for HTML.
    memcpy(mirrored.version, "\xE9\x01xyz", 4);
    EXPECT_EQ(webVersionText(mirrored), "1.\xC3\xA9\x01xy");
}

TEST(WebJson, ServersHoldEveryField) {
    auto snapshot = makeSnapshot();
    addPeer(snapshot.get(), "peer.test", true);
    // A quote and a backslash in the name are the two printable characters that JSON must escape;
    // reading the document back shows that both survive.
    addEntry(snapshot.get(), "Ar\"ena\\");
    WEB_ENTRY& mirrored = addEntry(snapshot.get(), "Mirror", 0x0A000001, 9000, 0);
    // The same value that webGameWord calls ctf, which the second server must show below.
    mirrored.flags = 0x07;
    json document = json::parse(renderServersJson(*snapshot), nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    EXPECT_EQ(document["schemaVersion"], 1);
    EXPECT_EQ(document["count"], 2);
    EXPECT_EQ(document["generated"], "2026-01-01T00:00:00Z");
    const json& first = document["servers"][0];
    // The expected values are JSON values themselves, so one loop can compare texts, numbers,
    // booleans and null without converting them.
    const std::pair<const char*, json> fields[] = {
        {"name", "Ar\"ena\\"}, {"address", "1.2.3.4"}, {"port", 7000},       {"players", 3},
        {"maxPlayers", 8},     {"gameType", "battle"}, {"version", "1.21"},  {"private", true},
        {"origin", "local"},   {"peer", nullptr},      {"listedSeconds", 125},
    };
    for (const auto& [key, value] : fields) {
        SCOPED_TRACE(key);
        EXPECT_EQ(first[key], value);
    }
    const json& second = document["servers"][1];
    EXPECT_EQ(second["origin"], "mirror");
    EXPECT_EQ(second["peer"], "peer.test");
    EXPECT_EQ(second["gameType"], "ctf");
    EXPECT_EQ(second["address"], "10.0.0.1");
}

TEST(WebJson, FullTableOfEveryByteParses) {
    auto snapshot = makeSnapshot();
    // Adding i gives each entry an address of its own, so the entries differ by more than their
    // names.
    for (int i = 0; i < MAX_SERVERS; i++) addEntry(snapshot.get(), everyByteName(i), 0x01000000 + i, 7000);
    std::string text = renderServersJson(*snapshot);
    ASSERT_TRUE(isValidUtf8(text));
    json document = json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    // An ASSERT, because the loop below indexes into the array. Its last index, 8191, needs a
    // table of at least 8192 entries.
    ASSERT_EQ(document["servers"].size(), static_cast<size_t>(MAX_SERVERS));
    for (int i : {0, 1, 6, 4095, 8191}) {
        SCOPED_TRACE(i);
        std::string name = everyByteName(i);
        // The document keeps the order of the entries, so position i must hold the name made for
        // i, decoded to UTF-8.
        EXPECT_EQ(document["servers"][i]["name"], windows1252ToUtf8(name.data(), name.size()));
    }
}

TEST(WebJson, StatusHoldsCountersPeersAndHistory) {
    auto snapshot = makeSnapshot();
    snapshot->stats.listConnections = 42;
    // These 1000 bytes over the 8 seconds of upTime give the 1000 of bpsIn below: 1000 times 8
    // bits, divided by 8 seconds.
    snapshot->stats.bytesIn = 1000;
    snapshot->stats.upTime = 8;
    // Eight seconds before midnight of the new year, so the start time has to cross into the day,
    // month and year before.
    snapshot->stats.startTime = SNAPSHOT_NOW - 8;
    snapshot->stats.listPacketSize = 77;
    snapshot->stats.peerUptimeTotal = 3600;
    snapshot->stats.addressLimitRefusals = 3;
    addPeer(snapshot.get(), "up.test", true, 90061);
    addPeer(snapshot.get(), "down.test", false);
    snapshot->samples.push_back(HISTORY_SAMPLE{SNAPSHOT_NOW - 60, 5, 17});
    std::string text = renderStatusJson(*snapshot);
    json document = json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    // Compares the raw text, because the parsed object no longer tells in which order the keys
    // were written.
    EXPECT_EQ(text.rfind("{\"schemaVersion\":1,", 0), 0u) << "the version comes first";
    const std::pair<const char*, json> fields[] = {
        {"/generated", "2026-01-01T00:00:00Z"},
        {"/hostName", "list.test"},
        {"/hostAddress", "127.0.7.1"},
        {"/startTime", "2025-12-31T23:59:52Z"},
        {"/upTimeSeconds", 8},
        {"/bpsIn", 1000},
        {"/lastError", nullptr},
        {"/counters/listConnections", 42},
        {"/counters/listPacketBytes", 77},
        {"/counters/peerUpTimeTotalSeconds", 3600},
        {"/counters/addressLimitRefusals", 3},
        {"/peers/0/connectedSeconds", 90061},
        {"/peers/1/connected", false},
        {"/peers/1/connectedSeconds", nullptr},
        {"/history/0/time", "2025-12-31T23:59:00Z"},
        {"/history/0/players", 17},
    };
    for (const auto& [pointer, value] : fields) {
        SCOPED_TRACE(pointer);
        // A missing key gives the text "(missing)", so a field expected to be null must really be
        // there and be null.
        EXPECT_EQ(document.value(json::json_pointer(pointer), json("(missing)")), value);
    }
    EXPECT_EQ(document["peers"].size(), 2u);
    EXPECT_EQ(document["history"].size(), 1u);
    // These are the names of fields in the stats; the document uses names that carry the unit
    // instead, such as listPacketBytes, and must not hold both.
    for (const char* gone : {"upTime", "listPacketSize", "peerUptimeTotal"}) {
        EXPECT_FALSE(document["counters"].contains(gone)) << gone;
    }

    // The same field was null above while no error was set. The size keeps the text within the
    // fixed array.
    snprintf(snapshot->lastError, sizeof snapshot->lastError, "Connection reset");
    EXPECT_EQ(json::parse(renderStatusJson(*snapshot))["lastError"], "Connection reset");
}

TEST(WebPage, EscapesNamesAndHostsFromOutside) {
    auto snapshot = makeSnapshot();
    addPeer(snapshot.get(), "<b>peer</b>", true);
    addEntry(snapshot.get(), "<script>alert(1)</script>");
    // Listed by the peer whose name holds markup, so the host can reach the page through an entry
    // as well as through the peer table.
    addEntry(snapshot.get(), "Tom & \"Jerry\" 'x'", 0x01020305, 7000, 0);
    std::string page = renderPage(*snapshot);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<b>peer"), std::string::npos);
    // The escaped forms must be there as well, or a page that simply dropped the names would pass
    // the two checks above.
    EXPECT_NE(page.find("<span class=\"name\">&lt;script&gt;alert(1)&lt;/script&gt;</span>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"name\">Tom &amp; &quot;Jerry&quot; &#39;x&#39;</span>"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;peer&lt;/b&gt;"), std::string::npos);
}

TEST(WebPage, TableRowsSortedByNameWithEveryColumn) {
    auto snapshot = makeSnapshot();
    addPeer(snapshot.get(), "peer.test", true);
    // Added before Alpha on purpose: only sorting can put the rows in the order checked below.
    addEntry(snapshot.get(), "zulu");
    WEB_ENTRY& alpha = addEntry(snapshot.get(), "Alpha", 0x0A000001, 9000, 0);
    alpha.flags = 0x04;
    alpha.players = 0;
    // 90061 seconds are 86400 + 3600 + 60 + 1, shown as "1d 1:01:01".
    alpha.joinTime = SNAPSHOT_NOW - 90061;
    std::string page = renderPage(*snapshot);
    size_t first = page.find("<tr><td><span class=\"name\">Alpha</span>");
    size_t second = page.find("<tr><td><span class=\"name\">zulu</span>");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // Cut at the end of this row, so that a cell of the other server cannot satisfy the checks.
    std::string row = page.substr(first, page.find("</tr>", first) - first);
    for (const char* cell : {">10.0.0.1:9000<", ">0/8<", "<td>treasure</td>", "<td>1.21</td>", "<td>no</td>",
                             "<td>peer.test</td>", ">1d 1:01:01<"}) {
        SCOPED_TRACE(cell);
        EXPECT_NE(row.find(cell), std::string::npos);
    }
    EXPECT_NE(page.find("<dd id=\"f-servers\">2</dd>"), std::string::npos);
    EXPECT_NE(page.find("<dd id=\"f-lasterror\">No error</dd>"), std::string::npos);
    // The page must load and link nothing by an absolute http or https address.
    EXPECT_EQ(page.find("src=\"http"), std::string::npos);
    EXPECT_EQ(page.find("href=\"http"), std::string::npos);
}

TEST(WebPage, FullTableOfEveryByteEscapedAPageAtATime) {
    auto snapshot = makeSnapshot();
    for (int i = 0; i < MAX_SERVERS; i++) addEntry(snapshot.get(), everyByteName(i), 0x01000000 + i, 7000);
    // Division rounded up: 10 entries at 4 rows a page would give (10 + 3) / 4 = 3 pages.
    const unsigned pages = (MAX_SERVERS + WEB_PAGE_ROWS - 1) / WEB_PAGE_ROWS;
    struct PAGE_CASE {
        // The page asked for and the page that must come back, which differ when the number is
        // past the end.
        unsigned asked, shown;
        size_t rows;
    };
    // The last page holds what the full pages before it leave: in the example of 10 entries and 4
    // rows, 10 - 2 * 4 = 2. If the division comes out even, it is a full page.
    const PAGE_CASE cases[] = {
        {1, 1, WEB_PAGE_ROWS},
        {pages, pages, MAX_SERVERS - (pages - 1) * WEB_PAGE_ROWS},
        {pages + 7, pages, MAX_SERVERS - (pages - 1) * WEB_PAGE_ROWS},  // past the end: the last
    };
    for (const PAGE_CASE& c : cases) {
        SCOPED_TRACE(c.asked);
        std::string page = renderPageAt(*snapshot, c.asked);
        ASSERT_TRUE(isValidUtf8(page));
        // Cuts from the script to the end of the page, as markup inside the script would be
        // counted with the rows.
        page.erase(page.find("<script>"));  // the script's own markup
        size_t rows = 0;
        // Counts only rows without attributes. That fits here because the entries are not full,
        // which would open the row with a class, and because there are no peers with rows of their
        // own.
        for (size_t at = page.find("<tr><td>"); at != std::string::npos; at = page.find("<tr><td>", at + 1)) rows++;
        EXPECT_EQ(rows, c.rows);
        EXPECT_NE(page.find("Page " + std::to_string(c.shown) + " of " + std::to_string(pages)), std::string::npos);
        // Compares two truths: the link to the page before must exist exactly when there is one,
        // and the next line asks the same of the page after.
        EXPECT_EQ(page.find("rel=\"prev\"") != std::string::npos, c.shown > 1);
        EXPECT_EQ(page.find("rel=\"next\"") != std::string::npos, c.shown < pages);
        // Inside the table body, every < and > is markup of a cell, never a name.
        size_t body = page.find("<tbody>", page.find("id=\"servers\""));
        // Starts at the tbody tag itself and stops before its closing tag, which is why the sum
        // below begins with 1.
        std::string table = page.substr(body, page.find("</tbody>", body) - body);
        size_t tags = 0;
        // This c is a character and hides the case of the same name only within this loop. Each of
        // the 14 elements of a row has two tags, so 10 rows would give 1 + 10 * 28 = 281.
        for (char c : table) tags += c == '<';
        // A row: itself, eight cells, the name's span, the address's code and button, the bar's two spans.
        EXPECT_EQ(tags, 1 + c.rows * 2 * (1 + 8 + 1 + 2 + 2));
    }
}

TEST(WebPage, NamesInNaturalOrderAndADashForNoVersion) {
    struct ORDER_CASE {
        const char *a, *b;
        int order;
    };
    // Runs of digits compare as numbers and letters without regard to case, so 2 comes before 10
    // and a007 equals a7. After equal numbers the rest decides, as in a7b and a07c. The
    // twenty-digit pair does not fit into 64 bits, so the comparison cannot rely on converting the
    // digits to an integer.
    const ORDER_CASE cases[] = {
        {"Bulk-2", "Bulk-10", -1}, {"Bulk-10", "Bulk-100", -1}, {"bulk-9", "Bulk-10", -1}, {"a007", "a7", 0},
        {"a7b", "a07c", -1},       {"Arena", "arena", 0},       {"x", "x1", -1},           {"9", "a", -1},
        {"99999999999999999999", "100000000000000000000", -1},
    };
    for (const ORDER_CASE& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(naturalCompare(c.a, c.b), c.order);
        // Swapping the sides must flip the sign; an order that breaks this rule is not valid for
        // sorting.
        EXPECT_EQ(naturalCompare(c.b, c.a), -c.order);
    }
    auto snapshot = makeSnapshot();
    for (const char* name : {"Bulk-100", "Bulk-10", "Bulk-1", "Bulk-2"}) addEntry(snapshot.get(), name);
    // Entry 0 is Bulk-100, added first but sorted last on the page, so its row is the one found at
    // at[3] below.
    std::memset(snapshot->entries[0].version, 0, sizeof snapshot->entries[0].version);
    std::string page = renderPage(*snapshot);
    std::vector<size_t> at;
    for (const char* name : {">Bulk-1<", ">Bulk-2<", ">Bulk-10<", ">Bulk-100<"}) at.push_back(page.find(name));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << at[0] << " " << at[1] << " " << at[2] << " " << at[3];
    std::string row = page.substr(at[3], page.find("</tr>", at[3]) - at[3]);
    EXPECT_NE(row.find("<td><span title=\"no version given\">\xE2\x80\x93</span></td>"), std::string::npos) << row;
    // The bare prefix that an empty version would leave must not reach the page.
    EXPECT_EQ(row.find("<td>1.</td>"), std::string::npos);
    // The JSON keeps the dump's form and the text as announced.
    json servers = json::parse(renderServersJson(*snapshot));
    // Index 0 is again Bulk-100, because the JSON follows the entries and not the sorted order of
    // the page.
    EXPECT_EQ(servers["servers"][0]["version"], "1.");
    EXPECT_EQ(servers["servers"][0]["rawVersion"], "");
    EXPECT_EQ(servers["servers"][1]["rawVersion"], "21");
}

TEST(WebPage, DirectoryComesFirstOrSaysItIsEmpty) {
    auto snapshot = makeSnapshot();
    addPeer(snapshot.get(), "peer.test", true);
    // What the server drew, without the script's own markup.
    auto markup = [&] {
        // The lambda holds snapshot by reference, so after the reassignment below the same call
        // draws the new one.
        std::string page = renderPage(*snapshot);
        // erase returns a reference to the local string, but the deduced return type is a plain
        // string, so the caller gets a copy that outlives it.
        return page.erase(page.find("<script>"));
    };
    std::string page = markup();
    EXPECT_NE(page.find("<p id=\"empty\" class=\"empty\">No game servers yet."), std::string::npos);
    // The message stands in place of the table, not above an empty one.
    EXPECT_EQ(page.find("<table id=\"servers\""), std::string::npos);
    auto another = makeSnapshot();  // a snapshot is never changed once rendered
    addPeer(another.get(), "peer.test", true);
    addEntry(another.get(), "one");
    snapshot = another;
    page = markup();
    EXPECT_EQ(page.find("id=\"empty\""), std::string::npos);
    std::vector<size_t> at;
    for (const char* id : {"id=\"directory\"", "id=\"servers\"", "id=\"figures\"", "id=\"chart\"", "id=\"peers\""})
        at.push_back(page.find(id));
    // Has to be checked apart from the order, since npos is the largest value and a missing last
    // section would still look sorted.
    EXPECT_EQ(std::find(at.begin(), at.end(), std::string::npos), at.end());
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

TEST(WebPage, PlayersAsAFillBarAndFullServersMarked) {
    struct PLAYERS_CASE {
        uint8_t players, maxPlayers;
        const char* fill;
        bool full;
    };
    // The percentage is cut, not rounded: 3 of 8 is 37.5 and shows 37%. More players than places
    // stay at 100% and count as full. With no places at all the bar stays at 0% and the server is
    // not marked full, although 0 players reach the limit of 0.
    const PLAYERS_CASE cases[] = {
        {0, 8, "0%", false},   {3, 8, "37%", false}, {7, 8, "87%", false},  {8, 8, "100%", true},
        {9, 8, "100%", true},  // a game server may claim more than it takes
        {0, 0, "0%", false},   {255, 255, "100%", true},
    };
    for (const PLAYERS_CASE& c : cases) {
        SCOPED_TRACE(std::to_string(c.players) + "/" + std::to_string(c.maxPlayers));
        auto snapshot = makeSnapshot();
        WEB_ENTRY& entry = addEntry(snapshot.get(), "game");
        entry.players = c.players;
        entry.maxPlayers = c.maxPlayers;
        std::string page = renderPage(*snapshot);
        // The cell carries the bare number of players in data-v beside the text a reader sees, and
        // both must agree with the entry.
        std::string cell = "<td data-v=\"" + std::to_string(c.players) + "\"><span class=\"bar\"><span style=\"width:" +
                           c.fill + "\"></span></span>" + std::to_string(c.players) + "/" + std::to_string(c.maxPlayers) +
                           (c.full ? " <strong class=\"full-mark\">full</strong></td>" : "</td>");
        EXPECT_NE(page.find(cell), std::string::npos);
        // A full server is marked twice, by the class of its row and by the word in the cell, so
        // both forms of the row are checked.
        EXPECT_NE(page.find(c.full ? "<tr class=\"full\"><td><span class=\"name\">game</span></td>"
                                 : "<tr><td><span class=\"name\">game</span></td>"), std::string::npos);
    }
}

TEST(WebPage, OwnEntryOfThePeerTableIsNeutral) {
    auto snapshot = makeSnapshot();
    addPeer(snapshot.get(), "list.test", false);
    // The flag alone makes the row neutral: this entry is not connected either, yet it must not
    // show as down.
    snapshot->peers[0].isSelf = true;
    addPeer(snapshot.get(), "up.test", true, 61);
    addPeer(snapshot.get(), "down.test", false);
    addPeer(snapshot.get(), "unknown.test", false);
    // An unresolved name is also not connected, but the more exact state has to win over plain
    // "down".
    snapshot->peers[3].resolved = false;
    std::string page = renderPage(*snapshot);
    // Each text runs across the cells of one row, so it ties the state to its host. The time cell
    // is filled only for the peer that is up, with 61 seconds as 0:01:01.
    for (const char* row : {"list.test</td><td class=\"state-self\">this list server</td><td></td>",
                            "up.test</td><td class=\"state-up\">up</td><td>0:01:01</td>",
                            "down.test</td><td class=\"state-down\">down</td><td></td>",
                            "unknown.test</td><td class=\"state-down\">not resolved</td><td></td>"}) {
        SCOPED_TRACE(row);
        EXPECT_NE(page.find(row), std::string::npos);
    }
    // Counted among the others it is not: up of the three others.
    EXPECT_NE(page.find("Other list servers [1/3]"), std::string::npos);
}

TEST(WebChart, DrawsTheLastDayOnly) {
    auto snapshot = makeSnapshot();
    EXPECT_NE(renderChart(*snapshot).find("No samples yet"), std::string::npos);
    // The first sample is a minute too old and must vanish together with its 999, which would
    // otherwise stretch the axis. The second lies exactly on the edge and still belongs to the
    // day, so three remain.
    snapshot->samples = {{SNAPSHOT_NOW - WEB_CHART_SECONDS - 60, 999, 999},
                         {SNAPSHOT_NOW - WEB_CHART_SECONDS, 0, 0},
                         {SNAPSHOT_NOW - 60, 40, 80},
                         {SNAPSHOT_NOW, 20, 100}};
    std::string chart = renderChart(*snapshot);
    EXPECT_NE(chart.find("data-samples=\"3\""), std::string::npos);
    EXPECT_EQ(chart.find("No samples yet"), std::string::npos);
    EXPECT_NE(chart.find(">100</text>"), std::string::npos);  // axis top of the largest value shown
    // The plot runs from x 48 to 708 and from y 192 at the bottom to 12 at the top. The sample a
    // minute before the end is at 708 - 660 * 60 / 86400, about 707.5, and its 80 players of 100
    // are at 192 - 0.8 * 180 = 48.
    size_t players = chart.find("id=\"chart-players\"");
    ASSERT_NE(players, std::string::npos);
    // Cut at the end of the group, so that the line for the servers cannot satisfy the checks on
    // the players.
    std::string line = chart.substr(players, chart.find("</g>", players) - players);
    // From the left edge at the bottom to the right edge at the top; the
    // first sample, a day before its neighbour, a point of its own.
    EXPECT_NE(line.find("d=\"M48.0 192.0M707.5 48.0L708.0 12.0\""), std::string::npos) << line;
    EXPECT_NE(line.find("<circle cx=\"48.0\" cy=\"192.0\""), std::string::npos) << line;
    // A sample joined to a neighbour by a line needs no circle of its own.
    EXPECT_EQ(line.find("<circle cx=\"707.5\""), std::string::npos) << line;
    EXPECT_NE(chart.find("3 samples covering the last 24 h 0 min."), std::string::npos);
}

TEST(WebChart, OneSampleIsAPointAndSaysSo) {
    auto snapshot = makeSnapshot();
    // A path needs two points to be visible, so a lone sample has to be drawn as a circle.
    snapshot->samples = {{SNAPSHOT_NOW - 30, 4, 9}};
    std::string chart = renderChart(*snapshot);
    EXPECT_EQ(chart.find("No samples yet"), std::string::npos);
    EXPECT_NE(chart.find("data-samples=\"1\""), std::string::npos);
    size_t servers = chart.find("id=\"chart-servers\"");
    ASSERT_NE(servers, std::string::npos);
    // Searches from the servers group onwards, which leaves out any circle drawn before it.
    EXPECT_NE(chart.find("<circle", servers), std::string::npos);
    EXPECT_NE(chart.find("One sample so far, 30 s ago."), std::string::npos);
}

TEST(WebMetrics, HoldsEveryFamily) {
    auto snapshot = makeSnapshot();
    snapshot->stats.listConnections = 7;
    // More than 32 bits can hold, so a counter narrowed on its way to the text would show here.
    snapshot->stats.bytesOut = 5000000000ull;
    snapshot->stats.gamesCtf = 2;
    snapshot->stats.droppedConnections = 4;
    snapshot->stats.addressLimitRefusals = 5;
    snapshot->stats.announceTimeouts = 6;
    addPeer(snapshot.get(), "a", true);
    addPeer(snapshot.get(), "b", false);
    addEntry(snapshot.get(), "x");
    WEB_ENTRY& mirrored = addEntry(snapshot.get(), "y", 0x01020305, 7000, 0);
    mirrored.flags = 0;
    // Adds to the 3 players of the entry above, which gives the total of 13.
    mirrored.players = 10;
    // The snapshot counts each tick in one bucket, while the exposition adds them up: 5 stays 5 at
    // 0.005, the 2 of bucket 3 make it 7 at 0.01, and the last bucket equals the count.
    snapshot->ticks.buckets[0] = 5;
    snapshot->ticks.buckets[3] = 2;
    snapshot->ticks.count = 7;
    // Microseconds in the snapshot, seconds in the text: 12000 becomes 0.012000.
    snapshot->ticks.sumUs = 12000;
    std::string text = renderMetrics(*snapshot);
    // The newline at the end of a line pins the whole value, so that 7 does not match 70. A
    // combination without servers must still appear with 0. The figures of the process vary from
    // run to run, so only their names are looked for.
    for (const char* line :
         {"qrserve_list_requests_total 7\n", "qrserve_sent_bytes_total 5000000000\n",
          "qrserve_servers{origin=\"local\",game_type=\"battle\"} 1\n",
          "qrserve_servers{origin=\"mirror\",game_type=\"unknown\"} 1\n",
          "qrserve_servers{origin=\"mirror\",game_type=\"ctf\"} 0\n", "qrserve_games_seen_total{game_type=\"ctf\"} 2\n",
          "qrserve_registrations_refused_total{reason=\"table_full\"} 4\n",
          "qrserve_registrations_refused_total{reason=\"address_limit\"} 5\n",
          "qrserve_announcement_timeouts_total 6\n", "qrserve_players 13\n", "qrserve_peers_up 1\n",
          "qrserve_peers_configured 2\n", "qrserve_peer_up{peer=\"a\"} 1\n", "qrserve_peer_up{peer=\"b\"} 0\n",
          "qrserve_tick_duration_seconds_bucket{le=\"0.001\"} 5\n",
          "qrserve_tick_duration_seconds_bucket{le=\"0.005\"} 5\n",
          "qrserve_tick_duration_seconds_bucket{le=\"0.01\"} 7\n",
          "qrserve_tick_duration_seconds_bucket{le=\"+Inf\"} 7\n", "qrserve_tick_duration_seconds_sum 0.012000\n",
          "qrserve_tick_duration_seconds_count 7\n", "# TYPE qrserve_tick_duration_seconds histogram\n",
          "# TYPE qrserve_connections_shed_total counter\n", "# TYPE process_cpu_seconds_total counter\n",
          "\nprocess_open_fds ", "\nprocess_max_fds ", "\nprocess_resident_memory_bytes ",
          "\nprocess_virtual_memory_bytes ", "\nprocess_start_time_seconds ",
          "qrserve_build_info{version=\"" QRSERVE_VERSION "\",protocol=\"0.5b\"} 1\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos);
    }
    // Names that must not appear beside the current ones, so that no figure is given twice.
    for (const char* gone : {"qrserve_servers_by_game_type", "origin=\"mirrored\"", "qrserve_registrations_dropped"}) {
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    }
    // Counted at the scrape, not when the snapshot was made.
    countTickStart(1000);
    countTickStart(51000);
    // Compared with the live counter and not with 2, because the count belongs to the process and
    // other tests may have added to it. The snapshot is the one rendered above, yet the text has
    // to show the new number.
    EXPECT_NE(renderMetrics(*snapshot).find("qrserve_ticks_total " + std::to_string(ticksStartedSoFar()) + "\n"),
              std::string::npos);
}

// Only the others count, each name once, and a name shows escaped.
TEST(WebMetrics, PeerFiguresLeaveThisListServerOut) {
    auto snapshot = makeSnapshot();
    addPeer(snapshot.get(), "self.test", false);
    // Takes this entry out of all the peer figures, so two names remain of the four entries.
    snapshot->peers[0].isSelf = true;
    addPeer(snapshot.get(), "twice.test", false);
    addPeer(snapshot.get(), "odd\"name\\", false);
    // The second entry of this name is connected and the first is not; the one series they share
    // must then show 1.
    addPeer(snapshot.get(), "twice.test", true);
    std::string text = renderMetrics(*snapshot);
    EXPECT_EQ(text.find("self.test"), std::string::npos);
    EXPECT_NE(text.find("qrserve_peers_configured 2\n"), std::string::npos);
    EXPECT_NE(text.find("qrserve_peers_up 1\n"), std::string::npos);
    EXPECT_NE(text.find("qrserve_peer_up{peer=\"twice.test\"} 1\n"), std::string::npos);
    // In a label value a quote and a backslash each get a backslash in front, so the two in this
    // name become four characters.
    EXPECT_NE(text.find("qrserve_peer_up{peer=\"odd\\\"name\\\\\"} 0\n"), std::string::npos);
    size_t series = 0;
    // The newline in front ties the match to the start of a line, and the brace keeps out longer
    // names that begin the same way.
    for (size_t at = text.find("\nqrserve_peer_up{"); at != std::string::npos; at = text.find("\nqrserve_peer_up{", at + 1))
        series++;
    EXPECT_EQ(series, 2u);
}

TEST(WebMetrics, PromtoolAcceptsAFullTable) {
    if (system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed (scripts/deps test)";
    auto snapshot = makeSnapshot();
    // i % 2 - 1 is -1 for an even i and 0 for an odd one, so the entries are in turn local and
    // from the first peer. That peer is added only afterwards, which is enough, because it is
    // looked up when the text is rendered.
    for (int i = 0; i < MAX_SERVERS; i++) addEntry(snapshot.get(), everyByteName(i), 0x01000000 + i, 7000, i % 2 - 1);
    addPeer(snapshot.get(), "peer.test", true);
    // A byte outside ASCII, a line break and quotes, each of which could break the line of a
    // series if it went out unchanged.
    addPeer(snapshot.get(), "caf\xE9\n\"x\"", false);
    // The same name again, which must not give the same series twice.
    addPeer(snapshot.get(), "peer.test", false);
    // Runs up to and including TICK_BUCKET_COUNT, as there is one bucket more than that number.
    for (int i = 0; i <= TICK_BUCKET_COUNT; i++) snapshot->ticks.buckets[i] = i;
    // The sum of 0 to n is n * (n + 1) / 2, for example 10 for n = 4. It keeps the count equal to
    // the total of the buckets, as a histogram requires.
    snapshot->ticks.count = TICK_BUCKET_COUNT * (TICK_BUCKET_COUNT + 1) / 2;
    netCountBansOn(PORT_LIST);
    netCountBansOn(PORT_WEB);
    snapshot->fileFaults[FILE_SETTINGS] = OPERATOR_FAULT{true, ENOSPC, SNAPSHOT_NOW, 4};
    std::string output;
    EXPECT_EQ(runWithInput("promtool check metrics", renderMetrics(*snapshot), &output), 0) << output;
    // promtool can print advice on names and types, so silence is asked for as well as a zero
    // status.
    EXPECT_EQ(output, "");
}

// A stat line of proc(5); the command name may hold blanks and parentheses.
TEST(WebProcess, ReadsTheStatLine) {
    // In order, 100 clock ticks a second, pages of 4096 bytes and the time the machine started,
    // against which the start of a process is counted.
    const PROCESS_CLOCK clock{100, 4096, 1700000000};
    const std::string fields =
        " S 1 2 3 0 -1 4194560 500 0 0 0 250 125 0 0 20 0 3 0 12345 104857600 2560 18446744073709551615 1 1 0 0 0";
    struct STAT_CASE {
        std::string line;
        bool ok;
    };
    // The command name ends at the last closing parenthesis, not the first, as the odd name shows.
    // A line with no parentheses, or one cut off before the start time, must be refused and not
    // half read.
    const STAT_CASE cases[] = {
        {"4242 (qrserve)" + fields, true},
        {"4242 (qr (odd) name)" + fields, true},
        {"4242 (qrserve)", false},
        {"4242 qrserve S 1 2", false},
        {"4242 (qrserve) S 1 2 3 0 -1 4194560 500 0 0 0 250 125", false},
    };
    for (const STAT_CASE& c : cases) {
        SCOPED_TRACE(c.line);
        // Cleared for each case, so no figure can be left over from the one before.
        PROCESS_FIGURES figures{};
        ASSERT_EQ(parseProcessStat(c.line.c_str(), clock, &figures), c.ok);
        if (!c.ok) continue;
        // User and system time together: (250 + 125) / 100 = 3.75 seconds. The start follows in
        // the same way, 12345 / 100 = 123.45 seconds after the machine started.
        EXPECT_DOUBLE_EQ(figures.cpuSeconds, 3.75);
        EXPECT_DOUBLE_EQ(figures.startTimeSeconds, 1700000123.45);
        EXPECT_EQ(figures.virtualBytes, 104857600u);
        // The resident size is given in pages, unlike the virtual size, which is in bytes already.
        EXPECT_EQ(figures.residentBytes, 2560u * 4096);
    }
    // The real figures of this test process, so only bounds can be checked; the three open files
    // are standard input, output and error.
    PROCESS_FIGURES own = readProcessFigures();
    EXPECT_TRUE(own.haveStat);
    EXPECT_GT(own.residentBytes, 0u);
    EXPECT_TRUE(own.haveOpenFds);
    EXPECT_GE(own.openFds, 3u);
}

TEST(WebBody, RenderedOncePerSnapshotAndGzipped) {
    auto snapshot = makeSnapshot();
    addEntry(snapshot.get(), "x");
    const std::string& plain = webBody(*snapshot, WEB_BODY_SERVERS, false);
    // Compares addresses and not contents: the second call has to return the very string made by
    // the first.
    EXPECT_EQ(&plain, &webBody(*snapshot, WEB_BODY_SERVERS, false));
    addEntry(snapshot.get(), "later");  // a published snapshot never changes; the body is already made
    EXPECT_EQ(webBody(*snapshot, WEB_BODY_SERVERS, false).find("later"), std::string::npos);
    const std::string& zipped = webBody(*snapshot, WEB_BODY_SERVERS, true);
    ASSERT_FALSE(zipped.empty());
    // Unpacking must give the body made before "later" was added, so both forms tell clients the
    // same.
    EXPECT_EQ(gunzip(zipped), plain);
}

TEST(WebHealth, TellsWhyItIsUnhealthy) {
    auto open = makeSnapshot();
    auto closed = makeSnapshot();
    closed->listenersOpen = false;
    auto unsaved = makeSnapshot();
    unsaved->fileFaults[FILE_SETTINGS] = OPERATOR_FAULT{true, ENOSPC, SNAPSHOT_NOW, 3};
    auto recovered = makeSnapshot();
    // The error code and the count stay behind after a recovery; only the flag decides whether the
    // file is failing now.
    recovered->fileFaults[FILE_SETTINGS] = OPERATOR_FAULT{false, ENOSPC, 0, 3};
    auto several = makeSnapshot();
    // Set in the opposite order to the message expected below, so the order of the text cannot
    // come from the order of the assignments.
    several->fileFaults[FILE_LOG] = OPERATOR_FAULT{true, EIO, SNAPSHOT_NOW, 1};
    several->fileFaults[FILE_HISTORY] = OPERATOR_FAULT{true, EROFS, SNAPSHOT_NOW, 1};
    struct HEALTH_CASE {
        const char* what;
        // Borrowed from the shared pointers above, which live until the test ends; null stands for
        // the time before the first snapshot.
        const WEB_SNAPSHOT* snapshot;
        // Needed apart from the time, because 0 is a valid reading of the clock and cannot stand
        // for "never".
        bool ticked;
        // Milliseconds in 32 bits, which wrap. The unsigned difference stays right across the
        // wrap: 0x100 - 0xFFFFFF00 is 0x200, or 512 ms, and 20000 - 0xFFFFFF00 is 20256 ms, told
        // as 20 s.
        uint32_t lastTick, now;
        bool healthy;
        const char* text;
    };
    // A gap of 15000 ms still passes and 16000 does not. When several things are wrong, a stuck
    // loop is told instead of the failing files, while failing files are all listed, joined by a
    // semicolon.
    const HEALTH_CASE cases[] = {
        {"running", open.get(), true, 100000, 100050, true, "ok: 0 servers in list\n"},
        {"tick 15 s ago is still fine", open.get(), true, 100000, 115000, true, "ok: 0 servers in list\n"},
        {"tick 16 s ago", open.get(), true, 100000, 116000, false, "main loop stuck: last tick 16 s ago\n"},
        {"across the wrap of the clock", open.get(), true, 0xFFFFFF00u, 0x100u, true, "ok: 0 servers in list\n"},
        {"stuck across the wrap", open.get(), true, 0xFFFFFF00u, 20000u, false, "main loop stuck: last tick 20 s ago\n"},
        {"listeners closed", closed.get(), true, 100000, 100050, false, "listeners closed\n"},
        {"no snapshot", nullptr, true, 100000, 100050, false, "starting: no snapshot yet\n"},
        {"no tick", open.get(), false, 0, 100050, false, "starting: no tick yet\n"},
        {"saves failing", unsaved.get(), true, 100000, 100050, false,
         "cannot save qrserve.reg: No space left on device\n"},
        {"saves working again", recovered.get(), true, 100000, 100050, true, "ok: 0 servers in list\n"},
        {"two files failing", several.get(), true, 100000, 100050, false,
         "cannot save qrhistory.txt: Read-only file system; cannot write qrserve.log: Input/output error\n"},
        {"a stuck loop first", unsaved.get(), true, 100000, 120000, false, "main loop stuck: last tick 20 s ago\n"},
    };
    for (const HEALTH_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        WEB_HEALTH health = checkWebHealth(c.snapshot, c.ticked, c.lastTick, c.now);
        EXPECT_EQ(health.healthy, c.healthy);
        EXPECT_EQ(health.text, c.text);
    }
}

TEST(WebListen, ParsesAddressAndPort) {
    struct LISTEN_CASE {
        const char* text;
        bool ok;
        uint32_t ip;
        uint16_t port;
    };
    // The whole text has to fit: an address of exactly four numbers, a colon, and a port from 1 to
    // 65535 with nothing after it. Names are not looked up. The twenty-digit port checks that a
    // number too large for 64 bits is refused and does not wrap into the range.
    const LISTEN_CASE cases[] = {
        {"127.0.0.1:10080", true, 0x7F000001, 10080}, {"0.0.0.0:80", true, 0, 80},
        {"10.1.2.3:65535", true, 0x0A010203, 65535},  {"127.0.0.1:0", false, 0, 0},
        {"127.0.0.1:65536", false, 0, 0},             {"127.0.0.1:", false, 0, 0},
        {"127.0.0.1", false, 0, 0},                   {":10080", false, 0, 0},
        {"localhost:10080", false, 0, 0},             {"127.0.0.1:10080x", false, 0, 0},
        {"127.0.0.1:-1", false, 0, 0},                {"1.2.3.4.5:80", false, 0, 0},
        {"127.0.0.1:99999999999999999999", false, 0, 0},
    };
    for (const LISTEN_CASE& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t ip = 0;
        uint16_t port = 0;
        ASSERT_EQ(parseWebListen(c.text, &ip, &port), c.ok);
        // What a refused text leaves in ip and port is not part of the check.
        if (!c.ok) continue;
        EXPECT_EQ(ip, c.ip);
        EXPECT_EQ(port, c.port);
    }
}

// Snapshots in a row as the main thread makes them, each carried over from
// the one before: a delta holds what changed since a generation, and
// applied to that generation's directory gives the newest.
TEST(WebDelta, HoldsWhatChangedSinceAGeneration) {
    auto first = makeSnapshot();
    addEntry(first.get(), "stays", 0x01020301, 7000);
    addEntry(first.get(), "changes", 0x01020302, 7000);
    addEntry(first.get(), "goes", 0x01020303, 7000);
    // Null stands for the start of a run, when there is no snapshot to carry anything over from.
    carryWebSnapshot(nullptr, first.get());
    auto same = makeSnapshot();
    // With an unchanged directory the generation stays and the servers body is taken over, which
    // saves making it again. The status body is not taken over, since it holds figures that change
    // while the directory does not.
    same->entries = first->entries;
    carryWebSnapshot(first.get(), same.get());
    EXPECT_EQ(same->generation, first->generation);
    EXPECT_EQ(same->bodies[WEB_BODY_SERVERS].body, first->bodies[WEB_BODY_SERVERS].body);
    EXPECT_NE(same->bodies[WEB_BODY_STATUS].body, first->bodies[WEB_BODY_STATUS].body);

    auto second = makeSnapshot();
    // Leaves out "goes" and copies the other two. With one of them changed and one entry added
    // below, the step holds a removal, a change and an addition.
    second->entries = {first->entries[0], first->entries[1]};
    second->entries[1].players = 5;
    addEntry(second.get(), "comes", 0x01020304, 7001);
    carryWebSnapshot(same.get(), second.get());
    // The generation goes up by one for each changed snapshot, not for each changed entry.
    EXPECT_EQ(second->generation, first->generation + 1);

    auto names = [](const json& servers) {
        // A set, because the order of the servers within a delta is not part of the check.
        std::set<std::string> set;
        for (const json& server : servers) set.insert(server["name"]);
        return set;
    };
    json delta = json::parse(renderServersDelta(*second, first->generation));
    EXPECT_EQ(delta["since"], first->generation);
    EXPECT_EQ(delta["generation"], second->generation);
    EXPECT_EQ(delta["count"], 3);
    EXPECT_EQ(names(delta["servers"]), (std::set<std::string>{"changes", "comes"}));
    // A removed server is named only by its address and port, which together are enough for a
    // client to find it in its own copy.
    EXPECT_EQ(delta["removed"], json::parse(R"([{"address":"1.2.3.3","port":7000}])"));
    // A client that is up to date gets both arrays, empty but present, so it needs no special
    // case.
    json nothing = json::parse(renderServersDelta(*second, second->generation));
    EXPECT_EQ(nothing["servers"], json::array());
    EXPECT_EQ(nothing["removed"], json::array());
    EXPECT_LT(renderServersDelta(*second, second->generation).size(), 200u);
    // A generation it cannot start from (older, or of another run): the whole.
    for (uint64_t since : {first->generation - 1, second->generation + 1}) {
        json whole = json::parse(renderServersDelta(*second, since));
        EXPECT_FALSE(whole.contains("since"));
        EXPECT_EQ(whole["servers"].size(), 3u);
    }

    // The removals it keeps are bounded; a client behind them gets the whole.
    std::shared_ptr<WEB_SNAPSHOT> before = second;
    // Even rounds add a server and odd rounds take it away again, so this makes WEB_REMOVALS_KEPT
    // + 2 removals, two more than are kept. Each added server has another address, so no removal
    // repeats an earlier one.
    for (size_t i = 0; i < 2 * WEB_REMOVALS_KEPT + 4; i++) {
        auto next = makeSnapshot();
        next->entries = before->entries;
        if (i % 2 == 0) addEntry(next.get(), "blink", 0x0A000000 + static_cast<uint32_t>(i), 7000);
        else next->entries.pop_back();
        carryWebSnapshot(before.get(), next.get());
        before = next;
    }
    EXPECT_LE(before->removals.size(), WEB_REMOVALS_KEPT);
    // deltaFrom is the oldest generation a delta can still start from. It moves up as old removals
    // are dropped, and here it has passed the generation of second.
    EXPECT_GT(before->deltaFrom, second->generation);
    EXPECT_FALSE(json::parse(renderServersDelta(*before, second->generation)).contains("since"));
    // The limit itself still gets a delta; only what lies before it gets the whole.
    EXPECT_TRUE(json::parse(renderServersDelta(*before, before->deltaFrom)).contains("since"));
}

// A delta that holds much of the directory costs more to make than the
// whole one, which is kept: the listener sends the whole instead.
TEST(WebDelta, OnlyASmallDeltaIsWorthItsOwnBody) {
    auto first = makeSnapshot();
    for (uint32_t i = 0; i < 400; i++) addEntry(first.get(), "game " + std::to_string(i), 0x0A000000 + i, 7000);
    carryWebSnapshot(nullptr, first.get());
    struct WORTH_CASE {
        size_t changed;
        bool worth;
    };
    // With 400 servers the line runs between 116 and 117 changed entries, so these two cases hold
    // the limit from both sides.
    for (const WORTH_CASE& c : {WORTH_CASE{0, true}, WORTH_CASE{116, true}, WORTH_CASE{117, false},
                                WORTH_CASE{400, false}}) {
        SCOPED_TRACE(c.changed);
        auto next = makeSnapshot();
        // Each case starts again from first, so the changes of one do not add to the next.
        next->entries = first->entries;
        for (size_t i = 0; i < c.changed; i++) next->entries[i].players++;
        carryWebSnapshot(first.get(), next.get());
        EXPECT_EQ(webDeltaWorthIt(*next, first->generation), c.worth);
        // Nothing has changed since the newest generation itself, so this delta is worth sending
        // however much the last step changed.
        EXPECT_EQ(webDeltaWorthIt(*next, next->generation), true);
        // Rendered once for the since asked, the same for each request.
        EXPECT_EQ(webDeltaBody(*next, first->generation, false), renderServersDelta(*next, first->generation));
        // With nothing changed, the packed form is expected to unpack to an empty text, while the
        // plain body above still holds the short delta.
        EXPECT_EQ(gunzip(webDeltaBody(*next, first->generation, true)),
                  c.changed ? renderServersDelta(*next, first->generation) : "");
    }
}
