// /metrics in the Prometheus text format (version 0.0.4): the service
// counters as counters, the directory, players and peers as gauges, the
// byte totals, the tick durations as a histogram, the process's own
// figures and build_info. Label values are fixed words (origin and game
// type in the words of the JSON), or the peers' names from Servers.txt,
// never names that come from the network. The HTTP library's thread
// renders it, from a snapshot.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "web/web.h"

// Turns one WEB_SNAPSHOT into the text a scrape returns, by appending to a single string that
// renderMetrics owns and passes down by pointer. Two tables drive the plain counters and the
// refusal reasons; the other groups have functions of their own, which write a header through
// addHeader and then the samples. Service, directory and peer figures come from the snapshot,
// while the tick gap and total, the shed and banned connections and the process figures are read
// during the render and can be slightly newer. Peers pass through otherPeers first, which merges
// repeated hosts into one row each.
struct METRIC_COUNTER {
    const char* name;
    const char* help;
    // Widens its field to 64 bits, so renderMetrics can print each row with the same %llu whatever
    // the field's own width.
    uint64_t (*value)(const SERVICE_STATS&);
};

static constexpr METRIC_COUNTER METRIC_COUNTERS[] = {
    {"qrserve_list_requests_total", "List packets served on the list port.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.listConnections; }},
    {"qrserve_status_requests_total", "Status pages served.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.statusConnections; }},
    {"qrserve_ascii_requests_total", "ASCII dumps served.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.asciiConnections; }},
    {"qrserve_registrations_total", "Game server connections given a slot.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.dynamicConnections; }},
    {"qrserve_announcement_timeouts_total", "Registration connections closed for want of an announcement in time.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.announceTimeouts; }},
    {"qrserve_errors_total", "Failed network operations.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.totalErrors; }},
    {"qrserve_pings_sent_total", "Servernet pings sent.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.pingsSent; }},
    {"qrserve_pings_received_total", "Servernet pings received.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.pingsReceived; }},
    {"qrserve_peer_connect_attempts_total", "Attempts to connect to a peer.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.peerAttempts; }},
    {"qrserve_peer_connect_successes_total", "Attempts to connect to a peer that connected.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.peerSuccesses; }},
    {"qrserve_peer_connections_lost_total", "Peer connections that ended.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.peerLost; }},
    {"qrserve_received_bytes_total", "Bytes read from game servers and peers.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.bytesIn; }},
    {"qrserve_sent_bytes_total", "Bytes written to clients, game servers and peers.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.bytesOut; }},
};
// Adding or removing a row stops the build until this 13 is changed to match.
static_assert(sizeof METRIC_COUNTERS / sizeof METRIC_COUNTERS[0] == 13);

// Why game server connections were turned away with "Server full".
struct REFUSAL_REASON {
    const char* reason;
    uint32_t SERVICE_STATS::*count;
};
static constexpr REFUSAL_REASON REFUSAL_REASONS[] = {
    {"table_full", &SERVICE_STATS::droppedConnections},
    {"address_limit", &SERVICE_STATS::addressLimitRefusals},
    {"network_limit", &SERVICE_STATS::networkLimitRefusals},
};

static void add(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 256-byte buffer, so at most 255 bytes of a call reach the output. Longer text
// would lose its closing newline too and run into the next line. Keep calls short, and add text of
// unknown length another way, as addLabelValue does.
static void add(std::string* out, const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the whole text would have had: for 300 it stored 255 and a
    // terminator, so 255 are appended; for 40, all 40. A negative result is an error and appends
    // nothing.
    if (length > 0) out->append(line, length < (int)sizeof line ? length : sizeof line - 1);
}

// Belongs before the samples and once for each name, as the format ties the type to the lines that
// follow. The help text goes in unescaped: quotes may stand in it, a backslash or newline may not.
static void addHeader(std::string* out, const char* name, const char* type, const char* help) {
    add(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

static void addRefusals(std::string* out, const SERVICE_STATS& stats) {
    addHeader(out, "qrserve_registrations_refused_total", "counter",
              "Game server connections turned away with \"Server full\", by reason.");
    // A reason is printed at zero as well, so its series exists before the first refusal.
    for (const REFUSAL_REASON& refusal : REFUSAL_REASONS)
        add(out, "qrserve_registrations_refused_total{reason=\"%s\"} %u\n", refusal.reason, stats.*refusal.count);
}

// Each failed save, and each failed try to write the usage file, by file.
static void addSaveFailures(std::string* out, const WEB_SNAPSHOT& snapshot) {
    addHeader(out, "qrserve_save_failures_total", "counter",
              "Failed saves of qrserve.reg and qrhistory.txt, and failed writes of lines to qrstats.txt, by file.");
    // kind indexes both FILE_KIND_NAMES and fileFaults, so the two must keep the same order.
    for (int kind = 0; kind < FILE_KIND_COUNT; kind++) {
        if (!FILE_KIND_NAMES[kind].saved) continue;
        add(out, "qrserve_save_failures_total{file=\"%s\"} %llu\n", FILE_KIND_NAMES[kind].file,
            (unsigned long long)snapshot.fileFaults[kind].failures);
    }
}

static void addDirectory(std::string* out, const WEB_SNAPSHOT& snapshot) {
    uint64_t players = 0, servers[2][4] = {};
    for (const WEB_ENTRY& entry : snapshot.entries) {
        players += entry.players;
        // A negative origin counts as local, 0 and above as mirror. The result of gameType is an
        // index here and has to be 0 to 3.
        servers[entry.origin < 0 ? 0 : 1][gameType(entry.flags)]++;
    }
    addHeader(out, "qrserve_servers", "gauge", "Announced game servers in the directory, by origin and game type.");
    // All eight combinations are written, zeros too, so a series does not vanish when its last
    // server leaves.
    for (int origin = 0; origin < 2; origin++) {
        for (int type = 0; type < 4; type++)
            add(out, "qrserve_servers{origin=\"%s\",game_type=\"%s\"} %llu\n", origin ? "mirror" : "local",
                GAME_TYPE_WORDS[type], (unsigned long long)servers[origin][type]);
    }
    addHeader(out, "qrserve_players", "gauge", "Players on the announced game servers.");
    add(out, "qrserve_players %llu\n", (unsigned long long)players);
    addHeader(out, "qrserve_games_seen_total", "counter", "Games seen, by game type.");
    // Must keep the order of GAME_TYPE_WORDS, since the loop reads both with one index; a swap
    // would put one type's count under another's word.
    const uint32_t seen[4] = {snapshot.stats.gamesUnknown, snapshot.stats.gamesBattle, snapshot.stats.gamesTreasure,
                              snapshot.stats.gamesCtf};
    for (int type = 0; type < 4; type++)
        add(out, "qrserve_games_seen_total{game_type=\"%s\"} %u\n", GAME_TYPE_WORDS[type], seen[type]);
}

// The peers other than this list server, each host once (a name listed
// twice is one peer, up while any of its links is).
struct OTHER_PEER {
    // Borrowed from the snapshot's peer, so a row must not outlive the snapshot.
    const char* host;
    bool up;
    uint32_t entries;
    uint64_t reconnects;
};

// Fills others with one row for each distinct host and returns how many. The caller provides room
// for snapshot.peerCount rows, enough even if no host repeats. Take a host listed twice, one link
// down with 25 entries and 2 reconnects, the other up with 40 and 3: its row reads up, 40 entries,
// 5 reconnects.
static int otherPeers(const WEB_SNAPSHOT& snapshot, OTHER_PEER* others) {
    int count = 0;
    for (int i = 0; i < snapshot.peerCount; i++) {
        const WEB_PEER& peer = snapshot.peers[i];
        if (peer.isSelf) continue;
        // Ends at the host's row, or at count if the host is new. The comparison is exact, so two
        // spellings of one host make two rows.
        int known = 0;
        while (known < count && strcmp(others[known].host, peer.host) != 0) known++;
        if (known == count) others[count++] = OTHER_PEER{peer.host, false, 0, 0};
        others[known].up |= peer.connected;
        others[known].entries = std::max(others[known].entries, peer.entries);
        others[known].reconnects += peer.reconnects;
    }
    return count;
}

// A label value: the text escaped as the format wants.
static void addLabelValue(std::string* out, const char* bytes) {
    // The length is bounded by PEER_HOST_MAX in case the name has no terminator. Escaping after
    // the conversion works byte by byte, because UTF-8 never uses these ASCII characters inside a
    // longer sequence.
    for (char c : windows1252ToUtf8(bytes, strnlen(bytes, PEER_HOST_MAX))) {
        // Only the extra backslash is added here; the character itself follows in the else branch
        // below. A newline becomes a backslash and an n, as a raw one would end the sample line.
        if (c == '\\' || c == '"') out->push_back('\\');
        if (c == '\n')
            out->append("\\n");
        else
            out->push_back(c);
    }
}

// The figures of each peer, labelled by its name.
static void addPeerValue(std::string* out, const char* name, const char* host, uint64_t value) {
    // Written in three parts so that the host, which conversion and escaping can lengthen, does
    // not pass through add's fixed buffer.
    add(out, "%s{peer=\"", name);
    addLabelValue(out, host);
    add(out, "\"} %llu\n", static_cast<unsigned long long>(value));
}

// Loops once for each metric, not once over the peers, because the format wants the lines of a
// metric in one group under its header.
static void addPeerMetrics(std::string* out, const OTHER_PEER* others, int count) {
    addHeader(out, "qrserve_peer_up", "gauge", "1 while the servernet link to the peer is up, 0 while it is down.");
    for (int i = 0; i < count; i++) addPeerValue(out, "qrserve_peer_up", others[i].host, others[i].up);
    addHeader(out, "qrserve_peer_entries", "gauge", "Entries the peer brought over its link, listed or waiting behind another copy.");
    for (int i = 0; i < count; i++) addPeerValue(out, "qrserve_peer_entries", others[i].host, others[i].entries);
    addHeader(out, "qrserve_peer_reconnects_total", "counter", "Times the link to the peer came up again after the first.");
    for (int i = 0; i < count; i++)
        addPeerValue(out, "qrserve_peer_reconnects_total", others[i].host, others[i].reconnects);
}

static void addPeers(std::string* out, const WEB_SNAPSHOT& snapshot) {
    OTHER_PEER others[MAX_PEERS];
    int count = otherPeers(snapshot, others), up = 0;
    // Counted on the merged rows: a host with two links up adds one, and the sum cannot exceed
    // qrserve_peers_configured.
    for (int i = 0; i < count; i++) up += others[i].up;
    addHeader(out, "qrserve_peers_up", "gauge", "Servernet peers with a link up, this list server left out.");
    add(out, "qrserve_peers_up %d\n", up);
    addHeader(out, "qrserve_peers_configured", "gauge", "Servernet peers in Servers.txt, this list server left out.");
    add(out, "qrserve_peers_configured %d\n", count);
    addPeerMetrics(out, others, count);
    addHeader(out, "qrserve_peer_strangers_refused_total", "counter",
              "Connections on the servernet port from addresses that are no peer, turned away.");
    add(out, "qrserve_peer_strangers_refused_total %llu\n", static_cast<unsigned long long>(snapshot.strangersRefused));
}

static void addService(std::string* out, const WEB_SNAPSHOT& snapshot) {
    addHeader(out, "qrserve_open_connections", "gauge", "Game server connections open.");
    add(out, "qrserve_open_connections %u\n", snapshot.stats.openConnections);
    addHeader(out, "qrserve_list_packet_bytes", "gauge", "Size of the current list packet.");
    add(out, "qrserve_list_packet_bytes %u\n", snapshot.stats.listPacketSize);
    addHeader(out, "qrserve_uptime_seconds", "gauge", "Seconds since the start.");
    add(out, "qrserve_uptime_seconds %llu\n", (unsigned long long)snapshot.stats.upTime);
}

static void addTicks(std::string* out, const TICK_STATS& ticks) {
    addHeader(out, "qrserve_tick_duration_seconds", "histogram", "Work of one main loop tick, its pause left out.");
    // The format wants running totals, while ticks.buckets holds each bucket's own count: 3, 2 and
    // 0 are printed as 3, 5 and 5.
    uint64_t cumulative = 0;
    for (int i = 0; i < TICK_BUCKET_COUNT; i++) {
        cumulative += ticks.buckets[i];
        // Bounds are held in microseconds and printed in seconds, so 2500 gives an le of 0.0025.
        add(out, "qrserve_tick_duration_seconds_bucket{le=\"%g\"} %llu\n", TICK_BUCKET_US[i] / 1e6,
            (unsigned long long)cumulative);
    }
    // The +Inf bucket has to equal the _count line, so both print ticks.count. A tick that fell in
    // none of the buckets above shows only here.
    add(out, "qrserve_tick_duration_seconds_bucket{le=\"+Inf\"} %llu\n", (unsigned long long)ticks.count);
    add(out, "qrserve_tick_duration_seconds_sum %.6f\n", ticks.sumUs / 1e6);
    add(out, "qrserve_tick_duration_seconds_count %llu\n", (unsigned long long)ticks.count);
    // Read at the scrape, not from the snapshot, which the histogram of
    // work cannot show; asking resets nothing, so any number of scrapers
    // see the same.
    addHeader(out, "qrserve_tick_gap_max_seconds", "gauge",
              "Longest interval between the starts of two ticks in the last 10 s, the one still open included.");
    add(out, "qrserve_tick_gap_max_seconds %.6f\n", worstTickGapUs(monotonicUs()) / 1e6);
    // Also read at the scrape: the snapshot's count may be a second old.
    addHeader(out, "qrserve_ticks_total", "counter", "Main loop ticks started, counted at the scrape.");
    add(out, "qrserve_ticks_total %llu\n", (unsigned long long)ticksStartedSoFar());
}

// The network layer's own count, read at the scrape.
static void addShed(std::string* out) {
    addHeader(out, "qrserve_connections_shed_total", "counter",
              "Connections reset on arrival: their address had too many waiting to be served.");
    add(out, "qrserve_connections_shed_total %llu\n", (unsigned long long)netShedConnections());
}

// Also the network layer's own, by listening port, read at the scrape.
static void addBanned(std::string* out) {
    NET_BAN_COUNT counts[64];
    // The 64 tells the callee how much room counts has, and the loop below relies on the result
    // staying within it. At 0 the header stands without samples.
    int count = netBanCounts(counts, 64);
    addHeader(out, "qrserve_connections_banned_total", "counter",
              "Connections from addresses in Banned.txt, closed as they were accepted, by port.");
    for (int i = 0; i < count; i++)
        add(out, "qrserve_connections_banned_total{port=\"%u\"} %llu\n", counts[i].port,
            (unsigned long long)counts[i].refused);
}

// The names every Prometheus client gives them; a figure that cannot be
// read is left out.
static void addProcess(std::string* out) {
    // One reading serves all the figures below. Each flag guards its own group, so failing to get
    // one leaves the others in the output.
    PROCESS_FIGURES process = readProcessFigures();
    if (process.haveStat) {
        addHeader(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
        add(out, "process_cpu_seconds_total %.2f\n", process.cpuSeconds);
        addHeader(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        add(out, "process_resident_memory_bytes %llu\n", (unsigned long long)process.residentBytes);
        addHeader(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        add(out, "process_virtual_memory_bytes %llu\n", (unsigned long long)process.virtualBytes);
        addHeader(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
        add(out, "process_start_time_seconds %.2f\n", process.startTimeSeconds);
    }
    if (process.haveOpenFds) {
        addHeader(out, "process_open_fds", "gauge", "Number of open file descriptors.");
        add(out, "process_open_fds %llu\n", (unsigned long long)process.openFds);
    }
    if (process.haveMaxFds) {
        addHeader(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
        add(out, "process_max_fds %llu\n", (unsigned long long)process.maxFds);
    }
}

// The groups could come in another order, but each has to be finished before the next begins, as a
// metric's lines must stay together.
std::string renderMetrics(const WEB_SNAPSHOT& snapshot) {
    std::string out;
    out.reserve(8000);
    for (const METRIC_COUNTER& counter : METRIC_COUNTERS) {
        addHeader(&out, counter.name, "counter", counter.help);
        add(&out, "%s %llu\n", counter.name, (unsigned long long)counter.value(snapshot.stats));
    }
    addRefusals(&out, snapshot.stats);
    addSaveFailures(&out, snapshot);
    addDirectory(&out, snapshot);
    addPeers(&out, snapshot);
    addService(&out, snapshot);
    addTicks(&out, snapshot.ticks);
    addShed(&out);
    addBanned(&out);
    addProcess(&out);
    addHeader(&out, "qrserve_build_info", "gauge", "1, labelled with the version of qrserve and of its protocol.");
    // The value is constant and the information sits in the labels. Both strings go in unescaped,
    // so they must hold no quote, backslash or newline.
    add(&out, "qrserve_build_info{version=\"%s\",protocol=\"%s\"} 1\n", QRSERVE_VERSION, PROTOCOL_VERSION);
    return out;
}
