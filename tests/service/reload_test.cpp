// The real qrserve reloading on SIGHUP: peers added, removed and kept (a
// kept link is never made anew, its entries stay), limits changed, a new
// host name, a new listen address, bans added and lifted, the address map,
// and files that cannot be used refused with nothing changed. Game servers
// registered before a reload stay connected and listed (unless banned).
// Fake peers are plain listeners on loopback; each test has its own
// 127.0.63.x, 127.0.64.x or 127.0.65.x addresses.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/proto.h"
#include "web/web.h"
#include "support/list_fixture.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"
#include "support/service_fixture.h"

namespace {

const std::string KEY = "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5b\\";

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

// The log counts a line that comes again within a minute rather than
// writing it, so refusals are counted on standard error too.
size_t reloadLines(const std::string& dir) {
    std::string log = readFile(dir + "/qrserve.log");
    return countOf(log, "Reloaded (") + countOf(log, "Reload refused: ") +
           countOf(readFile(dir + "/stderr.txt"), "qrserve: reload refused: ");
}

// SIGHUP, then waits for the reload's line in the log.
bool reload(const QRSERVE_PROCESS& server) {
    size_t before = reloadLines(server.dir);
    kill(server.pid, SIGHUP);
    return waitUntil([&] { return reloadLines(server.dir) > before; }, 10000);
}

bool logHas(const QRSERVE_PROCESS& server, const std::string& line) {
    return readFile(server.dir + "/qrserve.log").find(line + "\r\n") != std::string::npos;
}

// A connection accepted within ms, or -1.
int acceptWithin(int listener, int ms) {
    pollfd waiter{listener, POLLIN, 0};
    if (poll(&waiter, 1, ms) != 1) return -1;
    return accept(listener, nullptr, nullptr);
}

// The other side did not end the connection within ms: no end of stream,
// no reset (bytes that come are read and dropped: a peer's sync, a ping).
bool staysOpen(int fd, int ms = 300) {
    char buffer[4096];
    return !waitUntil(
        [&] {
            pollfd waiter{fd, POLLIN, 0};
            if (poll(&waiter, 1, 0) != 1) return false;
            return recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
        },
        ms);
}

// The connection's end of stream or reset comes within ms (bytes before it
// are read and dropped).
bool endsWithin(int fd, int ms) {
    char buffer[4096];
    return waitUntil(
        [&] {
            pollfd waiter{fd, POLLIN, 0};
            if (poll(&waiter, 1, 0) != 1) return false;
            return recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
        },
        ms);
}

std::string settings(const std::string& host, const std::string& more = "") {
    return settingsWithHostName(host) + more;
}

// A game server that announced itself and is listed in the dump.
int registerGame(const std::string& ip, uint16_t port, const std::string& name, const std::string& source = "") {
    int fd = source.empty() ? connectTo(ip, PORT_REGISTER) : connectFrom(source, ip, PORT_REGISTER);
    if (fd < 0) return -1;
    if (!sendAll(fd, makeAnnouncement(port, name, 1, 8, 0, "1")) ||
        !waitUntil([&] { return fetch(ip, PORT_ASCII).find(name) != std::string::npos; })) {
        close(fd);
        return -1;
    }
    return fd;
}

bool listed(const std::string& ip, const std::string& name) {
    return fetch(ip, PORT_ASCII).find(name) != std::string::npos;
}

std::string httpGet(const std::string& ip, uint16_t port, const std::string& path) {
    int fd = connectTo(ip, port);
    if (fd < 0) return "";
    sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = readAll(fd, 5000);
    close(fd);
    return reply;
}

// The add message a peer sends for one of its game servers.
std::string addMessage(const std::string& gameIp, uint16_t port, const std::string& name) {
    PEER_SERVER server{};
    in_addr address{};
    inet_pton(AF_INET, gameIp.c_str(), &address);
    server.ip = ntohl(address.s_addr);
    server.port = port;
    memcpy(server.version, "1\0\0\0", 4);
    server.players = 2;
    server.maxPlayers = 8;
    snprintf(server.name, sizeof server.name, "%s", name.c_str());
    uint8_t bytes[PEER_MESSAGE_MAX];
    int length = encodePeerServer(&server, bytes);
    return std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
}

struct FAKE_PEER {
    std::string ip;
    int listener = -1;
    int link = -1;  // the connection qrserve made to it
};

bool openPeer(FAKE_PEER* peer, const std::string& ip) {
    peer->ip = ip;
    peer->listener = listenOn(ip, PORT_SERVERNET);
    return peer->listener >= 0;
}

void closePeer(FAKE_PEER* peer) {
    if (peer->link >= 0) close(peer->link);
    if (peer->listener >= 0) close(peer->listener);
}

}  // namespace

