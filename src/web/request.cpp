// What the HTTP listener reads of a request itself: where its head ends,
// whether the head is one that RFC 9112 has a server refuse (forms the
// HTTP library would take, and read differently from a proxy in front:
// differing Content-Length values, whitespace before a colon, folded
// lines, HTTP/1.1 without one Host, framing it cannot tell), and whether
// Accept-Encoding asks for gzip. Pure functions of the bytes, fuzzed.
#include <strings.h>

#include <cstring>

#include "web/web.h"

namespace {

// A line of the head without its line ending (CR LF, or a bare LF).
struct HEAD_LINE {
    const char* start;
    const char* end;
};

bool isTokenChar(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// SP, HTAB, visible characters and obs-text: never CR, LF, NUL, DEL or
// another control character.
bool isFieldChar(uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool isHostChar(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && strchr("-._~%!$&'()*+,;=:[]", c) != nullptr);
}

bool takeLine(const char** at, const char* end, HEAD_LINE* line) {
    const char* feed = static_cast<const char*>(memchr(*at, '\n', static_cast<size_t>(end - *at)));
    if (!feed) return false;
    line->start = *at;
    line->end = feed > *at && feed[-1] == '\r' ? feed - 1 : feed;
    *at = feed + 1;
    return true;
}

// Empty lines before the request line are skipped, as RFC 9112 allows.
const char* skipEmptyLines(const char* at, const char* end) {
    for (;;) {
        if (at < end && *at == '\n') at++;
        else if (end - at >= 2 && at[0] == '\r' && at[1] == '\n') at += 2;
        else return at;
    }
}

bool nameIs(const HEAD_LINE& line, const char* colon, const char* name) {
    size_t length = strlen(name);
    return static_cast<size_t>(colon - line.start) == length && strncasecmp(line.start, name, length) == 0;
}

// How many name=value pieces a query or a Cookie value splits into at
// separator, as the library counts them: each costs it a record.
int countPieces(const char* at, const char* end, char separator) {
    int pieces = at < end;
    for (; at < end; at++) pieces += *at == separator;
    return pieces;
}

// method SP request-target SP HTTP/d.d; the minor version into *minor and
// the query's arguments into *arguments.
int checkRequestLine(const HEAD_LINE& line, int* minor, int* arguments) {
    const char* at = line.start;
    while (at < line.end && isTokenChar(static_cast<uint8_t>(*at))) at++;
    if (at == line.start || at == line.end || *at != ' ') return 400;
    const char* target = ++at;
    while (at < line.end && *at > ' ' && *at < 0x7F) at++;
    if (at == target || at == line.end || *at != ' ') return 400;
    const char* query = static_cast<const char*>(memchr(target, '?', static_cast<size_t>(at - target)));
    *arguments = query ? countPieces(query + 1, at, '&') : 0;
    // The library decodes %00 into the path and cuts it there, so
    // "/healthz%00.html" would be served as "/healthz".
    for (const char* c = target; c + 2 < (query ? query : at); c++)
        if (c[0] == '%' && c[1] == '0' && c[2] == '0') return 400;
    at++;
    if (line.end - at != 8 || memcmp(at, "HTTP/", 5) != 0 || at[5] < '0' || at[5] > '9' || at[6] != '.' ||
        at[7] < '0' || at[7] > '9')
        return 400;
    if (at[5] != '1') return 505;
    *minor = at[7] - '0';
    return 0;
}

// What the checks after the last header line need.
struct HEAD_FACTS {
    int fields = 0;  // header lines, cookies and query arguments
    int hosts = 0;
    bool hostValid = true;
    int lengths = 0;
    bool lengthsValid = true;
    const char* length = nullptr;  // the first Content-Length value
    size_t lengthSize = 0;
    bool transferEncoding = false;
    int codings = 0;
    bool lastChunked = false;
};

void noteCodings(const char* value, const char* end, HEAD_FACTS* facts) {
    facts->transferEncoding = true;
    for (const char* at = value; at < end;) {
        while (at < end && (*at == ' ' || *at == '\t' || *at == ',')) at++;
        if (at == end) break;
        const char* coding = at;
        while (at < end && isTokenChar(static_cast<uint8_t>(*at))) at++;
        facts->codings++;
        facts->lastChunked = at - coding == 7 && strncasecmp(coding, "chunked", 7) == 0;
        while (at < end && *at != ',') at++;  // parameters, never wanted
    }
}

void noteLength(const char* value, const char* end, HEAD_FACTS* facts) {
    size_t size = static_cast<size_t>(end - value);
    bool digits = size > 0 && size <= 18;
    for (const char* at = value; at < end; at++) digits = digits && *at >= '0' && *at <= '9';
    if (!digits) facts->lengthsValid = false;
    if (facts->lengths++ == 0) {
        facts->length = value;
        facts->lengthSize = size;
    } else if (size != facts->lengthSize || memcmp(value, facts->length, size) != 0) {
        facts->lengthsValid = false;
    }
}

// name ":" OWS value OWS, the name a token right up to the colon: a line
// that starts with whitespace (obs-fold) or has whitespace before its
// colon fails here.
bool checkHeaderLine(const HEAD_LINE& line, HEAD_FACTS* facts) {
    const char* colon = line.start;
    while (colon < line.end && isTokenChar(static_cast<uint8_t>(*colon))) colon++;
    if (colon == line.start || colon == line.end || *colon != ':') return false;
    const char* value = colon + 1;
    const char* end = line.end;
    for (const char* at = value; at < end; at++)
        if (!isFieldChar(static_cast<uint8_t>(*at))) return false;
    while (value < end && (*value == ' ' || *value == '\t')) value++;
    while (end > value && (end[-1] == ' ' || end[-1] == '\t')) end--;
    if (nameIs(line, colon, "Host")) {
        facts->hosts++;
        for (const char* at = value; at < end; at++) facts->hostValid = facts->hostValid && isHostChar(*at);
    } else if (nameIs(line, colon, "Content-Length")) {
        noteLength(value, end, facts);
    } else if (nameIs(line, colon, "Transfer-Encoding")) {
        noteCodings(value, end, facts);
    } else if (nameIs(line, colon, "Cookie")) {
        facts->fields += countPieces(value, end, ';');
    }
    facts->fields++;
    return true;
}

// The digits of a qvalue: a weight is above zero when any digit is not 0
// ("0", "0.000" refuse; "1", "0.5" accept). A weight that is no number
// refuses too.
bool weightAboveZero(const char* at, const char* end) {
    for (; at < end; at++)
        if (*at >= '1' && *at <= '9') return true;
    return false;
}

}  // namespace

size_t requestHeadEnd(const char* bytes, size_t size) {
    const char* end = bytes + size;
    const char* at = skipEmptyLines(bytes, end);
    while (at < end) {
        const char* feed = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
        if (!feed) return 0;
        at = feed + 1;
        if (at < end && *at == '\n') return static_cast<size_t>(at + 1 - bytes);
        if (end - at >= 2 && at[0] == '\r' && at[1] == '\n') return static_cast<size_t>(at + 2 - bytes);
    }
    return 0;
}

int checkRequestHead(const char* head, size_t size) {
    const char* end = head + size;
    const char* at = skipEmptyLines(head, end);
    HEAD_LINE line;
    int minor = 0;
    HEAD_FACTS facts;
    if (!takeLine(&at, end, &line)) return 400;
    if (int status = checkRequestLine(line, &minor, &facts.fields)) return status;
    // Each field costs the library a record in its pool beside its bytes;
    // past its pool it answers without the headers every answer has, or
    // not at all.
    if (facts.fields > WEB_MAX_HEAD_FIELDS) return 414;
    while (takeLine(&at, end, &line) && line.start != line.end) {
        if (!checkHeaderLine(line, &facts)) return 400;
        if (facts.fields > WEB_MAX_HEAD_FIELDS) return 431;
    }
    if (facts.hosts > 1 || (minor >= 1 && facts.hosts == 0) || !facts.hostValid) return 400;
    if (facts.lengths > 0 && !facts.lengthsValid) return 400;
    if (facts.transferEncoding) {
        // A body whose end cannot be told for sure: the framing a proxy
        // and this listener could read differently.
        if (minor == 0 || facts.lengths > 0 || !facts.lastChunked) return 400;
        if (facts.codings != 1) return 501;
    }
    return 0;
}

void readRevalidation(const char* head, size_t size, WEB_REVALIDATION* asked) {
    *asked = WEB_REVALIDATION{};
    const char* end = head + size;
    const char* at = skipEmptyLines(head, end);
    HEAD_LINE line;
    if (!takeLine(&at, end, &line)) return;
    const char* space = static_cast<const char*>(memchr(line.start, ' ', static_cast<size_t>(line.end - line.start)));
    if (!space) return;
    size_t method = static_cast<size_t>(space - line.start);
    asked->head = method == 4 && memcmp(line.start, "HEAD", 4) == 0;
    asked->getOrHead = asked->head || (method == 3 && memcmp(line.start, "GET", 3) == 0);
    const char* target = space + 1;
    const char* targetEnd = static_cast<const char*>(memchr(target, ' ', static_cast<size_t>(line.end - target)));
    if (!targetEnd) return;
    asked->target.assign(target, targetEnd);
    bool encodingSeen = false;
    while (takeLine(&at, end, &line) && line.start != line.end) {
        const char* colon = static_cast<const char*>(memchr(line.start, ':', static_cast<size_t>(line.end - line.start)));
        if (!colon) continue;
        const char* value = colon + 1;
        const char* valueEnd = line.end;
        while (value < valueEnd && (*value == ' ' || *value == '\t')) value++;
        while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) valueEnd--;
        if (nameIs(line, colon, "If-None-Match")) {
            if (!asked->ifNoneMatch.empty()) asked->ifNoneMatch += ", ";
            asked->ifNoneMatch.append(value, valueEnd);
        } else if (nameIs(line, colon, "Accept-Encoding") && !encodingSeen) {
            encodingSeen = true;
            asked->gzip = acceptsGzipHeader(std::string(value, valueEnd).c_str());
        }
    }
}

bool acceptsGzipHeader(const char* header) {
    const char* at = header;
    while (*at) {
        while (*at == ' ' || *at == '\t' || *at == ',') at++;
        const char* coding = at;
        while (isTokenChar(static_cast<uint8_t>(*at))) at++;
        bool gzip = at - coding == 4 && strncasecmp(coding, "gzip", 4) == 0;
        bool accepted = true;
        for (;;) {
            while (*at == ' ' || *at == '\t') at++;
            if (*at != ';') break;
            at++;
            while (*at == ' ' || *at == '\t') at++;
            const char* name = at;
            while (isTokenChar(static_cast<uint8_t>(*at))) at++;
            bool weight = at - name == 1 && (*name == 'q' || *name == 'Q');
            if (*at != '=') continue;
            const char* value = ++at;
            while (*at && *at != ',' && *at != ';' && *at != ' ' && *at != '\t') at++;
            if (weight) accepted = weightAboveZero(value, at);
        }
        if (gzip) return accepted;
        while (*at && *at != ',') at++;
    }
    return false;
}
