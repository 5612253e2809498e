// The web side of a real qrserve, run headless on loopback addresses of
// 127.0.7.x: where it listens and what the settings value does, game
// servers and mirrored entries showing up in the JSON and the metrics, and
// the fatal messages of a value that cannot be used.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/qrtest.h"
#include "web/web.h"
#include "support/web_fixture.h"

using nlohmann::json;

// Starts real qrserve processes, plays the game servers and peers that connect to them, and reads
// the outcome from the web side. Settings go in through files written to a scratch directory
// before the start. The process publishes its state in its own time, so the tests repeat a request
// until the expected entry shows up and only then check the details. The search for a name by
// which they wait counts a body that is not valid JSON as "not there yet", so a bad reply leads to
// another try and not to an exception.
static bool hasServer(const std::string& body, const std::string& name) {
    json document = json::parse(body, nullptr, false);
    if (document.is_discarded()) return false;
    for (const json& server : document["servers"])
        if (server["name"] == name) return true;
    return false;
}

TEST(WebLive, ListensBesideThePortsAndShowsGameServers) {
    const std::string ip = "127.0.7.10";
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip));
    ASSERT_TRUE(waitUntil([&] { return isListening(ip, PORT_WEB); }));
    EXPECT_EQ(httpGetUntil(ip, PORT_WEB, "/healthz", [](const std::string&) { return true; }).body,
              "ok: 0 servers in list\n");

    int game = connectTo(ip, PORT_REGISTER);
    ASSERT_GE(game, 0);
    // The name goes out with the single byte E9 for the accented letter. JSON has to be UTF-8, so
    // the same letter is expected back as the two bytes C3 A9.
    sendAll(game, makeAnnouncement(7000, "Caf\xE9 <one>", 3, 8, 3, "21"));
    HTTP_REPLY reply = httpGetUntil(ip, PORT_WEB, "/servers.json",
                                    [](const std::string& body) { return hasServer(body, "Caf\xC3\xA9 <one>"); });
    json entry = json::parse(reply.body)["servers"][0];
    EXPECT_EQ(entry["address"], "127.0.0.1");
    EXPECT_EQ(entry["port"], 7000);
    EXPECT_EQ(entry["origin"], "local");
    EXPECT_EQ(entry["version"], "1.21");

    // A player count changes no list packet; it shows within the second.
    sendAll(game, std::string("\x00\x05", 2));
    // The check for a discarded document comes first, because indexing into one would throw inside
    // the predicate instead of leading to another try.
    reply = httpGetUntil(ip, PORT_WEB, "/servers.json", [](const std::string& body) {
        json document = json::parse(body, nullptr, false);
        return !document.is_discarded() && document["servers"][0]["players"] == 5;
    });
    EXPECT_EQ(json::parse(reply.body)["servers"][0]["players"], 5);
    HTTP_REPLY metrics = httpGet(ip, PORT_WEB, "/metrics");
    EXPECT_NE(metrics.body.find("qrserve_servers{origin=\"local\",game_type=\"battle\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("qrserve_players 5\n"), std::string::npos);
    // How many ticks have passed depends on timing, so this looks for the name alone and the next
    // check rules out a value of 0.
    EXPECT_NE(metrics.body.find("qrserve_tick_duration_seconds_count "), std::string::npos);
    EXPECT_EQ(metrics.body.find("qrserve_tick_duration_seconds_count 0\n"), std::string::npos);

    // The entry lasts only as long as the game server's connection; closing it is what takes the
    // entry off the list.
    close(game);
    httpGetUntil(ip, PORT_WEB, "/servers.json", [](const std::string& body) { return !hasServer(body, "Caf\xC3\xA9 <one>"); });
    EXPECT_EQ(json::parse(httpGet(ip, PORT_WEB, "/servers.json").body)["count"], 0);
    EXPECT_EQ(stopQrserve(&server), 0);
    EXPECT_FALSE(isListening(ip, PORT_WEB));
}

TEST(WebLive, MirroredEntriesNameTheirPeer) {
    const std::string ip = "127.0.7.20";
    const std::string peer = "127.0.7.21";
    std::string dir = makeTempDir();
    // The list names the server's own address besides the peer's. That line is recognised as the
    // server itself: it appears in the status with "self" set, but is not counted as a peer in the
    // metrics.
    writeFile(dir + "/Servers.txt", peer + "\n" + ip + "\n");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir));
    int link = connectFrom(peer, ip, PORT_SERVERNET);
    ASSERT_GE(link, 0);
    sendAll(link, peerAddMessage(0x0A000001, 9000, 0x05, "30\0\0", 2, 16, "Far away"));
    HTTP_REPLY reply =
        httpGetUntil(ip, PORT_WEB, "/servers.json", [](const std::string& body) { return hasServer(body, "Far away"); });
    json entry = json::parse(reply.body)["servers"][0];
    EXPECT_EQ(entry["origin"], "mirror");
    EXPECT_EQ(entry["peer"], peer);
    EXPECT_EQ(entry["gameType"], "treasure");
    EXPECT_EQ(entry["private"], true);
    json status = json::parse(httpGet(ip, PORT_WEB, "/status.json").body);
    // The peers appear in the order of Servers.txt, so index 0 is the connected peer and index 1
    // is the server's own line.
    ASSERT_EQ(status["peers"].size(), 2u);
    EXPECT_EQ(status["peers"][0]["connected"], true);
    EXPECT_EQ(status["peers"][1]["self"], true);
    EXPECT_EQ(status["counters"]["mirroredServers"], 1);
    std::string metrics = httpGet(ip, PORT_WEB, "/metrics").body;
    // One peer is configured although the file has two lines, since the server's own address is
    // left out.
    for (const char* line : {"qrserve_peers_up 1\n", "qrserve_peers_configured 1\n",
                             "qrserve_peer_up{peer=\"127.0.7.21\"} 1\n",
                             "qrserve_servers{origin=\"mirror\",game_type=\"treasure\"} 1\n"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(metrics.find("peer=\"127.0.7.20\""), std::string::npos);
    close(link);
    EXPECT_EQ(stopQrserve(&server), 0);
}

TEST(WebLive, ListenValueMovesOrTurnsOffTheWebSide) {
    QRSERVE_PROCESS moved;
    std::string dir = makeTempDir();
    // The host and the listen value use different addresses, so the checks can tell that the value
    // replaces the default place and does not add a second one.
    writeFile(dir + "/qrserve.reg", settingsWithWeb("127.0.7.30", "\"127.0.7.31:10081\""));
    ASSERT_TRUE(startQrserve(&moved, "127.0.7.30", dir));
    ASSERT_TRUE(waitUntil([] { return isListening("127.0.7.31", 10081); }));
    EXPECT_EQ(httpGetUntil("127.0.7.31", 10081, "/healthz", [](const std::string&) { return true; }).status, 200);
    EXPECT_FALSE(isListening("127.0.7.30", PORT_WEB));
    EXPECT_EQ(stopQrserve(&moved), 0);

    QRSERVE_PROCESS off;
    dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithWeb("127.0.7.32", "\"\""));
    ASSERT_TRUE(startQrserve(&off, "127.0.7.32", dir));
    // That a port stays closed cannot be waited for, so the process gets 300 ms in which it could
    // have opened it.
    usleep(300 * 1000);
    EXPECT_FALSE(isListening("127.0.7.32", PORT_WEB));
    EXPECT_EQ(stopQrserve(&off), 0);
}

