// qrquery's output for scripts: the list packet, the ASCII dump, the status
// page and the changes that watch sees, as JSON. Text from the list server
// is decoded from Windows-1252, so the output is always valid UTF-8.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "client.h"
#include "qrquery.h"

// Members in the order written here, not sorted.
using JSON = nlohmann::ordered_json;

static std::string decoded(const std::string& bytes) { return windows1252ToUtf8(bytes.data(), bytes.size()); }

// The decoded text is valid UTF-8, so the replacement never acts; it only
// keeps dump from ever throwing.
static void printJson(const JSON& document, int indent) {
    std::string text = document.dump(indent, ' ', false, JSON::error_handler_t::replace);
    text += '\n';
    fwrite(text.data(), 1, text.size(), stdout);
}

void printListJson(const LIST_RECORD* records, int count) {
    JSON list = JSON::array();
    for (int i = 0; i < count; i++) {
        list.push_back({{"ip", dottedAddress(records[i].ip)},
                        {"port", records[i].port},
                        {"name", windows1252ToUtf8(records[i].name, sizeof records[i].name)}});
    }
    printJson(list, 2);
}

static JSON dumpEntryJson(const DUMP_ENTRY& entry) {
    return {{"ip", dottedAddress(entry.ip)},
            {"port", entry.port},
            {"mirrored", entry.mirrored},
            {"private", entry.isPrivate},
            {"game", GAME_TYPE_WORDS[entry.gameType]},
            {"version", "1." + decoded(entry.version)},
            {"age", entry.age},
            {"players", entry.players},
            {"maxPlayers", entry.maxPlayers},
            {"name", decoded(entry.name)}};
}

void printDumpJson(const std::vector<DUMP_ENTRY>& entries) {
    JSON list = JSON::array();
    for (const DUMP_ENTRY& entry : entries) list.push_back(dumpEntryJson(entry));
    printJson(list, 2);
}

// Fields whose values are text even when they happen to be all digits.
static bool isTextField(const std::string& label) { return label == "Host name" || label == "Last error"; }

static JSON fieldValue(const STATUS_FIELD& field) {
    bool digits = !field.value.empty() && field.value.size() <= 18 &&
                  field.value.find_first_not_of("0123456789") == std::string::npos;
    if (digits && !isTextField(field.label)) return std::stoull(field.value);
    return decoded(field.value);
}

void printStatusJson(const STATUS_PAGE& page) {
    JSON fields = JSON::object();
    for (const STATUS_FIELD& field : page.fields) fields[decoded(field.label)] = fieldValue(field);
    JSON peers = JSON::array();
    for (const STATUS_PEER& peer : page.peers) {
        peers.push_back({{"number", peer.number},
                         {"host", decoded(peer.host)},
                         {"connected", peer.connected},
                         {"connectedFor", peer.connected ? JSON(peer.connectedFor) : JSON(nullptr)}});
    }
    printJson({{"title", decoded(page.title)},
               {"fields", fields},
               {"peersConnected", page.peersConnected},
               {"peersTotal", page.peersTotal},
               {"peers", peers}},
              2);
}

void printChangeJson(const char* event, const DUMP_ENTRY& entry) {
    printJson({{"event", event},
               {"ip", dottedAddress(entry.ip)},
               {"port", entry.port},
               {"players", entry.players},
               {"maxPlayers", entry.maxPlayers},
               {"name", decoded(entry.name)}},
              -1);
}
