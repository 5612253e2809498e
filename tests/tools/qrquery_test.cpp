// qrquery against the real qrserve and against sockets that misbehave.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/list_fixture.h"
#include "support/service_fixture.h"
#include "support/qrtest.h"

namespace {

// The first line feed has to be the last character. The check for empty text is needed: find would
// return npos there, and size() - 1 wraps round to the same value, so an empty message would pass
// as one line.
bool oneLine(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Moves on by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

TEST(Qrquery, BadArgumentsGiveOneLineAndStatus2) {
    // Each row holds the arguments without the program's name, the first row none at all. Some
    // rows are wrong only in combination: a name of 30 bytes grows to 33 with the suffix "-10",
    // and port 65535 with a count of 2 would need port 65536. "--p" could begin several options.
    // The interval rows lie just outside 1 to 3600.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"fetch", "127.0.0.1"},
        {"list"},
        {"list", "127.0.0.1", "extra"},
        {"list", "127.0.0.1", "--timeout", "soon"},
        {"list", "127.0.0.1", "--service-port", "70000"},
        {"list", "127.0.0.1", "--bogus"},
        {"announce", "127.0.0.1", "--name", "x"},
        {"announce", "127.0.0.1", "--port", "7000"},
        // 33 bytes fill the name's field with no zero: the counts would join the name.
        {"announce", "127.0.0.1", "--port", "7000", "--name", std::string(33, 'n')},
        {"announce", "127.0.0.1", "--port", "7000", "--name", std::string(30, 'n'), "--count", "10"},
        {"announce", "127.0.0.1", "--port", "7000", "--name", "x", "--players", "256"},
        {"announce", "127.0.0.1", "--port", "7000", "--name", "x", "--type", "race"},
        {"announce", "127.0.0.1", "--port", "7000", "--name", "x", "--game-version", "12345"},
        // --version once was the game version: with anything else it is refused.
        {"announce", "127.0.0.1", "--port", "7000", "--name", "x", "--version", "21"},
        {"list", "127.0.0.1", "--version"},
        {"list", "127.0.0.1", "--timeout="},
        {"list", "127.0.0.1", "--json=yes"},
        {"list", "127.0.0.1", "--bogus=1"},
        {"list", "127.0.0.1", "-x"},
        {"announce", "127.0.0.1", "--p", "7000", "--name", "x"},
        {"announce", "127.0.0.1", "--port", "65535", "--name", "x", "--count", "2"},
        {"announce", "127.0.0.1", "--port"},
        {"announce", "127.0.0.1", "--port", "7000", "--name", "x", "--json"},
        {"watch"},
        {"watch", "127.0.0.1", "--interval", "0"},
        {"watch", "127.0.0.1", "--interval", "3601"},
        {"watch", "127.0.0.1", "--interval"},
    };
    for (const auto& args : cases) {
        // The joined arguments label a failure, since the rows have no names of their own.
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        SCOPED_TRACE(joined);
        COMMAND_RESULT result = runQrquery(args);
        // Status 2 stands for arguments that are refused; a connection or reply that fails gives
        // 1. No server runs in this test, so the two cannot be confused.
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(oneLine(result.err)) << result.err;
        EXPECT_EQ(result.err.rfind("qrquery: ", 0), 0u);
        EXPECT_EQ(result.out, "");
    }
    // The refusals name what is wrong.
    EXPECT_NE(runQrquery({"announce", "h", "--port", "1", "--name", "x", "--version", "21"}).err.find("--game-version"),
              std::string::npos);
    // Host "h" need not resolve, because the arguments are refused before the name is looked up.
    EXPECT_NE(runQrquery({"list", "h", "--json=yes"}).err.find("option --json takes no value"), std::string::npos);
    EXPECT_NE(runQrquery({"list", "h", "--p", "1"}).err.find("ambiguous option --p"), std::string::npos);
    EXPECT_NE(runQrquery({"list", "h", "--interval"}).err.find("option --interval needs a value"), std::string::npos);
    EXPECT_NE(runQrquery({"announce", "h", "--port", "1", "--name", std::string(33, 'n')})
                  .err.find("is longer than 32 bytes, the most an announcement carries whole"),
              std::string::npos);
    // Only the tenth name is too long: "-1" to "-9" make 32 bytes, which still fit, and "-10"
    // makes 33. The message has to quote the name with its suffix, not the one that was given.
    EXPECT_NE(runQrquery({"announce", "h", "--port", "1", "--name", std::string(30, 'n'), "--count", "10"})
                  .err.find("\"" + std::string(30, 'n') + "-10\" is longer than 32 bytes"),
              std::string::npos);
    COMMAND_RESULT help = runQrquery({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("qrquery announce HOST"), std::string::npos);
    // The search text spans a line break and the indentation after it, so rewrapping this part of
    // the help needs a change here as well.
    EXPECT_NE(help.out.find("\"05\" is listed\n                 as 1.05"), std::string::npos) << help.out;
}

TEST(Qrquery, PrintsItsVersion) {
    COMMAND_RESULT version = runQrquery({"--version"});
    EXPECT_EQ(version.status, 0);
    // QRSERVE_VERSION has to be a string literal, because it is joined to its neighbours at
    // compile time.
    EXPECT_EQ(version.out, "qrquery " QRSERVE_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

TEST(Qrquery, UnreachableAndUnresolvable) {
    // Nothing listens on 127.0.3.11.
    COMMAND_RESULT refused = runQrquery({"list", "127.0.3.11"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "qrquery: cannot connect to 127.0.3.11:10053: Connection refused\n");
    // Only the fixed part of this message is compared below, while the refused connection above is
    // compared whole.
    COMMAND_RESULT unresolvable = runQrquery({"status", unresolvableName()});
    EXPECT_EQ(unresolvable.status, 1);
    EXPECT_TRUE(oneLine(unresolvable.err)) << unresolvable.err;
    EXPECT_NE(unresolvable.err.find("cannot resolve host name"), std::string::npos);
}

TEST(Qrquery, TimesOutOnASilentServerAndRefusesABadPacket) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(10053);
    inet_pton(AF_INET, "127.0.3.13", &address.sin_addr);
    int reuse = 1;
    // The port is fixed, so the address may still have old connections in TIME_WAIT; without this
    // option bind could fail on them.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // Accepted by the kernel, never answered.
    COMMAND_RESULT silent = runQrquery({"list", "127.0.3.13", "--timeout", "1"});
    EXPECT_EQ(silent.status, 1);
    EXPECT_TRUE(oneLine(silent.err)) << silent.err;
    EXPECT_NE(silent.err.find("time out"), std::string::npos) << silent.err;
    // The connection of the timed-out run is still queued. It has to be taken off first, or the
    // next accept would return it instead of the one from the second run.
    int pending = accept(listener, nullptr, nullptr);
    close(pending);
    // A reply cut inside a record.
    RUNNING_COMMAND cut;
    ASSERT_TRUE(startQrquery(&cut, {"list", "127.0.3.13"}));
    int client = accept(listener, nullptr, nullptr);
    ASSERT_GE(client, 0);
    // Seven bytes of header, then a record that gives its length as 10 (0x0A) but stops after 3
    // bytes. The message reports the 10 bytes received in all.
    sendAll(client, std::string("\x07LIST\x01\x01\x0A\x01\x02", 10));
    close(client);
    EXPECT_EQ(stopQrquery(&cut, 0), 1);
    EXPECT_EQ(readFile(cut.errPath), "qrquery: not a valid list packet (10 bytes)\n");
    // The packet is checked as a whole before anything is printed, so a broken one leaves no
    // partial list.
    EXPECT_EQ(readFile(cut.outPath), "");
    close(listener);
}

// A listener whose connections the test serves by hand.
int fakeServer(const std::string& ip, uint16_t port) {
    int listener = listenOn(ip, port);
    EXPECT_GE(listener, 0) << ip;
    return listener;
}

// What a list server sends at most is read whole; one byte more, and an
// endless stream, end the read with a message instead of growing without
// bound until the time-out.
TEST(Qrquery, StopsReadingPastTheLargestAnswer) {
    const std::string ip = "127.0.3.16";
    int listPort = fakeServer(ip, PORT_LIST);
    std::string full = std::string("\x07LIST\x01\x01", 7);
    // Each record is the longest possible: 0x2F is 47 bytes, 7 for length, address and port and 40
    // for the name.
    for (int i = 0; i < MAX_SERVERS; i++) full += std::string("\x2F\x01\x00\x00\x0A\x01\x00", 7) + std::string(40, 'F');
    // 7 + 8192 * 47 = 385031, the same figure that the endless case below expects as the limit for
    // a list. If MAX_SERVERS changes, both have to follow.
    ASSERT_EQ(full.size(), 385031u);
    RUNNING_COMMAND query;
    ASSERT_TRUE(startQrquery(&query, {"list", ip}));
    int client = accept(listPort, nullptr, nullptr);
    ASSERT_GE(client, 0);
    sendAll(client, full);
    close(client);
    EXPECT_EQ(stopQrquery(&query, 0), 0) << readFile(query.errPath);
    std::string out = readFile(query.outPath);
    // The search starts at size() - 2 to skip the final line feed, so it finds the one before the
    // last line.
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "8192 servers\n");

    // One row for each command that reads a reply: the port it uses and the number of bytes after
    // which it must stop reading.
    struct ENDLESS {
        const char* command;
        uint16_t port;
        size_t limit;
    };
    int asciiPort = fakeServer(ip, PORT_ASCII), statusPort = fakeServer(ip, PORT_STATUS);
    // The limits are written out as numbers, so that a change in the program shows up here. The
    // dump's is 8192 * 116 = 950272 bytes.
    const ENDLESS cases[] = {{"list", PORT_LIST, 385031}, {"ascii", PORT_ASCII, 8192 * 116}, {"status", PORT_STATUS, 8000}};
    for (const ENDLESS& row : cases) {
        SCOPED_TRACE(row.command);
        int listener = row.port == PORT_LIST ? listPort : row.port == PORT_ASCII ? asciiPort : statusPort;
        // The long time-out makes sure that the size limit ends the read and not the clock.
        ASSERT_TRUE(startQrquery(&query, {row.command, ip, "--timeout", "60"}));
        client = accept(listener, nullptr, nullptr);
        ASSERT_GE(client, 0);
        // The chunk is no valid answer to any of the three commands, yet the message must be about
        // the size: the limit applies before the content is looked at. The loop below could send
        // 4096 * 65536 bytes, 256 MiB, far beyond the largest limit.
        std::string chunk(65536, '\x2F');
        // Until qrquery hangs up; a limit of a million records' worth is never reached.
        for (int i = 0; i < 4096 && sendAll(client, chunk); i++) {
        }
        close(client);
        EXPECT_EQ(stopQrquery(&query, 0), 1);
        EXPECT_EQ(readFile(query.errPath), "qrquery: " + ip + ":" + std::to_string(row.port) + ": the reply runs past " +
                                               std::to_string(row.limit) +
                                               " bytes, more than a list server sends; stopped reading\n");
    }
    close(listPort);
    close(asciiPort);
    close(statusPort);
}

// A reset is told as one, not as a failed connect, whether it comes before
// the first byte or after some, and to a game server as well.
TEST(Qrquery, TellsAResetAsAReset) {
    const std::string ip = "127.0.3.17";
    int listPort = fakeServer(ip, PORT_LIST), registerPort = fakeServer(ip, PORT_REGISTER);
    auto resetConnection = [](int fd) {
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end of stream.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
    };
    // Seven bytes are the harder case: the header alone is a complete empty list, so a reset
    // mistaken for the end of the stream would be reported as success with no servers.
    for (size_t sent : {size_t{0}, size_t{7}}) {
        SCOPED_TRACE(sent);
        RUNNING_COMMAND query;
        ASSERT_TRUE(startQrquery(&query, {"list", ip}));
        int client = accept(listPort, nullptr, nullptr);
        ASSERT_GE(client, 0);
        if (sent) sendAll(client, std::string("\x07LIST\x01\x01", 7));
        resetConnection(client);
        EXPECT_EQ(stopQrquery(&query, 0), 1);
        std::string err = readFile(query.errPath);
        // Only the start is compared, so the rest of the line may differ between the two cases.
        EXPECT_EQ(err.rfind("qrquery: " + ip + ":10053: connection reset by the other side", 0), 0u) << err;
        EXPECT_TRUE(oneLine(err)) << err;
    }
    RUNNING_COMMAND game;
    ASSERT_TRUE(startQrquery(&game, {"announce", ip, "--port", "7000", "--name", "g"}));
    int client = accept(registerPort, nullptr, nullptr);
    ASSERT_GE(client, 0);
    // The announcement, 42 bytes, is read in full first, so the reset arrives when the game server
    // has sent it and is waiting.
    EXPECT_EQ(readExactly(client, 42).size(), 42u);
    resetConnection(client);
    EXPECT_EQ(stopQrquery(&game, 0), 1);
    EXPECT_EQ(readFile(game.errPath), "qrquery: game server port 7000: the list server reset the connection\n");
    close(listPort);
    close(registerPort);
}

TEST(Qrquery, HostByNameOnAnotherPortDecodesEveryRecord) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);  // port 0: any free one
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    // The port is known only after bind, so it is read back here before qrquery gets it through
    // --service-port.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    RUNNING_COMMAND query;
    ASSERT_TRUE(startQrquery(&query, {"list", "localhost", "--service-port", std::to_string(ntohs(address.sin_port))}));
    int client = accept(listener, nullptr, nullptr);
    ASSERT_GE(client, 0);
    std::string forty(40, 'F');
    sendAll(client, std::string("\x07LIST\x01\x01", 7) + std::string("\x0A\x02\x01\xA8\xC0\x44\x27" "abc", 10) +
                        std::string("\x0A\x04\x03\x02\x01\x58\x1B" "a\x1b\\", 10) +
                        std::string("\x2F\x01\x00\x00\x0A\x01\x00", 7) + forty);
    close(client);
    EXPECT_EQ(stopQrquery(&query, 0), 0) << readFile(query.errPath);
    // Control bytes in a name are printed as \x and two hex digits. The backslash is written that
    // way too, so an escape cannot be mistaken for text that a name really holds.
    EXPECT_EQ(readFile(query.outPath), "192.168.1.2:10052 abc\n1.2.3.4:7000 a\\x1B\\x5C\n10.0.0.1:1 " + forty +
                                           "\n3 servers\n");
    close(listener);
}

TEST(Qrquery, AgainstARealListServer) {
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, "127.0.3.12"));
    // An empty list is a valid answer: status 0 and a count of 0, not an error.
    COMMAND_RESULT empty = runQrquery({"list", "127.0.3.12"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "0 servers\n");

    RUNNING_COMMAND game;
    // Values after "=" or as the next argument, options before or after the host.
    ASSERT_TRUE(startQrquery(&game, {"announce", "--port=7012", "127.0.3.12", "--name=Arena", "--players", "3",
                                     "--max=8", "--type", "battle", "--private", "--game-version=21"}));
    // The announcement arrives in the server's own time, so the exact comparisons have to wait
    // until the port is listed.
    EXPECT_TRUE(waitUntil([&] { return runQrquery({"list", "127.0.3.12"}).out.find("7012") != std::string::npos; }));
    COMMAND_RESULT list = runQrquery({"list", "127.0.3.12"});
    EXPECT_EQ(list.status, 0);
    // qrquery's source address is the kernel's choice for loopback: 127.0.0.1.
    EXPECT_EQ(list.out, "127.0.0.1:7012 Arena\n1 servers\n");
    COMMAND_RESULT ascii = runQrquery({"ascii", "127.0.3.12"});
    EXPECT_EQ(ascii.status, 0);
    // The seconds since listing cannot be known here, so the text before them and the text after
    // them are compared separately. The tail " [3/8] Arena" with its CR LF is 14 characters.
    EXPECT_EQ(ascii.out.rfind("127.0.0.1:7012 local private battle 1.21 ", 0), 0u) << ascii.out;
    EXPECT_EQ(ascii.out.substr(ascii.out.size() - 14), " [3/8] Arena\r\n");
    // Numbers on standard input become player counts.
    ASSERT_EQ(write(game.input, "7\n", 2), 2);
    // The count goes from 3 to 7 on the same connection, and the maximum of 8 stays.
    EXPECT_TRUE(waitUntil([&] { return runQrquery({"ascii", "127.0.3.12"}).out.find("[7/8]") != std::string::npos; }));
    COMMAND_RESULT status = runQrquery({"status", "127.0.3.12"});
    EXPECT_EQ(status.status, 0);
    // The game's connection is the one counted; the status query does not add itself.
    EXPECT_EQ(statusField(status.out, "Connections open"), "1");
    EXPECT_EQ(statusField(status.out, "Number of Battle games"), "1 (100%)");
    EXPECT_EQ(stopQrquery(&game, SIGTERM), 0);
    EXPECT_EQ(readFile(game.outPath), "announced port 7012 \"Arena\" to 127.0.3.12:10054\n");
    // The entry goes when the game server's connection ends, and the next part relies on starting
    // from an empty list.
    EXPECT_TRUE(waitUntil([&] { return runQrquery({"list", "127.0.3.12"}).out == "0 servers\n"; }));

    // The list server going away ends the game server with status 1.
    ASSERT_TRUE(startQrquery(&game, {"announce", "127.0.3.12", "--port", "7013", "--name", "b", "--count", "3"}));
    EXPECT_TRUE(waitUntil([&] { return runQrquery({"list", "127.0.3.12"}).out.find("3 servers") != std::string::npos; }));
    EXPECT_EQ(runQrquery({"list", "127.0.3.12"}).out,
              "127.0.0.1:7013 b-1\n127.0.0.1:7014 b-2\n127.0.0.1:7015 b-3\n3 servers\n");
    // The server is stopped while the games are still connected, so qrquery has to notice the
    // closed connection and end by itself.
    EXPECT_EQ(stopQrserve(&server), 0);
    EXPECT_EQ(stopQrquery(&game, 0), 1);
    EXPECT_NE(readFile(game.errPath).find("closed the connection"), std::string::npos);
}

