// The HTTP listener over real loopback sockets, serving snapshots made by
// hand: routes, methods, headers, compression, the limits, and a snapshot
// replaced while a slow client still reads a body made from the old one.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/qrtest.h"
#include "web/web.h"
#include "web/web_fixture.h"

using nlohmann::json;

// Runs the web server inside the test process and checks its replies as a client sees them, over
// real sockets. What it serves comes from two pieces of process-wide state: the published snapshot
// and the time of the last main loop tick. The fixture sets both before it starts the server, and
// a test that needs other state replaces them through the same calls and then sends its next
// request. Each test therefore depends on the order publish or note first, request second, and on
// the teardown clearing the snapshot for the next test.
static const std::string WEB_IP = "127.0.7.1";

// Starts a fresh server for each test with a directory of two entries and one peer, which is where
// the "2 servers in list" of the route table comes from.
class WebServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto snapshot = makeSnapshot();
        addEntry(snapshot.get(), "Arena");
        // The angle brackets make the two output forms differ: the page has to show them as &lt;
        // and &gt;, while the JSON carries them as they are.
        addEntry(snapshot.get(), "<Mirror>", 0x01020305, 7001, 0);
        addPeer(snapshot.get(), "peer.test", true, 60);
        publishWebSnapshot(snapshot);
        // Without a recent tick /healthz answers 503, so the tests that expect 200 from it rely on
        // this call.
        noteWebTick(monotonicMs());
        char error[128] = "";
        ASSERT_TRUE(startWebServer(0x7F000701, 0, error, sizeof error)) << error;
        port = webServerPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        stopWebServer();
        // The snapshot outlives the server that served it, so it is withdrawn by hand.
        publishWebSnapshot(nullptr);
    }
    uint16_t port = 0;
};

TEST_F(WebServer, ServesEachPathWithItsType) {
    struct ROUTE_CASE {
        const char* path;
        int status;
        const char* type;
        const char* contains;
    };
    // The query does not take part in choosing the route, but a trailing slash does:
    // "/servers.json/" is another path and gets 404. The metrics text stops after the space before
    // the value, so this row checks that the peer has a line and not what its figure is.
    const ROUTE_CASE cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<span class=\"name\">&lt;Mirror&gt;</span>"},
        {"/servers.json", 200, "application/json", "\"name\":\"<Mirror>\""},
        {"/status.json", 200, "application/json", "\"host\":\"peer.test\""},
        {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "qrserve_peer_up{peer=\"peer.test\"} "},
        {"/healthz", 200, "text/plain; charset=utf-8", "ok: 2 servers in list\n"},
        {"/nope", 404, "text/plain; charset=utf-8", "Not found"},
        {"/servers.json/", 404, "text/plain; charset=utf-8", "Not found"},
        {"/?x=1", 200, "text/html; charset=utf-8", "<!DOCTYPE html>"},
        {"/?page=2", 200, "text/html; charset=utf-8", "<!DOCTYPE html>"},
        {"/status.json?history=0", 200, "application/json", "\"host\":\"peer.test\""},
        {"/servers.json?since=0", 200, "application/json", "\"since\":0"},
    };
    for (const ROUTE_CASE& c : cases) {
        SCOPED_TRACE(c.path);
        HTTP_REPLY reply = httpGet(WEB_IP, port, c.path);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(headerValue(reply, "content-type"), c.type);
        EXPECT_EQ(headerValue(reply, "x-content-type-options"), "nosniff");
        EXPECT_EQ(headerValue(reply, "connection"), "close");
        EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body.substr(0, 200);
    }
    HTTP_REPLY page = httpGet(WEB_IP, port, "/");
    EXPECT_NE(headerValue(page, "content-security-policy").find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(headerValue(page, "x-content-type-options"), "nosniff");
    // Pages of other origins may read the JSON, but the HTML page gives them no such leave.
    EXPECT_EQ(headerValue(page, "access-control-allow-origin"), "(missing)");
    EXPECT_EQ(headerValue(httpGet(WEB_IP, port, "/servers.json"), "access-control-allow-origin"), "*");
}

