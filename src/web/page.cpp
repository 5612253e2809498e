// The page at "/": the service figures, the 24-hour chart, the peers and
// the directory as an HTML table, complete without JavaScript. The style
// and the small script that sorts, filters and refreshes it are embedded
// at build time (assets/), so the page needs nothing from elsewhere.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "web/web.h"

extern const char WEB_ASSET_PAGE_CSS[];
extern const char WEB_ASSET_PAGE_JS[];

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

static void addEscaped(std::string* out, const char* bytes, size_t size) {
    appendHtmlEscaped(out, windows1252ToUtf8(bytes, size));
}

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

static void addPeers(std::string* out, const WEB_SNAPSHOT& snapshot) {
    int up = 0;
    for (int i = 0; i < snapshot.peerCount; i++) up += snapshot.peers[i].connected;
    *out += "<section id=\"peers\"><h2>Other list servers [" + std::to_string(up) + "/" +
            std::to_string(snapshot.peerCount) + "]</h2>\n";
    if (snapshot.peerCount == 0) {
        *out += "<p>No peers in Servers.txt.</p></section>\n";
        return;
    }
    *out += "<table><thead><tr><th>#</th><th>Host</th><th>State</th><th>Up time</th></tr></thead><tbody>\n";
    for (int i = 0; i < snapshot.peerCount; i++) {
        const WEB_PEER& peer = snapshot.peers[i];
        const char* state = peer.isSelf ? "this list server" : !peer.resolved ? "not resolved" : peer.connected ? "up" : "down";
        *out += "<tr><td>" + std::to_string(i + 1) + "</td><td>";
        addEscaped(out, peer.host, sizeof peer.host);
        *out += std::string("</td><td class=\"state-") + (peer.connected ? "up" : "down") + "\">" + state + "</td><td>";
        if (peer.connected) *out += durationText(snapshot.now - peer.connectedSince);
        *out += "</td></tr>\n";
    }
    *out += "</tbody></table></section>\n";
}

static void addRow(std::string* out, const WEB_SNAPSHOT& snapshot, const WEB_ENTRY& entry) {
    uint32_t listed = static_cast<uint32_t>(snapshot.now - entry.joinTime);
    char numbers[160];
    *out += "<tr><td>";
    addEscaped(out, entry.name, sizeof entry.name);
    snprintf(numbers, sizeof numbers, "</td><td data-v=\"%llu\">%s:%u</td><td data-v=\"%u\">%u/%u</td><td>%s</td><td>",
             (unsigned long long)entry.ip * 65536 + entry.port, webAddressText(entry.ip).c_str(), entry.port,
             entry.players, entry.players, entry.maxPlayers, webGameWord(entry.flags));
    *out += numbers;
    appendHtmlEscaped(out, webVersionText(entry));
    *out += (entry.flags & 1) ? "</td><td>yes</td><td>" : "</td><td>no</td><td>";
    appendHtmlEscaped(out, webOriginText(snapshot, entry));
    *out += "</td><td data-v=\"" + std::to_string(listed) + "\">" + durationText(listed) + "</td></tr>\n";
}

static bool nameBefore(const WEB_ENTRY* a, const WEB_ENTRY* b) {
    int order = strcasecmp(a->name, b->name);
    return order != 0 ? order < 0 : a < b;
}

static void addDirectory(std::string* out, const WEB_SNAPSHOT& snapshot) {
    std::vector<const WEB_ENTRY*> order;
    order.reserve(snapshot.entries.size());
    for (const WEB_ENTRY& entry : snapshot.entries) order.push_back(&entry);
    std::sort(order.begin(), order.end(), nameBefore);
    *out += "<section id=\"directory\"><h2>Game servers (<span id=\"shown\">" + std::to_string(order.size()) +
            "</span> of <span id=\"count\">" + std::to_string(order.size()) + "</span>)</h2>\n";
    *out += "<form id=\"filters\" hidden><label>Name <input id=\"filter-name\" type=\"search\"></label> "
            "<label>Game type <select id=\"filter-type\"><option value=\"\">all</option><option>unknown</option>"
            "<option>battle</option><option>treasure</option><option>ctf</option></select></label></form>\n";
    *out += "<table id=\"servers\"><thead><tr><th>Name</th><th>Address</th><th>Players</th><th>Game type</th>"
            "<th>Version</th><th>Private</th><th>From</th><th>Listed for</th></tr></thead><tbody>\n";
    for (const WEB_ENTRY* entry : order) addRow(out, snapshot, *entry);
    *out += "</tbody></table></section>\n";
}

std::string renderPage(const WEB_SNAPSHOT& snapshot) {
    std::string out;
    out.reserve(4096 + snapshot.entries.size() * 260);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
    addEscaped(&out, snapshot.hostName, sizeof snapshot.hostName);
    out += " - Quillrun List Server</title>\n<style>";
    out += WEB_ASSET_PAGE_CSS;
    out += "</style></head>\n<body>\n<header><h1>Quillrun List Server</h1><p id=\"host\">";
    addEscaped(&out, snapshot.hostName, sizeof snapshot.hostName);
    out += " (" + webAddressText(snapshot.hostIp) + ")</p><p id=\"refresh\"></p></header>\n<main>\n";
    addFigures(&out, snapshot);
    out += "<section id=\"chart\"><h2>Last 24 hours</h2>\n" + renderChart(snapshot) + "</section>\n";
    addPeers(&out, snapshot);
    addDirectory(&out, snapshot);
    out += "</main>\n<script>";
    out += WEB_ASSET_PAGE_JS;
    out += "</script>\n</body></html>\n";
    return out;
}
