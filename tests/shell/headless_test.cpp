// The real qrserve started headless: its log (time stamps, counts across a
// reopen), its quit and reload signals, the counters it saves to
// qrserve.reg at shutdown and an operator's edit it never writes over, the
// lock that keeps a second start out, and its end on an unreadable
// settings file. Each test uses its own 127.0.2.x address, or a network
// namespace of its own where the server runs under its default name
// "localhost".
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
#include <map>
#include <regex>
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

// Started under nohup the hang-up is ignored so that a closed terminal
// does not end the daemon: it still reloads. An interrupt ignored by a
// script that started it in the background stays ignored, and SIGTERM
// still stops the service normally.
TEST(Headless, HangUpReloadsAndInterruptStaysIgnoredWhenStartedIgnoringThem) {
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
    kill(server.pid, SIGHUP);
    EXPECT_TRUE(waitUntil([&] {
        return readFile(dir + "/qrserve.log").find("Reloaded (changed: nothing)\r\n") != std::string::npos;
    })) << readFile(dir + "/qrserve.log");
    kill(server.pid, SIGINT);
    EXPECT_EQ(waitExit(server.pid, 300), -1);
    EXPECT_EQ(kill(server.pid, 0), 0);
    EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
    const uint32_t zeros[8] = {};
    expectCleanShutdown(dir, ip, zeros);
    std::filesystem::remove_all(dir);
}

std::map<std::string, std::string> filesOf(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename()] = readFile(entry.path());
    return files;
}

// A second start in the directory of a running one stops before it writes
// anything: the running one's log, settings and lock are as they were, and
// it serves on.
TEST(Headless, ASecondStartInTheSameDirectoryTouchesNothing) {
    const std::string ip = "127.0.2.14";
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip)) << readFile(server.dir + "/stderr.txt");
    EXPECT_EQ(readFile(server.dir + "/qrserve.lock"), std::to_string(server.pid) + "\n");
    std::map<std::string, std::string> before = filesOf(server.dir);
    ASSERT_NE(before["qrserve.log"], "");
    std::string outside = makeTempDir();
    SPAWN_SPEC spec;
    spec.argv = {QRSERVE_BIN};
    spec.dir = server.dir;
    spec.outPath = outside + "/stdout.txt";
    spec.errPath = outside + "/stderr.txt";
    pid_t second = spawnProgram(spec);
    ASSERT_GT(second, 0);
    EXPECT_EQ(waitExit(second, 10000), 1);
    EXPECT_EQ(readFile(outside + "/stderr.txt"),
              "qrserve already runs in this directory (pid " + std::to_string(server.pid) + ")\n");
    EXPECT_EQ(filesOf(server.dir), before);
    EXPECT_FALSE(fetch(ip, 10053).empty());
    EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
    const uint32_t counters[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    expectCleanShutdown(server.dir, ip, counters);
    std::filesystem::remove_all(outside);
    std::filesystem::remove_all(server.dir);
}

// Log\Time Stamps puts a UTC time stamp before each line from the first
// one on; a reload that turns it off says so, unstamped, and each reload
// is told when it happens.
TEST(Headless, TimeStampsBeforeLogLinesWhenTheSettingAsks) {
    const std::string ip = "127.0.2.15";
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName(ip) + settingsKey("Log", {"\"Time Stamps\"=dword:00000001"}));
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    std::vector<std::string> lines = logLines(dir);
    ASSERT_FALSE(lines.empty());
    const std::regex stamped("^20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z (.*)$");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[0], parts, stamped)) << lines[0];
    EXPECT_EQ(parts[1].str().rfind(NET_START_PREFIX, 0), 0u) << lines[0];
    writeFile(dir + "/qrserve.reg", settingsWithHostName(ip) + settingsKey("Log", {"\"Time Stamps\"=dword:00000000"}));
    kill(server.pid, SIGHUP);
    EXPECT_TRUE(waitUntil([&] {
        return readFile(dir + "/qrserve.log").find("\r\nReloaded (changed: log-time-stamps)\r\n") != std::string::npos;
    })) << readFile(dir + "/qrserve.log");
    // Another reload within the minute is told at once too.
    kill(server.pid, SIGHUP);
    EXPECT_TRUE(waitUntil([&] {
        return readFile(dir + "/qrserve.log").find("\r\nReloaded (changed: nothing)\r\n") != std::string::npos;
    })) << readFile(dir + "/qrserve.log");
    EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
    std::filesystem::remove_all(dir);
}

