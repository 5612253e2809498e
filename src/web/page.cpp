// The page at "/", for players first: the directory of game servers as an
// HTML table (a card a server on narrow screens), then the service figures,
// the 24-hour chart and the peers; complete without JavaScript. The style
// and the small script that sorts, filters, copies addresses and refreshes
// it are embedded at build time (assets/), so the page needs nothing from
// elsewhere.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "web/web.h"

// Builds the complete HTML document in one string, each section function appending its part in the
// order the reader sees it. renderPageAt leads: it writes the head, then calls for the directory,
// figures, chart and peers, and ends with the script; renderPage is the same for page 1. Names and
// other free text are HTML-escaped on the way in, while fixed markup and the embedded assets are
// appended as they are. The directory rows follow an index sorted by name, which is made once for
// a snapshot and kept in it for later renders.
extern const char WEB_ASSET_PAGE_CSS[];
extern const char WEB_ASSET_PAGE_JS[];

// Shows days only when there are some: 93784 seconds give "1d 2:03:04", 3725 give "1:02:05". Hours
// wrap at 24 because the days carry the rest.
static std::string durationText(uint64_t seconds) {
    char text[48];
    unsigned s = seconds % 60, m = (seconds / 60) % 60, h = (seconds / 3600) % 24;
    unsigned long long days = seconds / 86400;
    if (days)
        snprintf(text, sizeof text, "%llud %u:%02u:%02u", days, h, m, s);
    else
        snprintf(text, sizeof text, "%u:%02u:%02u", h, m, s);
    return text;
}

// Converts before escaping, since appendHtmlEscaped is given UTF-8 here and the fields hold
// Windows-1252 bytes.
static void addEscaped(std::string* out, const char* bytes, size_t size) {
    appendHtmlEscaped(out, windows1252ToUtf8(bytes, size));
}

// Only the value is escaped. The id and label go in raw, so they must be literals fit for HTML.
static void addFigure(std::string* out, const char* id, const char* label, const std::string& value) {
    *out += "<div><dt>";
    *out += label;
    *out += "</dt><dd id=\"";
    *out += id;
    *out += "\">";
    appendHtmlEscaped(out, value);
    *out += "</dd></div>\n";
}

static void addFigures(std::string* out, const WEB_SNAPSHOT& snapshot) {
    const SERVICE_STATS& stats = snapshot.stats;
    uint64_t players = 0;
    for (const WEB_ENTRY& entry : snapshot.entries) players += entry.players;
    // Avoids a division by zero in the first second. The rates are averages over the whole up
    // time, in bits: 45000 bytes in 60 seconds show as 6000, with fractions dropped.
    uint64_t divisor = stats.upTime ? stats.upTime : 1;
    *out += "<section id=\"figures\"><h2>Service</h2><dl>\n";
    addFigure(out, "f-uptime", "Up time", durationText(stats.upTime));
    addFigure(out, "f-servers", "Servers in list", std::to_string(snapshot.entries.size()));
    addFigure(out, "f-mirrored", "Mirrored servers", std::to_string(stats.mirroredServers));
    addFigure(out, "f-players", "Players", std::to_string(players));
    addFigure(out, "f-list", "List requests", std::to_string(stats.listConnections));
    addFigure(out, "f-status", "Status pages", std::to_string(stats.statusConnections));
    addFigure(out, "f-ascii", "ASCII dumps", std::to_string(stats.asciiConnections));
    addFigure(out, "f-bps", "BPS in/out",
              std::to_string(stats.bytesIn * 8 / divisor) + " / " + std::to_string(stats.bytesOut * 8 / divisor));
    addFigure(out, "f-errors", "Errors", std::to_string(stats.totalErrors));
    addFigure(out, "f-lasterror", "Last error",
              snapshot.lastError[0] ? windows1252ToUtf8(snapshot.lastError, sizeof snapshot.lastError) : "No error");
    *out += "</dl></section>\n";
}

