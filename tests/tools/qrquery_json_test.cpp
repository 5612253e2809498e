// qrquery for scripts: --json output read back by a real JSON parser, names
// with every byte value decoded from Windows-1252, the dump and the status
// page in fields, and watch printing the list's changes as they happen.
// Loopback addresses 127.0.12.x and ports that the kernel picks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base.h"
#include "support/list_fixture.h"
#include "support/service_fixture.h"
#include "support/qrtest.h"

namespace {

using JSON = nlohmann::json;

// Bytes 1 to 255 cut into names of at most size bytes.
std::vector<std::string> namesOfEveryByte(size_t size) {
    // Starting with one empty name keeps back() valid. A new name opens only when the last is full
    // and another byte is waiting, so none comes out empty. A size of 40 gives six full names and
    // one of 15 bytes; a size of 32 gives seven full names and one of 31. The size must be at
    // least 1.
    std::vector<std::string> names(1);
    // Byte 0 is left out because an announcement ends its name with a zero.
    for (int byte = 1; byte < 256; byte++) {
        if (names.back().size() == size) names.emplace_back();
        names.back().push_back(static_cast<char>(byte));
    }
    return names;
}

// The expected names come from the same conversion the programs' base library offers, so these
// comparisons show that qrquery agrees with it. The literal UTF-8 bytes in AsciiDumpInFields pin
// the conversion itself.
std::string decodedName(const std::string& bytes) { return windows1252ToUtf8(bytes.data(), bytes.size()); }

// The dump prints a name's control bytes as '?', so no name makes a line.
std::string dumpedName(std::string bytes) {
    // The cast matters where char is signed: without it every byte from 0x80 up would be negative,
    // count as below 0x20 and turn into '?'. Those bytes must stay and be decoded.
    for (char& c : bytes)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return decodedName(bytes);
}

// Checks what a successful --json run has to keep: status 0, nothing on standard error, and output
// that ends in a line feed. The checks are EXPECTs because ASSERT cannot be used in a function
// that returns a value.
JSON parsed(const COMMAND_RESULT& result) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    // With exceptions switched off, text that is not JSON gives a discarded value instead of
    // throwing.
    return JSON::parse(result.out, nullptr, false);
}

// A one-shot server on 127.0.0.1 that sends reply to its first client.
struct FAKE_SERVER {
    // Whoever opens the server closes this descriptor; queryFake does so once qrquery has ended.
    int listener = -1;
    uint16_t port = 0;
};

bool openFakeServer(FAKE_SERVER* server) {
    // Close-on-exec keeps the qrquery child from inheriting the listener.
    server->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, so the kernel picks a free one at bind. The number
    // is known only afterwards, which is why getsockname reads it back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    if (bind(server->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    if (listen(server->listener, 4) != 0) return false;
    getsockname(server->listener, reinterpret_cast<sockaddr*>(&address), &length);
    server->port = ntohs(address.sin_port);
    return true;
}

// Runs qrquery against the fake server, which answers with reply.
COMMAND_RESULT queryFake(const std::vector<std::string>& args, const std::string& reply) {
    FAKE_SERVER server;
    COMMAND_RESULT result;
    // The server has to listen before qrquery starts. The backlog then completes the connection
    // even if accept has not been reached yet.
    if (!openFakeServer(&server)) return result;
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--service-port", std::to_string(server.port)});
    RUNNING_COMMAND query;
    if (!startQrquery(&query, all)) return result;
    // Blocks until qrquery connects, so this helper suits only commands that get as far as a
    // connection; arguments refused beforehand would leave it waiting.
    int client = accept(server.listener, nullptr, nullptr);
    if (client >= 0) {
        sendAll(client, reply);
        // Closing marks the end of the reply, since qrquery reads to the end of the stream.
        close(client);
    }
    // The tests pass 0 in place of a signal when qrquery should end by itself. The output files
    // are read after that, when they are complete.
    result.status = stopQrquery(&query, 0);
    result.out = readFile(query.outPath);
    result.err = readFile(query.errPath);
    close(server.listener);
    return result;
}

