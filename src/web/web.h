// The web side: a page for browsers, the directory as JSON, the counters as
// JSON and as Prometheus metrics, and a health check, served over HTTP by
// libmicrohttpd on a thread of its own. The main thread builds immutable
// snapshots of what it shows and publishes them; the HTTP thread reads only
// the newest one, never the table or the counters, so no HTTP client can
// slow the tick or see the directory half changed.
//
// Names are bytes from the network. Everywhere they are shown they are
// decoded the same way, by windows1252ToUtf8 of the base module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "list/list.h"
#include "servernet/servernet.h"
#include "stats/stats.h"

constexpr uint16_t PORT_WEB = 10058;
// How often the main thread publishes at least, and how long a tick may be
// missing before /healthz reports the service stuck.
constexpr uint64_t WEB_SNAPSHOT_MS = 1000;
constexpr uint64_t WEB_TICK_STALE_MS = 15000;
constexpr uint64_t WEB_CHART_SECONDS = 24 * 3600;

// Limits of the HTTP side: connections in all and per source address (32
// addresses are needed to fill the listener); requests of one address
// served at once, its others waiting in the order their heads came (one:
// with two, one flooding address's two bulk streams starved a list client
// behind a shared 100 Mbit/s uplink for seconds); the time from the
// connect by which the request head must be in, however slowly its bytes
// come; the idle time-out once it is in; the size of the request line and
// headers, and the number of its fields (header lines, cookies and query
// arguments, each a record in the library's pool).
constexpr unsigned WEB_MAX_CONNECTIONS = 512;
constexpr unsigned WEB_MAX_PER_ADDRESS = 16;
constexpr unsigned WEB_SERVING_PER_ADDRESS = 1;
constexpr unsigned WEB_HEAD_SECONDS = 10;
constexpr unsigned WEB_IDLE_SECONDS = 15;
constexpr size_t WEB_HEAD_BYTES = 12 * 1024;
constexpr int WEB_MAX_HEAD_FIELDS = 100;

// An announced entry of the directory as it stood.
struct WEB_ENTRY {
    uint32_t ip;
    uint16_t port;
    uint8_t players;
    uint8_t maxPlayers;
    uint8_t flags;
    int32_t origin;  // peer index, -1 for a local entry
    uint64_t joinTime;
    char name[SERVER_NAME_MAX + 1];
    char version[5];
};

struct WEB_PEER {
    char host[PEER_HOST_MAX + 1];
    bool isSelf;
    bool resolved;
    bool connected;
    uint64_t connectedSince;
    uint32_t entries;     // the peer brought them, listed or waiting
    uint64_t reconnects;  // link ups after the first
};

// WEB_BODY_FIGURES: /status.json without its history, which the page
// polls for its figures.
enum WEB_BODY_KIND {
    WEB_BODY_PAGE,
    WEB_BODY_SERVERS,
    WEB_BODY_STATUS,
    WEB_BODY_METRICS,
    WEB_BODY_FIGURES,
    WEB_BODY_COUNT
};

// A rendered body, made by the first request that wants it. Large plain
// bodies also go into a memory file, which the HTTP thread hands to the
// kernel with sendfile instead of copying them out at every request.
struct WEB_BODY {
    std::once_flag plainMade;
    std::string plain;
    std::once_flag gzipMade;
    std::string gzip;  // empty when compressing failed
    std::once_flag fileMade;
    int file = -1;  // the memory file of plain, or -1
    ~WEB_BODY();
};
// A snapshot's body of one kind; a snapshot that shows the same as the one
// before it shares its body, so it is rendered and compressed once a change.
struct WEB_BODY_SLOT {
    std::shared_ptr<WEB_BODY> body = std::make_shared<WEB_BODY>();
};

// The delta last asked of a snapshot: the tabs that keep up all ask for
// the one since the generation before, so it is rendered once for them.
struct WEB_DELTA_CACHE {
    std::mutex lock;
    bool made = false;
    uint64_t since = 0;
    std::string plain;
    std::string gzip;  // empty when compressing failed or the body is short
};

// An entry that left the directory, at the generation that lacks it.
struct WEB_REMOVAL {
    uint32_t ip;
    uint16_t port;
    uint64_t generation;
};
// How many removals a snapshot remembers for the deltas of /servers.json;
// a client further behind gets the whole directory.
constexpr size_t WEB_REMOVALS_KEPT = 4096;

