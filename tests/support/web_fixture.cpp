// Test helpers of the web tests.
#include "support/web_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "support/qrtest.h"

// Builds the data the web tests feed in and checks what comes back. One part fills snapshots with
// entries and peers at a fixed time, so that pages come out the same on each run; a snapshot is
// made first and the add functions then extend it. Another part sends plain HTTP requests over a
// fresh connection and splits the raw answer into status, headers and body. The rest decodes or
// validates bodies, runs commands on given input, occupies ports, and composes settings text and
// peer messages.
std::shared_ptr<WEB_SNAPSHOT> makeSnapshot() {
    auto snapshot = std::make_shared<WEB_SNAPSHOT>();
    snapshot->now = SNAPSHOT_NOW;
    snprintf(snapshot->hostName, sizeof snapshot->hostName, "list.test");
    snapshot->hostIp = 0x7F000701;
    snapshot->listenersOpen = true;
    snapshot->stats = SERVICE_STATS{};
    snapshot->stats.startTime = SNAPSHOT_NOW;
    snapshot->peerCount = 0;
    snapshot->ticks = TICK_STATS{};
    return snapshot;
}

// The reference points into the entries vector, so it is good only until the next entry is added.
WEB_ENTRY& addEntry(WEB_SNAPSHOT* snapshot, const std::string& name, uint32_t ip, uint16_t port, int32_t origin) {
    WEB_ENTRY entry{};
    entry.ip = ip;
    entry.port = port;
    entry.players = 3;
    entry.maxPlayers = 8;
    entry.flags = 3;
    entry.origin = origin;
    entry.joinTime = SNAPSHOT_NOW - 125;
    // A longer name is cut to SERVER_NAME_MAX bytes; a shorter one keeps the zeros of the fresh
    // entry behind it.
    memcpy(entry.name, name.data(), name.size() < SERVER_NAME_MAX ? name.size() : SERVER_NAME_MAX);
    memcpy(entry.version, "21\0\0", 4);
    snapshot->entries.push_back(entry);
    return snapshot->entries.back();
}

void addPeer(WEB_SNAPSHOT* snapshot, const char* host, bool connected, uint64_t connectedFor) {
    // Takes the next slot and counts it; nothing here grows peers, so the caller must stay within
    // its size.
    WEB_PEER& peer = snapshot->peers[snapshot->peerCount++];
    peer = WEB_PEER{};
    snprintf(peer.host, sizeof peer.host, "%s", host);
    peer.resolved = true;
    peer.connected = connected;
    peer.connectedSince = connected ? SNAPSHOT_NOW - connectedFor : 0;
}

std::string everyByteName(int i) {
    std::string name;
    // Runs through 1 to 255 and never gives 0, which would end the name early. Name i goes on
    // where name i - 1 stopped, so enough names in a row cover all 255 values.
    for (int k = 0; k < SERVER_NAME_MAX; k++) name += static_cast<char>(1 + (i * SERVER_NAME_MAX + k) % 255);
    return name;
}

bool isValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        // The top bits of the first byte give the number of bytes that follow: 0xC3 >> 5 is 6, so
        // one; 0xE2 >> 4 is 14, so two. A stray continuation byte such as 0x80 matches nothing and
        // gives -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || (extra > 0 && i + extra >= text.size())) return false;
        // The mask keeps the payload bits of the first byte, five for one extra byte down to three
        // for three. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; k++) {
            uint8_t next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr uint32_t smallest[4] = {0, 0x80, 0x800, 0x10000};
        // Refuses codes written longer than needed (C0 80 decodes to 0, below 0x80), codes above
        // the Unicode range, and surrogates.
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return false;
        i += extra + 1;
    }
    return true;
}

std::string gunzip(const std::string& bytes) {
    z_stream stream{};
    // 15 is the largest window; adding 16 makes zlib accept the gzip format only, not a bare zlib
    // stream.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return "";
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int result = Z_OK;
    // Input that stops short ends the loop as well: inflate reports Z_BUF_ERROR once it can make
    // no progress, and the result is then "".
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "";
}