// Builds one record of a list packet: its length, the address and port with the low byte first,
// then the name without a terminator. The length counts itself, so a name of 40 bytes gives 47
// (0x2F). It has to fit one byte, which limits a name to 248 bytes.
std::string listRecord(uint32_t ip, uint16_t port, const std::string& name) {
    std::string record(1, static_cast<char>(7 + name.size()));
    // The address 0x0A000001 goes out as 01 00 00 0A and is read back as 10.0.0.1.
    for (int i = 0; i < 4; i++) record.push_back(static_cast<char>(ip >> (8 * i)));
    record.push_back(static_cast<char>(port & 0xFF));
    record.push_back(static_cast<char>(port >> 8));
    return record + name;
}

TEST(QrqueryJson, ListNamesWithEveryByteValue) {
    std::vector<std::string> names = namesOfEveryByte(40);
    // The explicit length of 7 covers the whole header: the length byte, the four letters and two
    // more bytes. Records follow directly after it.
    std::string packet("\x07LIST\x01\x01", 7);
    for (size_t i = 0; i < names.size(); i++) packet += listRecord(0x0A000001 + i, 7000 + i, names[i]);
    JSON document = parsed(queryFake({"list", "127.0.0.1", "--json"}, packet));
    EXPECT_EQ(document["schemaVersion"], 1);
    EXPECT_EQ(document["count"], names.size());
    const JSON& list = document["servers"];
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i]["address"], "10.0.0." + std::to_string(1 + i));
        EXPECT_EQ(list[i]["port"], 7000 + i);
        EXPECT_EQ(list[i]["name"], decodedName(names[i]));
    }
    // The header alone is a valid list with no entries, and it has to give an empty array rather
    // than null or a missing field.
    EXPECT_EQ(parsed(queryFake({"list", "127.0.0.1", "--json"}, packet.substr(0, 7))),
              JSON::parse(R"({"schemaVersion":1,"count":0,"servers":[]})"));
}

// Lines whose names and versions hold what the fields are made of.
TEST(QrqueryJson, AsciiDumpInFields) {
    // The dump has five line ends but four entries. The second entry has nothing after "1." in its
    // version, and its name looks like counts. The third has a space in its version, and a line
    // break in its name followed by text that is not a whole entry. The fourth ends right after
    // the space that precedes its empty name.
    const std::string dump =
        "10.0.0.1:7000 local private battle 1.21 5 [3/8] Arena\r\n"
        "10.0.0.2:7001 mirror public ctf 1. 0 [0/255] [1/2] 9 x\r\n"
        "10.0.0.3:7002 local public unknown 1.a b 12 [1/1] cr\r\n10.0.0.9:1 local\r\n"
        "10.0.0.4:65535 mirror private treasure 1.\xE9\x80\x81z 4294967295 [255/0] \r\n";
    JSON document = parsed(queryFake({"ascii", "127.0.0.1", "--json"}, dump));
    EXPECT_EQ(document["schemaVersion"], 1);
    EXPECT_EQ(document["count"], 4);
    const JSON& entries = document["servers"];
    ASSERT_TRUE(entries.is_array());
    ASSERT_EQ(entries.size(), 4u) << entries.dump();
    EXPECT_EQ(entries[0], JSON::parse(R"({"name":"Arena","address":"10.0.0.1","port":7000,"players":3,"maxPlayers":8,
        "gameType":"battle","version":"1.21","private":true,"origin":"local","listedSeconds":5})"));
    // The first bracket pair after the seconds holds the counts; a later one belongs to the name.
    EXPECT_EQ(entries[1]["name"], "[1/2] 9 x");
    EXPECT_EQ(entries[1]["version"], "1.");
    EXPECT_EQ(entries[1]["origin"], "mirror");
    EXPECT_EQ(entries[1]["gameType"], "ctf");
    EXPECT_EQ(entries[2]["version"], "1.a b");
    EXPECT_EQ(entries[2]["name"], "cr\r\n10.0.0.9:1 local");
    // Byte E9 becomes é and 80 the euro sign. Byte 81 has no character in Windows-1252 and becomes
    // U+FFFD.
    EXPECT_EQ(entries[3]["version"], "1.\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBDz");
    // This is the largest unsigned 32-bit value, which would come out negative if it passed
    // through a signed one.
    EXPECT_EQ(entries[3]["listedSeconds"], 4294967295u);
    EXPECT_EQ(entries[3]["name"], "");

    // The three failures are text with no entry in it, a last entry cut before its line end, and a
    // game type word that is not known. Each refuses the whole dump, so standard output stays
    // empty.
    for (const char* bad : {"garbage\r\n", "10.0.0.1:7000 local private battle 1.21 5 [3/8] no line end",
                            "10.0.0.1:7000 local private race 1.21 5 [3/8] x\r\n"}) {
        SCOPED_TRACE(bad);
        COMMAND_RESULT result = queryFake({"ascii", "127.0.0.1", "--json"}, bad);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(result.err.rfind("qrquery: not an ASCII dump", 0), 0u) << result.err;
    }
}

