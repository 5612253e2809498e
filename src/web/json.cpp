// The two JSON documents: /servers.json, the directory one object an entry,
// and /status.json, the service figures, the peers and the last day of
// usage samples. Built with nlohmann-json, so every text is escaped by the
// library; windows1252ToUtf8 has already made the names valid UTF-8. Their
// names are qrquery's too (docs/servers.schema.json, docs/status.schema.json):
// times are RFC 3339 texts in UTC, durations and sizes carry their unit.
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "web/web.h"

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Raised when a name changes meaning or goes; new names may come without.
constexpr int WEB_SCHEMA_VERSION = 1;

static std::string isoTime(uint64_t seconds) {
    time_t unixTime = static_cast<time_t>(seconds - UNIX_EPOCH_IN_SECONDS);
    tm fields{};
    if (!gmtime_r(&unixTime, &fields)) return "";
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

// Text as a JSON string, escaped by the library.
static void addString(std::string* out, const std::string& text) {
    *out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// One entry. The directory can hold 8192, so its objects are assembled
// here, in a fixed key order, around strings that the library escapes;
// a tree of json values costs many times more.
static void addEntry(std::string* out, const WEB_SNAPSHOT& snapshot, const WEB_ENTRY& entry) {
    char numbers[200];
    *out += "{\"name\":";
    addString(out, windows1252ToUtf8(entry.name, sizeof entry.name));
    // listedSeconds: the low 32 bits, as the dump shows it.
    snprintf(numbers, sizeof numbers,
             ",\"address\":\"%s\",\"port\":%u,\"players\":%u,\"maxPlayers\":%u,\"gameType\":\"%s\",\"version\":",
             webAddressText(entry.ip).c_str(), entry.port, entry.players, entry.maxPlayers, webGameWord(entry.flags));
    *out += numbers;
    addString(out, webVersionText(entry));
    *out += ",\"rawVersion\":";
    addString(out, webRawVersion(entry));
    *out += (entry.flags & 1) ? ",\"private\":true" : ",\"private\":false";
    *out += entry.origin < 0 ? ",\"origin\":\"local\",\"peer\":null" : ",\"origin\":\"mirror\",\"peer\":";
    if (entry.origin >= 0) addString(out, webOriginText(snapshot, entry));
    snprintf(numbers, sizeof numbers, ",\"listedSeconds\":%u}", static_cast<uint32_t>(snapshot.now - entry.joinTime));
    *out += numbers;
}

static std::string documentHead(const WEB_SNAPSHOT& snapshot, size_t count) {
    std::string out = "{\"schemaVersion\":" + std::to_string(WEB_SCHEMA_VERSION) + ",\"generated\":";
    addString(&out, isoTime(snapshot.now));
    out += ",\"generation\":" + std::to_string(snapshot.generation);
    out += ",\"count\":" + std::to_string(count);
    return out;
}

std::string renderServersJson(const WEB_SNAPSHOT& snapshot) {
    std::string out = documentHead(snapshot, snapshot.entries.size());
    out.reserve(256 + snapshot.entries.size() * 240);
    out += ",\"servers\":[";
    for (size_t i = 0; i < snapshot.entries.size(); i++) {
        if (i) out += ',';
        addEntry(&out, snapshot, snapshot.entries[i]);
    }
    out += "]}\n";
    return out;
}

// A delta holds the whole count, the entries changed or added after since
// and the addresses of those gone since; applied to the directory of since
// it gives the directory of generation.
std::string renderServersDelta(const WEB_SNAPSHOT& snapshot, uint64_t since) {
    if (since < snapshot.deltaFrom || since > snapshot.generation) return renderServersJson(snapshot);
    std::string out = documentHead(snapshot, snapshot.entries.size());
    out += ",\"since\":" + std::to_string(since) + ",\"servers\":[";
    bool first = true;
    for (size_t i = 0; i < snapshot.entries.size(); i++) {
        uint64_t changed = i < snapshot.changedAt.size() ? snapshot.changedAt[i] : snapshot.generation;
        if (changed <= since) continue;
        if (!first) out += ',';
        first = false;
        addEntry(&out, snapshot, snapshot.entries[i]);
    }
    out += "],\"removed\":[";
    first = true;
    char gone[64];
    for (const WEB_REMOVAL& removal : snapshot.removals) {
        if (removal.generation <= since) continue;
        snprintf(gone, sizeof gone, "%s{\"address\":\"%s\",\"port\":%u}", first ? "" : ",",
                 webAddressText(removal.ip).c_str(), removal.port);
        out += gone;
        first = false;
    }
    out += "]}\n";
    return out;
}

bool webDeltaWorthIt(const WEB_SNAPSHOT& snapshot, uint64_t since) {
    if (since < snapshot.deltaFrom || since > snapshot.generation) return false;
    size_t items = 0;
    for (size_t i = 0; i < snapshot.entries.size(); i++)
        items += (i < snapshot.changedAt.size() ? snapshot.changedAt[i] : snapshot.generation) > since;
    for (const WEB_REMOVAL& removal : snapshot.removals) items += removal.generation > since;
    return items * 4 <= snapshot.entries.size() + 64;
}

static ordered peersJson(const WEB_SNAPSHOT& snapshot) {
    ordered peers = ordered::array();
    for (int i = 0; i < snapshot.peerCount; i++) {
        const WEB_PEER& peer = snapshot.peers[i];
        ordered seconds = nullptr;
        if (peer.connected) seconds = snapshot.now - peer.connectedSince;
        peers.push_back(ordered{{"number", i + 1},
                                {"host", windows1252ToUtf8(peer.host, sizeof peer.host)},
                                {"self", peer.isSelf},
                                {"resolved", peer.resolved},
                                {"connected", peer.connected},
                                {"connectedSeconds", seconds}});
    }
    return peers;
}

static ordered countersJson(const SERVICE_STATS& stats) {
    return ordered{
        {"listConnections", stats.listConnections},
        {"dynamicConnections", stats.dynamicConnections},
        {"openConnections", stats.openConnections},
        {"droppedConnections", stats.droppedConnections},
        {"addressLimitRefusals", stats.addressLimitRefusals},
        {"networkLimitRefusals", stats.networkLimitRefusals},
        {"announceTimeouts", stats.announceTimeouts},
        {"serversInList", stats.serversInList},
        {"mirroredServers", stats.mirroredServers},
        {"listPacketBytes", stats.listPacketSize},
        {"statusConnections", stats.statusConnections},
        {"asciiConnections", stats.asciiConnections},
        {"totalErrors", stats.totalErrors},
        {"gamesUnknown", stats.gamesUnknown},
        {"gamesBattle", stats.gamesBattle},
        {"gamesTreasure", stats.gamesTreasure},
        {"gamesCtf", stats.gamesCtf},
        {"pingsSent", stats.pingsSent},
        {"pingsReceived", stats.pingsReceived},
        {"peerLost", stats.peerLost},
        {"peerAttempts", stats.peerAttempts},
        {"peerSuccesses", stats.peerSuccesses},
        {"peerUpTimeTotalSeconds", stats.peerUptimeTotal},
        {"peerUpTimeCount", stats.peerUptimeCount},
        {"bytesIn", stats.bytesIn},
        {"bytesOut", stats.bytesOut},
    };
}

// The files that cannot be written now, with why and since when.
static ordered failingFilesJson(const WEB_SNAPSHOT& snapshot) {
    ordered files = ordered::array();
    for (int kind = 0; kind < FILE_KIND_COUNT; kind++) {
        const OPERATOR_FAULT& fault = snapshot.fileFaults[kind];
        if (!fault.failing) continue;
        files.push_back(ordered{{"file", FILE_KIND_NAMES[kind].file},
                                {"action", FILE_KIND_NAMES[kind].verb},
                                {"error", webErrorText(fault.err)},
                                {"since", isoTime(fault.since)},
                                {"failures", fault.failures}});
    }
    return files;
}

static std::string statusJson(const WEB_SNAPSHOT& snapshot, bool withHistory) {
    uint64_t divisor = snapshot.stats.upTime ? snapshot.stats.upTime : 1;
    ordered lastError = nullptr;
    if (snapshot.lastError[0]) lastError = windows1252ToUtf8(snapshot.lastError, sizeof snapshot.lastError);
    ordered history = ordered::array();
    for (const HISTORY_SAMPLE& sample : snapshot.samples)
        if (withHistory) history.push_back(ordered{{"time", isoTime(sample.time)}, {"servers", sample.servers}, {"players", sample.players}});
    ordered document{
        {"schemaVersion", WEB_SCHEMA_VERSION},
        {"generated", isoTime(snapshot.now)},
        {"hostName", windows1252ToUtf8(snapshot.hostName, sizeof snapshot.hostName)},
        {"hostAddress", webAddressText(snapshot.hostIp)},
        {"startTime", isoTime(snapshot.stats.startTime)},
        {"upTimeSeconds", snapshot.stats.upTime},
        {"bpsIn", static_cast<uint32_t>(snapshot.stats.bytesIn * 8 / divisor)},
        {"bpsOut", static_cast<uint32_t>(snapshot.stats.bytesOut * 8 / divisor)},
        {"lastError", lastError},
        {"counters", countersJson(snapshot.stats)},
        {"peers", peersJson(snapshot)},
        {"failingFiles", failingFilesJson(snapshot)},
        {"history", std::move(history)},
    };
    if (!withHistory) document.erase("history");
    return document.dump(-1, ' ', false, ordered::error_handler_t::replace) + "\n";
}

std::string renderStatusJson(const WEB_SNAPSHOT& snapshot) { return statusJson(snapshot, true); }

// What the page refreshes of its figures, without the day of samples.
std::string renderFiguresJson(const WEB_SNAPSHOT& snapshot) { return statusJson(snapshot, false); }