TEST_F(WebServer, OnlyGetAndHead) {
    HTTP_REPLY head = httpExchange(WEB_IP, port, "HEAD /servers.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD has to announce the length that a GET would send. Neither request asks for gzip and the
    // snapshot stays the same between them, so the two lengths can be compared.
    EXPECT_EQ(headerValue(head, "content-length"), std::to_string(httpGet(WEB_IP, port, "/servers.json").body.size()));
    // BREW stands for a method that HTTP itself does not define; it gets the same 405 as the known
    // ones, with the Allow header that names what is accepted.
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
        SCOPED_TRACE(method);
        // The five bytes of "hello" match the Content-Length, so the request is complete and well
        // formed, and the method is the only reason to refuse it.
        HTTP_REPLY reply = httpExchange(WEB_IP, port,
                                        std::string(method) + " / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                                              "Connection: close\r\n\r\nhello");
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(headerValue(reply, "allow"), "GET, HEAD");
        EXPECT_EQ(headerValue(reply, "x-content-type-options"), "nosniff");
    }
}

TEST_F(WebServer, GzipWhenAsked) {
    HTTP_REPLY plain = httpGet(WEB_IP, port, "/servers.json");
    struct GZIP_CASE {
        const char* header;
        bool gzip;
    };
    // A weight of 0 means that the client refuses the coding. Coding and parameter names are
    // compared without regard to case, so "GZIP" counts and ";Q=0" refuses. "x-gzipped" contains
    // the letters gzip but is another name, so a plain substring search would fail that row.
    const GZIP_CASE cases[] = {
        {"Accept-Encoding: gzip\r\n", true},           {"Accept-Encoding: deflate, gzip;q=0.5\r\n", true},
        {"Accept-Encoding: gzip;q=0\r\n", false},      {"Accept-Encoding: br\r\n", false},
        {"Accept-Encoding: gzip;Q=0\r\n", false},      {"Accept-Encoding: GZIP\r\n", true},
        {"Accept-Encoding: x-gzipped\r\n", false},     {"", false},
    };
    for (const GZIP_CASE& c : cases) {
        SCOPED_TRACE(c.header);
        HTTP_REPLY reply = httpGet(WEB_IP, port, "/servers.json", c.header);
        ASSERT_EQ(reply.status, 200);
        // Expected on uncompressed replies too: a shared cache must know that the body depends on
        // this request header, or it could hand a gzip body to a client that cannot read it.
        EXPECT_EQ(headerValue(reply, "vary"), "Accept-Encoding");
        if (c.gzip) {
            EXPECT_EQ(headerValue(reply, "content-encoding"), "gzip");
            EXPECT_EQ(gunzip(reply.body), plain.body);
        } else {
            EXPECT_EQ(headerValue(reply, "content-encoding"), "(missing)");
            EXPECT_EQ(reply.body, plain.body);
        }
    }
}

TEST_F(WebServer, HealthFollowsTheTickAndTheListeners) {
    // Two seconds beyond the limit, so the tick is stale however quickly the request is answered.
    noteWebTick(monotonicMs() - WEB_TICK_STALE_MS - 2000);
    HTTP_REPLY stuck = httpGet(WEB_IP, port, "/healthz");
    EXPECT_EQ(stuck.status, 503);
    // Only the text up to the first digit of the age is compared, because the later digits depend
    // on timing.
    EXPECT_EQ(stuck.body.rfind("main loop stuck: last tick 1", 0), 0u) << stuck.body;
    EXPECT_EQ(headerValue(stuck, "x-content-type-options"), "nosniff");
    // The tick is made fresh again first, so the next 503 can come only from the closed listeners.
    noteWebTick(monotonicMs());
    auto closed = makeSnapshot();
    closed->listenersOpen = false;
    publishWebSnapshot(closed);
    HTTP_REPLY reply = httpGet(WEB_IP, port, "/healthz");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "listeners closed\n");
    // With no snapshot published there is nothing to render, and even the page answers 503.
    publishWebSnapshot(nullptr);
    HTTP_REPLY starting = httpGet(WEB_IP, port, "/");
    EXPECT_EQ(starting.status, 503);
    EXPECT_EQ(headerValue(starting, "x-content-type-options"), "nosniff");
}

TEST_F(WebServer, OversizedRequestIsRefused) {
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(WEB_HEAD_BYTES * 2, 'a') +
                          "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(httpExchange(WEB_IP, port, request).status, 431);
    // A line that long is a target too long; its answer arrives whole,
    // though the client was still sending when it went out.
    std::string longLine = "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    HTTP_REPLY reply = httpExchange(WEB_IP, port, longLine);
    EXPECT_EQ(reply.status, 414);
    EXPECT_EQ(reply.body, "URI Too Long\n");
    // An ordinary request afterwards shows that the refusals did not stop the server.
    EXPECT_EQ(httpGet(WEB_IP, port, "/healthz").status, 200);
}