int runWithInput(const std::string& command, const std::string& input, std::string* output) {
    std::string dir = makeTempDir();
    writeFile(dir + "/input", input);
    std::string full = command + " <" + dir + "/input >" + dir + "/output 2>&1";
    int status = system(full.c_str());
    *output = readFile(dir + "/output");
    unlink((dir + "/input").c_str());
    unlink((dir + "/output").c_str());
    rmdir(dir.c_str());
    // A shell that could not be started or was ended by a signal gives -1, which no exit status
    // can be.
    return status == -1 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

int holdPort(const std::string& ip, uint16_t port, uint16_t* bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    // With port 0 the system picks a free one at bind, and getsockname puts it into address for
    // bound. The port stays taken until the caller closes the returned socket.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    if (bound) *bound = ntohs(address.sin_port);
    return fd;
}

static HTTP_REPLY parseReply(const std::string& raw) {
    HTTP_REPLY reply;
    size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return reply;
    // "HTTP/1.1 " is 9 characters long, so the status digits start at index 9.
    reply.status = atoi(raw.c_str() + 9);
    // Keeps the CR LF of the last header, so headerValue finds an end for that line too.
    reply.headers = raw.substr(0, end + 2);
    // Starts after the status line and lowers names up to the colon; values keep their case.
    for (size_t line = reply.headers.find("\r\n"); line != std::string::npos; line = reply.headers.find("\r\n", line + 2)) {
        for (size_t i = line + 2; i < reply.headers.size() && reply.headers[i] != ':'; i++)
            reply.headers[i] = static_cast<char>(tolower(static_cast<unsigned char>(reply.headers[i])));
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

HTTP_REPLY httpExchange(const std::string& ip, uint16_t port, const std::string& request, int timeoutMs) {
    int fd = connectTo(ip, port);
    if (fd < 0) return HTTP_REPLY{};
    sendAll(fd, request);
    std::string raw = readAll(fd, timeoutMs);
    close(fd);
    return parseReply(raw);
}

HTTP_REPLY httpGet(const std::string& ip, uint16_t port, const std::string& path, const std::string& extra) {
    // parseReply does not look at Content-Length, so the server is asked to close, which marks the
    // end of the body. Header lines in extra must each bring their own CR LF.
    return httpExchange(ip, port, "GET " + path + " HTTP/1.1\r\nHost: " + ip + "\r\nConnection: close\r\n" + extra + "\r\n");
}

std::string headerValue(const HTTP_REPLY& reply, const std::string& name) {
    // The name must be given in lower case, as parseReply has lowered those in the reply.
    size_t at = reply.headers.find("\r\n" + name + ":");
    if (at == std::string::npos) return "(missing)";
    // The 3 skips CR, LF and the colon: for "\r\netag: x" the search starts at index 7, the space.
    size_t start = reply.headers.find_first_not_of(' ', at + name.size() + 3);
    return reply.headers.substr(start, reply.headers.find("\r\n", start) - start);
}

std::string settingsWithWeb(const std::string& hostName, const char* listen) {
    std::string text = settingsWithHostName(hostName);
    // A null listen leaves the section out. The value goes in as written, so a string has to bring
    // its own quotes.
    if (listen)
        text += "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5b\\Web]\r\n\"Listen\"=" +
                std::string(listen) + "\r\n\r\n";
    return text;
}

std::string peerAddMessage(uint32_t ip, uint16_t port, uint8_t flags, const char* version, uint8_t players,
                           uint8_t maxPlayers, const std::string& name) {
    std::string body;
    for (int i = 0; i < 4; i++) body += static_cast<char>(ip >> (8 * i));  // ip, port: low byte first
    body += static_cast<char>(port & 0xFF);
    body += static_cast<char>(port >> 8);
    body += static_cast<char>(flags);
    body.append(version, 4);
    body.append(4, '\0');  // age
    body += static_cast<char>(players);
    body += static_cast<char>(maxPlayers);
    body += name + '\0';
    // The fields before the name take 17 bytes, so "abc" with its zero gives a length of 21. The
    // length is a single byte, which limits the name to 237 characters.
    return std::string(1, static_cast<char>(body.size())) + '\0' + body;  // length, type 0 (add)
}

HTTP_REPLY httpGetUntil(const std::string& ip, uint16_t port, const std::string& path,
                        const std::function<bool(const std::string&)>& condition) {
    HTTP_REPLY reply;
    // Each try makes a new connection. The last reply is returned even if the condition was never
    // met, so the test still has to check it.
    waitUntil([&] {
        reply = httpGet(ip, port, path);
        return reply.status == 200 && condition(reply.body);
    });
    return reply;
}
