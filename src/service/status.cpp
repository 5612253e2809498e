// The status page on port 10055: the server's identity, uptime, traffic,
// directory size, servernet figures, connection and game counters, the last
// error, and one line per servernet peer. Nothing is read from the client. Main thread.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "service/service.h"

// Builds the status page as plain text in two parts and sends both on one connection.
// onStatusConnection formats the main part into a static buffer and writes it, then refills the
// same buffer with the peer part, writes that and closes. Both formatters wrap the caller's buffer
// in a TEXT_OUT, which the append functions fill from front to back, so the order of the calls is
// the order on the page. The figures come from the shared serviceStats and peerTable, with
// divisors kept at 1 or more.
constexpr size_t STATUS_BUFFER_SIZE = STATUS_PART_MAX;

// Appends formatted text, cutting at the end of the buffer.
struct TEXT_OUT {
    char* buffer;
    size_t size;
    // Bytes written so far, without the terminating zero; also the place where the next text goes.
    size_t length;
};

__attribute__((format(printf, 2, 3))) static void appendText(TEXT_OUT* out, const char* format, ...) {
    // Stops when only the byte for the terminating zero is left, and for size 0, so that size -
    // length below cannot wrap.
    if (out->length + 1 >= out->size) return;
    va_list args;
    va_start(args, format);
    int added = vsnprintf(out->buffer + out->length, out->size - out->length, format, args);
    va_end(args);
    if (added < 0) return;
    // vsnprintf returns the length the whole text would have had, not what fitted. With size 10,
    // length 6 and 8 bytes to add, 14 is cut to 9, and every later append returns at once.
    out->length = std::min(out->length + static_cast<size_t>(added), out->size - 1);
}

// One "label: value" line; labels are padded to 33 characters.
__attribute__((format(printf, 3, 4))) static void appendField(TEXT_OUT* out, const char* label,
                                                               const char* format, ...) {
    // A value longer than 511 characters is cut here, before the page buffer is looked at.
    char value[512];
    va_list args;
    va_start(args, format);
    vsnprintf(value, sizeof value, format, args);
    va_end(args);
    // The finished value goes in as an argument, never as a format, so a percent sign in a host
    // name or an error text is printed as it stands.
    appendText(out, "%-33s: %s\r\n", label, value);
}

// Percent, rounded down: 1 of 3 gives 33, so the shares on a page may add up to less than 100. The
// divisor must not be 0; appendGames sees to that.
static unsigned gameShare(uint32_t count, uint32_t divisor) { return count * 100u / divisor; }

static unsigned peerSuccessShare() {
    const SERVICE_STATS& s = serviceStats;
    int32_t attempts = static_cast<int32_t>(s.peerAttempts);
    // Covers no attempts yet, and a count above 2147483647, which the cast has made negative.
    if (attempts < 1) attempts = 1;
    // Signed 32-bit arithmetic as the page always showed it, without the
    // overflow of the multiplication.
    int32_t scaled = static_cast<int32_t>(s.peerSuccesses * 100u);
    // Rounds down: 2 successes in 3 attempts give 200 / 3 = 66.
    return static_cast<unsigned>(scaled / attempts);
}

static void appendTraffic(TEXT_OUT* out) {
    const SERVICE_STATS& s = serviceStats;
    // Up time is 0 in the first second, so the rates are then taken over 1.
    uint64_t rateDivisor = s.upTime ? s.upTime : 1;
    char duration[64];
    appendText(out, "Quillrun List Server v%u.%02X of Feb 25 1999 at 18:12:23\r\n\r\n", 1u, 1u);
    appendField(out, "Host name", "%s", hostName);
    appendField(out, "Host address", "%s", netAddrToText(&hostAddress, true));
    formatDuration(duration, sizeof duration, s.upTime);
    appendField(out, "Up time", "%s", duration);
    appendField(out, "BPS in/out", "%u / %u", bitRate(s.bytesIn, rateDivisor), bitRate(s.bytesOut, rateDivisor));
    appendText(out, "\r\n");
    appendField(out, "Servers in list", "%u", s.serversInList);
    appendField(out, "Mirrored servers", "%u", s.mirroredServers);
    appendField(out, "List packet size", "%u Bytes", s.listPacketSize);
    appendText(out, "\r\n");
}

static void appendServernet(TEXT_OUT* out) {
    const SERVICE_STATS& s = serviceStats;
    // Before any uptime has been counted the average is the total over 1; later a total of 7200
    // over 3 gives 2400.
    uint64_t uptimeCount = s.peerUptimeCount < 1 ? 1 : s.peerUptimeCount;
    char duration[64];
    appendField(out, "Lost servernet connections", "%u", s.peerLost);
    appendField(out, "Servernet connection attempts", "%u (%3u%% success)", s.peerAttempts, peerSuccessShare());
    formatDuration(duration, sizeof duration, s.peerUptimeTotal / uptimeCount);
    appendField(out, "Average servernet uptime", "%s", duration);
    appendField(out, "Pings sent/received", "%u/%u", s.pingsSent, s.pingsReceived);
    appendText(out, "\r\n");
    appendField(out, "Status connections served", "%u", s.statusConnections);
    appendField(out, "Raw ASCII lists served", "%u", s.asciiConnections);
    appendText(out, "\r\n");
}