// A peer that stays keeps its link and its entries, though it moved to
// another line; one that went is taken down with its entries; a new one is
// connected. The game server registered here is not touched.
TEST(Reload, PeersAddedRemovedAndKept) {
    const std::string ip = "127.0.63.10";
    FAKE_PEER kept, removed, added;
    ASSERT_TRUE(openPeer(&kept, "127.0.63.11"));
    ASSERT_TRUE(openPeer(&removed, "127.0.63.12"));
    ASSERT_TRUE(openPeer(&added, "127.0.63.13"));
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    writeFile(dir + "/Servers.txt", kept.ip + "\n" + removed.ip + "\n");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    kept.link = acceptWithin(kept.listener, 5000);
    removed.link = acceptWithin(removed.listener, 5000);
    ASSERT_GE(kept.link, 0);
    ASSERT_GE(removed.link, 0);
    ASSERT_TRUE(sendAll(kept.link, addMessage("127.0.63.50", 7001, "KeptPeerGame")));
    ASSERT_TRUE(sendAll(removed.link, addMessage("127.0.63.51", 7002, "RemovedPeerGame")));
    ASSERT_TRUE(waitUntil([&] { return listed(ip, "KeptPeerGame") && listed(ip, "RemovedPeerGame"); }));
    int game = registerGame(ip, 7000, "LocalGame");
    ASSERT_GE(game, 0);

    writeFile(dir + "/Servers.txt", added.ip + "\n" + kept.ip + " ; moved to the second line\n");
    ASSERT_TRUE(reload(server));
    EXPECT_TRUE(logHas(server, "Reloaded (changed: peers)")) << readFile(dir + "/qrserve.log");
    added.link = acceptWithin(added.listener, 5000);
    EXPECT_GE(added.link, 0) << "the new peer was not connected";
    EXPECT_TRUE(endsWithin(removed.link, 5000)) << "the removed peer's link stayed";
    EXPECT_TRUE(waitUntil([&] { return !listed(ip, "RemovedPeerGame"); }));
    EXPECT_TRUE(logHas(server, "SNET: Peer 127.0.63.12 down (removed from Servers.txt)"));

    EXPECT_TRUE(staysOpen(kept.link, 500)) << "the kept peer's link was closed";
    EXPECT_EQ(acceptWithin(kept.listener, 200), -1) << "the kept peer's link was made anew";
    EXPECT_TRUE(listed(ip, "KeptPeerGame"));
    EXPECT_TRUE(listed(ip, "LocalGame"));
    EXPECT_TRUE(staysOpen(game));
    // The kept peer's entry is shown under its own name at its new place.
    std::string json = httpGet(ip, PORT_WEB, "/servers.json");
    EXPECT_NE(json.find("\"name\":\"KeptPeerGame\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"peer\":\"127.0.63.11\""), std::string::npos) << json;
    std::string status = fetch(ip, PORT_STATUS);
    EXPECT_NE(status.find("1. 127.0.63.13"), std::string::npos) << status;
    EXPECT_NE(status.find("2. 127.0.63.11 ("), std::string::npos) << status;

    // Nothing changed: nothing is done.
    ASSERT_TRUE(reload(server));
    EXPECT_TRUE(logHas(server, "Reloaded (changed: nothing)"));
    EXPECT_TRUE(staysOpen(kept.link));
    EXPECT_TRUE(staysOpen(game));
    EXPECT_EQ(stopQrserve(&server), 0);
    close(game);
    for (FAKE_PEER* peer : {&kept, &removed, &added}) closePeer(peer);
}

// A lowered limit holds for new registrations; those already held stay,
// also above it. The log is reopened where logrotate left it.
TEST(Reload, LimitsChangedAndTheLogReopened) {
    const std::string ip = "127.0.63.20";
    const std::string source = "127.0.63.21";
    SCRATCH_DIR scratch;
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, scratch.path)) << readFile(server.dir + "/stderr.txt");
    std::vector<int> games;
    for (uint16_t port : {7010, 7011, 7012}) {
        games.push_back(registerGame(ip, port, "Limited" + std::to_string(port), source));
        ASSERT_GE(games.back(), 0);
    }
    std::filesystem::rename(server.dir + "/qrserve.log", server.dir + "/qrserve.log.moved");
    writeFile(server.dir + "/qrserve.reg", settings(ip, settingsKey("Limits", {"\"Servers Per Address\"=dword:00000002"})));
    ASSERT_TRUE(reload(server)) << readFile(server.dir + "/stderr.txt");
    EXPECT_TRUE(logHas(server, "Reloaded (changed: limits)")) << readFile(server.dir + "/qrserve.log");
    EXPECT_EQ(readFile(server.dir + "/qrserve.log.moved").find("Reloaded"), std::string::npos);
    for (int fd : games) EXPECT_TRUE(staysOpen(fd));
    for (uint16_t port : {7010, 7011, 7012}) EXPECT_TRUE(listed(ip, "Limited" + std::to_string(port)));
    int extra = connectFrom(source, ip, PORT_REGISTER);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(readAll(extra, 3000), std::string("Server full\0", 12));
    close(extra);
    int other = registerGame(ip, 7013, "OtherAddress", "127.0.63.22");
    EXPECT_GE(other, 0) << "another address is not held to the first one's limit";
    if (other >= 0) close(other);
    EXPECT_EQ(stopQrserve(&server), 0);
    for (int fd : games) close(fd);
}

