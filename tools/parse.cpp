// Reading the list server's text replies back into fields: the ASCII dump
// (one line a game server) and the status page ("label: value" lines and
// the peer section). Names are bytes chosen by game servers and may hold
// spaces, brackets or even CR LF, so a line is read from its fixed fields
// and its name ends where the next line can begin.
#include <cstring>
#include <string>
#include <vector>

#include "qrquery.h"

// Reads a decimal number of at most maximum at *at; at least one digit.
static bool readNumber(const std::string& text, size_t* at, uint64_t maximum, uint64_t* value) {
    size_t start = *at;
    uint64_t number = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        number = number * 10 + static_cast<uint64_t>(text[*at] - '0');
        if (number > maximum) return false;
        (*at)++;
    }
    *value = number;
    return *at > start;
}

static bool readWord(const std::string& text, size_t* at, const char* word) {
    size_t length = strlen(word);
    if (text.compare(*at, length, word) != 0) return false;
    *at += length;
    return true;
}

// Which of the words stands at *at; -1 for none.
static int readChoice(const std::string& text, size_t* at, const char* const* words, int count) {
    for (int i = 0; i < count; i++) {
        if (readWord(text, at, words[i])) return i;
    }
    return -1;
}

static bool readAddress(const std::string& text, size_t* at, uint32_t* ip, uint16_t* port) {
    uint32_t address = 0;
    for (int part = 0; part < 4; part++) {
        uint64_t byte = 0;
        if (part > 0 && !readWord(text, at, ".")) return false;
        if (!readNumber(text, at, 255, &byte)) return false;
        address = address << 8 | static_cast<uint32_t>(byte);
    }
    uint64_t number = 0;
    if (!readWord(text, at, ":") || !readNumber(text, at, 65535, &number)) return false;
    *ip = address;
    *port = static_cast<uint16_t>(number);
    return true;
}

// " seconds [players/max] " after the version.
static bool readCounts(const std::string& text, size_t* at, DUMP_ENTRY* entry) {
    uint64_t age = 0, players = 0, maxPlayers = 0;
    if (!readWord(text, at, " ") || !readNumber(text, at, UINT32_MAX, &age)) return false;
    if (!readWord(text, at, " [") || !readNumber(text, at, 255, &players)) return false;
    if (!readWord(text, at, "/") || !readNumber(text, at, 255, &maxPlayers)) return false;
    if (!readWord(text, at, "] ")) return false;
    entry->age = static_cast<uint32_t>(age);
    entry->players = static_cast<uint8_t>(players);
    entry->maxPlayers = static_cast<uint8_t>(maxPlayers);
    return true;
}

// Everything of a dump line before its name; *at is left at the name.
static bool readDumpFields(const std::string& text, size_t* at, DUMP_ENTRY* entry) {
    static constexpr const char* origins[2] = {"local ", "mirror "};
    static constexpr const char* visibility[2] = {"public ", "private "};
    if (!readAddress(text, at, &entry->ip, &entry->port) || !readWord(text, at, " ")) return false;
    int origin = readChoice(text, at, origins, 2);
    int isPrivate = readChoice(text, at, visibility, 2);
    if (origin < 0 || isPrivate < 0) return false;
    int game = -1;
    for (int i = 0; i < 4 && game < 0; i++) {
        if (readWord(text, at, (std::string(GAME_TYPE_WORDS[i]) + " ").c_str())) game = i;
    }
    if (game < 0 || !readWord(text, at, "1.")) return false;
    entry->mirrored = origin == 1;
    entry->isPrivate = isPrivate == 1;
    entry->gameType = static_cast<uint8_t>(game);
    // The version is up to 4 characters of any kind, spaces included.
    for (size_t length = 0; length <= 4 && *at + length <= text.size(); length++) {
        size_t after = *at + length;
        if (!readCounts(text, &after, entry)) continue;
        entry->version = text.substr(*at, length);
        *at = after;
        return true;
    }
    return false;
}

static bool startsDumpLine(const std::string& text, size_t at) {
    DUMP_ENTRY entry;
    return readDumpFields(text, &at, &entry);
}

