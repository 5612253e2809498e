// Banned.txt in a real qrserve: a banned address (and one of a banned
// network) is closed without a byte on each of the five ports and the web
// port, while another address is served on all of them; the refusals are
// counted by port on /metrics and told to the journal; a peer inside a
// banned range still links; and a bad line stops the start, naming the
// file and the line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/qrtest.h"
#include "support/service_fixture.h"
#include "web/web.h"
#include "support/web_fixture.h"

using nlohmann::json;

namespace {

bool hasServer(const std::string& body, const std::string& name) {
    json document = json::parse(body, nullptr, false);
    if (document.is_discarded()) return false;
    for (const json& server : document["servers"])
        if (server["name"] == name) return true;
    return false;
}

// Starts qrserve in dir with its standard error taken for the journal, so
// its events are written there.
bool startWithJournal(QRSERVE_PROCESS* server, const std::string& ip, const std::string& dir) {
    std::string errPath = dir + "/stderr.txt";
    writeFile(errPath, "");
    struct stat status {};
    if (stat(errPath.c_str(), &status) != 0) return false;
    std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    bool started = startQrserve(server, ip, dir);
    unsetenv("JOURNAL_STREAM");
    return started && waitUntil([&] { return isListening(ip, PORT_WEB); });
}

// What one connection from source to port gets before its end.
STREAM_READ exchange(const std::string& source, const std::string& ip, uint16_t port, const std::string& send = "") {
    int fd = connectFrom(source, ip, port);
    if (fd < 0) return STREAM_READ{"", false, "no connection"};
    if (!send.empty()) sendAll(fd, send);
    STREAM_READ read = readToTheEnd(fd, 5000);
    close(fd);
    return read;
}

const uint16_t ALL_PORTS[] = {PORT_LIST, PORT_REGISTER, PORT_STATUS, PORT_SERVERNET, PORT_ASCII, PORT_WEB};

}  // namespace

TEST(BansLive, RefusedOnEveryPortWhileAnotherAddressIsServed) {
    const std::string ip = "127.0.33.1";
    const std::string banned = "127.0.33.66";
    const std::string inBannedNetwork = "127.0.34.9";
    const std::string client = "127.0.33.77";
    std::string dir = makeTempDir();
    writeFile(dir + "/Banned.txt", "; flood sources\n127.0.33.66\n\n127.0.34.0/24   ; a whole network\n");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startWithJournal(&server, ip, dir)) << readFile(dir + "/stderr.txt");

    int game = connectFrom(client, ip, PORT_REGISTER);
    ASSERT_GE(game, 0);
    ASSERT_TRUE(sendAll(game, makeAnnouncement(7000, "Served", 1, 8, 0x02, "21")));
    ASSERT_TRUE(waitUntil([&] { return exchange(client, ip, PORT_ASCII).bytes.find("Served") != std::string::npos; }));

    for (uint16_t port : ALL_PORTS) {
        SCOPED_TRACE(port);
        STREAM_READ refused = exchange(banned, ip, port);
        EXPECT_TRUE(refused.clean) << refused.end;
        EXPECT_EQ(refused.bytes, "");
    }
    STREAM_READ ranged = exchange(inBannedNetwork, ip, PORT_LIST);
    EXPECT_TRUE(ranged.clean) << ranged.end;
    EXPECT_EQ(ranged.bytes, "");

    // The other address, on each port.
    EXPECT_NE(exchange(client, ip, PORT_LIST).bytes.find("Served"), std::string::npos);
    EXPECT_NE(exchange(client, ip, PORT_STATUS).bytes.find("Servers in list"), std::string::npos);
    EXPECT_EQ(exchange(client, ip, PORT_SERVERNET).bytes, "Mommy told me never to talk to strangers.");
    EXPECT_NE(exchange(client, ip, PORT_ASCII).bytes.find("Served"), std::string::npos);
    EXPECT_NE(exchange(client, ip, PORT_WEB, "GET /healthz HTTP/1.0\r\n\r\n").bytes.find("200 OK"), std::string::npos);
    char keepAlive;
    EXPECT_EQ(recv(game, &keepAlive, 1, MSG_DONTWAIT), -1) << "the registration stays open";

    std::string metrics = httpGet(ip, PORT_WEB, "/metrics").body;
    EXPECT_NE(metrics.find("# TYPE qrserve_connections_banned_total counter\n"), std::string::npos);
    for (const char* line :
         {"qrserve_connections_banned_total{port=\"10053\"} 2\n", "qrserve_connections_banned_total{port=\"10054\"} 1\n",
          "qrserve_connections_banned_total{port=\"10055\"} 1\n", "qrserve_connections_banned_total{port=\"10056\"} 1\n",
          "qrserve_connections_banned_total{port=\"10057\"} 1\n", "qrserve_connections_banned_total{port=\"10058\"} 1\n"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    }

    std::string events;
    EXPECT_TRUE(waitUntil([&] {
        events = readFile(dir + "/stderr.txt");
        return events.find("address=127.0.34.9") != std::string::npos;
    })) << events;
    for (uint16_t port : ALL_PORTS) {
        std::string line = "<4>event=ban-hit port=" + std::to_string(port) + " address=127.0.33.66\n";
        EXPECT_NE(events.find(line), std::string::npos) << line << events;
    }
    EXPECT_NE(events.find("<4>event=ban-hit port=10053 address=127.0.34.9\n"), std::string::npos) << events;
    // The served address is never taken for a banned one (it may be named
    // by other events: it knocked on the servernet port as a stranger).
    for (uint16_t port : ALL_PORTS) {
        std::string line = "event=ban-hit port=" + std::to_string(port) + " address=127.0.33.77\n";
        EXPECT_EQ(events.find(line), std::string::npos) << line << events;
    }
    close(game);
    EXPECT_EQ(stopQrserve(&server), 0);
}

