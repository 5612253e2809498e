// qrquery's output for scripts: the list packet, the ASCII dump, the status
// page and the changes that watch sees, as JSON. Text from the list server
// is decoded from Windows-1252, so the output is always valid UTF-8. The
// names are those of the list server's own /servers.json and /status.json
// (docs/servers.schema.json, docs/status.schema.json), each document opens
// with their schemaVersion, and what a reply does not carry is left out.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "client.h"
#include "qrquery.h"

// Members in the order written here, not sorted.
using JSON = nlohmann::ordered_json;

// The version of the documents' names, the list server's.
constexpr int JSON_SCHEMA_VERSION = 1;

static std::string decoded(const std::string& bytes) { return windows1252ToUtf8(bytes.data(), bytes.size()); }

// The decoded text is valid UTF-8, so the replacement never acts; it only
// keeps dump from ever throwing.
static void printJson(const JSON& document, int indent) {
    std::string text = document.dump(indent, ' ', false, JSON::error_handler_t::replace);
    text += '\n';
    fwrite(text.data(), 1, text.size(), stdout);
}

static JSON serversDocument(JSON servers) {
    size_t count = servers.size();
    return {{"schemaVersion", JSON_SCHEMA_VERSION}, {"count", count}, {"servers", std::move(servers)}};
}

void printListJson(const LIST_RECORD* records, int count) {
    JSON servers = JSON::array();
    for (int i = 0; i < count; i++) {
        servers.push_back({{"name", windows1252ToUtf8(records[i].name, sizeof records[i].name)},
                           {"address", dottedAddress(records[i].ip)},
                           {"port", records[i].port}});
    }
    printJson(serversDocument(std::move(servers)), 2);
}

// The dump knows whether an entry is mirrored, not from which peer.
static JSON dumpEntryJson(const DUMP_ENTRY& entry) {
    return {{"name", decoded(entry.name)},
            {"address", dottedAddress(entry.ip)},
            {"port", entry.port},
            {"players", entry.players},
            {"maxPlayers", entry.maxPlayers},
            {"gameType", GAME_TYPE_WORDS[entry.gameType]},
            {"version", "1." + decoded(entry.version)},
            {"private", entry.isPrivate},
            {"origin", entry.mirrored ? "mirror" : "local"},
            {"listedSeconds", entry.age}};
}

void printDumpJson(const std::vector<DUMP_ENTRY>& entries) {
    JSON servers = JSON::array();
    for (const DUMP_ENTRY& entry : entries) servers.push_back(dumpEntryJson(entry));
    printJson(serversDocument(std::move(servers)), 2);
}

void printChangeJson(const char* event, const DUMP_ENTRY& entry) {
    printJson({{"schemaVersion", JSON_SCHEMA_VERSION}, {"event", event}, {"server", dumpEntryJson(entry)}}, -1);
}

// ---- the status page --------------------------------------------------------------------

// How a value of the page reads: a text; a number with the page's words
// after it (" Bytes", " (  5%)"); two numbers ("a / b", "a/b"); a number
// and a share ("a (  5% success)"); a duration; an address followed by
// " port N"; the last error ("No error" for none).
enum STATUS_FORM { FORM_TEXT, FORM_NUMBER, FORM_PAIR, FORM_SHARE, FORM_DURATION, FORM_ADDRESS, FORM_ERROR };

struct STATUS_NAME {
    const char* label;
    STATUS_FORM form;
    bool counter;        // under "counters", not at the top
    const char* name;    // null: the page's own sum, left out
    const char* second;  // the second number of a pair or share
};