bool parseDump(const std::string& text, std::vector<DUMP_ENTRY>* entries) {
    entries->clear();
    size_t at = 0;
    while (at < text.size()) {
        DUMP_ENTRY entry;
        if (!readDumpFields(text, &at, &entry)) return false;
        // The name is at most 40 bytes and ends at the CR LF after which
        // the text ends or the next line begins.
        size_t end = std::string::npos;
        for (size_t crlf = text.find("\r\n", at); crlf != std::string::npos && crlf <= at + DUMP_NAME_MAX;
             crlf = text.find("\r\n", crlf + 1)) {
            if (crlf + 2 == text.size() || startsDumpLine(text, crlf + 2)) {
                end = crlf;
                break;
            }
        }
        if (end == std::string::npos) return false;
        entry.name = text.substr(at, end - at);
        entries->push_back(entry);
        at = end + 2;
    }
    return true;
}

static std::string trimmedRight(const std::string& text) {
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// "D Days, H:MM:SS" at *at, as the status page writes a duration.
static bool readDuration(const std::string& text, size_t* at, uint64_t* seconds) {
    uint64_t days = 0, hours = 0, minutes = 0, rest = 0;
    if (!readNumber(text, at, UINT32_MAX, &days) || !readWord(text, at, " Days, ")) return false;
    if (!readNumber(text, at, 23, &hours) || !readWord(text, at, ":")) return false;
    if (!readNumber(text, at, 59, &minutes) || !readWord(text, at, ":")) return false;
    if (!readNumber(text, at, 59, &rest)) return false;
    *seconds = ((days * 24 + hours) * 60 + minutes) * 60 + rest;
    return true;
}

bool parseDuration(const std::string& text, uint64_t* seconds) {
    size_t at = 0;
    return readDuration(text, &at, seconds) && at == text.size();
}

// "N. host" with " (D Days, H:MM:SS)" while connected.
static bool readPeerLine(const std::string& line, STATUS_PEER* peer) {
    size_t at = 0;
    uint64_t number = 0;
    if (!readNumber(line, &at, 1000, &number) || !readWord(line, &at, ". ")) return false;
    peer->number = static_cast<unsigned>(number);
    peer->host = line.substr(at);
    peer->connected = false;
    peer->connectedSeconds = 0;
    size_t open = line.rfind(" (");
    if (open == std::string::npos || open < at || line.back() != ')') return true;
    size_t inside = open + 2;
    uint64_t seconds = 0;
    if (!readDuration(line, &inside, &seconds) || inside != line.size() - 1) return true;
    peer->host = line.substr(at, open - at);
    peer->connected = true;
    peer->connectedSeconds = seconds;
    return true;
}

static bool readPeerHeading(const std::string& line, STATUS_PAGE* page) {
    size_t at = 0;
    uint64_t connected = 0, total = 0;
    if (!readWord(line, &at, "Connections to other list servers [")) return false;
    if (!readNumber(line, &at, 1000, &connected) || !readWord(line, &at, "/")) return false;
    if (!readNumber(line, &at, 1000, &total) || !readWord(line, &at, "]")) return false;
    page->peersConnected = static_cast<int>(connected);
    page->peersTotal = static_cast<int>(total);
    return at == line.size();
}

static std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0, end;
    while ((end = text.find("\r\n", at)) != std::string::npos) {
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

bool parseStatusPage(const std::string& text, STATUS_PAGE* page) {
    *page = STATUS_PAGE{};
    std::vector<std::string> lines = crlfLines(text);
    if (lines.empty() || lines[0].empty()) return false;
    page->title = lines[0];
    bool inPeers = false;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        if (inPeers) {
            STATUS_PEER peer;
            if (!readPeerLine(line, &peer)) return false;
            page->peers.push_back(peer);
        } else if (readPeerHeading(line, page)) {
            inPeers = true;
        } else {
            size_t colon = line.find(": ");
            if (colon == std::string::npos || colon == 0) return false;
            page->fields.push_back({trimmedRight(line.substr(0, colon)), line.substr(colon + 2)});
        }
    }
    return inPeers && !page->fields.empty();
}