void announceRaw(int fd, uint16_t port, const std::string& name) {
    // The later checks depend on these values: 2 and 9 show as [2/9], and "7" is listed as version
    // 1.7.
    ASSERT_TRUE(sendAll(fd, makeAnnouncement(port, name, 2, 9, 0, "7")));
}

// A real list server: names with every byte value come back decoded from
// the list, the dump and the page.
TEST(QrqueryJson, RealListServerWithEveryByteValue) {
    const std::string ip = "127.0.12.40";
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip));
    // 32 bytes and the zero: a name of 33 would run on into the counts.
    std::vector<std::string> names = namesOfEveryByte(32);
    std::vector<int> games;
    for (size_t i = 0; i < names.size(); i++) {
        int fd = connectTo(ip, PORT_REGISTER);
        ASSERT_GE(fd, 0);
        announceRaw(fd, static_cast<uint16_t>(7400 + i), names[i]);
        // The connections stay open because an entry lasts only as long as the connection that
        // announced it.
        games.push_back(fd);
    }
    // The server handles the announcements in its own time, so the checks wait until the list
    // reports all eight.
    ASSERT_TRUE(waitUntil([&] {
        return runQrquery({"list", ip}).out.find(std::to_string(names.size()) + " servers") != std::string::npos;
    }));
    JSON list = parsed(runQrquery({"list", ip, "--json"}))["servers"];
    JSON dump = parsed(runQrquery({"ascii", ip, "--json"}))["servers"];
    ASSERT_EQ(list.size(), names.size());
    ASSERT_EQ(dump.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(i);
        uint16_t port = static_cast<uint16_t>(7400 + i);
        std::string expected = decodedName(names[i]);
        // Entries are looked up by port and name together, so the test does not depend on the
        // order in which the server lists them.
        bool inList = false, inDump = false;
        for (const JSON& entry : list) inList |= entry["port"] == port && entry["name"] == expected;
        for (const JSON& entry : dump) inDump |= entry["port"] == port && entry["name"] == dumpedName(names[i]);
        EXPECT_TRUE(inList);
        EXPECT_TRUE(inDump);
    }
    // All games announced the same counts and version, so entry 0 will do whichever game it is.
    EXPECT_EQ(dump[0]["players"], 2);
    EXPECT_EQ(dump[0]["maxPlayers"], 9);
    EXPECT_EQ(dump[0]["version"], "1.7");

    JSON status = parsed(runQrquery({"status", ip, "--json"}));
    EXPECT_EQ(status["schemaVersion"], 1);
    EXPECT_EQ(status["hostName"], ip);
    EXPECT_EQ(status["hostAddress"], ip);
    EXPECT_EQ(status["counters"]["serversInList"], names.size());
    // The connection that fetches the status page is not in this figure; the games' own are.
    EXPECT_EQ(status["counters"]["openConnections"], names.size());
    // An empty list packet is 7 bytes, so with games listed it must be larger.
    EXPECT_GT(status["counters"]["listPacketBytes"], 7);
    EXPECT_EQ(status["lastError"], nullptr);
    EXPECT_TRUE(status["upTimeSeconds"].is_number_unsigned());
    EXPECT_EQ(status["peers"], JSON::array());
    // Every label on the page of the real server has to be one that qrquery knows. On failure the
    // message shows those it did not place.
    EXPECT_FALSE(status.contains("unknownFields")) << status["unknownFields"].dump();
    EXPECT_EQ(status["title"].get<std::string>().rfind("Quillrun List Server v1.01", 0), 0u);
    for (int fd : games) close(fd);
    EXPECT_EQ(stopQrserve(&server), 0);
}

