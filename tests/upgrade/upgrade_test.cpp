// The upgrade in place with real processes: a running qrserve hands its
// service to the program file's successor under a flood of list requests
// and keeps every registration with its later player counts and the
// counters; an upgrade that cannot be done leaves the old one serving as
// before; qrserve --upgrade asks for one and reports the outcome.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/qrtest.h"
#include "support/service_fixture.h"
#include "upgrade/upgrade_kit.h"

namespace {

constexpr int GAMES = 300;

// List requests one after another until stopped: each must be answered
// whole, with the directory's size as it was.
struct LIST_FLOOD {
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, refused{0}, cut{0};
    std::thread thread;
};

void startFlood(LIST_FLOOD* flood, const std::string& ip, size_t size) {
    flood->thread = std::thread([flood, ip, size] {
        while (!flood->stop) {
            int fd = connectTo(ip, 10053, 3000);
            if (fd < 0) {
                flood->refused++;
                continue;
            }
            STREAM_READ read = readToTheEnd(fd, 5000);
            close(fd);
            if (read.clean && read.bytes.size() == size)
                flood->served++;
            else
                flood->cut++;
        }
    });
}

void stopFlood(LIST_FLOOD* flood) {
    flood->stop = true;
    flood->thread.join();
}

bool showsPlayers(const UPGRADE_SERVER& server, int game, int players) {
    std::string name = "] Game " + std::to_string(game);
    for (const std::string& line : dumpLines(server))
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
            return line.find("[" + std::to_string(players) + "/16]") != std::string::npos;
    return false;
}

TEST(UpgradeInPlace, KeepsEveryRegistrationAndTheCountersUnderAListFlood) {
    UPGRADE_SERVER server;
    ASSERT_TRUE(startUpgradeServer(&server, QRSERVE_BIN, "127.0.25.2"));
    ASSERT_TRUE(registerGames(&server, GAMES));
    ASSERT_TRUE(waitUntil([&] { return dumpLines(server).size() == GAMES; }, 10000));
    // Two seconds up, which a fresh start would not show.
    ASSERT_TRUE(waitUntil([&] { return statusField(fetch(server.ip, 10055), "Up time") >= "0 Days, 0:00:02"; }, 5000));
    std::vector<std::string> dumpBefore = dumpLines(server);
    std::string listBefore = fetch(server.ip, 10053);
    std::string statusBefore = fetch(server.ip, 10055);

    // Half an announcement before the upgrade, the rest after: the bytes
    // the old program had read come over with the connection.
    int late = connectFrom("127.0.25.99", server.ip, 10054);
    ASSERT_GE(late, 0);
    std::string announcement = makeAnnouncement(7777, "Late", 1, 8, 0x00, "0.5b");
    ASSERT_TRUE(sendAll(late, announcement.substr(0, 20)));
    ASSERT_TRUE(waitUntil([&] { return statusField(fetch(server.ip, 10055), "Connections open") == "301"; }, 5000));
    statusBefore = fetch(server.ip, 10055);

    LIST_FLOOD flood;
    startFlood(&flood, server.ip, listBefore.size());
    pid_t old = server.pid;
    ASSERT_EQ(kill(old, SIGUSR2), 0);
    std::string outcome = awaitOutcome(server, "");
    pid_t successor = takeSuccessor(outcome);
    ASSERT_GT(successor, 0) << outcome << readFile(server.dir + "/stderr.txt");
    server.pid = successor;
    EXPECT_EQ(waitExit(old, 40000), 0) << "the old program lingers or failed";
    usleep(300 * 1000);
    stopFlood(&flood);
    EXPECT_GT(flood.served, 0);
    EXPECT_EQ(flood.refused, 0);
    EXPECT_EQ(flood.cut, 0);

    EXPECT_EQ(dumpLines(server), dumpBefore);
    EXPECT_EQ(fetch(server.ip, 10053), listBefore);
    ASSERT_TRUE(sendAll(late, announcement.substr(20)));
    EXPECT_TRUE(waitUntil([&] { return dumpLines(server).size() == GAMES + 1; }, 5000));
    for (int game = 0; game < GAMES; game += 37) ASSERT_TRUE(sendPlayers(&server, game, 9));
    for (int game = 0; game < GAMES; game += 37)
        EXPECT_TRUE(waitUntil([&] { return showsPlayers(server, game, 9); }, 5000)) << "game " << game;

    std::string status = fetch(server.ip, 10055);
    // The figure, without the share that follows some.
    auto figure = [](const std::string& page, const char* field) {
        std::string value = statusField(page, field);
        return value.substr(0, value.find(" ("));
    };
    for (const char* field : {"Connections open", "Total dynamic server connections", "Number of Battle games"}) {
        SCOPED_TRACE(field);
        EXPECT_EQ(figure(status, field), figure(statusBefore, field));
    }
    EXPECT_EQ(statusField(status, "Connections open"), std::to_string(GAMES + 1));
    EXPECT_GT(std::stoul(statusField(status, "Total list connections")),
              std::stoul(statusField(statusBefore, "Total list connections")));
    EXPECT_GE(statusField(status, "Up time"), "0 Days, 0:00:02");
    EXPECT_EQ(readFile(server.dir + "/stderr.txt").find("refused"), std::string::npos);
    close(late);
    stopUpgradeServer(&server);
}

// The program file replaced by one that cannot start, or a state of a
// version the successor does not know: the old program serves on with
// its registrations, and says why.
TEST(UpgradeInPlace, ARefusedUpgradeLeavesTheOldProgramServing) {
    struct CASE {
        const char* what;
        bool brokenProgram;
        const char* stateVersion;
        const char* reason;
    };
    const CASE cases[] = {
        {"a program file that cannot start", true, "", "the new program ended with status 5"},
        {"a newer state version", false, "2", "state version 2 is not known here"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        UPGRADE_SERVER server;
        server.dir = makeTempDir();
        std::string program = server.dir + "/qrserve";
        std::filesystem::copy_file(QRSERVE_BIN, program);
        ASSERT_TRUE(startUpgradeServer(&server, program, "127.0.25.3", c.stateVersion));
        ASSERT_TRUE(registerGames(&server, 5));
        ASSERT_TRUE(waitUntil([&] { return dumpLines(server).size() == 5; }, 5000));
        if (c.brokenProgram) {
            writeFile(server.dir + "/broken", "#!/bin/sh\nexit 5\n");
            chmod((server.dir + "/broken").c_str(), 0755);
            std::filesystem::rename(server.dir + "/broken", program);
        }
        ASSERT_EQ(kill(server.pid, SIGUSR2), 0);
        std::string outcome = awaitOutcome(server, "");
        EXPECT_NE(outcome.find(" refused "), std::string::npos) << outcome;
        EXPECT_NE(outcome.find(c.reason), std::string::npos) << outcome;
        EXPECT_NE(readFile(server.dir + "/qrserve.log").find(std::string("Upgrade refused: ")), std::string::npos);
        EXPECT_NE(readFile(server.dir + "/stderr.txt").find("upgrade refused, serving on"), std::string::npos);

        ASSERT_EQ(kill(server.pid, 0), 0) << "the old program ended";
        ASSERT_TRUE(sendPlayers(&server, 2, 11));
        EXPECT_TRUE(waitUntil([&] { return showsPlayers(server, 2, 11); }, 5000));
        // Games 0-4 again beside the first ones (listed once), and game 5.
        ASSERT_TRUE(registerGames(&server, 6));
        EXPECT_TRUE(waitUntil([&] { return dumpLines(server).size() == 6; }, 5000)) << dumpLines(server).size();
        EXPECT_EQ(statusField(fetch(server.ip, 10055), "Connections open"), "11");
        stopUpgradeServer(&server);
    }
}

struct COMMAND_RUN {
    int status;
    std::string out, err;
};

COMMAND_RUN runUpgradeCommand(const std::string& dir) {
    SPAWN_SPEC spec;
    spec.argv = {QRSERVE_BIN, "--upgrade"};
    spec.dir = dir;
    spec.outPath = "upgrade-out.txt";
    spec.errPath = "upgrade-err.txt";
    pid_t pid = spawnProgram(spec);
    COMMAND_RUN run{waitExit(pid, 60000), "", ""};
    run.out = readFile(dir + "/upgrade-out.txt");
    run.err = readFile(dir + "/upgrade-err.txt");
    return run;
}

TEST(UpgradeCommand, AsksTheInstanceOfTheDirectoryAndTellsTheOutcome) {
    UPGRADE_SERVER server;
    ASSERT_TRUE(startUpgradeServer(&server, QRSERVE_BIN, "127.0.25.4"));
    ASSERT_TRUE(registerGames(&server, 3));
    ASSERT_TRUE(waitUntil([&] { return dumpLines(server).size() == 3; }, 5000));
    std::vector<std::string> before = dumpLines(server);
    pid_t old = server.pid;

    COMMAND_RUN run = runUpgradeCommand(server.dir);
    EXPECT_EQ(run.status, 0) << run.err;
    pid_t successor = takeSuccessor(currentOutcome(server));
    ASSERT_GT(successor, 0);
    server.pid = successor;
    EXPECT_EQ(run.out, "upgraded in place: process " + std::to_string(successor) + " serves on\n");
    EXPECT_EQ(waitExit(old, 40000), 0);
    EXPECT_EQ(dumpLines(server), before);

    // The successor holds the lock and names itself in it; it upgrades as
    // well as its predecessor.
    EXPECT_EQ(readFile(server.dir + "/qrserve.lock"), std::to_string(successor) + "\n");
    run = runUpgradeCommand(server.dir);
    EXPECT_EQ(run.status, 0) << run.err;
    pid_t third = takeSuccessor(currentOutcome(server));
    ASSERT_GT(third, 0);
    server.pid = third;
    EXPECT_EQ(waitExit(successor, 40000), 0);
    EXPECT_EQ(dumpLines(server), before);
    EXPECT_EQ(readFile(server.dir + "/qrserve.lock"), std::to_string(third) + "\n");
    stopUpgradeServer(&server);
}

TEST(UpgradeCommand, SaysWhenNoInstanceCanUpgrade) {
    std::string dir = makeTempDir();
    COMMAND_RUN none = runUpgradeCommand(dir);
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.err.find("no qrserve runs in this directory"), std::string::npos) << none.err;

    // A process that does not catch SIGUSR2 would end by it: not signalled.
    SPAWN_SPEC sleeper;
    sleeper.argv = {"/bin/sleep", "30"};
    pid_t pid = spawnProgram(sleeper);
    writeFile(dir + "/qrserve.lock", std::to_string(pid) + "\n");
    COMMAND_RUN older = runUpgradeCommand(dir);
    EXPECT_EQ(older.status, 3);
    EXPECT_NE(older.err.find("cannot upgrade in place"), std::string::npos) << older.err;
    EXPECT_EQ(kill(pid, 0), 0) << "the older program was signalled";
    std::filesystem::remove_all(dir);
}

}  // namespace
