// The HTTP listener: libmicrohttpd with one internal thread (epoll), fed
// by the gate (gate.cpp), which accepts on a socket of our own (so a bind
// failure can be told precisely) and hands over only connections whose
// request head is in and may be served. Limits keep hostile clients in
// check: connections in all and per address and a head deadline (the
// gate's), requests served at once per address, an idle time-out and a
// per-connection memory pool. Requests are answered from the newest
// snapshot only; each response holds a share of its snapshot until it is
// sent, and closes its connection, so that every request meets the gate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/web.h"
#include "web/web_internal.h"

struct WEB_ROUTE {
    const char* path;
    WEB_BODY_KIND kind;
    const char* contentType;
};

static constexpr WEB_ROUTE WEB_ROUTES[] = {
    {"/", WEB_BODY_PAGE, "text/html; charset=utf-8"},
    {"/servers.json", WEB_BODY_SERVERS, "application/json"},
    {"/status.json", WEB_BODY_STATUS, "application/json"},
    {"/metrics", WEB_BODY_METRICS, "text/plain; version=0.0.4; charset=utf-8"},
};
// Bodies made for one request from the query: their text and its type.
struct WEB_MADE {
    std::string text;
    const char* contentType;
};

static constexpr const char* HEALTH_PATH = "/healthz";
// Plain bodies from this size on are sent from a memory file with sendfile.
static constexpr size_t WEB_SENDFILE_BYTES = 64 * 1024;
static constexpr const char* PAGE_POLICY =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

static MHD_Daemon* webDaemon = nullptr;
static int webSocket = -1;
static uint16_t webPort = 0;

// The library's pool per connection. It keeps half of it for the head and
// the rest for its records of the header lines and the response's: 32 KiB
// holds the largest head the gate lets through. It takes a pool up to 32
// KiB from malloc; a larger one it maps and unmaps for every connection,
// which costs half the requests a second.
static constexpr size_t WEB_POOL_BYTES = 32 * 1024;

// A share of the snapshot that a response's body lives in.
static void releaseShare(void* share) { delete static_cast<std::shared_ptr<const WEB_SNAPSHOT>*>(share); }

static bool acceptsGzip(MHD_Connection* connection) {
    const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    return header && acceptsGzipHeader(header);
}

// The header lines of every response.
static void addCommonHeaders(MHD_Response* response) {
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
}

static MHD_Result queueText(MHD_Connection* connection, unsigned status, const std::string& text,
                            const char* allow = nullptr) {
    MHD_Response* response =
        MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    addCommonHeaders(response);
    if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

static void addBodyHeaders(MHD_Response* response, const char* contentType, WEB_BODY_KIND kind, bool gzip) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    addCommonHeaders(response);
    if (gzip) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    if (kind == WEB_BODY_PAGE) MHD_add_response_header(response, "Content-Security-Policy", PAGE_POLICY);
    // The JSON is public anyway; other sites' pages may read it.
    if (kind == WEB_BODY_SERVERS || kind == WEB_BODY_STATUS || kind == WEB_BODY_FIGURES)
        MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
}

// 304 with the tag when the client holds what the body would be.
static bool answeredUnchanged(MHD_Connection* connection, const std::string& tag, WEB_BODY_KIND kind,
                              MHD_Result* queued) {
    const char* held = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
    if (!held || !etagMatches(held, tag)) return false;
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!response) {
        *queued = MHD_NO;
        return true;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    if (kind != WEB_BODY_PAGE) MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
    addCommonHeaders(response);
    *queued = MHD_queue_response(connection, MHD_HTTP_NOT_MODIFIED, response);
    MHD_destroy_response(response);
    return true;
}