TEST(QrqueryJson, StatusPagePeersAndBadPages) {
    // The page mixes lines that parse with ones that do not: a host name made of digits, a count
    // that is a word, a label that is not known, a value with a colon of its own, and a peer whose
    // brackets hold no up time.
    std::string page = "Quillrun List Server v1.01 of Feb 25 1999 at 18:12:23\r\n\r\n"
                       "Host name                        : 123\r\n"
                       "Host address                     : 10.1.2.3 port 10057\r\n"
                       "Up time                          : 1 Days, 2:03:04\r\n"
                       "BPS in/out                       : 12 / 345\r\n"
                       "Servers in list                  : many\r\n"
                       "List packet size                 : 77 Bytes\r\n"
                       "Servernet connection attempts    : 9 ( 33% success)\r\n"
                       "Average servernet uptime         : 0 Days, 0:01:01\r\n"
                       "Pings sent/received              : 4/2\r\n"
                       "Number of Capture the flag games : 1 (100%)\r\n"
                       "Total number of games            : 1\r\n"
                       "New figure                       : 7\r\n"
                       "Total errors                     : 4\r\n"
                       "Last error                       : 10061: Connection refused\r\n"
                       "\r\nConnections to other list servers [1/3]\r\n"
                       "1. qrlist1.example.net (2 Days, 3:04:05)\r\n"
                       "2. qrlist2 (odd) name\r\n"
                       "3. \xE9t\xE9\r\n";
    JSON status = parsed(queryFake({"status", "127.0.0.1", "--json"}, page));
    // Times become seconds: 1 day 2:03:04 is 86400 + 7200 + 180 + 4 = 93784. The host name stays a
    // string although it is all digits. A known label with an unusable value and an unknown label
    // both go to unknownFields as text. "Total number of games" is recognised but appears in
    // neither object, and a counter that could not be read is absent rather than null.
    EXPECT_EQ(status, JSON::parse(R"({"schemaVersion":1,
        "title":"Quillrun List Server v1.01 of Feb 25 1999 at 18:12:23",
        "hostName":"123","hostAddress":"10.1.2.3","upTimeSeconds":93784,"bpsIn":12,"bpsOut":345,
        "lastError":"10061: Connection refused",
        "counters":{"listPacketBytes":77,"peerAttempts":9,"peerSuccessPercent":33,"peerUpTimeAverageSeconds":61,
                    "pingsSent":4,"pingsReceived":2,"gamesCtf":1,"totalErrors":4},
        "peers":[
          {"number":1,"host":"qrlist1.example.net","connected":true,"connectedSeconds":183845},
          {"number":2,"host":"qrlist2 (odd) name","connected":false,"connectedSeconds":null},
          {"number":3,"host":"\u00e9t\u00e9","connected":false,"connectedSeconds":null}],
        "unknownFields":{"Servers in list":"many","New figure":"7"}})")) << status.dump(2);
    // None of these pages holds a line with a label, a colon and a value, and a title alone is not
    // enough.
    for (const char* bad : {"", "title only\r\n", "Title\r\nno colon here\r\n"}) {
        SCOPED_TRACE(bad);
        COMMAND_RESULT result = queryFake({"status", "127.0.0.1", "--json"}, bad);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("qrquery: not a status page", 0), 0u) << result.err;
    }
}

