// Text for the web side: names and versions decoded from their bytes
// (Windows-1252, the code page of the game's clients), HTML escaping, and
// the small formatted fields that every renderer shares.
#include <cstdio>
#include <cstring>

#include "web/web.h"

// 0x80..0x9F of Windows-1252; 0 marks the five undefined bytes.
static constexpr uint16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
static_assert(sizeof CP1252_HIGH / sizeof CP1252_HIGH[0] == 32);

static constexpr const char* GAME_WORDS[4] = {"unknown", "battle", "treasure", "ctf"};

static uint32_t codePointOf(uint8_t byte) {
    if (byte < 0x20) return 0x2400 + byte;  // the control pictures
    if (byte == 0x7F) return 0x2421;
    if (byte >= 0x80 && byte < 0xA0) return CP1252_HIGH[byte - 0x80] ? CP1252_HIGH[byte - 0x80] : 0xFFFD;
    return byte;
}

static void appendUtf8(std::string* out, uint32_t code) {
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string decodeWebText(const char* bytes, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length && bytes[i] != '\0'; i++) appendUtf8(&out, codePointOf(static_cast<uint8_t>(bytes[i])));
    return out;
}

void appendHtmlEscaped(std::string* out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&': out->append("&amp;"); break;
        case '<': out->append("&lt;"); break;
        case '>': out->append("&gt;"); break;
        case '"': out->append("&quot;"); break;
        case '\'': out->append("&#39;"); break;
        default: out->push_back(c);
        }
    }
}

std::string webVersionText(const WEB_ENTRY& entry) {
    return "1." + decodeWebText(entry.version, strnlen(entry.version, 4));
}

std::string webAddressText(uint32_t ip) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return text;
}

const char* webGameWord(uint8_t flags) { return GAME_WORDS[gameType(flags)]; }

std::string webOriginText(const WEB_SNAPSHOT& snapshot, const WEB_ENTRY& entry) {
    if (entry.origin < 0) return "local";
    if (entry.origin >= snapshot.peerCount) return "mirror";
    const char* host = snapshot.peers[entry.origin].host;
    return decodeWebText(host, strnlen(host, PEER_HOST_MAX));
}
