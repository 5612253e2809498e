// qrquery's options and commands, shared by its source files.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/proto.h"

struct QUERY_OPTIONS {
    const char* command;
    const char* host;
    uint32_t ip;
    uint16_t servicePort;  // 0: the command's usual port
    int timeoutMs;
    bool json;
    int intervalS;  // watch
    // announce
    uint16_t gamePort;
    bool gamePortGiven;
    const char* name;
    uint8_t players;
    uint8_t maxPlayers;
    uint8_t flags;
    const char* version;
    int count;
    bool quiet;
};

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Prints "qrquery: " and the message on standard error.
void reportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Connects, reads the whole reply (at most limit bytes), closes. False with
// a message printed.
bool fetchReply(const QUERY_OPTIONS* options, uint16_t port, size_t limit, std::string* data);
// Control bytes and the backslash as \xHH, other bytes as they are.
std::string printableName(const std::string& name);

// Set by SIGINT, SIGTERM and SIGHUP, which stay blocked except inside a
// ppoll with the wait mask.
extern volatile sig_atomic_t stopRequested;
void installStopSignals(sigset_t* waitMask);

int runAnnounce(const QUERY_OPTIONS* options);
int runWatch(const QUERY_OPTIONS* options, uint16_t port);

// ---- the text replies read back -------------------------------------------------------

// The name of a dump line is at most this long.
constexpr size_t DUMP_NAME_MAX = SERVER_NAME_MAX;

// One line of the ASCII dump; text fields hold the bytes as sent.
struct DUMP_ENTRY {
    uint32_t ip;
    uint16_t port;
    bool mirrored;
    bool isPrivate;
    uint8_t gameType;
    std::string version;  // after "1."
    uint32_t age;         // seconds since it joined
    uint8_t players;
    uint8_t maxPlayers;
    std::string name;
};

struct STATUS_FIELD {
    std::string label;
    std::string value;
};

struct STATUS_PEER {
    unsigned number;
    std::string host;
    bool connected;
    uint64_t connectedSeconds;  // 0 while down
};

struct STATUS_PAGE {
    std::string title;
    std::vector<STATUS_FIELD> fields;
    int peersConnected;
    int peersTotal;
    std::vector<STATUS_PEER> peers;
};

// False when the text is not a whole dump.
bool parseDump(const std::string& text, std::vector<DUMP_ENTRY>* entries);
// False when the text is not a status page.
bool parseStatusPage(const std::string& text, STATUS_PAGE* page);
// A duration as the status page writes it ("D Days, H:MM:SS") in seconds.
bool parseDuration(const std::string& text, uint64_t* seconds);

// ---- JSON ------------------------------------------------------------------------------

void printListJson(const LIST_RECORD* records, int count);
void printDumpJson(const std::vector<DUMP_ENTRY>& entries);
void printStatusJson(const STATUS_PAGE& page);
// One line: {"event": ..., the game server}.
void printChangeJson(const char* event, const DUMP_ENTRY& entry);