// Whatever cannot be used is refused whole: the change that comes with it
// (a peer dropped from Servers.txt, a lowered limit) is not made either,
// the peer keeps its link, the game server stays, and qrserve serves on;
// the edited qrserve.reg is left as the operator wrote it, even at the stop.
TEST(Reload, FilesThatCannotBeUsedAreRefusedWithNothingChanged) {
    const std::string ip = "127.0.63.30";
    const std::string peerIp = "127.0.63.31";
    const std::string lowered = settingsKey("Limits", {"\"Servers Per Address\"=dword:00000001"});
    struct REFUSAL_CASE {
        const char* what;
        std::string settings;
        std::string servers;
        std::string problem;
    };
    const std::vector<REFUSAL_CASE> cases = {
        {"settings file that cannot be parsed", "REGEDIT4\r\n\r\n" + KEY + "Server]\r\n\"Host Name\"=\"" + ip + "\"\r\nnonsense\r\n",
         "", "Cannot read settings file \"qrserve.reg\": line 5 is not understood"},
        {"blank line in Servers.txt", settings(ip, lowered), "\n",
         "Servers.txt line 1: No hostname found on line 1"},
        {"ninth peer", settings(ip, lowered), "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
         "Servers.txt line 9: Too many servers in Servers.txt (at most 8)"},
        {"limit out of range", settings(ip, settingsKey("Limits", {"\"Network Prefix\"=dword:00000021"})), "",
         "Cannot use setting \"Network Prefix\" of key \"Limits\" in qrserve.reg, line 7; It must be a dword: from 0 to 32 (bits)"},
        {"log size below its least", settings(ip, settingsKey("Log", {"\"Size Limit\"=dword:00000010"})), "",
         "Cannot use setting \"Size Limit\" of key \"Log\" in qrserve.reg, line 7; It must be a dword: from 65536 to 4294967295 (bytes)"},
        {"listen address that is no address", settings(ip, settingsKey("Network", {"\"Listen Address\"=\"127.0.63\""})), "",
         "Cannot use setting \"Listen Address\" of key \"Network\" in qrserve.reg, line 7; It must be a text: a dotted IPv4 "
         "address a.b.c.d, or 0.0.0.0 for all (not \"127.0.63\")"},
        {"web listen address that is no address", settings(ip, settingsKey("Web", {"\"Listen\"=\"127.0.63.30\""})), "",
         "Bad web listen address \"127.0.63.30\" in Web\\Listen (qrserve.reg, line 7); (a.b.c.d:port, or empty to turn the web side off)"},
        {"host name that does not resolve", settings(unresolvableName(), lowered), "",
         "Cannot resolve host name for \"" + unresolvableName() + "\"; Error: "},
        {"listen address that is not this machine's", settings(ip, settingsKey("Network", {"\"Listen Address\"=\"192.0.2.1\""})),
         "", "Can't start listening for TCP connections on 192.0.2.1:10057; Error: "},
        {"host name that is not this machine's, no listen address", settings("192.0.2.47", lowered), "",
         "Can't start listening for TCP connections on 192.0.2.47:10057; Error: "},
    };
    for (const REFUSAL_CASE& row : cases) {
        SCOPED_TRACE(row.what);
        FAKE_PEER peer;
        ASSERT_TRUE(openPeer(&peer, peerIp));
        SCRATCH_DIR scratch;
        const std::string& dir = scratch.path;
        writeFile(dir + "/Servers.txt", peerIp + "\n");
        QRSERVE_PROCESS server;
        ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
        peer.link = acceptWithin(peer.listener, 5000);
        ASSERT_GE(peer.link, 0);
        int game = registerGame(ip, 7020, "StaysThrough", "127.0.63.32");
        ASSERT_GE(game, 0);

        writeFile(dir + "/qrserve.reg", row.settings);
        writeFile(dir + "/Servers.txt", row.servers);
        ASSERT_TRUE(reload(server));
        std::string log = readFile(dir + "/qrserve.log");
        EXPECT_NE(log.find("Reload refused: " + row.problem), std::string::npos) << log;
        std::string errors = readFile(dir + "/stderr.txt");
        EXPECT_NE(errors.find("qrserve: reload refused: " + row.problem), std::string::npos) << errors;
        EXPECT_TRUE(staysOpen(peer.link)) << "the peer was dropped";
        EXPECT_TRUE(staysOpen(game)) << "the game server was dropped";
        EXPECT_TRUE(listed(ip, "StaysThrough"));
        int second = registerGame(ip, 7021, "UnderTheOldLimit", "127.0.63.32");
        EXPECT_GE(second, 0) << "the lowered limit was taken";
        EXPECT_FALSE(fetch(ip, PORT_LIST).empty());
        EXPECT_NE(httpGet(ip, PORT_WEB, "/healthz").find("200 OK"), std::string::npos);
        for (uint16_t port : {PORT_LIST, PORT_REGISTER, PORT_STATUS, PORT_SERVERNET, PORT_ASCII, PORT_WEB})
            EXPECT_TRUE(isListening(ip, port)) << port;
        std::string status = fetch(ip, PORT_STATUS);
        EXPECT_NE(status.find("Host address                     : " + ip + " port 10057"), std::string::npos) << status;
        EXPECT_EQ(stopQrserve(&server), 0);
        EXPECT_EQ(readFile(dir + "/qrserve.reg"), row.settings) << "the operator's edit was overwritten";
        if (second >= 0) close(second);
        close(game);
        closePeer(&peer);
    }
}

