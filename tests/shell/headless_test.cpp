// The real qrserve started headless: its log, its quit signals, the counters
// it saves to qrserve.reg at shutdown, and its end on an unreadable settings
// file. Each test uses its own 127.0.2.x address, or a network namespace of
// its own where the server runs under its default name "localhost".
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/qrtest.h"

namespace {

const std::string NET_START_PREFIX = "NET: WinSock v1.1 \"POSIX sockets\", Status: Running, Host: ";
const std::string NET_CLOSING = "NET: Closing network system";
const std::string KEY = "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5b\\";

const char* const COUNTER_NAMES[] = {
    "List Connections",  "Dynamic Connections", "Statistics Connections", "ASCII Dump Connections",
    "Game type Unknown", "Game type Battle",    "Game type Treasure",     "Game type CTF",
};


bool namespacesAvailable() {
    pid_t pid = fork();
    if (pid == 0) _exit(enterOwnNetwork() ? 0 : 1);
    return waitExit(pid, 5000) == 0;
}

std::vector<std::string> logLines(const std::string& dir) {
    std::string text = readFile(dir + "/qrserve.log");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string hexBytes(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%02x,%02x,%02x,%02x", value & 0xFF, value >> 8 & 0xFF, value >> 16 & 0xFF,
             value >> 24);
    return text;
}

// The stop sequence: network start line first, closing line last, every
// counter saved as 4 bytes of binary, and the host name.
void expectCleanShutdown(const std::string& dir, const std::string& host, const uint32_t (&counters)[8],
                         const std::string& errors = "") {
    std::vector<std::string> lines = logLines(dir);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().rfind(NET_START_PREFIX, 0), 0u) << lines.front();
    EXPECT_EQ(lines.back(), NET_CLOSING);
    std::string text = readFile(dir + "/qrserve.reg");
    EXPECT_EQ(text.rfind("REGEDIT4\r\n", 0), 0u);
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(COUNTER_NAMES[i]);
        std::string line = std::string("\"") + COUNTER_NAMES[i] + "\"=hex:" + hexBytes(counters[i]) + "\r\n";
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    EXPECT_NE(text.find(KEY + "Server]\r\n\"Host Name\"=\"" + host + "\"\r\n"), std::string::npos) << text;
    EXPECT_EQ(readFile(dir + "/stderr.txt"), errors);
}

// An empty directory: the server runs as "localhost", which is only safe to
// bind in a network of its own.
TEST(Headless, EmptyDirectoryStartsAndStopsOnSigterm) {
    if (!namespacesAvailable()) GTEST_SKIP() << "cannot make a network namespace (needs root)";
    std::string dir = makeTempDir();
    pid_t pid = spawnQrserve(dir, enterOwnNetwork);
    ASSERT_TRUE(waitUntil([&] { return listensInProcessNet(pid, "127.0.0.1", 10053) && listensInProcessNet(pid, "127.0.0.1", 10057); }, 10000))
        << readFile(dir + "/stderr.txt");
    EXPECT_EQ(logLines(dir).size(), 1u);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid, 10000), 0);
    const uint32_t zeros[8] = {};
    expectCleanShutdown(dir, "localhost", zeros);
    std::filesystem::remove_all(dir);
}