// For each path and encoding, fetches once to learn the tag and then asks again with that tag. The
// encoding header goes along with every repeat, because the tag belongs to one encoded form and
// would not match the other.
TEST_F(WebServer, JsonCarriesAValidatorAndAnswers304) {
    struct TAG_CASE {
        const char* path;
        const char* encoding;
    };
    const TAG_CASE cases[] = {
        {"/servers.json", ""}, {"/servers.json", "Accept-Encoding: gzip\r\n"},
        {"/status.json", ""},  {"/status.json?history=0", "Accept-Encoding: gzip\r\n"},
    };
    for (const TAG_CASE& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.encoding);
        HTTP_REPLY first = httpGet(WEB_IP, port, c.path, c.encoding);
        std::string tag = headerValue(first, "etag");
        ASSERT_EQ(first.status, 200);
        // A strong tag starts with the quote, a weak one with W/. The "(missing)" that headerValue
        // gives for an absent header fails here as well.
        ASSERT_EQ(tag.front(), '"');
        HTTP_REPLY again = httpGet(WEB_IP, port, c.path, std::string(c.encoding) + "If-None-Match: " + tag + "\r\n");
        EXPECT_EQ(again.status, 304);
        EXPECT_EQ(again.body, "");
        EXPECT_EQ(headerValue(again, "etag"), tag);
        // If-None-Match may hold a list and is compared weakly, so the tag matches in second place
        // and with W/ in front of it. A star matches whatever the server currently has.
        for (const std::string& held : {"\"other\", W/" + tag, std::string("*")})
            EXPECT_EQ(httpGet(WEB_IP, port, c.path, std::string(c.encoding) + "If-None-Match: " + held + "\r\n").status,
                      304)
                << held;
        EXPECT_EQ(httpGet(WEB_IP, port, c.path, std::string(c.encoding) + "If-None-Match: \"other\"\r\n").status, 200);
        // The absolute form is answered by the library, the same way.
        HTTP_REPLY absolute = httpExchange(WEB_IP, port, std::string("GET http://list.test") + c.path +
                                                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                                             c.encoding + "If-None-Match: " + tag + "\r\n\r\n");
        EXPECT_EQ(absolute.status, 304);
        EXPECT_EQ(headerValue(absolute, "etag"), tag);
    }
    // A tag of the other representation is no match: gzip's for a plain reply.
    std::string zipped = headerValue(httpGet(WEB_IP, port, "/servers.json", "Accept-Encoding: gzip\r\n"), "etag");
    // The request leaves out Accept-Encoding, so the reply would be the plain form and has to be
    // sent in full.
    EXPECT_EQ(httpGet(WEB_IP, port, "/servers.json", "If-None-Match: " + zipped + "\r\n").status, 200);
    // The plain and the gzip form are two representations, with two tags.
    EXPECT_NE(headerValue(httpGet(WEB_IP, port, "/servers.json"), "etag"),
              headerValue(httpGet(WEB_IP, port, "/servers.json", "Accept-Encoding: gzip\r\n"), "etag"));
    // A new snapshot of the same directory keeps the directory's tag and
    // its body; the status, whose figures moved on, gets a new one.
    std::string serversTag = headerValue(httpGet(WEB_IP, port, "/servers.json"), "etag");
    std::string statusTag = headerValue(httpGet(WEB_IP, port, "/status.json"), "etag");
    WEB_SERVICE service{"list.test", 0x7F000701, true};
    // The first built snapshot comes from the service's state and not from the fixture's two
    // entries, so its directory tag differs from serversTag. The second build sees the same
    // directory and has to arrive at the same tag, which lets clients keep their copy from one
    // snapshot to the next.
    publishWebSnapshot(buildWebSnapshot(service));
    std::string builtTag = headerValue(httpGet(WEB_IP, port, "/servers.json"), "etag");
    publishWebSnapshot(buildWebSnapshot(service));
    EXPECT_EQ(headerValue(httpGet(WEB_IP, port, "/servers.json"), "etag"), builtTag);
    EXPECT_NE(builtTag, serversTag);
    EXPECT_NE(headerValue(httpGet(WEB_IP, port, "/status.json"), "etag"), statusTag);
}

TEST_F(WebServer, PathsAreReadAsRfc9112Has) {
    struct PATH_CASE {
        const char* target;
        int status;
    };
    // The %00 rows must be refused whole: text cut at the decoded zero byte would turn
    // "/healthz%00.html" into the valid "/healthz". In the absolute form the scheme may be in
    // capitals, a missing path means "/", and the host named in the target need not equal the Host
    // header, which is "x" in every row.
    const PATH_CASE cases[] = {
        {"/healthz%00.html", 400},
        {"/servers.json%00zz", 400},
        {"http://127.0.7.1/healthz", 200},
        {"HTTP://list.test/servers.json?since=0", 200},
        {"http://list.test", 200},
        {"http://list.test/nope", 404},
    };
    for (const PATH_CASE& c : cases) {
        SCOPED_TRACE(c.target);
        HTTP_REPLY reply = httpExchange(
            WEB_IP, port, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.status, c.status);
    }
}