// While qrserve.reg cannot be parsed it is the operator's edit: no save
// overwrites it (said once), not even the one at shutdown, until a reload
// takes it; the counters of memory are saved then.
TEST(Reload, UnparsableSettingsFileIsNotOverwritten) {
    const std::string ip = "127.0.63.40";
    const std::string broken = settings(ip) + "half an edit\r\n";
    for (bool mended : {false, true}) {
        SCOPED_TRACE(mended ? "mended before the stop" : "broken at the stop");
        SCRATCH_DIR scratch;
        QRSERVE_PROCESS server;
        ASSERT_TRUE(startQrserve(&server, ip, scratch.path)) << readFile(server.dir + "/stderr.txt");
        EXPECT_FALSE(fetch(ip, PORT_LIST).empty());
        writeFile(server.dir + "/qrserve.reg", broken);
        ASSERT_TRUE(reload(server));
        ASSERT_TRUE(reload(server));
        std::string errors = readFile(server.dir + "/stderr.txt");
        EXPECT_EQ(countOf(errors, "qrserve: qrserve.reg is not written until a reload takes it"), 1u) << errors;
        EXPECT_EQ(countOf(errors, "qrserve: reload refused: "), 2u) << errors;
        if (mended) {
            writeFile(server.dir + "/qrserve.reg", settings(ip) + "; mended\r\n");
            ASSERT_TRUE(reload(server));
            EXPECT_TRUE(logHas(server, "Reloaded (changed: nothing)"));
            EXPECT_NE(readFile(server.dir + "/stderr.txt").find("qrserve: qrserve.reg is written again"), std::string::npos);
        }
        EXPECT_EQ(stopQrserve(&server), 0);
        std::string saved = readFile(server.dir + "/qrserve.reg");
        if (!mended) {
            EXPECT_EQ(saved, broken);
        } else {
            EXPECT_NE(saved.find("; mended\r\n"), std::string::npos) << saved;
            EXPECT_NE(saved.find("\"List Connections\"=hex:01,00,00,00\r\n"), std::string::npos) << saved;
        }
    }
}

// A new host name acts as the console's restart: the ports move to its
// address (nothing stays on the old one) and the peers are connected anew.
TEST(Reload, NewHostNameRestartsTheService) {
    const std::string oldIp = "127.0.63.50";
    const std::string newIp = "127.0.63.51";
    FAKE_PEER peer;
    ASSERT_TRUE(openPeer(&peer, "127.0.63.52"));
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    writeFile(dir + "/Servers.txt", peer.ip + "\n");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, oldIp, dir)) << readFile(dir + "/stderr.txt");
    peer.link = acceptWithin(peer.listener, 5000);
    ASSERT_GE(peer.link, 0);
    writeFile(dir + "/qrserve.reg", settings(newIp));
    ASSERT_TRUE(reload(server));
    EXPECT_TRUE(logHas(server, "Reloaded (changed: host-name,listen-address,web)")) << readFile(dir + "/qrserve.log");
    EXPECT_TRUE(waitUntil([&] { return isListening(newIp, PORT_LIST) && isListening(newIp, PORT_WEB); }));
    for (uint16_t port : {PORT_LIST, PORT_REGISTER, PORT_STATUS, PORT_SERVERNET, PORT_ASCII, PORT_WEB})
        EXPECT_FALSE(isListening(oldIp, port)) << port;
    EXPECT_NE(fetch(newIp, PORT_STATUS).find(newIp), std::string::npos);
    EXPECT_TRUE(endsWithin(peer.link, 5000));
    close(peer.link);
    peer.link = acceptWithin(peer.listener, 5000);
    EXPECT_GE(peer.link, 0) << "the peer was not connected again";
    EXPECT_EQ(stopQrserve(&server), 0);
    closePeer(&peer);
}