// Returns the words for the state cell and sets cssClass on each path. Being this list server
// comes before the link state, and "not resolved" before up or down; an unresolved peer without a
// link still gets the state-down class.
static const char* peerState(const WEB_PEER& peer, const char** cssClass) {
    if (peer.isSelf) {
        *cssClass = "state-self";
        return "this list server";
    }
    *cssClass = peer.connected ? "state-up" : "state-down";
    return !peer.resolved ? "not resolved" : peer.connected ? "up" : "down";
}

// Each entry of the snapshot has its own row here, so a host listed twice appears twice and adds
// two to the total.
static void addPeers(std::string* out, const WEB_SNAPSHOT& snapshot) {
    // This list server is listed, as Servers.txt names it, but not counted.
    int up = 0, others = 0;
    for (int i = 0; i < snapshot.peerCount; i++) {
        up += snapshot.peers[i].connected;
        others += !snapshot.peers[i].isSelf;
    }
    *out += "<section id=\"peers\"><h2>Other list servers [" + std::to_string(up) + "/" + std::to_string(others) +
            "]</h2>\n";
    if (snapshot.peerCount == 0) {
        *out += "<p>No peers in Servers.txt.</p></section>\n";
        return;
    }
    *out += "<table><thead><tr><th>#</th><th>Host</th><th>State</th><th>Up time</th></tr></thead><tbody>\n";
    for (int i = 0; i < snapshot.peerCount; i++) {
        const WEB_PEER& peer = snapshot.peers[i];
        const char* cssClass = "";
        const char* state = peerState(peer, &cssClass);
        *out += "<tr><td>" + std::to_string(i + 1) + "</td><td class=\"host\">";
        addEscaped(out, peer.host, sizeof peer.host);
        *out += std::string("</td><td class=\"") + cssClass + "\">" + state + "</td><td>";
        // The cell stays empty while the link is down. connectedSince must not lie after
        // snapshot.now, as the difference is taken as an unsigned number of seconds.
        if (peer.connected) *out += durationText(snapshot.now - peer.connectedSince);
        *out += "</td></tr>\n";
    }
    *out += "</tbody></table></section>\n";
}

// A server with a player count at its maximum (or above it, as a game
// server may claim) takes no one else.
static bool isFull(const WEB_ENTRY& entry) { return entry.maxPlayers > 0 && entry.players >= entry.maxPlayers; }

static void addPlayers(std::string* out, const WEB_ENTRY& entry) {
    // The width of the bar in percent: 5 of 8 gives 62, and 12 of 10 is held at 100 so the bar
    // stays in its frame. A maximum of 0 gives an empty bar instead of a division by zero.
    unsigned fill = entry.maxPlayers ? std::min(100u, entry.players * 100u / entry.maxPlayers) : 0;
    char cell[160];
    snprintf(cell, sizeof cell, "<td data-v=\"%u\"><span class=\"bar\"><span style=\"width:%u%%\"></span></span>%u/%u",
             entry.players, fill, entry.players, entry.maxPlayers);
    *out += cell;
    if (isFull(entry)) *out += " <strong class=\"full-mark\">full</strong>";
    *out += "</td>";
}

// Ready-made markup, so addRow appends it without escaping, unlike a real version text.
static const char NO_VERSION[] = "<span title=\"no version given\">\xE2\x80\x93</span>";

// Writes one table row whose cells must follow the columns of DIRECTORY_HEAD. Where the shown text
// would sort badly, as with addresses and durations, data-v carries a plain number.
static void addRow(std::string* out, const WEB_SNAPSHOT& snapshot, const WEB_ENTRY& entry) {
    uint32_t listed = static_cast<uint32_t>(snapshot.now - entry.joinTime);
    char address[128];
    *out += isFull(entry) ? "<tr class=\"full\"><td><span class=\"name\">" : "<tr><td><span class=\"name\">";
    addEscaped(out, entry.name, sizeof entry.name);
    *out += "</span>";
    // The key puts the port in the low 16 bits below the address, so it orders by address first
    // and port second. The cast comes before the multiplication because the product needs up to 48
    // bits. With a 15-digit key, a 15-character address and a 5-digit port the text is 121
    // characters, so more markup here needs a larger buffer.
    snprintf(address, sizeof address,
             "</td><td data-v=\"%llu\"><code>%s:%u</code><button type=\"button\" class=\"copy\">Copy</button></td>",
             (unsigned long long)entry.ip * 65536 + entry.port, webAddressText(entry.ip).c_str(), entry.port);
    *out += address;
    // Writes its whole cell, closing tag included, which is why the next piece begins with a new
    // one.
    addPlayers(out, entry);
    *out += std::string("<td>") + webGameWord(entry.flags) + "</td><td>";
    // A player reads "1." alone as a version; a game server that gave none has none.
    if (entry.version[0]) appendHtmlEscaped(out, webVersionText(entry));
    else *out += NO_VERSION;
    *out += (entry.flags & 1) ? "</td><td>yes</td><td>" : "</td><td>no</td><td>";
    appendHtmlEscaped(out, webOriginText(snapshot, entry));
    *out += "</td><td data-v=\"" + std::to_string(listed) + "\">" + durationText(listed) + "</td></tr>\n";
}