// A body made for this request, compressed when asked and worth it.
static MHD_Result queueMade(MHD_Connection* connection, WEB_BODY_KIND kind, WEB_MADE made, bool gzip) {
    MHD_Response* response = MHD_create_response_from_buffer(made.text.size(), made.text.data(), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    addBodyHeaders(response, made.contentType, kind, gzip);
    MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

static MHD_Result queueBody(MHD_Connection* connection, const WEB_ROUTE& route,
                            const std::shared_ptr<const WEB_SNAPSHOT>& snapshot) {
    bool gzip = acceptsGzip(connection);
    MHD_Result unchanged = MHD_YES;
    std::string tag = webBodyTag(*snapshot, route.kind, gzip);
    if (answeredUnchanged(connection, tag, route.kind, &unchanged)) return unchanged;
    const std::string* body = gzip ? &webBody(*snapshot, route.kind, true) : nullptr;
    if (!body || body->empty()) {
        gzip = false;
        body = &webBody(*snapshot, route.kind, false);
        tag = webBodyTag(*snapshot, route.kind, false);
    }
    MHD_Response* response = nullptr;
    int file = !gzip && body->size() >= WEB_SENDFILE_BYTES ? webBodyFile(*snapshot, route.kind) : -1;
    int copy = file >= 0 ? fcntl(file, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy >= 0) {
        // The library closes its copy of the file when the response is done.
        response = MHD_create_response_from_fd_at_offset64(body->size(), copy, 0);
        if (!response) close(copy);
    } else {
        auto* share = new std::shared_ptr<const WEB_SNAPSHOT>(snapshot);
        response = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), const_cast<char*>(body->data()),
                                                                          releaseShare, share);
        if (!response) releaseShare(share);
    }
    if (!response) return MHD_NO;
    addBodyHeaders(response, route.contentType, route.kind, gzip);
    if (!tag.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.c_str());
    MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

// The path of a target in absolute form ("http://host/path"), which RFC
// 9112 has a server accept; the origin form as it is.
static const char* originPath(const char* url) {
    const char* rest = nullptr;
    if (strncasecmp(url, "http://", 7) == 0) rest = url + 7;
    else if (strncasecmp(url, "https://", 8) == 0) rest = url + 8;
    if (!rest) return url;
    const char* slash = strchr(rest, '/');
    return slash ? slash : "/";
}

// A query argument as a whole number; false when it is absent or no number.
static bool numberArgument(MHD_Connection* connection, const char* name, uint64_t* value) {
    const char* text = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    if (!text || !*text || strlen(text) > 19) return false;
    uint64_t number = 0;
    for (const char* digit = text; *digit; digit++) {
        if (*digit < '0' || *digit > '9') return false;
        number = number * 10 + static_cast<uint64_t>(*digit - '0');
    }
    *value = number;
    return true;
}

// The answers that depend on the query: a delta of the directory, the
// figures without the history, a later page of the directory.
static bool answerQuery(MHD_Connection* connection, const WEB_ROUTE& route,
                        const std::shared_ptr<const WEB_SNAPSHOT>& snapshot, MHD_Result* queued) {
    uint64_t number = 0;
    if (route.kind == WEB_BODY_SERVERS && numberArgument(connection, "since", &number)) {
        if (!webDeltaWorthIt(*snapshot, number)) return false;  // the whole directory, as it is kept
        bool gzip = acceptsGzip(connection);
        std::string body = webDeltaBody(*snapshot, number, gzip);
        if (body.empty()) body = webDeltaBody(*snapshot, number, gzip = false);
        *queued = queueMade(connection, route.kind, {std::move(body), route.contentType}, gzip);
        return true;
    }
    if (route.kind == WEB_BODY_STATUS && numberArgument(connection, "history", &number) && number == 0) {
        static const WEB_ROUTE figures{"/status.json", WEB_BODY_FIGURES, "application/json"};
        *queued = queueBody(connection, figures, snapshot);
        return true;
    }
    if (route.kind == WEB_BODY_PAGE && numberArgument(connection, "page", &number) && number > 1) {
        unsigned page = number > 1000000 ? 1000000u : static_cast<unsigned>(number);
        std::string body = renderPageAt(*snapshot, page);
        bool gzip = acceptsGzip(connection);
        std::string packed = gzip ? webGzip(body) : "";
        gzip = !packed.empty();
        *queued = queueMade(connection, route.kind, {gzip ? std::move(packed) : std::move(body), route.contentType}, gzip);
        return true;
    }
    return false;
}

static MHD_Result answerRequest(void*, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char*, size_t* uploadSize, void** requestState) {
    // The first call only announces the headers; a body, if any, follows.
    if (!*requestState) {
        *requestState = connection;
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        *uploadSize = 0;  // a body is never wanted; it is read and dropped
        return MHD_YES;
    }
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return queueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD\n", "GET, HEAD");
    std::shared_ptr<const WEB_SNAPSHOT> snapshot = currentWebSnapshot();
    url = originPath(url);
    if (strcmp(url, HEALTH_PATH) == 0) {
        WEB_HEALTH health = currentWebHealth();
        return queueText(connection, health.healthy ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, health.text);
    }
    for (const WEB_ROUTE& route : WEB_ROUTES) {
        if (strcmp(url, route.path) != 0) continue;
        if (!snapshot) return queueText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Starting\n");
        MHD_Result queued = MHD_NO;
        if (answerQuery(connection, route, snapshot, &queued)) return queued;
        return queueBody(connection, route, snapshot);
    }
    return queueText(connection, MHD_HTTP_NOT_FOUND, "Not found\n");
}

bool parseWebListen(const char* text, uint32_t* ip, uint16_t* port) {
    const char* colon = strrchr(text, ':');
    if (!colon || colon == text || colon - text > 15 || colon[1] == '\0') return false;
    char dotted[16];
    memcpy(dotted, text, colon - text);
    dotted[colon - text] = '\0';
    in_addr address{};
    if (inet_pton(AF_INET, dotted, &address) != 1) return false;
    unsigned long number = 0;
    for (const char* digit = colon + 1; *digit; digit++) {
        if (*digit < '0' || *digit > '9' || number > 65535) return false;
        number = number * 10 + (*digit - '0');
    }
    if (number < 1 || number > 65535) return false;
    *ip = ntohl(address.s_addr);
    *port = static_cast<uint16_t>(number);
    return true;
}

// A predecessor's listener, when one was handed over, keeps its backlog.
static int takeOfferedWebSocket(uint32_t ip, uint16_t port) {
    int fd = port == 0 ? -1 : netTakeOfferedListener(ip, port);
    if (fd >= 0) webPort = port;
    return fd;
}

static int bindWebSocket(uint32_t ip, uint16_t port, char* error, size_t errorSize) {
    int offered = takeOfferedWebSocket(ip, port);
    if (offered >= 0) return offered;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(error, errorSize, "%s", strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int sendBuffer = 512 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        snprintf(error, errorSize, "%s", strerror(errno));
        close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    webPort = ntohs(address.sin_port);
    return fd;
}

static void noteConnection(void*, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    if (code != MHD_CONNECTION_NOTIFY_CLOSED) return;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) webGateClosed(info->connect_fd);
}

bool startWebServer(uint32_t ip, uint16_t port, char* error, size_t errorSize) {
    stopWebServer();
    webSocket = bindWebSocket(ip, port, error, errorSize);
    if (webSocket < 0) return false;
    // The HTTP thread inherits this mask: signals stay with the main thread,
    // whose pause they are meant to end. The gate has every connection
    // counted before the library sees it; the library's own limit only
    // leaves room for those it has not finished closing.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    webDaemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr,
        answerRequest, nullptr, MHD_OPTION_CONNECTION_LIMIT, 2 * WEB_MAX_CONNECTIONS, MHD_OPTION_CONNECTION_TIMEOUT,
        WEB_IDLE_SECONDS, MHD_OPTION_CONNECTION_MEMORY_LIMIT, WEB_POOL_BYTES, MHD_OPTION_NOTIFY_CONNECTION,
        noteConnection, nullptr, MHD_OPTION_END);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!webDaemon) snprintf(error, errorSize, "the HTTP library could not start");
    if (!webDaemon || !startWebGate(webSocket, webDaemon, error, errorSize)) {
        stopWebServer();
        return false;
    }
    return true;
}

void stopWebServer() {
    // The gate first: nothing is handed over while the library stops.
    stopWebGate();
    if (webDaemon) MHD_stop_daemon(webDaemon);
    webDaemon = nullptr;
    if (webSocket >= 0) close(webSocket);
    webSocket = -1;
    webPort = 0;
}

bool webServerRunning() { return webDaemon != nullptr; }

int webListenSocket() { return webSocket; }

uint16_t webServerPort() { return webPort; }
