// qrquery against the real qrserve and against sockets that misbehave.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/listtest.h"
#include "support/service_fixture.h"
#include "support/qrtest.h"

namespace {

// True when the only newline is the last character. The test for empty text is needed: size() - 1
// would wrap around to npos, which is also what find returns there, and empty text would pass.
bool oneLine(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// Status 2 is for wrong usage, while a failure in talking to the server gives 1, so these cases
// also show that the arguments are refused before the connection is tried.
TEST(Qrquery, BadArgumentsGiveOneLineAndStatus2) {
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
        {"announce", "127.0.0.1", "--port", "7000", "--name", std::string(34, 'n')},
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
    // Several cases sit just past a limit: 256 players, a name of 34 bytes, intervals of 0 and
    // 3601, and port 65535 with a count of 2, which would need port 65536. "--p" is short for more
    // than one option and is refused for that. The joined arguments go into the trace, so a
    // failure names its case.
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        SCOPED_TRACE(joined);
        COMMAND_RESULT result = runQrquery(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(oneLine(result.err)) << result.err;
        EXPECT_EQ(result.err.rfind("qrquery: ", 0), 0u);
        EXPECT_EQ(result.out, "");
    }
    // The refusals name what is wrong.
    EXPECT_NE(runQrquery({"announce", "h", "--port", "1", "--name", "x", "--version", "21"}).err.find("--game-version"),
              std::string::npos);
    // The host "h" need not exist: the option is refused first.
    EXPECT_NE(runQrquery({"list", "h", "--json=yes"}).err.find("option --json takes no value"), std::string::npos);
    EXPECT_NE(runQrquery({"list", "h", "--p", "1"}).err.find("ambiguous option --p"), std::string::npos);
    EXPECT_NE(runQrquery({"list", "h", "--interval"}).err.find("option --interval needs a value"), std::string::npos);
    COMMAND_RESULT help = runQrquery({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("qrquery announce HOST"), std::string::npos);
    // The text is matched with its line break and indentation, so wrapping the help differently
    // fails here.
    EXPECT_NE(help.out.find("\"05\" is listed\n                 as 1.05"), std::string::npos) << help.out;
}

TEST(Qrquery, PrintsItsVersion) {
    COMMAND_RESULT version = runQrquery({"--version"});
    EXPECT_EQ(version.status, 0);
    // The macro has to be a string literal, as it is joined to its neighbours at compile time.
    // qrquery reports the version of qrserve.
    EXPECT_EQ(version.out, "qrquery " QRSERVE_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

TEST(Qrquery, UnreachableAndUnresolvable) {
    // Nothing listens on 127.0.3.11.
    COMMAND_RESULT refused = runQrquery({"list", "127.0.3.11"});
    // The message has to name the port as well, which shows that list goes to 10053 when
    // --service-port is not given.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "qrquery: cannot connect to 127.0.3.11:10053: Connection refused\n");
    COMMAND_RESULT unresolvable = runQrquery({"status", unresolvableName()});
    EXPECT_EQ(unresolvable.status, 1);
    // For a name that can't be resolved only the shape and one phrase are checked, not the whole
    // line.
    EXPECT_TRUE(oneLine(unresolvable.err)) << unresolvable.err;
    EXPECT_NE(unresolvable.err.find("cannot resolve host name"), std::string::npos);
}

// Uses one listener twice: first it says nothing, then it sends a packet that breaks off.
TEST(Qrquery, TimesOutOnASilentServerAndRefusesABadPacket) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(10053);
    inet_pton(AF_INET, "127.0.3.13", &address.sin_addr);
    // The port is fixed here, and without this option bind could fail while connections of an
    // earlier run are still in TIME_WAIT.
    int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // Accepted by the kernel, never answered.
    COMMAND_RESULT silent = runQrquery({"list", "127.0.3.13", "--timeout", "1"});
    EXPECT_EQ(silent.status, 1);
    EXPECT_TRUE(oneLine(silent.err)) << silent.err;
    EXPECT_NE(silent.err.find("time out"), std::string::npos) << silent.err;
    // The query that timed out has gone, but its connection is still first in the listener's
    // queue. It has to be taken out, or the next accept would return it and the cut reply would go
    // to the wrong client.
    int pending = accept(listener, nullptr, nullptr);
    close(pending);
    // A reply cut inside a record.
    RUNNING_COMMAND cut;
    ASSERT_TRUE(startQrquery(&cut, {"list", "127.0.3.13"}));
    int client = accept(listener, nullptr, nullptr);
    ASSERT_GE(client, 0);
    // After the seven header bytes the record announces 0A, ten bytes, but only three of them
    // follow. The seven and the three make up the "10 bytes" in the message.
    sendAll(client, std::string("\x07LIST\x01\x01\x0A\x01\x02", 10));
    close(client);
    EXPECT_EQ(stopQrquery(&cut, 0), 1);
    EXPECT_EQ(readFile(cut.errPath), "qrquery: not a valid list packet (10 bytes)\n");
    // Nothing may be printed before the whole packet has proved valid.
    EXPECT_EQ(readFile(cut.outPath), "");
    close(listener);
}

TEST(Qrquery, HostByNameOnAnotherPortDecodesEveryRecord) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);  // port 0: any free one
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    // The address now holds the port that the kernel picked, which the query needs as an argument.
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
    // In text output a control byte is printed as \x1B, and a backslash itself as \x5C, so a name
    // that contains a backslash can't be taken for an escape.
    EXPECT_EQ(readFile(query.outPath), "192.168.1.2:10052 abc\n1.2.3.4:7000 a\\x1B\\x5C\n10.0.0.1:1 " + forty +
                                           "\n3 servers\n");
    close(listener);
}

// Follows a game through its life on a real list server: announced, listed, its players changed,
// stopped; then three at once that lose their server.
TEST(Qrquery, AgainstARealListServer) {
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, "127.0.3.12"));
    COMMAND_RESULT empty = runQrquery({"list", "127.0.3.12"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "0 servers\n");

    RUNNING_COMMAND game;
    // Values after "=" or as the next argument, options before or after the host.
    ASSERT_TRUE(startQrquery(&game, {"announce", "--port=7012", "127.0.3.12", "--name=Arena", "--players", "3",
                                     "--max=8", "--type", "battle", "--private", "--game-version=21"}));
    // The announcement arrives some time after qrquery starts, so the list is polled until the
    // port shows up.
    EXPECT_TRUE(waitUntil([&] { return runQrquery({"list", "127.0.3.12"}).out.find("7012") != std::string::npos; }));
    COMMAND_RESULT list = runQrquery({"list", "127.0.3.12"});
    EXPECT_EQ(list.status, 0);
    // qrquery's source address is the kernel's choice for loopback: 127.0.0.1.
    EXPECT_EQ(list.out, "127.0.0.1:7012 Arena\n1 servers\n");
    COMMAND_RESULT ascii = runQrquery({"ascii", "127.0.3.12"});
    EXPECT_EQ(ascii.status, 0);
    // The listed seconds stand between the two parts checked and vary from run to run, so only the
    // beginning and the last 14 characters are compared.
    EXPECT_EQ(ascii.out.rfind("127.0.0.1:7012 local private battle 1.21 ", 0), 0u) << ascii.out;
    EXPECT_EQ(ascii.out.substr(ascii.out.size() - 14), " [3/8] Arena\r\n");
    // Numbers on standard input become player counts.
    ASSERT_EQ(write(game.input, "7\n", 2), 2);
    EXPECT_TRUE(waitUntil([&] { return runQrquery({"ascii", "127.0.3.12"}).out.find("[7/8]") != std::string::npos; }));
    COMMAND_RESULT status = runQrquery({"status", "127.0.3.12"});
    EXPECT_EQ(status.status, 0);
    // The announcing game holds the one open connection.
    EXPECT_EQ(statusField(status.out, "Connections open"), "1");
    EXPECT_EQ(statusField(status.out, "Number of Battle games"), "1 (100%)");
    // Stopping a game by signal is a normal end, with status 0.
    EXPECT_EQ(stopQrquery(&game, SIGTERM), 0);
    EXPECT_EQ(readFile(game.outPath), "announced port 7012 \"Arena\" to 127.0.3.12:10054\n");
    // The list has to be empty again before the next part, or the old game would be counted among
    // the three expected there.
    EXPECT_TRUE(waitUntil([&] { return runQrquery({"list", "127.0.3.12"}).out == "0 servers\n"; }));

    // The list server going away ends the game server with status 1.
    ASSERT_TRUE(startQrquery(&game, {"announce", "127.0.3.12", "--port", "7013", "--name", "b", "--count", "3"}));
    EXPECT_TRUE(waitUntil([&] { return runQrquery({"list", "127.0.3.12"}).out.find("3 servers") != std::string::npos; }));
    EXPECT_EQ(runQrquery({"list", "127.0.3.12"}).out,
              "127.0.0.1:7013 b-1\n127.0.0.1:7014 b-2\n127.0.0.1:7015 b-3\n3 servers\n");
    // The server is stopped while the game still runs. The game then gets no signal (0) and has to
    // end by itself, with status 1 and the reason on standard error.
    EXPECT_EQ(stopQrserve(&server), 0);
    EXPECT_EQ(stopQrquery(&game, 0), 1);
    EXPECT_NE(readFile(game.errPath).find("closed the connection"), std::string::npos);
}

}  // namespace
