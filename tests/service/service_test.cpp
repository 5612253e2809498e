// The real qrserve, headless on its own loopback address: the list packet,
// registration, the ASCII dump, the status page, the full table and the
// fatal starts, checked byte for byte over sockets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/list_fixture.h"
#include "support/service_fixture.h"
#include "support/qrtest.h"

namespace {

// Runs the server as a child process and compares what its ports answer, byte for byte.
// LiveService tests call start first, because game, packet, dump and status connect to server.ip.
// A game server is played by raw bytes sent from a chosen loopback address, and the results are
// read back over fresh connections. The server reacts in its own time, so tests poll with
// waitUntil for a change and sleep a fixed time where nothing may change. The FatalStart tests run
// the server to its exit instead and check the exit code and standard error.
const std::string EMPTY_PACKET("\x07LIST\x01\x01", 7);

class LiveService : public ::testing::Test {
protected:
    QRSERVE_PROCESS server;
    // Holds the descriptors open until TearDown, because a server leaves the list when its
    // connection closes. A test that closes one itself must also take it out of here, or TearDown
    // closes that number a second time.
    std::vector<int> sockets;

    bool start(const std::string& ip) {
        // Passes server.dir on as it stands, so a test that needs its own qrserve.reg sets the
        // directory and writes the file before calling start.
        bool started = startQrserve(&server, ip, server.dir);
        // ASSERT macros need a function returning void, so the failure is recorded here and the
        // result returned; callers wrap start in ASSERT_TRUE to end the test.
        if (!started) ADD_FAILURE() << "qrserve did not start: " << readFile(server.dir + "/stderr.txt");
        return started;
    }
    void TearDown() override {
        for (int fd : sockets) close(fd);
        // After a failed start there may be no process to stop. Otherwise a clean exit with code 0
        // is part of what each of these tests checks.
        if (server.pid > 0) {
            EXPECT_EQ(stopQrserve(&server), 0);
        }
    }
    // A game server connection from source that sends bytes at once.
    int game(const std::string& source, const std::string& bytes) {
        // The source address is part of the result: the list shows the address the connection came
        // from.
        int fd = connectFrom(source, server.ip, PORT_REGISTER);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            sockets.push_back(fd);
            EXPECT_TRUE(sendAll(fd, bytes));
        }
        return fd;
    }
    // Every call is a connection of its own and raises the server's counters, which matters to
    // tests that check exact counts.
    std::string packet() { return fetch(server.ip, PORT_LIST); }
    std::string dump() { return fetch(server.ip, PORT_ASCII); }
    std::string status() { return fetch(server.ip, PORT_STATUS); }
    bool packetBecomes(const std::string& expected) {
        // Registration happens some time after the bytes are sent, so the packet is fetched again
        // and again until it matches or the wait runs out.
        return waitUntil([&] { return packet() == expected; });
    }
    bool dumpHas(const std::string& text) {
        return waitUntil([&] { return dump().find(text) != std::string::npos; });
    }
};

// The leading 7 is the length of the header alone and stays the same when records follow. A record
// starts with its own length: 1 length byte, 4 address bytes, 2 port bytes and the name, so "abc"
// gives 10, or 0x0A.
std::string withRecords(const std::string& records) { return EMPTY_PACKET + records; }

TEST_F(LiveService, EmptyDirectoryIsTheHeaderAlone) {
    ASSERT_TRUE(start("127.0.3.1"));
    EXPECT_EQ(hexBytes(packet()), "07 4C 49 53 54 01 01");
    EXPECT_EQ(dump(), "");
}

TEST_F(LiveService, AnnouncedServerIsListedWithTheConnectionsAddress) {
    ASSERT_TRUE(start("127.0.3.2"));
    // Port 10052 is 0x2744, sent as 44 27. The expected literal is split before "abc" because
    // those letters are hex digits and would be taken into the \x27 escape, and its length is
    // given because the address holds a zero byte.
    game("127.0.3.102", makeAnnouncement(10052, "abc", 0, 8, 0, "1"));
    // 127.0.3.102 least significant byte first, port 10052, the name without zero.
    ASSERT_TRUE(packetBecomes(withRecords(std::string("\x0A\x66\x03\x00\x7F\x44\x27" "abc", 10))))
        << hexBytes(packet());
}