// Sorts indexes instead of the entries, which stay where they are. call_once lets threads that
// render the same snapshot share one sort, the others waiting until it is done. The order is not
// made again, so the entries must not change after the first call.
static const std::vector<uint32_t>& namesInOrder(const WEB_SNAPSHOT& snapshot) {
    std::call_once(snapshot.nameOrderMade, [&] {
        std::vector<uint32_t>& order = snapshot.nameOrder;
        order.resize(snapshot.entries.size());
        for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
        const std::vector<WEB_ENTRY>& entries = snapshot.entries;
        // Equal names fall back to their index, which gives std::sort a definite order and keeps
        // servers of the same name from changing places between renders.
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            int byName = naturalCompare(entries[a].name, entries[b].name);
            return byName != 0 ? byName < 0 : a < b;
        });
    });
    return snapshot.nameOrder;
}

// The filters show once the script runs; the sort choice only where the
// column heads are hidden (narrow screens).
static const char DIRECTORY_FILTERS[] =
    "<form id=\"filters\" hidden><label>Name <input id=\"filter-name\" type=\"search\"></label> "
    "<label>Game type <select id=\"filter-type\"><option value=\"\">all</option><option>unknown</option>"
    "<option>battle</option><option>treasure</option><option>ctf</option></select></label> "
    "<label class=\"sort\">Sort by <select id=\"sort\"><option value=\"0 1\">name</option>"
    "<option value=\"2 -1\">most players</option><option value=\"2 1\">fewest players</option>"
    "<option value=\"3 1\">game type</option><option value=\"4 -1\">newest version</option>"
    "<option value=\"7 -1\">longest listed</option></select></label> "
    "<label><input id=\"favourites-first\" type=\"checkbox\"> Favourites first</label></form>\n";

static const char DIRECTORY_LEGEND[] =
    "<p id=\"legend\"><strong>Private</strong>: the game server lets in only the players it chooses, such as "
    "those who know its password. <strong>To join</strong> a game server, copy its address (such as "
    "<code>192.0.2.7:7000</code>) into the game's connect box.</p>\n";

// The sort choices in DIRECTORY_FILTERS count these columns from zero, 2 being Players and 7
// Listed for, so a column added or moved here means changing those values and addRow as well.
static const char DIRECTORY_HEAD[] =
    "<table id=\"servers\"><thead><tr><th aria-sort=\"ascending\">Name</th><th>Address</th><th>Players</th><th>Game type</th>"
    "<th>Version</th><th>Private</th><th>From</th><th>Listed for</th></tr></thead><tbody>\n";

// Links to the pages before and after, which work without the script.
static void addPageLinks(std::string* out, unsigned pageNumber, unsigned pages) {
    *out += pages > 1 ? "<nav id=\"pages\" aria-label=\"Pages of the directory\">"
                      : "<nav id=\"pages\" aria-label=\"Pages of the directory\" hidden>";
    // addDirectory has already brought pageNumber into 1 to pages, so neither link can lead
    // outside the directory.
    if (pageNumber > 1) *out += "<a href=\"?page=" + std::to_string(pageNumber - 1) + "\" rel=\"prev\">Previous</a> ";
    *out += "<span id=\"page-of\">Page " + std::to_string(pageNumber) + " of " + std::to_string(pages) + "</span>";
    if (pageNumber < pages) *out += " <a href=\"?page=" + std::to_string(pageNumber + 1) + "\" rel=\"next\">Next</a>";
    *out += "</nav>\n";
}