static void appendGames(TEXT_OUT* out) {
    const SERVICE_STATS& s = serviceStats;
    // Summed here rather than kept as a counter, so the total line and the shares rest on the same
    // four numbers. Counts of 1, 2, 0 and 1 make 4, and the shares 25, 50, 0 and 25.
    uint32_t total = s.gamesUnknown + s.gamesBattle + s.gamesTreasure + s.gamesCtf;
    uint32_t divisor = total < 1 ? 1 : total;
    appendField(out, "Number of Unknown games", "%u (%3u%%)", s.gamesUnknown, gameShare(s.gamesUnknown, divisor));
    appendField(out, "Number of Battle games", "%u (%3u%%)", s.gamesBattle, gameShare(s.gamesBattle, divisor));
    appendField(out, "Number of Treasure games", "%u (%3u%%)", s.gamesTreasure,
                gameShare(s.gamesTreasure, divisor));
    appendField(out, "Number of Capture the flag games", "%u (%3u%%)", s.gamesCtf, gameShare(s.gamesCtf, divisor));
    // Prints the sum and not the divisor, so a page without games shows 0 here.
    appendField(out, "Total number of games", "%u", total);
    appendText(out, "\r\n");
}

static void appendConnections(TEXT_OUT* out) {
    const SERVICE_STATS& s = serviceStats;
    appendField(out, "Connections open", "%u", s.openConnections);
    appendField(out, "Total list connections", "%u", s.listConnections);
    appendField(out, "Total dynamic server connections", "%u", s.dynamicConnections);
    appendField(out, "Total connections dropped", "%u", s.droppedConnections);
    appendText(out, "\r\n");
    appendField(out, "Total errors", "%u", s.totalErrors);
    // lastError is null until there is an error to show, and a null pointer must not reach %s.
    appendField(out, "Last error", "%s", s.lastError ? s.lastError : "No error");
}

int formatStatusMain(char* buffer, size_t size) {
    TEXT_OUT out{buffer, size, 0};
    // Leaves an empty, terminated text even if nothing can be appended; with size 0 the buffer is
    // not touched.
    if (size > 0) buffer[0] = '\0';
    appendTraffic(&out);
    appendServernet(&out);
    appendGames(&out);
    appendConnections(&out);
    return static_cast<int>(out.length);
}

// Starts again at the front of the buffer, so a caller that reuses the buffer must have sent the
// earlier part. All durations are measured against the one time passed in.
int formatStatusPeers(char* buffer, size_t size, uint64_t now) {
    TEXT_OUT out{buffer, size, 0};
    if (size > 0) buffer[0] = '\0';
    int connected = 0;
    // Counted in a pass of its own, because the heading with the number stands above the peer
    // lines.
    for (int i = 0; i < peerCount; i++) {
        if (peerTable[i].connection) connected++;
    }
    appendText(&out, "\r\nConnections to other list servers [%d/%d]\r\n", connected, peerCount);
    for (int i = 0; i < peerCount; i++) {
        // The precision stops the read after PEER_HOST_MAX bytes, even if the host field holds no
        // terminating zero by then.
        appendText(&out, "%u. %.*s", static_cast<unsigned>(i + 1), PEER_HOST_MAX, peerTable[i].host);
        if (peerTable[i].connection) {
            char duration[64];
            // The subtraction is unsigned: now must not be earlier than connectedSince, or the
            // duration wraps to a huge one.
            formatDuration(duration, sizeof duration, now - peerTable[i].connectedSince);
            appendText(&out, " (%s)", duration);
        }
        appendText(&out, "\r\n");
    }
    return static_cast<int>(out.length);
}

bool onStatusConnection(NET_HANDLE* handle) {
    // Static, so there is one buffer for all connections; two calls at the same time would mix
    // their pages.
    static char text[STATUS_BUFFER_SIZE];
    buildListPacket();
    // Counted before the text is made, so the page includes the connection it is served on.
    serviceStats.statusConnections++;
    int length = formatStatusMain(text, sizeof text);
    netWrite(handle, text, length, true);
    // Overwrites the main part, so the netWrite above must no longer need these bytes when it
    // returns.
    length = formatStatusPeers(text, sizeof text, nowSeconds());
    netWrite(handle, text, length, true);
    netClose(handle);
    return false;
}
