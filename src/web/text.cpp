// Text for the web side: HTML escaping and the small formatted fields that
// every renderer shares. Names and versions are decoded by the base
// module's windows1252ToUtf8.
#include <cstdio>
#include <cstring>

#include "web/web.h"

void appendHtmlEscaped(std::string* out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&': out->append("&amp;"); break;
        case '<': out->append("&lt;"); break;
        case '>': out->append("&gt;"); break;
        case '"': out->append("&quot;"); break;
        case '\'': out->append("&#39;"); break;
        default:
            if (static_cast<uint8_t>(c) < 0x20)
                appendUtf8(out, 0x2400u + static_cast<uint8_t>(c));
            else if (c == 0x7F)
                appendUtf8(out, 0x2421u);
            else
                out->push_back(c);
        }
    }
}

std::string webVersionText(const WEB_ENTRY& entry) {
    return "1." + windows1252ToUtf8(entry.version, strnlen(entry.version, 4));
}

std::string webAddressText(uint32_t ip) { return dottedIp(ip).text; }

const char* webGameWord(uint8_t flags) { return GAME_TYPE_WORDS[gameType(flags)]; }

std::string webOriginText(const WEB_SNAPSHOT& snapshot, const WEB_ENTRY& entry) {
    if (entry.origin < 0) return "local";
    if (entry.origin >= snapshot.peerCount) return "mirror";
    const char* host = snapshot.peers[entry.origin].host;
    return windows1252ToUtf8(host, strnlen(host, PEER_HOST_MAX));
}
