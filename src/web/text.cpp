// Text for the web side: HTML escaping and the small formatted fields that
// every renderer shares. Names and versions are decoded by the base
// module's windows1252ToUtf8.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "web/web.h"

// Turns stored fields into display text for the renderers and orders names for reading. The
// version and origin helpers return decoded but unescaped text, which must still pass through the
// escaper before it goes into HTML. Name comparison walks both strings together and leaves digit
// runs to a helper that moves both pointers past them.
void appendHtmlEscaped(std::string* out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&': out->append("&amp;"); break;
        case '<': out->append("&lt;"); break;
        case '>': out->append("&gt;"); break;
        case '"': out->append("&quot;"); break;
        case '\'': out->append("&#39;"); break;
        default:
            // The cast keeps UTF-8 bytes from 0x80 up from counting as negative where char is
            // signed. A line feed, 0x0A, becomes U+240A.
            if (static_cast<uint8_t>(c) < 0x20)
                appendUtf8(out, 0x2400u + static_cast<uint8_t>(c));
            else if (c == 0x7F)
                appendUtf8(out, 0x2421u);
            else
                out->push_back(c);
        }
    }
}

std::string webVersionText(const WEB_ENTRY& entry) { return "1." + webRawVersion(entry); }

std::string webRawVersion(const WEB_ENTRY& entry) {
    return windows1252ToUtf8(entry.version, strnlen(entry.version, 4));
}

static bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading zeros aside, a longer run of digits is the larger number.
static int compareNumbers(const char** a, const char** b) {
    while (**a == '0' && isDigit((*a)[1])) (*a)++;
    while (**b == '0' && isDigit((*b)[1])) (*b)++;
    const char *x = *a, *y = *b;
    while (isDigit(*x)) x++;
    while (isDigit(*y)) y++;
    // Runs of equal length sort by value under memcmp, and nothing is converted to an integer, so
    // long runs cannot overflow. "9" precedes "10" by length alone.
    int order = (x - *a) < (y - *b) ? -1 : (x - *a) > (y - *b) ? 1 : memcmp(*a, *b, static_cast<size_t>(x - *a));
    *a = x;
    *b = y;
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int naturalCompare(const char* a, const char* b) {
    while (*a && *b) {
        if (isDigit(*a) && isDigit(*b)) {
            // Equal values do not end the comparison, so "a01" and "a1" come out equal.
            if (int order = compareNumbers(&a, &b)) return order;
            continue;
        }
        int x = tolower(static_cast<uint8_t>(*a)), y = tolower(static_cast<uint8_t>(*b));
        if (x != y) return x < y ? -1 : 1;
        a++;
        b++;
    }
    return *a ? 1 : *b ? -1 : 0;
}

std::string webAddressText(uint32_t ip) { return dottedIp(ip).text; }

const char* webGameWord(uint8_t flags) { return GAME_TYPE_WORDS[gameType(flags)]; }

std::string webOriginText(const WEB_SNAPSHOT& snapshot, const WEB_ENTRY& entry) {
    if (entry.origin < 0) return "local";
    // An index beyond the copied peers has no host to show.
    if (entry.origin >= snapshot.peerCount) return "mirror";
    const char* host = snapshot.peers[entry.origin].host;
    return windows1252ToUtf8(host, strnlen(host, PEER_HOST_MAX));
}