// An edit of qrserve.reg is the operator's until a reload reads it: no
// save writes over it, not even the one at the stop. A reload that takes
// it is saved at once, with the counters of memory.
TEST(Headless, AnEditIsKeptUntilAReloadTakesItAndThenSavedAtOnce) {
    const std::string ip = "127.0.2.16";
    for (bool reloaded : {false, true}) {
        SCOPED_TRACE(reloaded ? "reloaded" : "never reloaded");
        QRSERVE_PROCESS server;
        ASSERT_TRUE(startQrserve(&server, ip)) << readFile(server.dir + "/stderr.txt");
        EXPECT_FALSE(fetch(ip, 10053).empty());
        const std::string edited = settingsWithHostName(ip) + "; the operator's note\r\n";
        writeFile(server.dir + "/qrserve.reg", edited);
        if (reloaded) {
            kill(server.pid, SIGHUP);
            EXPECT_TRUE(waitUntil([&] {
                std::string text = readFile(server.dir + "/qrserve.reg");
                return text.find("; the operator's note\r\n") != std::string::npos &&
                       text.find("\"List Connections\"=hex:01,00,00,00\r\n") != std::string::npos;
            })) << readFile(server.dir + "/qrserve.reg");
        }
        EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
        std::string saved = readFile(server.dir + "/qrserve.reg");
        std::string errors = readFile(server.dir + "/stderr.txt");
        if (reloaded) {
            EXPECT_NE(saved.find("; the operator's note\r\n"), std::string::npos) << saved;
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_EQ(saved, edited);
            EXPECT_EQ(errors, "qrserve: qrserve.reg was changed since it was read: qrserve.reg is not written until a "
                              "reload takes it; the counters wait in memory\n");
        }
        std::filesystem::remove_all(server.dir);
    }
}

// logrotate moves the log away and reloads: the count of a flood still
// open goes into the moved file with the lines it counts, and the new file
// begins with the reload.
TEST(Headless, ACountStillOpenAtAReopenGoesToTheMovedLog) {
    const std::string ip = "127.0.2.17", stranger = "127.0.2.18";
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip)) << readFile(server.dir + "/stderr.txt");
    const std::string refused = "SNET: Refused " + stranger + " as a stranger";
    for (int i = 0; i < 3; i++) {
        int fd = connectFrom(stranger, ip, 10056);
        ASSERT_GE(fd, 0);
        readAll(fd);
        close(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return readFile(server.dir + "/qrserve.log").find(refused) != std::string::npos; }));
    ASSERT_EQ(rename((server.dir + "/qrserve.log").c_str(), (server.dir + "/qrserve.log.1").c_str()), 0);
    kill(server.pid, SIGHUP);
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(server.dir + "/qrserve.log"); }));
    EXPECT_TRUE(waitUntil([&] {
        return readFile(server.dir + "/qrserve.log").find("Reloaded (changed: nothing)\r\n") != std::string::npos;
    }));
    std::string moved = readFile(server.dir + "/qrserve.log.1");
    EXPECT_NE(moved.find(refused + "\r\n" + refused + " (2 times in the last minute)\r\n"), std::string::npos) << moved;
    EXPECT_EQ(stopQrserve(&server, SIGTERM), 0);
    EXPECT_EQ(readFile(server.dir + "/qrserve.log").find("times in the last minute"), std::string::npos);
    std::filesystem::remove_all(server.dir);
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
