// What the HTTP listener reads of a request itself: where the head ends,
// which heads it refuses and with what, and Accept-Encoding.
#include <gtest/gtest.h>

#include <string>

#include "web/web.h"

// Feeds literal request heads straight to the parsing functions and compares the results with
// tables of expected values. Finding the end of the head comes first, because the status check is
// given the length that search returns; the gzip and revalidation tests call their functions
// directly. Every test walks its table in one loop, so a new case is a new row. This shared text
// stops after the Host line, without the empty line that ends a head, so rows can append fields
// before closing it with one more CRLF.
static const std::string GET = "GET /servers.json HTTP/1.1\r\nHost: list.test\r\n";

// Lines may end in CRLF or a bare LF, even mixed within one head, and a line counts as empty only
// if nothing stands before its ending.
TEST(RequestHead, EndsAtTheFirstEmptyLine) {
    struct END_CASE {
        std::string bytes;
        // Offset just past the empty line, counted from the start of the buffer; 0 means the head
        // is not complete yet. For "GET / HTTP/1.0\n\n" that is 14 characters plus two line feeds,
        // 16. Empty lines in front are counted too: 3 bytes, 14 and 4 make 21.
        size_t end;
    };
    const END_CASE cases[] = {
        {GET + "\r\n", GET.size() + 2},
        {GET + "\r\nGET / HTTP/1.1\r\n\r\n", GET.size() + 2},  // a pipelined request is not this head's
        {GET + "\r\nbody", GET.size() + 2},
        {"GET / HTTP/1.0\n\n", 16},
        {"GET / HTTP/1.0\r\nA: b\n\r\n", 23},
        {"\r\n\nGET / HTTP/1.0\r\n\r\n", 21},  // empty lines before the request line
        {GET, 0},
        {GET + "\r", 0},
        {"\r\n\r\n\r\n", 0},  // only empty lines: the request line is still to come
        {"GET / HTTP/1.1\r\nHost: a\r\n \r\n", 0},  // a line of one space is no empty line
        {"", 0},
    };
    for (const END_CASE& c : cases) {
        // The expectation below is one source line for all rows, so the trace is what tells which
        // row failed.
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(requestHeadEnd(c.bytes.data(), c.bytes.size()), c.end);
    }
}