// Counters present before the start are saved back unchanged, an old log is
// emptied, and the operator's other settings stay (named, as qrserve does
// not read them).
TEST(Headless, SavedCountersAndOtherSettingsSurviveARun) {
    const std::string ip = "127.0.2.2";
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.log", "a line from the last run\r\n");
    const uint32_t counters[8] = {42, 7, 0x01020304, 0, 5, 6, 0xFFFFFFFF, 9};
    std::string settings = "REGEDIT4\n\n; kept\n" + KEY + "Stats]\n";
    for (int i = 0; i < 8; i++)
        settings += std::string("\"") + COUNTER_NAMES[i] + "\"=hex:" + hexBytes(counters[i]) + "\n";
    settings += "\"Operator Note\"=\"keep me\"\n\n" + KEY + "Server]\n\"Host Name\"=\"" + ip + "\"\n";
    writeFile(dir + "/qrserve.reg", settings);

    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
    expectCleanShutdown(dir, ip, counters, "qrserve: qrserve.reg: \"Operator Note\" (line 13): not a setting\n");
    std::string text = readFile(dir + "/qrserve.reg");
    EXPECT_NE(text.find("; kept\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"Operator Note\"=\"keep me\"\r\n"), std::string::npos);
    EXPECT_EQ(readFile(dir + "/qrserve.log").find("last run"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// A list request during the run reaches the saved counter.
TEST(Headless, CountsOfTheRunAreSavedAtShutdown) {
    const std::string ip = "127.0.2.3";
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip));
    EXPECT_FALSE(fetch(ip, 10053).empty());
    EXPECT_FALSE(fetch(ip, 10053).empty());
    EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
    const uint32_t counters[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    expectCleanShutdown(server.dir, ip, counters);
    std::filesystem::remove_all(server.dir);
}

TEST(Headless, SigintAlsoQuits) {
    const std::string ip = "127.0.2.4";
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip));
    EXPECT_EQ(stopQrserve(&server, SIGINT), 0);
    const uint32_t zeros[8] = {};
    expectCleanShutdown(server.dir, ip, zeros);
    std::filesystem::remove_all(server.dir);
}

// A hang-up reloads: the process goes on serving, and a later SIGTERM
// still stops it in order.
TEST(Headless, SighupReloadsAndServesOn) {
    const std::string ip = "127.0.2.13";
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip));
    kill(server.pid, SIGHUP);
    ASSERT_TRUE(waitUntil([&] {
        return readFile(server.dir + "/qrserve.log").find("Reloaded (changed: nothing)\r\n") != std::string::npos;
    })) << readFile(server.dir + "/qrserve.log");
    EXPECT_EQ(waitExit(server.pid, 300), -1) << "it stopped";
    EXPECT_FALSE(fetch(ip, 10053).empty());
    EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
    const uint32_t counters[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::string> lines = logLines(server.dir);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Reloaded (changed: nothing)");
    expectCleanShutdown(server.dir, ip, counters);
    std::filesystem::remove_all(server.dir);
}

// Started under nohup, or in the background by a script, the hang-up or
// the interrupt was set to be ignored on purpose: that choice stands, and
// SIGTERM still stops the service normally.
TEST(Headless, SignalsIgnoredByWhatStartedItStayIgnored) {
    const std::string ip = "127.0.2.12";
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName(ip));
    QRSERVE_PROCESS server;
    server.dir = dir;
    server.ip = ip;
    server.pid = spawnQrserve(dir, [] {
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        return true;
    });
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(waitUntil([&] { return isListening(ip, 10057); }, 10000));
    for (int ignored : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(ignored));
        kill(server.pid, ignored);
        EXPECT_EQ(waitExit(server.pid, 300), -1);
        EXPECT_EQ(kill(server.pid, 0), 0);
    }
    EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
    const uint32_t zeros[8] = {};
    expectCleanShutdown(dir, ip, zeros);
    std::filesystem::remove_all(dir);
}

TEST(Headless, RunsWithoutALogWhenItCannotBeMade) {
    const std::string ip = "127.0.2.5";
    std::string dir = makeTempDir();
    std::filesystem::create_directory(dir + "/qrserve.log");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
    EXPECT_NE(readFile(dir + "/qrserve.reg").find("\"Host Name\"=\"" + ip + "\""), std::string::npos);
    std::filesystem::remove_all(dir);
}

// The file is never overwritten, and the message names file and line.
TEST(Headless, CorruptSettingsFileEndsWithStatus1) {
    std::string dir = makeTempDir();
    const std::string corrupt = "REGEDIT4\r\n\r\n" + KEY + "Server]\r\n\"Host Name\"=\"127.0.2.6\"\r\n" +
                                KEY + "Stats]\r\n\"List Connections\"=hex:2a,00,00\r\n" +
                                "\"Dynamic Connections\"=0\r\n";
    writeFile(dir + "/qrserve.reg", corrupt);
    pid_t pid = spawnQrserve(dir);
    EXPECT_EQ(waitExit(pid, 10000), 1);
    EXPECT_EQ(readFile(dir + "/stderr.txt"),
              "Cannot read settings file \"qrserve.reg\": line 7 is not understood\n");
    EXPECT_EQ(readFile(dir + "/qrserve.reg"), corrupt);
    std::filesystem::remove_all(dir);
}

}  // namespace