TEST_F(LiveService, AnnouncementIsListedOnlyWithItsLastByte) {
    ASSERT_TRUE(start("127.0.3.3"));
    std::string announcement = makeAnnouncement(7003, "late", 0, 8, 0, "1");
    // The rest of the announcement is held back, so the server has an incomplete one on an open
    // connection.
    int fd = game("127.0.3.103", announcement.substr(0, 41));
    // Several ticks pass with 41 bytes waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Polling would prove nothing here: the list is empty from the start and a wait for that would
    // succeed at once.
    EXPECT_EQ(packet(), EMPTY_PACKET);
    EXPECT_EQ(dump(), "");
    // The connection counts as open before it has announced anything, while the status request
    // itself is not counted.
    EXPECT_EQ(statusField(status(), "Connections open"), "1");
    ASSERT_TRUE(sendAll(fd, announcement.substr(41)));
    EXPECT_TRUE(packetBecomes(withRecords(std::string("\x0B\x67\x03\x00\x7F\x5B\x1B" "late", 11))));
}

TEST_F(LiveService, PlayerCountUpdatesShowInTheDump) {
    ASSERT_TRUE(start("127.0.3.4"));
    // The announcement and its first update in one burst.
    int fd = game("127.0.3.104", makeAnnouncement(7004, "upd", 1, 8, 0, "1") + std::string("\x00\x05", 2));
    // The announcement said 1 player, so 5 shows that the two bytes behind it were read as an
    // update: type 0, then the count.
    ASSERT_TRUE(dumpHas("[5/8] upd\r\n")) << dump();
    // Type 7 with the value 9. The dump must still say 5 after the pause.
    ASSERT_TRUE(sendAll(fd, std::string("\x07\x09", 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(dump().find("[5/8] upd\r\n"), std::string::npos) << "an update of type 7 changes nothing";
    // This also shows that the ignored update was consumed whole: were a byte of it left over, the
    // next pair would be read out of step.
    ASSERT_TRUE(sendAll(fd, std::string("\x00\x02", 2)));
    EXPECT_TRUE(dumpHas("[2/8] upd\r\n")) << dump();
    // The list record carries address, port and name but no player count, so the updates leave it
    // as it was.
    EXPECT_EQ(packet(), withRecords(std::string("\x0A\x68\x03\x00\x7F\x5C\x1B" "upd", 10)));
}

TEST_F(LiveService, ServerLeavesWhenItsConnectionCloses) {
    ASSERT_TRUE(start("127.0.3.5"));
    int fd = game("127.0.3.105", makeAnnouncement(7005, "bye", 0, 8, 0, "1"));
    // The server must be seen in the list before the close, or the wait for an empty packet could
    // succeed without it ever having joined.
    ASSERT_TRUE(waitUntil([&] { return packet() != EMPTY_PACKET; }));
    close(fd);
    // The descriptor is already closed, so TearDown must not close it again.
    sockets.clear();
    EXPECT_TRUE(packetBecomes(EMPTY_PACKET));
    EXPECT_EQ(statusField(status(), "Connections open"), "0");
}

// The age field (seconds since joining) is the only part that may vary.
std::string withoutAge(const std::string& line) {
    // Turns "1.21 3 [2/8] older join" into "1.21 _ [2/8] older join". The first " [" is the one
    // before the player counts, since the name comes last. A line without the expected form is
    // returned unchanged, so the comparison shows it whole.
    size_t bracket = line.find(" [");
    size_t ageStart = line.rfind(' ', bracket - 1);
    if (bracket == std::string::npos || ageStart == std::string::npos) return line;
    return line.substr(0, ageStart) + " _" + line.substr(bracket);
}

long ageOf(const std::string& line) {
    size_t bracket = line.find(" [");
    size_t ageStart = line.rfind(' ', bracket - 1);
    // Parsing starts behind the space before the age and stops at the space before the bracket.
    return strtol(line.c_str() + ageStart + 1, nullptr, 10);
}

TEST_F(LiveService, AsciiDumpLinesAndOrder) {
    ASSERT_TRUE(start("127.0.3.6"));
    game("127.0.3.106", makeAnnouncement(7001, "older join", 2, 8, 0x02, "21"));
    // The first server must have joined before the pause begins, or the pause would not separate
    // the two join times.
    ASSERT_TRUE(dumpHas("older join"));
    // Join times are whole seconds: the next ones join at least a second later.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The fifth argument holds the flags: the lowest bit makes a game private, and the next two
    // give its type, so 0x03 is a private battle, 0x04 a public treasure game and 0x07 a private
    // ctf.
    game("127.0.3.107", makeAnnouncement(7002, "newer join", 3, 8, 0x03, "21"));
    game("127.0.3.108", makeAnnouncement(7003, "old version", 0, 4, 0x06, "20"));
    game("127.0.3.109", makeAnnouncement(7004, "treasure", 1, 16, 0x04, "21"));
    game("127.0.3.110", makeAnnouncement(7005, "unknown", 0, 2, 0x00, "21"));
    game("127.0.3.111", makeAnnouncement(7006, "new version", 5, 6, 0x07, "3"));
    // The five later servers may register in any sequence, so the order is checked once all six
    // are present.
    ASSERT_TRUE(waitUntil([&] { return dumpLines(dump()).size() == 6; })) << dump();
    std::vector<std::string> lines = dumpLines(dump());
    // Version 1.3 comes before 1.21 and 1.20, so the part after the point is not ordered as a
    // whole number. Within 1.21 the types run unknown, battle, treasure, and the later battle
    // stands above the earlier one.
    const char* expected[] = {
        "127.0.3.111:7006 local private ctf 1.3 _ [5/6] new version",
        "127.0.3.110:7005 local public unknown 1.21 _ [0/2] unknown",
        "127.0.3.107:7002 local private battle 1.21 _ [3/8] newer join",
        "127.0.3.106:7001 local public battle 1.21 _ [2/8] older join",
        "127.0.3.109:7004 local public treasure 1.21 _ [1/16] treasure",
        "127.0.3.108:7003 local public ctf 1.20 _ [0/4] old version",
    };
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(withoutAge(lines[i]), expected[i]);
    }
    EXPECT_GT(ageOf(lines[3]), ageOf(lines[2])) << "the older join is at least a second older";
}

TEST_F(LiveService, StatusPageLinesAndCounting) {
    ASSERT_TRUE(start("127.0.3.7"));
    // A client that sends first is served all the same, and counts itself.
    int fd = connectTo(server.ip, PORT_STATUS);
    ASSERT_GE(fd, 0);
    sendAll(fd, std::string(3000, 'x'));
    std::string page = readAll(fd);
    close(fd);
    std::vector<std::string> lines = dumpLines(page);
    // The lines are indexed up to 33 below, so a page of another length has to end the test here.
    ASSERT_EQ(lines.size(), 34u) << page;
    EXPECT_EQ(lines[0], "Quillrun List Server v1.01 of Feb 25 1999 at 18:12:23");
    const char* labels[] = {
        "", "Host name", "Host address", "Up time", "BPS in/out", "", "Servers in list", "Mirrored servers",
        "List packet size", "", "Lost servernet connections", "Servernet connection attempts",
        "Average servernet uptime", "Pings sent/received", "", "Status connections served",
        "Raw ASCII lists served", "", "Number of Unknown games", "Number of Battle games",
        "Number of Treasure games", "Number of Capture the flag games", "Total number of games", "",
        "Connections open", "Total list connections", "Total dynamic server connections",
        "Total connections dropped", "", "Total errors", "Last error", ""};
    for (size_t i = 0; i < 32; i++) {
        SCOPED_TRACE(lines[i + 1]);
        std::string label = labels[i];
        if (label.empty()) {
            EXPECT_EQ(lines[i + 1], "");
        } else {
            // Labels are padded to 33 characters and followed by a colon and a space, which makes
            // the 35 compared.
            EXPECT_EQ(lines[i + 1].substr(0, 35), label + std::string(33 - label.size(), ' ') + ": ");
        }
    }
    EXPECT_EQ(lines[33], "Connections to other list servers [0/0]");
    expectStatusFields(page, {
        {"Host name", "127.0.3.7"},
        {"Host address", "127.0.3.7 port 10057"},
        {"Status connections served", "1"},
        {"List packet size", "7 Bytes"},
        {"Last error", "No error"},
    });

    // One list fetch and one dump, for the two counts of 1 expected below. The wait that follows
    // polls the status page, because polling the packet or dump would raise those counts.
    packet();
    EXPECT_EQ(dump(), "") << "an empty dump still counts";
    game("127.0.3.117", makeAnnouncement(7007, "s", 1, 8, 0x04, "1"));
    ASSERT_TRUE(waitUntil([&] { return statusField(status(), "Servers in list") == "1"; }));
    page = status();
    // The packet size is the 7 byte header plus 8 for the record: 1 length, 4 address, 2 port and
    // 1 for the name "s".
    expectStatusFields(page, {
        {"List packet size", "15 Bytes"},
        {"Total list connections", "1"},
        {"Raw ASCII lists served", "1"},
        {"Number of Treasure games", "1 (100%)"},
        {"Total number of games", "1"},
        {"Connections open", "1"},
        {"Total dynamic server connections", "1"},
    });
}

TEST_F(LiveService, FullTableAnswersServerFull) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit is raised before the start because a child process inherits it, and both
    // sides hold more than 8192 descriptors at once.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, rlim_t(MAX_SERVERS + 100)) << "needs a higher open file limit";
    // All from one address, none announced: neither limit may get in first.
    server.dir = makeTempDir();
    // dword:00002000 is 8192, the size of the table, and dword:00000e10 is 3600, long enough for
    // silent connections to outlast the test.
    writeFile(server.dir + "/qrserve.reg",
              settingsWithHostName("127.0.3.8") +
                  settingsKey("Limits", {"\"Servers Per Address\"=dword:00002000",
                                         "\"Servers Per Network\"=dword:00002000",
                                         "\"Announcement Deadline\"=dword:00000e10"}));
    ASSERT_TRUE(start("127.0.3.8"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT_REGISTER);
    inet_pton(AF_INET, server.ip.c_str(), &address.sin_addr);
    for (int i = 0; i < MAX_SERVERS; i++) {
        // Non-blocking, so connect returns at once and the loop does not wait for the server to
        // accept. The status poll below is what shows that the connections arrived.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // 8192 accepts, handed over a bounded share a tick: seconds under a sanitizer and a loaded machine.
    ASSERT_TRUE(waitUntil([&] { return statusField(status(), "Connections open") == "8192"; }, 30000))
        << statusField(status(), "Connections open");
    int extra = connectTo(server.ip, PORT_REGISTER);
    ASSERT_GE(extra, 0);
    std::string reply = readAll(extra);
    close(extra);
    // Eleven characters and a terminating zero. readAll returning shows that the server closes the
    // connection after the reply.
    EXPECT_EQ(reply, std::string("Server full\0", 12));
    std::string page = status();
    // The refused connection is counted as dropped and appears in neither of the other two
    // numbers.
    expectStatusFields(page, {
        {"Total connections dropped", "1"},
        {"Connections open", "8192"},
        {"Total dynamic server connections", "8192"},
    });
}

TEST(FatalStart, UnresolvableHostName) {
    std::string dir = makeTempDir();
    std::string name = unresolvableName();
    writeFile(dir + "/qrserve.reg", settingsWithHostName(name));
    std::string error;
    EXPECT_EQ(runQrserveToExit(dir, &error), 1);
    std::string expected = "Cannot resolve host name for \"" + name + "\"\nError: ";
    // Only the start is compared, because the reason after "Error: " comes from the system's
    // resolver and may differ between machines.
    EXPECT_EQ(error.substr(0, expected.size()), expected);
    // More than one character beyond the prefix means there is some text besides the final
    // newline.
    EXPECT_GT(error.size(), expected.size() + 1) << "the error text follows";
    EXPECT_EQ(error.back(), '\n');
}

TEST(FatalStart, PortAlreadyInUse) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT_REGISTER);
    inet_pton(AF_INET, "127.0.3.10", &address.sin_addr);
    int reuse = 1;
    // Lets the bind succeed while old connections on this port are still in TIME_WAIT.
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening makes the conflict certain: on Linux two sockets that both set SO_REUSEADDR can
    // share an address as long as neither listens.
    ASSERT_EQ(listen(holder, 1), 0);
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName("127.0.3.10"));
    std::string error;
    EXPECT_EQ(runQrserveToExit(dir, &error), 1);
    EXPECT_EQ(error, "Can't start listening for TCP connections on 127.0.3.10:10054\nError: Address in use\n");
    close(holder);
    // The other four ports were opened and are closed again with the process.
    EXPECT_FALSE(isListening("127.0.3.10", PORT_LIST));
}

}  // namespace