TEST_F(WebServer, ConnectionsPerAddressAreLimited) {
    std::vector<int> held;
    for (unsigned i = 0; i < WEB_MAX_PER_ADDRESS; i++) {
        int fd = connectFrom("127.0.7.2", WEB_IP, port);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    // Each of those is accepted and kept; one more from the same address is
    // closed at once, while another address is still served.
    ASSERT_TRUE(waitUntil([&] {
        int fd = connectFrom("127.0.7.2", WEB_IP, port);
        std::string got = readAll(fd, 300);
        close(fd);
        return got.empty();
    }));
    int other = connectFrom("127.0.7.3", WEB_IP, port);
    sendAll(other, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(readAll(other).rfind("HTTP/1.1 200", 0), 0u);
    close(other);
    // The held connections stay open until here, so the first address is still at its limit while
    // the other one is served.
    for (int fd : held) close(fd);
}

TEST_F(WebServer, SlowReaderKeepsItsSnapshot) {
    auto big = makeSnapshot();
    // Fills the directory to its maximum, with a different address for each entry, to get a body
    // too large to leave the server at once.
    for (int i = 0; i < MAX_SERVERS; i++) addEntry(big.get(), everyByteName(i), 0x01000000 + i, 7000);
    publishWebSnapshot(big);
    // The test gives up its own pointer. If it kept one, the old snapshot would stay alive anyway
    // and the test could not show that the server holds on to what it is sending.
    big.reset();
    // From an address of its own: the one request at a time of the address
    // that fetches the newer snapshot below stays free.
    int fd = connectWithin("127.0.7.5", WEB_IP, port, 5000);
    // Small enough that most of the body waits in the server, large enough
    // (above the loopback segment size) that TCP keeps the window moving.
    int small = 128 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendAll(fd, "GET /servers.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The first 1000 bytes prove that the reply was begun from the old snapshot before the new one
    // is published.
    std::string start = readExactly(fd, 1000);
    ASSERT_EQ(start.size(), 1000u);
    // The newer snapshot drops the last share the main side had of the old one.
    publishWebSnapshot(makeSnapshot());
    // A count of 0 shows that the new snapshot is already being served while the first reply is
    // still under way.
    EXPECT_EQ(json::parse(httpGet(WEB_IP, port, "/servers.json").body)["count"], 0);
    // The bytes read earlier are put back in front, so that the head and the body form one text;
    // the body starts 4 bytes after the start of the blank line's "\r\n\r\n".
    std::string raw = start + readAll(fd, 10000);
    close(fd);
    // With exceptions turned off, a body that was cut short gives a discarded value, which fails
    // the next assertion instead of throwing.
    json document = json::parse(raw.substr(raw.find("\r\n\r\n") + 4), nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    EXPECT_EQ(document["count"], MAX_SERVERS);
}

TEST_F(WebServer, StopClosesEverything) {
    // This connection never sends a request, so the stop has to close it without waiting for one.
    int idle = connectTo(WEB_IP, port);
    ASSERT_GE(idle, 0);
    stopWebServer();
    EXPECT_FALSE(webServerRunning());
    EXPECT_EQ(readAll(idle, 2000), "");
    close(idle);
    EXPECT_LT(connectTo(WEB_IP, port, 500), 0);
    char error[128] = "";
    // Starts again on the very port just given up, which must work at once although connections on
    // it have only now been closed.
    ASSERT_TRUE(startWebServer(0x7F000701, port, error, sizeof error)) << error;
    // Nothing is published again before this request: the snapshot and the tick from SetUp outlast
    // a stop of the server.
    EXPECT_EQ(httpGet(WEB_IP, port, "/healthz").status, 200);
}

TEST_F(WebServer, PortInUseIsReported) {
    uint16_t taken = 0;
    // Port 0 takes a free port and stores its number in taken, so the test does not depend on a
    // fixed port being unused.
    int holder = holdPort("127.0.7.4", 0, &taken);
    ASSERT_GE(holder, 0);
    char error[128] = "";
    // The fixture's own server is running when this is called. Afterwards none is, so a failed
    // start leaves no server behind, not even the earlier one.
    EXPECT_FALSE(startWebServer(0x7F000704, taken, error, sizeof error));
    EXPECT_STREQ(error, "Address already in use");
    EXPECT_FALSE(webServerRunning());
    close(holder);
}