// The ports listen on the listen address, whatever the host name is: here
// one that is no address of this machine (the status page still shows it).
// A new listen address moves the listeners and the web side; the game
// servers' connections stay.
TEST(Reload, ListenAddressApartFromTheHostName) {
    const std::string host = "192.0.2.44";
    const std::string first = "127.0.64.10";
    const std::string second = "127.0.64.11";
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    writeFile(dir + "/qrserve.reg", settings(host, settingsKey("Network", {"\"Listen Address\"=\"" + first + "\""})));
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, first, dir)) << readFile(dir + "/stderr.txt");
    EXPECT_TRUE(isListening(first, PORT_WEB));
    std::string status = fetch(first, PORT_STATUS);
    EXPECT_NE(status.find("Host address                     : " + host + " port 10057"), std::string::npos) << status;
    int game = registerGame(first, 7030, "MovesWithUs");
    ASSERT_GE(game, 0);

    writeFile(dir + "/qrserve.reg", settings(host, settingsKey("Network", {"\"Listen Address\"=\"" + second + "\""})));
    ASSERT_TRUE(reload(server));
    EXPECT_TRUE(logHas(server, "Reloaded (changed: listen-address,web)")) << readFile(dir + "/qrserve.log");
    for (uint16_t port : {PORT_LIST, PORT_REGISTER, PORT_STATUS, PORT_SERVERNET, PORT_ASCII, PORT_WEB}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(isListening(second, port));
        EXPECT_FALSE(isListening(first, port));
    }
    EXPECT_TRUE(staysOpen(game));
    EXPECT_TRUE(listed(second, "MovesWithUs"));

    // Web\Listen keeps the web side where it says.
    writeFile(dir + "/qrserve.reg", settings(host, settingsKey("Network", {"\"Listen Address\"=\"" + second + "\""}) +
                                                       settingsKey("Web", {"\"Listen\"=\"127.0.64.12:10058\""})));
    ASSERT_TRUE(reload(server));
    EXPECT_TRUE(logHas(server, "Reloaded (changed: web)"));
    EXPECT_TRUE(isListening("127.0.64.12", PORT_WEB));
    EXPECT_FALSE(isListening(second, PORT_WEB));
    EXPECT_TRUE(isListening(second, PORT_LIST));
    EXPECT_TRUE(staysOpen(game));
    EXPECT_EQ(stopQrserve(&server), 0);
    close(game);
}

// Without a listen address the ports follow the host name, and a host
// name that is not this machine's cannot be listened on: the start ends
// with the address and the port (a reload is refused instead, above).
TEST(Reload, HostNameThatIsNotLocalWithoutListenAddressEndsTheStart) {
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    writeFile(dir + "/qrserve.reg", settings("192.0.2.45"));
    std::string error;
    EXPECT_EQ(runQrserveToExit(dir, &error), 1);
    const std::string expected = "Can't start listening for TCP connections on 192.0.2.45:10057\nError: ";
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
}

// 0.0.0.0 listens on every address; binding it needs a network of its own,
// where no other test holds the ports. The web side follows it. The new
// listeners open before the old ones close, though the two overlap, both
// ways.
TEST(Reload, ListenAddressForAllAddresses) {
    pid_t probe = fork();
    if (probe == 0) _exit(enterOwnNetwork() ? 0 : 1);
    if (waitExit(probe, 5000) != 0) GTEST_SKIP() << "cannot make a network namespace (needs root)";
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    writeFile(dir + "/qrserve.reg",
              settings("192.0.2.46", settingsKey("Network", {"\"Listen Address\"=\"127.0.0.1\""})));
    pid_t pid = spawnQrserve(dir, enterOwnNetwork);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return listensInProcessNet(pid, "127.0.0.1", PORT_ASCII); }, 10000))
        << readFile(dir + "/stderr.txt");
    writeFile(dir + "/qrserve.reg",
              settings("192.0.2.46", settingsKey("Network", {"\"Listen Address\"=\"0.0.0.0\""})));
    QRSERVE_PROCESS server{pid, dir, "0.0.0.0"};
    ASSERT_TRUE(reload(server));
    EXPECT_TRUE(logHas(server, "Reloaded (changed: listen-address,web)")) << readFile(dir + "/qrserve.log");
    for (uint16_t port : {PORT_LIST, PORT_REGISTER, PORT_STATUS, PORT_SERVERNET, PORT_ASCII, PORT_WEB}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(listensInProcessNet(pid, "0.0.0.0", port));
        EXPECT_FALSE(listensInProcessNet(pid, "127.0.0.1", port));
    }
    // A second change beside it, so that the log does not count the line
    // as a repeat.
    writeFile(dir + "/qrserve.reg",
              settings("192.0.2.46", settingsKey("Network", {"\"Listen Address\"=\"127.0.0.2\""}) +
                                         settingsKey("Limits", {"\"Servers Per Address\"=dword:00000002"})));
    ASSERT_TRUE(reload(server));
    EXPECT_TRUE(logHas(server, "Reloaded (changed: limits,listen-address,web)")) << readFile(dir + "/qrserve.log");
    for (uint16_t port : {PORT_LIST, PORT_REGISTER, PORT_STATUS, PORT_SERVERNET, PORT_ASCII, PORT_WEB}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(listensInProcessNet(pid, "127.0.0.2", port));
        EXPECT_FALSE(listensInProcessNet(pid, "0.0.0.0", port));
    }
    EXPECT_EQ(stopQrserve(&server), 0);
}