TEST(RequestHead, RefusesWhatRfc9112Refuses) {
    struct HEAD_CASE {
        const char* what;
        std::string head;
        // The HTTP status to refuse with, or 0 if the head is accepted.
        int status;
    };
    // Fields: GET's Host and these header lines, cookies or query arguments.
    auto lines = [](int count) {
        // Gives exactly count header lines, with distinct names so that no row depends on how
        // repeated fields are treated.
        std::string text;
        for (int i = 0; i < count; i++) text += "X-" + std::to_string(i) + ": v\r\n";
        return text;
    };
    auto cookies = [](int count) {
        // One header line however many cookies it holds. The first is written before the loop, so
        // a count below 1 still gives one cookie.
        std::string text = "Cookie: c0=1";
        for (int i = 1; i < count; i++) text += "; c" + std::to_string(i) + "=1";
        return text + "\r\n";
    };
    auto query = [](int count) {
        // Brings its own request line and Host, so it replaces GET in a row instead of following
        // it. As with cookies, the least it gives is one argument.
        std::string text = "GET /servers.json?a0=1";
        for (int i = 1; i < count; i++) text += "&a" + std::to_string(i) + "=1";
        return text + " HTTP/1.1\r\nHost: x\r\n";
    };
    // Header lines, cookies and query arguments draw on one budget, and Host already takes one. A
    // Cookie line costs one besides its cookies: Host, the line and most - 2 cookies make exactly
    // most, and one more cookie gives 431. The mixed row has 1 + 2 * (most / 2) fields, which is
    // one too many only while most is even. Arguments that exceed the limit by themselves give 414
    // instead.
    const int most = WEB_MAX_HEAD_FIELDS;
    // Accepted heads come first, then the refusals. The row with a NUL in a value passes its
    // length, 12, because a string built from the bare literal would end at the NUL. The 19-digit
    // Content-Length would fit in 64 bits and is refused all the same. For Transfer-Encoding the
    // last coding decides: chunked at the end after another coding gives 501, anything else at the
    // end gives 400.
    const HEAD_CASE cases[] = {
        {"a plain GET", GET + "\r\n", 0},
        {"a NUL decoded into the path", "GET /healthz%00.html HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"a NUL past the path's end", "GET /servers.json%00zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"a NUL in the query, not the path", "GET /servers.json?a=%00 HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"the absolute form", "GET http://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"HEAD with the usual headers",
         "HEAD / HTTP/1.1\r\nHost: list.test:10058\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
         "Accept-Encoding: gzip, deflate\r\n\r\n",
         0},
        {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", 0},
        {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
        {"a Host in brackets", "GET / HTTP/1.1\r\nHost: [::1]:10058\r\n\r\n", 0},
        {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 0},
        {"empty lines first", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"whitespace around a value", GET + "Accept:  \t*/* \t\r\n\r\n", 0},
        {"obs-text in a value", GET + "X-Name: caf\xE9\r\n\r\n", 0},
        {"the same Content-Length twice", GET + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", 0},
        {"a chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", 0},
        {"an unknown method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"a later minor version", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 0},
        {"as many header lines as allowed", GET + lines(most - 1) + "\r\n", 0},
        {"as many cookies as allowed", GET + cookies(most - 2) + "\r\n", 0},
        {"as many query arguments as allowed", query(most - 1) + "\r\n", 0},

        {"differing Content-Length values", GET + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"Content-Length as a list", GET + "Content-Length: 1, 1\r\n\r\n", 400},
        {"Content-Length not a number", GET + "Content-Length: -1\r\n\r\n", 400},
        {"Content-Length too long", GET + "Content-Length: 1234567890123456789\r\n\r\n", 400},
        {"a space before the colon", GET + "Transfer-Encoding : chunked\r\n\r\n", 400},
        {"a tab before the colon", GET + "X-A\t: b\r\n\r\n", 400},
        {"a folded line (space)", GET + "X-A: b\r\n c\r\n\r\n", 400},
        {"a folded line (tab)", GET + "X-A: b\r\n\tc\r\n\r\n", 400},
        {"whitespace before the first header", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
        {"two Host lines", GET + "Host: other.test\r\n\r\n", 400},
        {"a Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"a header without a colon", GET + "Bogus\r\n\r\n", 400},
        {"a header without a name", GET + ": value\r\n\r\n", 400},
        {"a NUL in a value", GET + std::string("X-A: a\0b\r\n\r\n", 12), 400},
        {"a bare CR in a value", GET + "X-A: a\rb\r\n\r\n", 400},
        {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"no version", "GET /\r\nHost: x\r\n\r\n", 400},
        {"a malformed version", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", 400},
        {"a lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        {"a byte above 0x7E in the target", "GET /caf\xE9 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"chunked, then another coding", GET + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"a coding that is not chunked", GET + "Transfer-Encoding: gzip\r\n\r\n", 400},
        {"Transfer-Encoding with Content-Length", GET + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         400},
        {"Transfer-Encoding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"another coding before chunked", GET + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"another coding on a line of its own",
         GET + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"one header line too many", GET + lines(most) + "\r\n", 431},
        {"one cookie too many", GET + cookies(most - 1) + "\r\n", 431},
        {"arguments and header lines past the budget together", query(most / 2) + lines(most / 2) + "\r\n", 431},
        {"one query argument too many", query(most + 1) + "\r\n", 414},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
    };
    for (const HEAD_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        size_t end = requestHeadEnd(c.head.data(), c.head.size());
        // Each row must be one whole head with nothing after it. A mistyped row stops the test
        // here, before a length of 0 or a partial head reaches the check and gives a misleading
        // status.
        ASSERT_EQ(end, c.head.size());
        EXPECT_EQ(checkRequestHead(c.head.data(), end), c.status);
    }
}

// Only whether gzip is acceptable matters, not whether it is preferred: br;q=1.0 beside
// gzip;q=0.001 still gives true. A weight that is zero, empty or not a number gives false, other
// parameters are skipped, and the coding must match as a whole word.
TEST(RequestHead, AcceptEncodingWeightsInAnyCase) {
    struct GZIP_CASE {
        const char* header;
        bool gzip;
    };
    const GZIP_CASE cases[] = {
        {"gzip", true},
        {"GZip", true},
        {"deflate, gzip;q=0.5", true},
        {"gzip ; q=1.000", true},
        {"br;q=1.0, gzip;q=0.001, *;q=0", true},
        {"gzip;level=9;q=0.8", true},
        {"gzip;q=0", false},
        {"gzip;Q=0", false},
        {"gzip; Q=0.000", false},
        {"GZIP;q=0, deflate", false},
        {"gzip;q=", false},
        {"gzip;q=nan", false},
        {"gzip;q=0, gzip", false},  // the first word on gzip counts
        {"identity;q=0.5, gzip;xq=0", true},  // xq is no weight
        {"x-gzipped", false},
        {"gzipped, br", false},
        {"br", false},
        {"", false},
    };
    for (const GZIP_CASE& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(acceptsGzipHeader(c.header), c.gzip);
    }
}

TEST(RequestHead, ReadsWhatARevalidationNeeds) {
    struct REVALIDATION_CASE {
        const char* what;
        std::string head;
        bool getOrHead;
        const char* target;
        bool gzip;
        // Several If-None-Match lines are expected as one list joined by a comma and a space, with
        // the whitespace around each value removed; without such a line it is empty.
        const char* ifNoneMatch;
    };
    // Field names match in any case. The POST row still expects its target and tags to be read;
    // only getOrHead tells it apart.
    const REVALIDATION_CASE cases[] = {
        {"a plain revalidation", "GET /servers.json HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"d1\"\r\n\r\n", true,
         "/servers.json", false, "\"d1\""},
        {"HEAD, gzip, tags on two lines",
         "HEAD /status.json?history=0 HTTP/1.1\r\nhost: x\r\naccept-encoding: gzip\r\n"
         "if-none-match: \"a\"\r\nIf-None-Match:  W/\"b\" \r\n\r\n",
         true, "/status.json?history=0", true, "\"a\", W/\"b\""},
        {"the first Accept-Encoding counts, as the library reads it",
         "GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\nAccept-Encoding: gzip\r\n\r\n", true, "/",
         false, ""},
        {"another method", "POST /servers.json HTTP/1.1\r\nHost: x\r\nIf-None-Match: *\r\n\r\n", false,
         "/servers.json", false, "*"},
    };
    for (const REVALIDATION_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that values read for one row cannot satisfy the next.
        WEB_REVALIDATION asked;
        readRevalidation(c.head.data(), c.head.size(), &asked);
        EXPECT_EQ(asked.getOrHead, c.getOrHead);
        EXPECT_EQ(asked.target, c.target);
        EXPECT_EQ(asked.gzip, c.gzip);
        EXPECT_EQ(asked.ifNoneMatch, c.ifNoneMatch);
    }
}
