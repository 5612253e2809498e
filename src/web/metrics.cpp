// /metrics in the Prometheus text format (version 0.0.4): the service
// counters as counters, the directory, players and peers as gauges, the
// byte totals, the tick durations as a histogram, and build_info. Label
// values are fixed words, never names from the network.
#include <cstdarg>
#include <cstdio>

#include "web/web.h"

struct METRIC_COUNTER {
    const char* name;
    const char* help;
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
    {"qrserve_registrations_dropped_total", "Game server connections turned away with a full table.",
     [](const SERVICE_STATS& s) -> uint64_t { return s.droppedConnections; }},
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
static_assert(sizeof METRIC_COUNTERS / sizeof METRIC_COUNTERS[0] == 13);

static constexpr const char* GAME_LABELS[4] = {"unknown", "battle", "treasure", "ctf"};

static void add(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void add(std::string* out, const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0) out->append(line, length < (int)sizeof line ? length : sizeof line - 1);
}

static void addHeader(std::string* out, const char* name, const char* type, const char* help) {
    add(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

static void addDirectory(std::string* out, const WEB_SNAPSHOT& snapshot) {
    uint64_t local = 0, mirrored = 0, players = 0, byType[4] = {};
    for (const WEB_ENTRY& entry : snapshot.entries) {
        (entry.origin < 0 ? local : mirrored)++;
        players += entry.players;
        byType[gameType(entry.flags)]++;
    }
    addHeader(out, "qrserve_servers", "gauge", "Announced game servers in the directory, by origin.");
    add(out, "qrserve_servers{origin=\"local\"} %llu\n", (unsigned long long)local);
    add(out, "qrserve_servers{origin=\"mirrored\"} %llu\n", (unsigned long long)mirrored);
    addHeader(out, "qrserve_servers_by_game_type", "gauge", "Announced game servers in the directory, by game type.");
    for (int type = 0; type < 4; type++)
        add(out, "qrserve_servers_by_game_type{type=\"%s\"} %llu\n", GAME_LABELS[type], (unsigned long long)byType[type]);
    addHeader(out, "qrserve_players", "gauge", "Players on the announced game servers.");
    add(out, "qrserve_players %llu\n", (unsigned long long)players);
    addHeader(out, "qrserve_games_seen_total", "counter", "Games seen, by game type.");
    const uint32_t seen[4] = {snapshot.stats.gamesUnknown, snapshot.stats.gamesBattle, snapshot.stats.gamesTreasure,
                              snapshot.stats.gamesCtf};
    for (int type = 0; type < 4; type++) add(out, "qrserve_games_seen_total{type=\"%s\"} %u\n", GAME_LABELS[type], seen[type]);
}

static void addService(std::string* out, const WEB_SNAPSHOT& snapshot) {
    int up = 0;
    for (int i = 0; i < snapshot.peerCount; i++) up += snapshot.peers[i].connected;
    addHeader(out, "qrserve_peers_up", "gauge", "Servernet peers with a connection.");
    add(out, "qrserve_peers_up %d\n", up);
    addHeader(out, "qrserve_peers_configured", "gauge", "Servernet peers in Servers.txt, this list server included.");
    add(out, "qrserve_peers_configured %d\n", snapshot.peerCount);
    addHeader(out, "qrserve_open_connections", "gauge", "Game server connections open.");
    add(out, "qrserve_open_connections %u\n", snapshot.stats.openConnections);
    addHeader(out, "qrserve_list_packet_bytes", "gauge", "Size of the current list packet.");
    add(out, "qrserve_list_packet_bytes %u\n", snapshot.stats.listPacketSize);
    addHeader(out, "qrserve_uptime_seconds", "gauge", "Seconds since the start.");
    add(out, "qrserve_uptime_seconds %llu\n", (unsigned long long)snapshot.stats.upTime);
}

static void addTicks(std::string* out, const TICK_STATS& ticks) {
    addHeader(out, "qrserve_tick_duration_seconds", "histogram", "Work of one main loop tick, its pause left out.");
    uint64_t cumulative = 0;
    for (int i = 0; i < TICK_BUCKET_COUNT; i++) {
        cumulative += ticks.buckets[i];
        add(out, "qrserve_tick_duration_seconds_bucket{le=\"%g\"} %llu\n", TICK_BUCKET_US[i] / 1e6,
            (unsigned long long)cumulative);
    }
    add(out, "qrserve_tick_duration_seconds_bucket{le=\"+Inf\"} %llu\n", (unsigned long long)ticks.count);
    add(out, "qrserve_tick_duration_seconds_sum %.6f\n", ticks.sumUs / 1e6);
    add(out, "qrserve_tick_duration_seconds_count %llu\n", (unsigned long long)ticks.count);
    // Taken, not read from the snapshot: each scrape sees the longest gap
    // since the one before, which the histogram of work cannot show.
    addHeader(out, "qrserve_tick_gap_max_seconds", "gauge",
              "Longest interval between the starts of two ticks since the last scrape.");
    add(out, "qrserve_tick_gap_max_seconds %.6f\n", takeTickGapMaxUs() / 1e6);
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

std::string renderMetrics(const WEB_SNAPSHOT& snapshot) {
    std::string out;
    out.reserve(6000);
    for (const METRIC_COUNTER& counter : METRIC_COUNTERS) {
        addHeader(&out, counter.name, "counter", counter.help);
        add(&out, "%s %llu\n", counter.name, (unsigned long long)counter.value(snapshot.stats));
    }
    addDirectory(&out, snapshot);
    addService(&out, snapshot);
    addTicks(&out, snapshot.ticks);
    addShed(&out);
    addHeader(&out, "qrserve_build_info", "gauge", "The version of this list server.");
    add(&out, "qrserve_build_info{version=\"1.01\"} 1\n");
    return out;
}