struct WEB_SNAPSHOT {
    uint64_t now;  // nowSeconds when it was built
    char hostName[256];
    uint32_t hostIp;
    bool listenersOpen;
    SERVICE_STATS stats;  // lastError is null here; see lastError
    char lastError[128];  // empty: no error yet
    std::vector<WEB_ENTRY> entries;  // slot order
    int peerCount;
    WEB_PEER peers[MAX_PEERS];
    uint64_t strangersRefused;
    std::vector<HISTORY_SAMPLE> samples;  // oldest first, the last day
    TICK_STATS ticks;
    OPERATOR_FAULT fileFaults[FILE_KIND_COUNT];  // FILE_KIND order
    // The directory's generation: it grows with every change of what
    // /servers.json shows and, begun at the start's wall clock in
    // microseconds, never repeats one of an earlier run. sequence grows
    // with every snapshot the same way.
    uint64_t generation;
    uint64_t sequence;
    std::vector<uint64_t> changedAt;  // per entry: the generation it last changed in
    std::vector<WEB_REMOVAL> removals;  // oldest first
    uint64_t deltaFrom;  // the oldest generation a delta can start from
    mutable WEB_BODY_SLOT bodies[WEB_BODY_COUNT];
    mutable WEB_DELTA_CACHE delta;
    // The entries in the page's order (natural order of names), sorted once
    // by the first page that wants it.
    mutable std::once_flag nameOrderMade;
    mutable std::vector<uint32_t> nameOrder;
};

// ---- text -------------------------------------------------------------------------

// & < > " ' as entities; the text is UTF-8 already. Control characters,
// which HTML does not allow, show as their pictures (U+2401.., U+2421).
void appendHtmlEscaped(std::string* out, std::string_view text);
// "1." and the version characters, decoded (the dump's form).
std::string webVersionText(const WEB_ENTRY& entry);
// The version characters as announced, decoded; empty when none.
std::string webRawVersion(const WEB_ENTRY& entry);
// Names in order as a player reads them: case aside, and runs of digits by
// their value ("Bulk-2" before "Bulk-10").
int naturalCompare(const char* a, const char* b);
// "a.b.c.d"
std::string webAddressText(uint32_t ip);
// The game type words of the dump: unknown, battle, treasure, ctf.
const char* webGameWord(uint8_t flags);
// Where an entry came from: "local", or the peer's host name.
std::string webOriginText(const WEB_SNAPSHOT& snapshot, const WEB_ENTRY& entry);

// ---- renderers --------------------------------------------------------------------

std::string renderServersJson(const WEB_SNAPSHOT& snapshot);
// What changed since generation since: the entries changed or added and
// those removed; the whole directory when since is not one it can start from.
std::string renderServersDelta(const WEB_SNAPSHOT& snapshot, uint64_t since);
// Whether a delta since that generation is worth its own rendering: it can
// start there and holds at most a quarter of the directory; otherwise the
// whole directory, rendered once a change, serves better.
bool webDeltaWorthIt(const WEB_SNAPSHOT& snapshot, uint64_t since);
// The delta's body, plain or gzip (empty when not worth compressing),
// rendered once for the last since asked.
std::string webDeltaBody(const WEB_SNAPSHOT& snapshot, uint64_t since, bool gzip);
std::string renderFiguresJson(const WEB_SNAPSHOT& snapshot);
std::string renderStatusJson(const WEB_SNAPSHOT& snapshot);
std::string renderMetrics(const WEB_SNAPSHOT& snapshot);
std::string renderPage(const WEB_SNAPSHOT& snapshot);
// The page with its directory's page number (from 1) as given in the query.
std::string renderPageAt(const WEB_SNAPSHOT& snapshot, unsigned pageNumber);
// Rows on one page of the directory, with or without the script.
constexpr unsigned WEB_PAGE_ROWS = 50;
// The 24-hour chart of servers and players, an <svg> element.
std::string renderChart(const WEB_SNAPSHOT& snapshot);

// ---- the process's own figures ----------------------------------------------------

struct PROCESS_FIGURES {
    bool haveStat;  // the first four were read
    double cpuSeconds;  // user and system
    uint64_t residentBytes;
    uint64_t virtualBytes;
    double startTimeSeconds;  // Unix time
    bool haveOpenFds;
    uint64_t openFds;
    bool haveMaxFds;  // false also when there is no limit
    uint64_t maxFds;
};
struct PROCESS_CLOCK {
    long ticksPerSecond;  // _SC_CLK_TCK
    long pageBytes;
    uint64_t bootTime;  // Unix seconds, "btime" of /proc/stat
};
// A /proc/<pid>/stat line into the CPU time, the memory and the start time.
bool parseProcessStat(const char* text, const PROCESS_CLOCK& clock, PROCESS_FIGURES* figures);
// This process's figures, as of now (from /proc/self and getrlimit).
PROCESS_FIGURES readProcessFigures();

struct WEB_HEALTH {
    bool healthy;
    std::string text;  // one line, ending in a line feed
};
// strerror's text, safe on any thread.
std::string webErrorText(int err);
// "cannot save qrserve.reg: No space left on device" for each file that
// cannot be written now, joined by "; "; empty when all can.
std::string fileFaultText(const WEB_SNAPSHOT& snapshot);
// lastTickMs and nowMs from monotonicMs; snapshot may be null.
WEB_HEALTH checkWebHealth(const WEB_SNAPSHOT* snapshot, bool ticked, uint32_t lastTickMs, uint32_t nowMs);

