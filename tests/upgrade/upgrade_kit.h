// What the upgrade tests share: a qrserve started from a given program
// file (and environment) in a scratch directory of its own, game servers
// registered from many source addresses, and the outcome of an upgrade as
// the program records it. The test process is a child subreaper, so each
// successor becomes its child and is reaped like the others.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct UPGRADE_SERVER {
    std::string dir;
    std::string ip;
    pid_t pid = -1;
    std::vector<int> games;  // registration connections, in order
};

// Makes the directory (host name ip) and starts program there headless;
// stateVersion, when not empty, is the state version it writes; with
// ownWatchdog the manager's watchdog (WATCHDOG_USEC in this process's
// environment) is the child's. False when it did not listen in time.
bool startUpgradeServer(UPGRADE_SERVER* server, const std::string& program, const std::string& ip,
                        const std::string& stateVersion = "", bool ownWatchdog = false);
// Registers count game servers, game i from 127.0.(26 + i / 100).(1 + i % 100)
// on port 6000 + i with i % 16 players; false when one failed.
bool registerGames(UPGRADE_SERVER* server, int count);
// Sends a player count on game i's connection.
bool sendPlayers(UPGRADE_SERVER* server, int game, uint8_t players);
// The dump's lines without each entry's age in minutes, which moves on
// with the clock.
std::vector<std::string> dumpLines(const UPGRADE_SERVER& server);
// The outcome file's line once it differs from before ("" when none came).
std::string awaitOutcome(const UPGRADE_SERVER& server, const std::string& before, int timeoutMs = 30000);
std::string currentOutcome(const UPGRADE_SERVER& server);
// The successor's pid from an "ok" outcome, taken in to be reaped; -1.
pid_t takeSuccessor(const std::string& outcome);
// Closes the games, stops the server and removes the directory.
void stopUpgradeServer(UPGRADE_SERVER* server);
