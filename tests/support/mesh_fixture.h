// A servernet of real qrserve list servers, each in a tap host of its own
// (tap_switch.h), every one naming all of them in Servers.txt; the process
// that makes it works from a further host, the probe, from which the game
// servers register and the directories are read. The mesh keeps the truth:
// which game servers are registered where, so that each list server's dump
// and list packet can be held against it. Needs root (tapUnsupported).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/tap_switch.h"

struct MESH {
    TAP_NET net;
    int size = 0;   // list servers: hosts 0 to size - 1
    int extra = 0;  // further peers named in Servers.txt that run no qrserve: the hosts after them
    int probe = -1; // the last host: this process's own
    std::vector<std::string> dirs;
    std::vector<pid_t> pids;
    // port -> list server -> the registration connection (from the probe)
    std::map<uint16_t, std::map<int, int>> games;
    int homeNs = -1;  // the namespace the making thread came from
    std::string program = QRSERVE_BIN;  // the qrserve to run
};

// Makes the hosts, the list servers' directories (Servers.txt names the list
// servers, then the extra peers) and moves the calling thread into the probe.
// Starts nothing. False, with why, after undoing what was made.
bool meshMake(MESH* mesh, int listServers, int extraPeers, std::string* why);
// Kills every list server and reaps it, closes every registration, removes
// the hosts and returns the thread to its namespace. The directories go
// unless keepDirs (a failed test keeps them for a look at the logs).
void meshRemove(MESH* mesh, bool keepDirs = false);

const std::string& meshIp(const MESH* mesh, int host);
// Starts list server i without waiting; false when the fork failed.
bool meshSpawn(MESH* mesh, int i);
// Waits until list server i answers on its dump port; false when it exited
// or did not answer in time.
bool meshWaitServing(MESH* mesh, int i, int timeoutMs = 10000);
bool meshStart(MESH* mesh, int i);
// Starts the list servers so that they all begin in the same moment: each
// child waits at a gate until all are forked. Does not wait for them to
// serve.
bool meshSpawnTogether(MESH* mesh, const std::vector<int>& which);
// Sends the signal and reaps (SIGKILL after 5 s if it still runs); its game
// servers' registrations end with it.
void meshStop(MESH* mesh, int i, int signal);
bool meshRunning(const MESH* mesh, int i);

// Registers a game server of the probe on list server i (the announcement
// sent); false when the connection failed.
bool meshRegister(MESH* mesh, int i, uint16_t port, uint8_t players = 1);
// Ends that registration (a FIN); nothing when there is none.
void meshUnregister(MESH* mesh, int i, uint16_t port);
// The registration's connection, -1 when none.
int meshRegistration(const MESH* mesh, int i, uint16_t port);
// A game server is live while one of its registrations is.
std::set<uint16_t> meshLivePorts(const MESH* mesh);

// One list server's directory as a client sees it: the dump's lines
// ("ip:port" and "local" or "mirror", each line once) and the list packet's
// entries ("ip:port").
struct MESH_LISTING {
    bool fetched = false;  // both came, and both parsed
    std::vector<std::pair<std::string, std::string>> dump;
    std::vector<std::string> list;
};
MESH_LISTING meshListing(const std::string& ip, int timeoutMs = 2000);
// The list packet alone (one request, for tight polling): its entries, or
// false when it did not come or parse.
bool meshListPacket(const std::string& ip, std::vector<std::string>* keys, int timeoutMs = 2000);
// What list server i must show: every live game server once, "local" where
// it is registered on i, "mirror" elsewhere.
std::map<std::string, std::string> meshExpected(const MESH* mesh, int i);
// Empty when the listing shows exactly the expected entries, each once in
// the dump and once in the list packet; else what differs.
std::string meshListingDiffers(const MESH_LISTING& listing, const std::map<std::string, std::string>& expected);
// Empty when every running list server shows exactly the live game servers.
std::string meshUntrue(const MESH* mesh);
// The same, for one list server against a set of its own (a partition's side).
std::string meshUntrueAt(const MESH* mesh, int i, const std::map<std::string, std::string>& expected);

// Which peers list server at ip has a connection to, in Servers.txt order,
// from its status page; false when the page did not come or parse.
bool meshPeersUp(const std::string& ip, std::vector<bool>* up, int timeoutMs = 2000);
// Empty when every running list server has a connection to every other
// running one; else the first link missing.
std::string meshLinksDown(const MESH* mesh);
// "a.b.c.d:port" of a game server of the probe.
std::string meshGameKey(const MESH* mesh, uint16_t port);
