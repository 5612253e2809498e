// The upgrade tests' shared part (see upgrade_kit.h).
#include "upgrade/upgrade_kit.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/qrtest.h"

// Runs a server process for a test: starts it, registers games, reads its dump and outcome file,
// and stops it. Starting comes first, because it fills in the directory, address and pid the other
// steps use; a directory set beforehand is kept. After an upgrade the caller stores the pid from
// takeSuccessor in the server, so that stopping ends the successor and not the old process.
bool startUpgradeServer(UPGRADE_SERVER* server, const std::string& program, const std::string& ip,
                        const std::string& stateVersion, bool ownWatchdog) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (server->dir.empty()) server->dir = makeTempDir();
    server->ip = ip;
    writeFile(server->dir + "/qrserve.reg", settingsWithHostName(ip));
    SPAWN_SPEC spec;
    spec.argv = {program};
    spec.dir = server->dir;
    spec.outPath = "stdout.txt";
    spec.errPath = "stderr.txt";
    spec.closeOtherFds = true;
    spec.enterChild = [stateVersion, ownWatchdog] {
        if (!stateVersion.empty()) setenv("QRSERVE_TEST_STATE_VERSION", stateVersion.c_str(), 1);
        if (ownWatchdog) setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
        return true;
    };
    server->pid = spawnProgram(spec);
    if (server->pid < 0) return false;
    pid_t pid = server->pid;
    // Polling the child as well ends the wait early when it dies, and reaps it, so that the
    // kill(pid, 0) below fails and the start counts as failed.
    bool up = waitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid || (isListening(ip, 10053) && isListening(ip, 10057)); },
                        10000);
    return up && kill(pid, 0) == 0;
}

static std::string gameSource(int game) {
    return "127.0." + std::to_string(26 + game / 100) + "." + std::to_string(1 + game % 100);
}

bool registerGames(UPGRADE_SERVER* server, int count) {
    for (int i = 0; i < count; i++) {
        int fd = connectFrom(gameSource(i), server->ip, 10054);
        if (fd < 0) return false;
        // Stored before the announcement is sent, so stopUpgradeServer closes it even if sending
        // fails. A second call appends after the earlier connections, and games[i] stays the first
        // one.
        server->games.push_back(fd);
        uint16_t port = static_cast<uint16_t>(6000 + i);
        if (!sendAll(fd, makeAnnouncement(port, "Game " + std::to_string(i), static_cast<uint8_t>(i % 16), 16, 0x02,
                                          "0.5b")))
            return false;
    }
    return true;
}

bool sendPlayers(UPGRADE_SERVER* server, int game, uint8_t players) {
    const char update[2] = {0, static_cast<char>(players)};
    return sendAll(server->games[static_cast<size_t>(game)], update, 2);
}

std::vector<std::string> dumpLines(const UPGRADE_SERVER& server) {
    std::vector<std::string> lines;
    std::istringstream text(fetch(server.ip, 10057, 5000));
    std::string line;
    while (std::getline(text, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // Cuts from the space before the age up to the " [" of the player count: "x 12 [9/16] Game
        // 2" becomes "x [9/16] Game 2". A line without " [" is kept whole.
        size_t players = line.find(" [");
        size_t age = players == std::string::npos ? std::string::npos : line.rfind(' ', players - 1);
        if (age != std::string::npos) line.erase(age, players - age);
        lines.push_back(line);
    }
    return lines;
}

std::string currentOutcome(const UPGRADE_SERVER& server) { return readFile(server.dir + "/qrserve.upgrade"); }

std::string awaitOutcome(const UPGRADE_SERVER& server, const std::string& before, int timeoutMs) {
    std::string now;
    waitUntil(
        [&] {
            now = currentOutcome(server);
            return !now.empty() && now != before;
        },
        timeoutMs);
    return now != before ? now : "";
}

pid_t takeSuccessor(const std::string& outcome) {
    // The pid starts right after the four characters of " ok ", hence the 4 added below.
    size_t at = outcome.find(" ok ");
    if (at == std::string::npos) return -1;
    pid_t pid = static_cast<pid_t>(atoi(outcome.c_str() + at + 4));
    if (pid > 0) trackSpawnedChild(pid);
    return pid;
}

void stopUpgradeServer(UPGRADE_SERVER* server) {
    for (int fd : server->games) close(fd);
    server->games.clear();
    // A pid of -1 must not reach kill, which would signal every process it may.
    if (server->pid > 0) {
        kill(server->pid, SIGTERM);
        if (waitExit(server->pid, 10000) == -1) {
            kill(server->pid, SIGKILL);
            waitpid(server->pid, nullptr, 0);
        }
        server->pid = -1;
    }
    // Removed only once the server has ended, so it is no longer working there.
    if (!server->dir.empty()) std::filesystem::remove_all(server->dir);
    server->dir.clear();
}