// With standard error the journal, each reload is an event with its
// priority: a notice naming what changed, an error with the problem.
TEST(Reload, EventsForTheJournal) {
    const std::string ip = "127.0.64.20";
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    writeFile(dir + "/qrserve.reg", settings(ip));
    QRSERVE_PROCESS server{-1, dir, ip};
    server.pid = spawnQrserveToJournal(dir);
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(waitUntil([&] { return isListening(ip, PORT_ASCII); }, 10000)) << readFile(dir + "/stderr.txt");
    writeFile(dir + "/qrserve.reg", settings(ip, settingsKey("Limits", {"\"Servers Per Address\"=dword:00000003"})));
    ASSERT_TRUE(reload(server));
    writeFile(dir + "/Servers.txt", "a \"quoted\" name that is far too long for any host name of the servernet\n");
    ASSERT_TRUE(reload(server));
    EXPECT_EQ(stopQrserve(&server), 0);
    std::string errors = readFile(dir + "/stderr.txt");
    EXPECT_NE(errors.find("<5>event=reload changed=limits\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("<3>event=reload-refused problem=\"Servers.txt line 1: Hostname of server \\\"a \\\"quoted\\\" "
                          "name that is far too long for any host name of the servernet\\\" too long\"\n"),
              std::string::npos)
        << errors;
}

namespace {

// Starts qrserve in dir with its standard error taken for the journal, so
// its events are written there.
bool startWithJournal(QRSERVE_PROCESS* server, const std::string& ip, const std::string& dir) {
    writeFile(dir + "/stderr.txt", "");
    struct stat status {};
    if (stat((dir + "/stderr.txt").c_str(), &status) != 0) return false;
    std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    *server = QRSERVE_PROCESS{-1, dir, ip};
    server->pid = spawnQrserve(dir, [stream] { return setenv("JOURNAL_STREAM", stream.c_str(), 1) == 0; });
    return server->pid > 0 && waitUntil([&] { return isListening(ip, PORT_LIST) && isListening(ip, PORT_WEB); }, 10000);
}

// What one connection from source gets before its end.
STREAM_READ exchange(const std::string& source, const std::string& ip, uint16_t port) {
    int fd = connectFrom(source, ip, port);
    if (fd < 0) return STREAM_READ{"", false, "no connection"};
    STREAM_READ read = readToTheEnd(fd, 5000);
    close(fd);
    return read;
}

// The servernet messages a fake peer has been sent, whole ones only; the
// bytes of a message still coming stay in buffer.
struct PEER_INBOX {
    std::string buffer;
    std::vector<std::string> messages;  // header included
};

// Reads from the link until a message for which found holds has come
// (true), or ms pass.
bool receiveUntil(int link, PEER_INBOX* inbox, const std::function<bool(const std::string&)>& found, int ms = 5000) {
    size_t checked = 0;
    return waitUntil(
        [&] {
            char bytes[4096];
            ssize_t got = recv(link, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got > 0) inbox->buffer.append(bytes, static_cast<size_t>(got));
            while (inbox->buffer.size() >= PEER_HEADER_SIZE) {
                size_t length = PEER_HEADER_SIZE + static_cast<uint8_t>(inbox->buffer[0]);
                if (inbox->buffer.size() < length) break;
                inbox->messages.push_back(inbox->buffer.substr(0, length));
                inbox->buffer.erase(0, length);
            }
            for (; checked < inbox->messages.size(); checked++)
                if (found(inbox->messages[checked])) return true;
            return false;
        },
        ms);
}

uint32_t hostOrder(const std::string& dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted.c_str(), &address);
    return ntohl(address.s_addr);
}

// An add message for the game server at ip:port.
bool isAddOf(const std::string& message, uint32_t ip, uint16_t port) {
    if (static_cast<uint8_t>(message[1]) != PEER_MSG_SERVER || message.size() < PEER_HEADER_SIZE + PEER_SERVER_MIN)
        return false;
    PEER_SERVER server{};
    decodePeerServer(reinterpret_cast<const uint8_t*>(message.data()) + PEER_HEADER_SIZE,
                     static_cast<int>(message.size()) - PEER_HEADER_SIZE, &server);
    return server.ip == ip && server.port == port;
}