TEST(BansLive, APeerInsideABannedRangeStillLinks) {
    const std::string ip = "127.0.33.2";
    const std::string peer = "127.0.33.21";
    std::string dir = makeTempDir();
    writeFile(dir + "/Servers.txt", peer + "\n" + ip + "\n");
    writeFile(dir + "/Banned.txt", "127.0.33.0/24\n");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    ASSERT_TRUE(waitUntil([&] { return isListening(ip, PORT_WEB); }));

    STREAM_READ stranger = exchange("127.0.33.22", ip, PORT_SERVERNET);
    EXPECT_TRUE(stranger.clean) << stranger.end;
    EXPECT_EQ(stranger.bytes, "") << "not even the stranger's text";

    int link = connectFrom(peer, ip, PORT_SERVERNET);
    ASSERT_GE(link, 0);
    sendAll(link, peerAddMessage(0x0A000001, 9000, 0x02, "21\0\0", 2, 16, "Via the peer") +
                      peerAddMessage(0x7F002132, 9001, 0x02, "21\0\0", 2, 16, "Banned behind the peer"));
    HTTP_REPLY reply =
        httpGetUntil(ip, PORT_WEB, "/servers.json", [](const std::string& body) { return hasServer(body, "Via the peer"); });
    EXPECT_TRUE(hasServer(reply.body, "Via the peer")) << reply.body;
    EXPECT_FALSE(hasServer(reply.body, "Banned behind the peer")) << "127.0.33.50 is in the range";
    EXPECT_NE(httpGet(ip, PORT_WEB, "/metrics").body.find("qrserve_peers_up 1\n"), std::string::npos);
    close(link);
    EXPECT_EQ(stopQrserve(&server), 0);
}

TEST(BansLive, ABadLineStopsTheStart) {
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName("127.0.33.3"));
    writeFile(dir + "/Banned.txt", "10.0.0.1\n; typo below\n10.0.0.300\n");
    std::string error;
    EXPECT_EQ(runQrserveToExit(dir, &error), 1);
    EXPECT_NE(error.find("Banned.txt line 3: \"10.0.0.300\" is not an address or a range"), std::string::npos) << error;
    EXPECT_FALSE(isListening("127.0.33.3", PORT_LIST));
}
