// Support shared by the test programs and the benchmarks: scratch
// directories, programs spawned with their output in files, a real qrserve
// process started headless on a loopback address of its own, listeners
// read from the kernel's table, and small blocking socket helpers.
// Loopback only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/base_testing.h"

std::string makeTempDir();
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& contents);

// A qrserve.reg that sets the host name (and nothing else).
std::string settingsWithHostName(const std::string& hostName);
// One more key of the program's in that file: its section header, then the
// value lines given (each "\"Name\"=data").
std::string settingsKey(const std::string& subkey, const std::vector<std::string>& values);

// A program to start in a child process. Standard input is the fd (-1:
// /dev/null); output and errors go to the files (empty: /dev/null), which
// are relative to dir. enterChild, when given, runs in the child first (to
// enter a namespace, say); the child exits 126 when it returns false.
struct SPAWN_SPEC {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string dir;                // empty: stays in the current directory
    int input = -1;
    std::string outPath;
    std::string errPath;
    std::function<bool()> enterChild;
    bool closeOtherFds = false;  // inherited sockets would stay open in the child
};
// The pid, or -1.
pid_t spawnProgram(const SPAWN_SPEC& spec);
// Kills and reaps every child of spawnProgram still running (the test
// programs' main does it at the end of every test).
void reapSpawnedChildren();
// A process that became this one's child otherwise (a successor taken in
// as this process is a child subreaper), reaped with them.
void trackSpawnedChild(pid_t pid);

struct QRSERVE_PROCESS {
    pid_t pid = -1;
    std::string dir;
    std::string ip;
};

// Forks and runs build/qrserve headless in dir: standard input /dev/null,
// output to stdout.txt and stderr.txt there. enterChild, when given, runs in
// the child first (to enter a namespace, say); the child exits 126 when it
// returns false. The pid, or -1.
pid_t spawnQrserve(const std::string& dir, const std::function<bool()>& enterChild = nullptr);
// The same with its standard error, stderr.txt, taken for the journal's
// stream (JOURNAL_STREAM naming that file), so events are written there.
pid_t spawnQrserveToJournal(const std::string& dir);

// Starts build/qrserve headless in dir (made if empty) with the host name
// ip (written to qrserve.reg unless the directory already has one), and
// waits until its list port listens. False if it exited or never listened.
bool startQrserve(QRSERVE_PROCESS* server, const std::string& ip, std::string dir = "",
                  int waitMs = 10000);
// Sends the signal and waits; the exit status, or -1 when killed by a
// signal or still running after waitMs.
int stopQrserve(QRSERVE_PROCESS* server, int signal = 15, int waitMs = 10000);
// Waits for a process that ends by itself; exit status or -1.
int waitExit(pid_t pid, int waitMs);

// A blocking listener on ip:port (SO_REUSEADDR), or -1.
int listenOn(const std::string& ip, uint16_t port);

// True when something listens on ip:port (read from /proc/net/tcp).
bool isListening(const std::string& ip, uint16_t port);
// The same in a process's own network (its namespace): /proc/<pid>/net/tcp.
bool listensInProcessNet(pid_t pid, const std::string& ip, uint16_t port);

// A blocking TCP connection from source (empty: the kernel's choice),
// made within timeoutMs. A receiveBuffer above 0 is set before the
// connect, so the window the other side sees is small from the first
// segment on. -1 on failure.
int connectWithin(const std::string& source, const std::string& ip, uint16_t port, int timeoutMs,
                  int receiveBuffer = 0);
// Blocking TCP connect with a time-out; -1 on failure.
int connectTo(const std::string& ip, uint16_t port, int timeoutMs = 3000);
// A blocking TCP connection from source (port chosen by the kernel); -1 on failure.
int connectFrom(const std::string& source, const std::string& ip, uint16_t port);
bool sendAll(int fd, const void* bytes, size_t count);
bool sendAll(int fd, const std::string& bytes);
// Reads until end of stream or time-out.
std::string readAll(int fd, int timeoutMs = 5000);
// Reads exactly count bytes, or fewer on end of stream or time-out.
std::string readExactly(int fd, size_t count, int timeoutMs = 5000);
// What readToTheEnd got, and whether the other side's orderly end of stream
// ended it; else how it ended: the error's text, or "no end in time".
struct STREAM_READ {
    std::string bytes;
    bool clean = false;
    std::string end;
};
STREAM_READ readToTheEnd(int fd, int timeoutMs = 10000);
// Connects, reads to end of stream, closes.
std::string fetch(const std::string& ip, uint16_t port, int timeoutMs = 5000);

// A host name that fails to resolve without any packet leaving the machine:
// its first label is longer than DNS allows, so the resolver refuses it
// before asking a name server.
std::string unresolvableName();

// Moves the calling process into a network namespace of its own with only
// loopback, up (root only): a child about to run qrserve, or a test program.
bool enterOwnNetwork();

// Polls the condition every 10 ms until it holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

// The 42-byte announcement of a game server.
std::string makeAnnouncement(uint16_t port, const std::string& name, uint8_t players,
                             uint8_t maxPlayers, uint8_t flags, const std::string& version);