std::string removeMessage(uint32_t ip, uint16_t port) {
    uint8_t bytes[PEER_MESSAGE_MAX];
    int length = encodePeerRemove(ip, port, bytes);
    return std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
}

// The records of the list packet as address:port name.
std::vector<std::string> listPacketRecords(const std::string& ip) {
    std::string packet = fetch(ip, PORT_LIST);
    LIST_RECORD records[16];
    int count = decodeListPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), records, 16);
    std::vector<std::string> shown;
    for (int i = 0; i < count && i < 16; i++) {
        in_addr address{htonl(records[i].ip)};
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, dotted, sizeof dotted);
        shown.push_back(std::string(dotted) + ":" + std::to_string(records[i].port) + " " + records[i].name);
    }
    return shown;
}

}  // namespace

// A ban that a reload adds closes the banned address's registration and
// takes it off the list at once; another address is not touched. Lifted
// by the next reload, the address registers again.
TEST(Reload, BanAddedAndLifted) {
    const std::string ip = "127.0.65.10";
    const std::string banned = "127.0.65.66";
    const std::string other = "127.0.65.77";
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    writeFile(dir + "/qrserve.reg", settings(ip));
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startWithJournal(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    int hit = registerGame(ip, 7100, "BannedLater", banned);
    int kept = registerGame(ip, 7101, "StaysServed", other);
    ASSERT_GE(hit, 0);
    ASSERT_GE(kept, 0);

    writeFile(dir + "/Banned.txt", "; flood source\n" + banned + "\n");
    ASSERT_TRUE(reload(server));
    EXPECT_TRUE(logHas(server, "Reloaded (changed: bans)")) << readFile(dir + "/qrserve.log");
    EXPECT_TRUE(endsWithin(hit, 5000)) << "the banned game server's connection stayed";
    EXPECT_TRUE(waitUntil([&] { return !listed(ip, "BannedLater"); }));
    EXPECT_TRUE(listed(ip, "StaysServed"));
    EXPECT_TRUE(staysOpen(kept));
    for (uint16_t port : {PORT_REGISTER, PORT_LIST}) {
        SCOPED_TRACE(port);
        STREAM_READ refused = exchange(banned, ip, port);
        EXPECT_TRUE(refused.clean) << refused.end;
        EXPECT_EQ(refused.bytes, "");
    }
    std::string json = httpGet(ip, PORT_WEB, "/servers.json");
    EXPECT_EQ(json.find("BannedLater"), std::string::npos) << json;
    EXPECT_NE(json.find("StaysServed"), std::string::npos) << json;

    // A limit changes with it: the log would count the same line again
    // within a minute rather than write it.
    writeFile(dir + "/Banned.txt", "; nobody for now\n");
    writeFile(dir + "/qrserve.reg", settings(ip, settingsKey("Limits", {"\"Servers Per Address\"=dword:00000003"})));
    ASSERT_TRUE(reload(server));
    EXPECT_TRUE(logHas(server, "Reloaded (changed: limits,bans)")) << readFile(dir + "/qrserve.log");
    int again = registerGame(ip, 7102, "BackAgain", banned);
    EXPECT_GE(again, 0) << "the lifted ban still holds";
    EXPECT_TRUE(listed(ip, "StaysServed"));
    EXPECT_TRUE(staysOpen(kept));
    EXPECT_EQ(stopQrserve(&server), 0);
    std::string events = readFile(dir + "/stderr.txt");
    EXPECT_NE(events.find("<5>event=reload changed=bans\n"), std::string::npos) << events;
    EXPECT_NE(events.find("<5>event=reload changed=limits,bans\n"), std::string::npos) << events;
    EXPECT_NE(events.find("<5>event=bans entries=1 closed=1 dropped=0\n"), std::string::npos) << events;
    EXPECT_NE(events.find("address=" + banned + "\n"), std::string::npos) << "the refusals were not told" << events;
    if (again >= 0) close(again);
    close(hit);
    close(kept);
}

// A Banned.txt line that cannot be read refuses the whole file: the ban in
// force holds, and the address the new file would have banned stays.
TEST(Reload, BrokenBannedLineIsRefusedWithNothingChanged) {
    const std::string ip = "127.0.65.20";
    const std::string banned = "127.0.65.21";
    const std::string wouldBe = "127.0.65.22";
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    writeFile(dir + "/Banned.txt", banned + "\n");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    int game = registerGame(ip, 7120, "NotBannedYet", wouldBe);
    ASSERT_GE(game, 0);

    writeFile(dir + "/Banned.txt", wouldBe + "\n; typo below\n10.0.0.300\n");
    ASSERT_TRUE(reload(server));
    const std::string problem =
        "Banned.txt line 3: \"10.0.0.300\" is not an address or a range (a.b.c.d or a.b.c.d/n, decimal, no leading zeros)";
    EXPECT_TRUE(logHas(server, "Reload refused: " + problem)) << readFile(dir + "/qrserve.log");
    EXPECT_NE(readFile(dir + "/stderr.txt").find("qrserve: reload refused: " + problem + "\n"), std::string::npos)
        << readFile(dir + "/stderr.txt");
    STREAM_READ refused = exchange(banned, ip, PORT_REGISTER);
    EXPECT_TRUE(refused.clean) << refused.end;
    EXPECT_EQ(refused.bytes, "") << "the ban in force was lifted";
    EXPECT_TRUE(staysOpen(game)) << "the new file's ban was taken";
    EXPECT_TRUE(listed(ip, "NotBannedYet"));
    EXPECT_EQ(stopQrserve(&server), 0);
    close(game);
}

// A game server already registered moves to the address a reload maps its
// source to, in the list packet, the JSON and at the peers (taken off under
// the old address, added under the new); its connection stays. A map with
// a value that cannot be used is refused whole.
TEST(Reload, AddressMapAddedAndABadValueRefused) {
    const std::string ip = "127.0.65.30";
    const std::string source = "127.0.65.33";
    const uint32_t MAPPED = 0xCB007109;  // 203.0.113.9
    FAKE_PEER peer;
    ASSERT_TRUE(openPeer(&peer, "127.0.65.31"));
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    writeFile(dir + "/Servers.txt", peer.ip + "\n");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    peer.link = acceptWithin(peer.listener, 5000);
    ASSERT_GE(peer.link, 0);
    int game = registerGame(ip, 7130, "MappedLater", source);
    ASSERT_GE(game, 0);
    PEER_INBOX inbox;
    ASSERT_TRUE(receiveUntil(peer.link, &inbox, [&](const std::string& m) { return isAddOf(m, hostOrder(source), 7130); }));
    EXPECT_EQ(listPacketRecords(ip), std::vector<std::string>{source + ":7130 MappedLater"});

    const std::string narrow = "\"" + source + "\"=\"203.0.113.9\"";
    writeFile(dir + "/qrserve.reg", settings(ip, settingsKey("Address Map", {narrow})));
    ASSERT_TRUE(reload(server));
    EXPECT_TRUE(logHas(server, "Reloaded (changed: address-map)")) << readFile(dir + "/qrserve.log");
    size_t before = inbox.messages.size();
    ASSERT_TRUE(receiveUntil(peer.link, &inbox, [&](const std::string& m) { return isAddOf(m, MAPPED, 7130); }))
        << "no add under the mapped address";
    std::vector<std::string> since(inbox.messages.begin() + static_cast<long>(before), inbox.messages.end());
    const std::string removed = removeMessage(hostOrder(source), 7130);
    auto removedAt = std::find(since.begin(), since.end(), removed);
    EXPECT_NE(removedAt, since.end()) << "the old key was not removed at the peer";
    auto addedAt = std::find_if(since.begin(), since.end(), [&](const std::string& m) { return isAddOf(m, MAPPED, 7130); });
    EXPECT_TRUE(removedAt < addedAt) << "the remove came after the add";
    EXPECT_EQ(listPacketRecords(ip), std::vector<std::string>{"203.0.113.9:7130 MappedLater"});
    std::string json = httpGet(ip, PORT_WEB, "/servers.json");
    EXPECT_NE(json.find("\"address\":\"203.0.113.9\""), std::string::npos) << json;
    EXPECT_EQ(json.find(source), std::string::npos) << json;
    EXPECT_TRUE(staysOpen(game));

    const std::string badMap = settings(ip, settingsKey("Address Map", {"\"" + source + "\"=\"198.51.100.4\"",
                                                                         "\"127.0.65.40\"=\"203.0.113.300\""}));
    writeFile(dir + "/qrserve.reg", badMap);
    ASSERT_TRUE(reload(server));
    const std::string problem = "Cannot use value \"127.0.65.40\" of key \"Address Map\" in qrserve.reg: "
                                "\"203.0.113.300\" is not an address w.x.y.z to list its game servers under";
    EXPECT_TRUE(logHas(server, "Reload refused: " + problem)) << readFile(dir + "/qrserve.log");
    EXPECT_EQ(listPacketRecords(ip), std::vector<std::string>{"203.0.113.9:7130 MappedLater"});
    before = inbox.messages.size();
    receiveUntil(peer.link, &inbox, [](const std::string&) { return false; }, 300);
    for (size_t i = before; i < inbox.messages.size(); i++)
        EXPECT_EQ(static_cast<uint8_t>(inbox.messages[i][1]), PEER_MSG_PING) << hexBytes(inbox.messages[i]);
    EXPECT_TRUE(staysOpen(game));
    EXPECT_EQ(stopQrserve(&server), 0);
    EXPECT_EQ(readFile(dir + "/qrserve.reg"), badMap);
    close(game);
    closePeer(&peer);
}