// With room for three, five announced: the line says how many were listed
// and how many refused, and the refused ones are named.
TEST(Qrquery, AnnounceCountsTheListedAndTheRefused) {
    const std::string ip = "127.0.3.18";
    std::string dir = makeTempDir();
    // The limit has to be in the settings file before the server starts from this directory. All
    // games here come from one address, so the fourth and fifth exceed the three allowed.
    writeFile(dir + "/qrserve.reg",
              settingsWithHostName(ip) + settingsKey("Limits", {"\"Servers Per Address\"=dword:00000003"}));
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir));
    RUNNING_COMMAND game;
    ASSERT_TRUE(startQrquery(&game, {"announce", ip, "--port", "7020", "--name", "c", "--count", "5", "--quiet"}));
    // Waiting for the line feed makes sure the summary is complete before it is compared.
    EXPECT_TRUE(waitUntil([&] { return readFile(game.outPath).find('\n') != std::string::npos; }, 10000));
    EXPECT_EQ(readFile(game.outPath), "announced 5 game servers to " + ip + ":10054: 3 listed, 2 refused\n");
    std::string err = readFile(game.errPath);
    EXPECT_EQ(countOf(err, "the list server answered \"Server full\""), 2u) << err;
    // The line feed in front of the count keeps a longer number such as 13 from matching.
    EXPECT_TRUE(waitUntil([&] { return runQrquery({"list", ip}).out.ends_with("\n3 servers\n"); }));

    // The address holds all it may: every one refused, status 1.
    COMMAND_RESULT refused = runQrquery({"announce", ip, "--port", "7031", "--name", "r", "--count", "2", "--quiet"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "announced 2 game servers to " + ip + ":10054: 0 listed, 2 refused\n");
    // With three games listed the first command kept running despite its two refusals, and a
    // signal still ends it with status 0.
    EXPECT_EQ(stopQrquery(&game, SIGTERM), 0);
    EXPECT_EQ(stopQrserve(&server), 0);
}

}  // namespace