static void addDirectory(std::string* out, const WEB_SNAPSHOT& snapshot, unsigned pageNumber) {
    const std::vector<uint32_t>& order = namesInOrder(snapshot);
    // Rounds up: if WEB_PAGE_ROWS were 100, 250 servers would need (250 + 99) / 100 = 3 pages. An
    // empty directory still has one.
    unsigned pages = std::max<size_t>(1, (order.size() + WEB_PAGE_ROWS - 1) / WEB_PAGE_ROWS);
    // A page out of range becomes the nearest real one: of 3 pages, 0 shows the first and 9 the
    // last. The subtraction below needs at least 1, or it would wrap.
    pageNumber = std::min(std::max(pageNumber, 1u), pages);
    size_t first = static_cast<size_t>(pageNumber - 1) * WEB_PAGE_ROWS;
    // The last page may be short: with 250 servers at 100 a page, the third covers indexes 200 to
    // 249.
    size_t last = std::min(order.size(), first + WEB_PAGE_ROWS);
    *out += "<section id=\"directory\"><h2>Game servers (<span id=\"shown\">" + std::to_string(order.size()) +
            "</span> of <span id=\"count\">" + std::to_string(order.size()) + "</span>)</h2>\n";
    *out += DIRECTORY_LEGEND;
    *out += DIRECTORY_FILTERS;
    *out += "<div id=\"listing\">";
    if (order.empty()) {
        *out += "<p id=\"empty\" class=\"empty\">No game servers yet. A game server shows here as soon as it "
                "registers with this list server.</p>";
    } else {
        *out += DIRECTORY_HEAD;
        for (size_t i = first; i < last; i++) addRow(out, snapshot, snapshot.entries[order[i]]);
        *out += "</tbody></table>";
    }
    *out += "</div>\n<p id=\"no-match\" class=\"empty\" hidden>No game server matches the filter.</p>\n";
    addPageLinks(out, pageNumber, pages);
    *out += "<div id=\"detail\" role=\"region\" aria-labelledby=\"detail-title\" hidden></div></section>\n";
}

std::string renderPage(const WEB_SNAPSHOT& snapshot) { return renderPageAt(snapshot, 1); }

// The directory's generation goes into the page, so the script asks only
// for what changed since.
std::string renderPageAt(const WEB_SNAPSHOT& snapshot, unsigned pageNumber) {
    std::string out;
    // Only a starting capacity, to save copying while the text grows; a longer page still fits.
    out.reserve(16384 + WEB_PAGE_ROWS * 400);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
    addEscaped(&out, snapshot.hostName, sizeof snapshot.hostName);
    out += " - Quillrun List Server</title>\n<style>";
    // Style and script go in unescaped, because browsers do not decode entities inside these
    // elements. Neither asset may contain its own closing tag.
    out += WEB_ASSET_PAGE_CSS;
    out += "</style></head>\n<body data-generation=\"" + std::to_string(snapshot.generation) +
           "\">\n<header><h1>Quillrun List Server</h1><p id=\"host\">";
    addEscaped(&out, snapshot.hostName, sizeof snapshot.hostName);
    out += " (" + webAddressText(snapshot.hostIp) + ")</p><p id=\"refresh\"></p>"
           "<nav id=\"jump\" aria-label=\"Sections\"><a href=\"#figures\">Service</a> <a href=\"#chart\">Last 24 "
           "hours</a> <a href=\"#peers\">Other list servers</a></nav></header>\n<main>\n";
    addDirectory(&out, snapshot, pageNumber);
    addFigures(&out, snapshot);
    out += "<section id=\"chart\"><h2>Last 24 hours</h2>\n" + renderChart(snapshot) + "</section>\n";
    addPeers(&out, snapshot);
    // Placed after the main part, so the elements above already exist when the script runs.
    out += "</main>\n<script>";
    out += WEB_ASSET_PAGE_JS;
    out += "</script>\n</body></html>\n";
    return out;
}