TEST(WebLive, UnusableListenValueIsFatalAndNamed) {
    // Something else holds 127.0.7.41:10058.
    int holder = holdPort("127.0.7.41", PORT_WEB);
    ASSERT_GE(holder, 0);
    struct FATAL_CASE {
        const char* host;
        const char* listen;
        const char* message;
    };
    // The first three rows fail on the value itself: no numeric address, port 0, and a number
    // where a text belongs. The last two are well formed but meet the held port. In the final row
    // there is no listen value, so the default of the host address with port 10058 runs into the
    // holder, and the message gives the address without naming a setting.
    const FATAL_CASE cases[] = {
        {"127.0.7.40", "\"localhost\"", "Bad web listen address \"localhost\""},
        {"127.0.7.40", "\"127.0.0.1:0\"", "Bad web listen address \"127.0.0.1:0\""},
        {"127.0.7.40", "dword:00000050", "Bad web listen address in Web\\Listen: not a text"},
        {"127.0.7.40", "\"127.0.7.41:10058\"", "on 127.0.7.41:10058 (Web\\Listen)\nError: Address already in use"},
        {"127.0.7.41", nullptr, "on 127.0.7.41:10058\nError: Address already in use"},
    };
    for (const FATAL_CASE& c : cases) {
        SCOPED_TRACE(c.listen ? c.listen : "(default)");
        std::string dir = makeTempDir();
        writeFile(dir + "/qrserve.reg", settingsWithWeb(c.host, c.listen));
        // The process is expected to end by itself, so it is only spawned and then waited for, up
        // to 10 seconds, with exit code 1. Each row has a directory of its own, so stderr.txt
        // holds the output of this run alone.
        pid_t pid = spawnQrserve(dir);
        EXPECT_EQ(waitExit(pid, 10000), 1);
        std::string error = readFile(dir + "/stderr.txt");
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // The setting must be named whenever the file contains one, so that the user knows which
        // value to correct; the default row has none to name.
        if (c.listen) {
            EXPECT_NE(error.find("Web\\Listen"), std::string::npos) << error;
        }
    }
    close(holder);
}