static constexpr STATUS_NAME STATUS_NAMES[] = {
    {"Host name", FORM_TEXT, false, "hostName", nullptr},
    {"Host address", FORM_ADDRESS, false, "hostAddress", nullptr},
    {"Up time", FORM_DURATION, false, "upTimeSeconds", nullptr},
    {"BPS in/out", FORM_PAIR, false, "bpsIn", "bpsOut"},
    {"Servers in list", FORM_NUMBER, true, "serversInList", nullptr},
    {"Mirrored servers", FORM_NUMBER, true, "mirroredServers", nullptr},
    {"List packet size", FORM_NUMBER, true, "listPacketBytes", nullptr},
    {"Lost servernet connections", FORM_NUMBER, true, "peerLost", nullptr},
    {"Servernet connection attempts", FORM_SHARE, true, "peerAttempts", "peerSuccessPercent"},
    {"Average servernet uptime", FORM_DURATION, true, "peerUpTimeAverageSeconds", nullptr},
    {"Pings sent/received", FORM_PAIR, true, "pingsSent", "pingsReceived"},
    {"Status connections served", FORM_NUMBER, true, "statusConnections", nullptr},
    {"Raw ASCII lists served", FORM_NUMBER, true, "asciiConnections", nullptr},
    {"Number of Unknown games", FORM_NUMBER, true, "gamesUnknown", nullptr},
    {"Number of Battle games", FORM_NUMBER, true, "gamesBattle", nullptr},
    {"Number of Treasure games", FORM_NUMBER, true, "gamesTreasure", nullptr},
    {"Number of Capture the flag games", FORM_NUMBER, true, "gamesCtf", nullptr},
    {"Total number of games", FORM_NUMBER, true, nullptr, nullptr},
    {"Connections open", FORM_NUMBER, true, "openConnections", nullptr},
    {"Total list connections", FORM_NUMBER, true, "listConnections", nullptr},
    {"Total dynamic server connections", FORM_NUMBER, true, "dynamicConnections", nullptr},
    {"Total connections dropped", FORM_NUMBER, true, "droppedConnections", nullptr},
    {"Total errors", FORM_NUMBER, true, "totalErrors", nullptr},
    {"Last error", FORM_ERROR, false, "lastError", nullptr},
};

// Digits at *at (at most 18, so the value fits), then skips the blanks.
static bool readNumber(const std::string& text, size_t* at, uint64_t* value) {
    size_t start = *at;
    uint64_t number = 0;
    while (*at < text.size() && *at - start < 18 && text[*at] >= '0' && text[*at] <= '9')
        number = number * 10 + static_cast<uint64_t>(text[(*at)++] - '0');
    if (*at == start) return false;
    *value = number;
    while (*at < text.size() && text[*at] == ' ') (*at)++;
    return true;
}

static bool readChar(const std::string& text, size_t* at, char c) {
    if (*at >= text.size() || text[*at] != c) return false;
    (*at)++;
    while (*at < text.size() && text[*at] == ' ') (*at)++;
    return true;
}

// The value in its form into the member(s) of target; false when it does
// not read so.
static bool addStatusValue(const STATUS_NAME& name, const std::string& value, JSON* target) {
    size_t at = 0;
    uint64_t first = 0, second = 0;
    switch (name.form) {
    case FORM_TEXT: (*target)[name.name] = decoded(value); return true;
    case FORM_ERROR: (*target)[name.name] = value == "No error" ? JSON(nullptr) : JSON(decoded(value)); return true;
    case FORM_ADDRESS: (*target)[name.name] = decoded(value.substr(0, value.find(" port "))); return true;
    case FORM_DURATION:
        if (!parseDuration(value, &first)) return false;
        (*target)[name.name] = first;
        return true;
    case FORM_NUMBER:
        if (!readNumber(value, &at, &first)) return false;
        if (name.name) (*target)[name.name] = first;
        return true;
    case FORM_PAIR:
        if (!readNumber(value, &at, &first) || !readChar(value, &at, '/') || !readNumber(value, &at, &second)) return false;
        break;
    case FORM_SHARE:
        if (!readNumber(value, &at, &first) || !readChar(value, &at, '(') || !readNumber(value, &at, &second)) return false;
        break;
    }
    (*target)[name.name] = first;
    (*target)[name.second] = second;
    return true;
}

static const STATUS_NAME* statusNameOf(const std::string& label) {
    for (const STATUS_NAME& name : STATUS_NAMES) {
        if (label == name.label) return &name;
    }
    return nullptr;
}

// Lines the table does not know, or whose values do not read as it says,
// keep their label and text under "unknownFields".
void printStatusJson(const STATUS_PAGE& page) {
    JSON document = {{"schemaVersion", JSON_SCHEMA_VERSION}, {"title", decoded(page.title)}};
    JSON counters = JSON::object(), unknown = JSON::object();
    for (const STATUS_FIELD& field : page.fields) {
        const STATUS_NAME* name = statusNameOf(field.label);
        if (!name || !addStatusValue(*name, field.value, name->counter ? &counters : &document))
            unknown[decoded(field.label)] = decoded(field.value);
    }
    document["counters"] = std::move(counters);
    JSON peers = JSON::array();
    for (const STATUS_PEER& peer : page.peers) {
        peers.push_back({{"number", peer.number},
                         {"host", decoded(peer.host)},
                         {"connected", peer.connected},
                         {"connectedSeconds", peer.connected ? JSON(peer.connectedSeconds) : JSON(nullptr)}});
    }
    document["peers"] = std::move(peers);
    if (!unknown.empty()) document["unknownFields"] = std::move(unknown);
    printJson(document, 2);
}