// Lines of the file so far, once it has at least count of them.
std::vector<std::string> waitForLines(const std::string& path, size_t count) {
    std::vector<std::string> lines;
    // The result of the wait is not checked here: when time runs out the lines found so far are
    // returned, and the caller's comparison fails on them.
    waitUntil(
        [&] {
            // Each poll reads the whole file again, so the lines of the previous poll have to go
            // first.
            lines.clear();
            std::string text = readFile(path);
            size_t at = 0, end;
            // Text after the last line feed is not counted, so a line still being written is never
            // returned half finished.
            while ((end = text.find('\n', at)) != std::string::npos) {
                lines.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            return lines.size() >= count;
        },
        10000);
    return lines;
}

TEST(QrqueryWatch, PrintsAddedPlayersAndRemovedAsTheyHappen) {
    const std::string ip = "127.0.12.41";
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip));
    int first = connectTo(ip, PORT_REGISTER);
    ASSERT_GE(first, 0);
    // This game is listed before either watch starts, so the first poll must report it as added.
    announceRaw(first, 7500, "Early");
    ASSERT_TRUE(waitUntil([&] { return runQrquery({"list", ip}).out.find("1 servers") != std::string::npos; }));

    RUNNING_COMMAND text, json;
    ASSERT_TRUE(startQrquery(&text, {"watch", ip, "--interval", "1"}));
    ASSERT_TRUE(startQrquery(&json, {"watch", ip, "--interval", "1", "--json"}));
    EXPECT_EQ(waitForLines(text.outPath, 1), std::vector<std::string>{"added 127.0.0.1:7500 [2/9] Early"});
    EXPECT_EQ(waitForLines(json.outPath, 1).size(), 1u);
    int second = connectTo(ip, PORT_REGISTER);
    ASSERT_GE(second, 0);
    // The control byte shows as '?' in both formats, as it does in the dump.
    announceRaw(second, 7501, "Late\x01");
    // Each change waits until both watchers have seen the one before: one
    // that polls after two changes sees them as one.
    EXPECT_EQ(waitForLines(text.outPath, 2).back(), "added 127.0.0.1:7501 [2/9] Late?");
    EXPECT_EQ(waitForLines(json.outPath, 2).size(), 2u);
    // The length is given because the first byte is zero and would end a C string. The second byte
    // is the new player count, and the maximum of 9 stays.
    ASSERT_TRUE(sendAll(second, std::string("\x00\x05", 2)));
    EXPECT_EQ(waitForLines(text.outPath, 3).back(), "players 127.0.0.1:7501 [5/9] Late?");
    EXPECT_EQ(waitForLines(json.outPath, 3).size(), 3u);
    // Closing the game's connection is what takes its entry off the list.
    close(first);
    EXPECT_EQ(waitForLines(text.outPath, 4).back(), "removed 127.0.0.1:7500 Early");

    std::vector<std::string> events = waitForLines(json.outPath, 4);
    // Exactly four events, one for each change: polls that find nothing new print nothing.
    ASSERT_EQ(events.size(), 4u);
    JSON last = JSON::parse(events[3], nullptr, false);
    EXPECT_EQ(last["schemaVersion"], 1);
    EXPECT_EQ(last["event"], "removed");
    // The listed time depends on how fast the test ran, so it is dropped before the comparison.
    last["server"].erase("listedSeconds");
    EXPECT_EQ(last["server"], JSON::parse(R"({"name":"Early","address":"127.0.0.1","port":7500,"players":2,
        "maxPlayers":9,"gameType":"unknown","version":"1.7","private":false,"origin":"local"})"));
    EXPECT_EQ(JSON::parse(events[1], nullptr, false)["server"]["name"], "Late?");
    // Both signals are a normal way to end a watch and give status 0.
    EXPECT_EQ(stopQrquery(&text, SIGTERM), 0);
    EXPECT_EQ(stopQrquery(&json, SIGINT), 0);
    EXPECT_EQ(readFile(text.errPath), "");

    // The list server going away ends the watch with status 1.
    ASSERT_TRUE(startQrquery(&text, {"watch", ip, "--interval", "1"}));
    // Waiting for the remaining game's line proves that one poll has succeeded, so the failure
    // that follows is that of a running watch and not of its first connection.
    EXPECT_EQ(waitForLines(text.outPath, 1).size(), 1u);
    close(second);
    EXPECT_EQ(stopQrserve(&server), 0);
    EXPECT_TRUE(waitUntil([&] { return readFile(text.errPath).find("cannot connect") != std::string::npos; }, 5000));
    EXPECT_EQ(stopQrquery(&text, 0), 1);
}

}  // namespace