// The body's validator: a quoted text that names what it shows, so a
// client holding it is answered 304; empty for bodies without one.
std::string webBodyTag(const WEB_SNAPSHOT& snapshot, WEB_BODY_KIND kind, bool gzip);
// An If-None-Match value: true when one of its tags (weak or strong) is tag.
bool etagMatches(const char* header, const std::string& tag);
std::string webGzip(const std::string& plain);
// Bodies of the snapshot before it that show the same, which it takes
// over, with the delta bookkeeping of its directory (main thread).
void carryWebSnapshot(const WEB_SNAPSHOT* before, WEB_SNAPSHOT* snapshot);

// The body of that kind, rendered (and gzip-compressed) once per snapshot.
// The gzip form is empty when compressing failed.
const std::string& webBody(const WEB_SNAPSHOT& snapshot, WEB_BODY_KIND kind, bool gzip);
// A memory file holding the plain body (the snapshot keeps it open); -1
// when it could not be made.
int webBodyFile(const WEB_SNAPSHOT& snapshot, WEB_BODY_KIND kind);

// ---- snapshots --------------------------------------------------------------------

// What the service above tells of itself.
struct WEB_SERVICE {
    const char* hostName;
    uint32_t hostIp;
    bool listenersOpen;
};

// Builds a snapshot from the server table, the counters, the peers and the
// recent history (main thread).
std::shared_ptr<const WEB_SNAPSHOT> buildWebSnapshot(const WEB_SERVICE& service);
// Publishes a snapshot when the list packet was rebuilt since the last one
// or WEB_SNAPSHOT_MS have passed (none while the web side is off), and
// notes that a tick ran; once a tick, nowMs from monotonicMs.
void publishWebState(uint32_t nowMs, const WEB_SERVICE& service);
// The same while the web side does not run yet: it starts with a
// snapshot, never answering that it is starting (an upgrade's successor).
void publishWebStateNow(uint32_t nowMs, const WEB_SERVICE& service);
void publishWebSnapshot(std::shared_ptr<const WEB_SNAPSHOT> snapshot);
std::shared_ptr<const WEB_SNAPSHOT> currentWebSnapshot();
void noteWebTick(uint32_t nowMs);
// The health of the newest snapshot and the last tick, as of now.
WEB_HEALTH currentWebHealth();

// ---- the HTTP listener ------------------------------------------------------------

// An Accept-Encoding value: true when it holds a "gzip" coding not weighted
// q=0 (names and the q in any case). Fuzzed.
bool acceptsGzipHeader(const char* header);
// The size of the request head at the start of bytes (empty lines before
// the request line, the request line and the header lines, up to and with
// the empty line that ends them); 0 while that empty line has not come.
size_t requestHeadEnd(const char* bytes, size_t size);
// The status that a whole request head (as requestHeadEnd measured it) is
// refused with, or 0 when it may be served: 400 for a head that RFC 9112
// has a server refuse (a malformed line, whitespace before a colon, a
// folded line, HTTP/1.1 without one valid Host, Content-Length values that
// differ or are no number, a Transfer-Encoding whose body cannot be framed
// for sure), 414 for a query of more than WEB_MAX_HEAD_FIELDS arguments,
// 431 for more than WEB_MAX_HEAD_FIELDS fields in all (header lines,
// cookies, query arguments), 501 for a transfer coding other than chunked,
// 505 for an HTTP version other than 1.x. Fuzzed.
int checkRequestHead(const char* head, size_t size);
// What a head that checkRequestHead passed asks, as far as a
// revalidation needs: a GET or HEAD, its target (path and query as sent),
// whether it takes gzip (by its first Accept-Encoding, as the library
// reads it) and its If-None-Match values (empty if none).
struct WEB_REVALIDATION {
    bool getOrHead;
    bool head;
    std::string target;
    bool gzip;
    std::string ifNoneMatch;
};
void readRevalidation(const char* head, size_t size, WEB_REVALIDATION* asked);
// "a.b.c.d:port" (port 1..65535) into a host-order address and port.
bool parseWebListen(const char* text, uint32_t* ip, uint16_t* port);
// Binds ip:port and starts the HTTP thread. False with the reason in error.
bool startWebServer(uint32_t ip, uint16_t port, char* error, size_t errorSize);
// Closes every HTTP connection and ends the thread; nothing when stopped.
void stopWebServer();
bool webServerRunning();
// The port bound (useful after binding port 0); 0 when stopped.
uint16_t webServerPort();
// The listening socket, for a successor program; -1 when stopped.
int webListenSocket();
